#include "zoom_frames.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string_view>

#include "command_line.hpp"
#include "exact_render.hpp"
#include "frame_blend.hpp"
#include "frame_sink.hpp"
#include "keyframe_cache.hpp"
#include "row_bands.hpp"
#include "zoom_path.hpp"

namespace mandelbrot {

namespace {

// Rows of a frame per band: a frame is quick to blend, so bands are few.
constexpr std::int64_t kBlendRows = 16;
// Pixels per blending thread: a thread takes tens of microseconds to start,
// about what blending 2^16 pixels takes.
constexpr std::int64_t kBlendPixels = 1 << 16;

// A line on standard error, redrawn at most five times a second once the
// run has taken a second: frames done, time taken and an estimate of the
// time left at the rate so far.
class Progress {
 public:
  Progress(bool shown, std::int64_t frames) : shown_(shown), frames_(frames) {}

  void update(std::int64_t done) {
    if (!shown_) return;
    const double now = seconds();
    if (now < 1.0 || (now - drawn_ < 0.2 && done < frames_)) return;
    drawn_ = now;
    const double left = done == 0 ? 0.0
                                  : now / static_cast<double>(done) *
                                        static_cast<double>(frames_ - done);
    char line[160];
    const int length = std::snprintf(
        line, sizeof line,
        "\rmandelbrot-zoom: %lld of %lld frames (%d%%), %.1f s, %.0f s left ",
        static_cast<long long>(done), static_cast<long long>(frames_),
        static_cast<int>(100 * done / frames_), now, left);
    write(std::string_view(line, static_cast<std::size_t>(std::clamp(
                                     length, 0, int{sizeof line} - 1))));
    drew_ = true;
  }

  void end() {
    if (drew_) write("\n");
  }

 private:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         start_)
        .count();
  }
  static void write(std::string_view text) { writeStandardError(text); }

  bool shown_;
  std::int64_t frames_;
  std::chrono::steady_clock::time_point start_ =
      std::chrono::steady_clock::now();
  double drawn_ = -1.0;
  bool drew_ = false;
};

// The run's fixed parts, and the keyframes around the current frame.
class Zoom {
 public:
  explicit Zoom(const ZoomOptions& options)
      : o_(options),
        path_(makeZoomPath(options.from, options.to, frameCount(options))) {}

  std::int64_t frames() const { return path_.frames; }

  // The exact view at a place along the path, margins added for a
  // keyframe.
  Keyframe viewAt(double place, std::int64_t margin) const {
    Keyframe made;
    made.view = {o_.centerRe, o_.centerIm, zoomAt(path_, place),
                 o_.width + 2 * margin, o_.height + 2 * margin};
    made.palette = {o_.coloring, o_.period, o_.radius,
                    o_.maxIterations >= 0
                        ? o_.maxIterations
                        : autoIterations(made.view.zoom, o_.width, o_.height)};
    made.samples = o_.samples;
    return made;
  }

  RgbImage frame(std::int64_t k) {
    const double place = framePlace(path_, k);
    if (o_.exactFrames) {
      const Keyframe exact = viewAt(place, 0);
      return renderExact(exact.view, exact.palette, o_.samples, o_.threads);
    }
    const std::int64_t last = path_.keyframes - 1;
    const std::int64_t j =
        std::min(last, static_cast<std::int64_t>(std::floor(place)));
    const double t = j == last ? 0.0 : place - static_cast<double>(j);
    keep(j, t > 0.0 ? j + 1 : j);
    FrameBlend blend;
    blend.low = &keyframe(j);
    blend.high = t > 0.0 ? &keyframe(j + 1) : nullptr;
    blend.ratio = keyframeRatio(path_);
    // On a keyframe no step is taken (and a zoom standing still has none
    // to divide).
    blend.scale =
        t > 0.0 ? std::exp2(t * path_.doublings / static_cast<double>(last))
                : 1.0;
    blend.weight = t;
    const FrameBlender blender(blend, o_.width, o_.height);
    RgbImage image{o_.width, o_.height,
                   std::vector<std::uint8_t>(
                       static_cast<std::size_t>(o_.width * o_.height * 3))};
    forEachBand(blendThreads(), o_.height, kBlendRows,
                [&](std::int64_t y0, std::int64_t y1, std::int64_t) {
                  blender.rows(y0, y1,
                               image.rgb.data() +
                                   static_cast<std::size_t>(y0 * o_.width * 3));
                });
    return image;
  }

  std::int64_t keyframes() const { return path_.keyframes; }

  RgbImage renderKeyframe(const Keyframe& key) const {
    RgbImage image = renderExact(key.view, key.palette, o_.samples, o_.threads);
    storeKeyframe(o_.cache, key, image);
    return image;
  }

  ZoomCounts counts;

 private:
  static std::int64_t frameCount(const ZoomOptions& options) {
    return std::max<std::int64_t>(
        1, std::llround(options.duration * static_cast<double>(options.fps)));
  }

  // A thread costs more to start than a small frame takes to blend.
  std::int64_t blendThreads() const {
    return std::clamp<std::int64_t>(o_.width * o_.height / kBlendPixels, 1,
                                    o_.threads);
  }

  // Drops every keyframe but a and b before another is made, so that no
  // more than two are ever held.
  void keep(std::int64_t a, std::int64_t b) {
    std::erase_if(held_, [&](const auto& entry) {
      return entry.first != a && entry.first != b;
    });
  }

  const RgbImage& keyframe(std::int64_t j) {
    if (const auto found = held_.find(j); found != held_.end()) {
      return found->second;
    }
    const Keyframe key = viewAt(static_cast<double>(j), kKeyframeMargin);
    if (std::optional<RgbImage> cached = readKeyframe(o_.cache, key)) {
      ++counts.keyframesRead;
      return held_.emplace(j, std::move(*cached)).first->second;
    }
    RgbImage image = renderKeyframe(key);
    ++counts.keyframesRendered;
    return held_.emplace(j, std::move(image)).first->second;
  }

  const ZoomOptions& o_;
  ZoomPath path_;
  std::map<std::int64_t, RgbImage> held_;
};

}  // namespace

std::int64_t zoomKeyframes(const ZoomOptions& options) {
  return options.exactFrames ? 0 : Zoom(options).keyframes();
}

bool cacheKeyframe(const ZoomOptions& options, std::int64_t j) {
  const Zoom zoom(options);
  const Keyframe key = zoom.viewAt(static_cast<double>(j), kKeyframeMargin);
  if (readKeyframe(options.cache, key)) return false;
  makeFolder(options.cache);
  zoom.renderKeyframe(key);
  return true;
}

ZoomCounts makeZoom(const ZoomOptions& options, bool showProgress) {
  Zoom zoom(options);
  if (!options.exactFrames) makeFolder(options.cache);
  FrameSink sink(options.output, options.pngFrames,
                 {options.width, options.height, options.fps, options.crf,
                  kX264Presets[options.preset]});
  Progress progress(showProgress, zoom.frames());
  for (std::int64_t k = 0; k < zoom.frames(); ++k) {
    sink.add(zoom.frame(k));
    progress.update(k + 1);
  }
  sink.finish();
  progress.end();
  zoom.counts.frames = zoom.frames();
  return zoom.counts;
}

}  // namespace mandelbrot
