#pragma once

#include <cstdint>

#include "zoom_options.hpp"

namespace mandelbrot {

/// What a run did, for --verbose.
struct ZoomCounts {
  std::int64_t frames = 0;
  std::int64_t keyframesRendered = 0;
  std::int64_t keyframesRead = 0;
};

/// How many keyframes the options' zoom blends its frames from: none for
/// exact frames.
std::int64_t zoomKeyframes(const ZoomOptions& options);

/// Renders keyframe j (0 .. zoomKeyframes - 1) into the options' cache
/// folder, making the folder, unless a good copy is there already; whether
/// it rendered it. Throws as makeZoom does.
bool cacheKeyframe(const ZoomOptions& options, std::int64_t j);

/// Makes the options' video or folder of frames, frame by frame in order,
/// keeping at most the two keyframes around the current frame in memory;
/// shows progress on standard error when showProgress is set. Throws
/// OutputError for a file or folder that cannot be written,
/// std::runtime_error when encoding fails, std::bad_alloc and
/// std::system_error when memory or a thread cannot be had.
ZoomCounts makeZoom(const ZoomOptions& options, bool showProgress);

}  // namespace mandelbrot
