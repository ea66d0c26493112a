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

/// Makes the options' video or folder of frames, frame by frame in order,
/// keeping at most the two keyframes around the current frame in memory;
/// shows progress on standard error when showProgress is set. Throws
/// OutputError for a file or folder that cannot be written,
/// std::runtime_error when encoding fails, std::bad_alloc and
/// std::system_error when memory or a thread cannot be had.
ZoomCounts makeZoom(const ZoomOptions& options, bool showProgress);

}  // namespace mandelbrot
