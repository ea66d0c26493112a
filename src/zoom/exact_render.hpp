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

/// The view's pixels in the palette's colours, each as the renderer that
/// rendersWithDoubles picks gives it (renderView, or DeepRenderer's counts
/// coloured by colorPixels), on `threads` threads. The view must be valid
/// (deepViewError gives nothing).
RgbImage renderExact(const DeepView& view, const Palette& palette,
                     std::int64_t threads);

}  // namespace mandelbrot
