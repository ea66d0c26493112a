#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "coloring.hpp"
#include "colors.hpp"
#include "kernel.hpp"

namespace mandelbrot {

/// The colour of pixel (x, y) of a view by the plain per-pixel loop: the
/// definition of renderView. Ends the process with OverflowError when
/// maxIterations - 1 overflows.
Color generateViewPixel(const Viewport& view, std::int64_t x, std::int64_t y,
                        const Palette& palette);

/// The view whose pixel (N x + i, N y + j) is sub-pixel (i, j) of pixel
/// (x, y) of view, for N = samples: the point at x + (2i + 1) / (2N) - 1/2,
/// y + (2j + 1) / (2N) - 1/2 in the view's pixels. Same centre, zoom N times
/// the view's (a double), N width + N - 1 by N height + N - 1 pixels. Ends
/// the process with RangeError for samples below 1, OverflowError when a
/// size does not fit.
Viewport sampleView(const Viewport& view, std::int64_t samples);

/// The colour of pixel (x, y) of the view, anti-aliased: each component the
/// mean of the samples x samples sub-pixels' (sampleView's pixels, each
/// generateViewPixel's colour), rounded half up. The definition of a
/// sampled render; samples 1 is generateViewPixel.
Color generateSampledPixel(const Viewport& view, std::int64_t x, std::int64_t y,
                           const Palette& palette, std::int64_t samples);

/// Whether every two neighbouring columns of the view have different real
/// parts and every two neighbouring rows different imaginary parts. When
/// not, the zoom is too deep at that centre for doubles: some neighbouring
/// pixels are the same point. Views of more than 2^22 columns or rows are
/// judged by the 2^21 pairs at each end of them.
bool neighboursDistinct(const Viewport& view);

/// Memory that renderView reuses from call to call: the counts and states
/// of the range.
struct ViewScratch {
  std::vector<std::int64_t> counts;
  std::vector<EscapeState> states;
};

/// generateViewPixel's colour for every pixel of range, row by row, as R, G,
/// B bytes into rgb (3 per pixel), computed by the given kernel (which must
/// be available) and coloured in one pass. Ends the process as
/// escapeCounts and colorPixels do, and with "out of memory" when the
/// scratch cannot grow to the range.
void renderViewWith(RowKernel kernel, const Viewport& view,
                    const Palette& palette, const PixelRange& range,
                    std::span<std::uint8_t> rgb, ViewScratch& scratch);

/// renderViewWith the fastest kernel.
void renderView(const Viewport& view, const Palette& palette,
                const PixelRange& range, std::span<std::uint8_t> rgb,
                ViewScratch& scratch);

}  // namespace mandelbrot
