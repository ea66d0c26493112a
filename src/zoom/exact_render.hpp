#pragma once

#include <cstdint>

#include "coloring.hpp"
#include "deep_view.hpp"
#include "rgb_image.hpp"

namespace mandelbrot {

/// The view in doubles: its texts rounded to the nearest doubles.
Viewport doubleView(const DeepView& view);

/// Whether the view's samples x samples sub-pixels render with the double
/// kernel: the zoom of sampleView(doubleView(view), samples) is a finite
/// double and there every two neighbouring pixels are distinct points.
/// Deeper views render with the deep renderer.
bool rendersWithDoubles(const DeepView& view, std::int64_t samples);

/// The view's pixels in the palette's colours: with the double kernel,
/// each generateSampledPixel's colour (generateViewPixel's for samples 1);
/// otherwise the same mean of the deepSampleView's pixels, each the
/// deepPixelCount of its own orbit (DeepRenderer) coloured by colorPixels;
/// on `threads` threads. The view must be valid (deepViewError gives
/// nothing).
RgbImage renderExact(const DeepView& view, const Palette& palette,
                     std::int64_t samples, std::int64_t threads);

}  // namespace mandelbrot
