#pragma once

#include <cstdint>
#include <string>

namespace mandelbrot {

/// log2(to / from) for two positive decimals of any depth (as DeepView
/// takes them), to about 60 bits.
double doublingsBetween(const std::string& from, const std::string& to);

/// Where a zoom's frames and keyframes lie. Keyframe j is the view at zoom
/// low * ratio^j, j = 0 .. keyframes - 1, the ratio at most 2 and chosen so
/// that the last keyframe is high itself; frames lie evenly in log scale
/// between the two ends, the first and the last at the ends.
struct ZoomPath {
  std::string low;         // the shallower end's zoom, as typed
  std::string high;        // the deeper end's
  bool inward = true;      // the frames go from low to high
  double doublings = 0.0;  // log2(high / low), 0 or more
  std::int64_t keyframes = 1;
  std::int64_t frames = 1;
};

/// The path from zoom `from` to zoom `to` in `frames` frames (1 or more).
ZoomPath makeZoomPath(const std::string& from, const std::string& to,
                      std::int64_t frames);

/// Where frame k (0 .. frames - 1) lies, in keyframe steps from keyframe 0:
/// 0 .. keyframes - 1, the ends exactly.
double framePlace(const ZoomPath& path, std::int64_t k);

/// The zoom at a place, as a decimal: low and high as typed at the ends,
/// else low * 2^(place * doublings / (keyframes - 1)) to 20 digits.
std::string zoomAt(const ZoomPath& path, double place);

/// How much deeper each keyframe is than the one before: 1 to 2.
double keyframeRatio(const ZoomPath& path);

/// The iteration limit -i auto gives at zoom for frames of width x height:
/// 1000 + 1000 log10(m) rounded down, m = 4 zoom / min(width, height) being
/// how much the frame magnifies the whole set (taken as 1 when below).
std::int64_t autoIterations(const std::string& zoom, std::int64_t width,
                            std::int64_t height);

}  // namespace mandelbrot
