#pragma once

#include <cstdint>

#include "coloring.hpp"
#include "deep_view.hpp"
#include "rgb_image.hpp"

namespace mandelbrot {

/// The view in doubles: its texts rounded to the nearest doubles.
Viewport doubleView(const DeepView& view);

/// Whether the view renders with the double kernel: its zoom is a finite
/// double and, in doubles, every two neighbouring pixels are distinct
/// points. Deeper views render with the deep renderer.
bool rendersWithDoubles(const DeepView& view);

/// The view of the view's sub-pixels, samples x samples to a pixel: sub-pixel
/// (sx, sy) of pixel (x, y) is pixel (samples x + sx, samples y + sy), at the
/// centre of its part of the pixel: x + (sx + 1/2) / samples - 1/2 across.
/// The texts are exact to more digits than the view's pixels need.
DeepView subpixelView(const DeepView& view, std::int64_t samples);

/// The view's pixels in the palette's colours, each the average of its
/// samples x samples sub-pixels' colours (rounded to nearest), each of
/// those exact as the renderer that rendersWithDoubles picks for the
/// sub-pixels' view gives it (renderView, or DeepRenderer's counts coloured
/// by colorPixels); on `threads` threads. The view must be valid
/// (deepViewError gives nothing).
RgbImage renderExact(const DeepView& view, const Palette& palette,
                     std::int64_t samples, std::int64_t threads);

}  // namespace mandelbrot
