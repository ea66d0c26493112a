/*
 * Colours the pixels of a view in two ways: one at a time, as the reference result, and a whole
 * range at once through a row kernel. The reference path goes from a pixel to its complex point,
 * its orbit and its colour, and the sampled variant averages that over a finer view. The range
 * path fills reusable scratch with counts, and with states where the colouring needs them, then
 * colours everything in one pass. A separate check tells whether doubles can still keep
 * neighbouring pixels apart.
 */
#include "view.hpp"

#include <limits>
#include <new>
#include <stdexcept>

#include "checks.hpp"
#include "mandelbrot.hpp"

namespace mandelbrot {

Color generateViewPixel(const Viewport& view, std::int64_t x, std::int64_t y,
                        const Palette& palette) {
  const Complex c = getComplexValueForViewPixel(view, x, y);
  const Orbit orbit = escapeOrbit(c, palette.radius, palette.maxIterations);
  return colorOfEscape(palette, orbit.count,
                       EscapeState{orbit.state.re, orbit.state.im});
}

Viewport sampleView(const Viewport& view, std::int64_t samples) {
  checkedRange(samples, 1, std::numeric_limits<std::int64_t>::max());
  // (N x + i - (N w + N - 1) / 2) / (N zoom) is
  // (x + (2i + 1) / (2N) - 1/2 - w / 2) / zoom: the sub-pixel's point.
  const auto side = [&](std::int64_t n) {
    return checkedAdd(checkedMul(samples, n), samples - 1);
  };
  // For N = 2 and a width of 4 the fine width is 9, though sub-pixels use just columns 0 to 7; the
  // extra one shifts the centre. Sub-pixel 0 then lies at (0 - 4.5) / 2 = -2.25 pixels from the
  // centre, which equals 0 + 1/4 - 1/2 - 2.
  return Viewport{view.centerRe, view.centerIm,
                  view.zoom * static_cast<double>(samples), side(view.width),
                  side(view.height)};
}

Color generateSampledPixel(const Viewport& view, std::int64_t x, std::int64_t y,
                           const Palette& palette, std::int64_t samples) {
  const Viewport fine = sampleView(view, samples);
  std::int64_t sum[3] = {0, 0, 0};
  for (std::int64_t j = 0; j < samples; ++j) {
    for (std::int64_t i = 0; i < samples; ++i) {
      const Color c =
          generateViewPixel(fine, samples * x + i, samples * y + j, palette);
      // The colour is packed with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. Whole
      // components are summed, so nothing is rounded before the final division.
      sum[0] += (c >> 16) & 0xFF;
      sum[1] += (c >> 8) & 0xFF;
      sum[2] += c & 0xFF;
    }
  }
  const std::int64_t n = checkedMul(samples, samples);
  return rgb((sum[0] + n / 2) / n, (sum[1] + n / 2) / n, (sum[2] + n / 2) / n);
}

namespace {

// Whether offset(k) and offset(k + 1) differ for k in first..last-1.
template <typename Offset>
bool distinctBetween(std::int64_t first, std::int64_t last, Offset offset) {
  // Carrying the last offset along means each one is computed once, although it takes part in two
  // comparisons.
  double previous = offset(first);
  for (std::int64_t k = first + 1; k <= last; ++k) {
    const double next = offset(k);
    if (!(next != previous)) return false;
    previous = next;
  }
  return true;
}

// Whether neighbouring offsets differ, offset being a column's real part or
// a row's imaginary part. Rounding merges neighbours unevenly, so every pair
// is looked at; beyond kEveryPair pixels only those near the two ends,
// where the magnitudes and so the gaps between doubles are largest.
constexpr std::int64_t kEveryPair = std::int64_t{1} << 22;

// Fewer than two offsets have no pair to merge. In a long view each end run takes 2^21 + 1
// offsets, hence 2^21 pairs. At n = 2^22 + 1 the runs meet at offset 2^21, so no pair is missed
// yet; larger sizes leave a gap in the middle.
template <typename Offset>
bool allDistinct(std::int64_t n, Offset offset) {
  if (n < 2) return true;
  if (n <= kEveryPair) return distinctBetween(0, n - 1, offset);
  return distinctBetween(0, kEveryPair / 2, offset) &&
         distinctBetween(n - 1 - kEveryPair / 2, n - 1, offset);
}

}  // namespace

// Columns are compared along row 0 and rows along column 0, so the work grows with width plus
// height and not with their product. Rows are not looked at once two columns have merged.
bool neighboursDistinct(const Viewport& view) {
  return allDistinct(view.width,
                     [&](std::int64_t x) {
                       return getComplexValueForViewPixel(view, x, 0).re;
                     }) &&
         allDistinct(view.height, [&](std::int64_t y) {
           return getComplexValueForViewPixel(view, 0, y).im;
         });
}

void renderViewWith(RowKernel kernel, const Viewport& view,
                    const Palette& palette, const PixelRange& range,
                    std::span<std::uint8_t> rgb, ViewScratch& scratch) {
  // An empty or reversed range is escapeCounts' to report.
  const std::int64_t area =
      range.xEnd > range.xBegin && range.yEnd > range.yBegin
          ? checkedMul(range.xEnd - range.xBegin, range.yEnd - range.yBegin)
          : 0;
  const bool states = needsStates(palette.coloring);
  try {
    // The scratch grows but is never shrunk, so a smaller range after a larger one needs no
    // allocation.
    if (area > 0 && scratch.counts.size() < static_cast<std::uint64_t>(area)) {
      scratch.counts.resize(static_cast<std::size_t>(area));
    }
    if (area > 0 && states &&
        scratch.states.size() < static_cast<std::uint64_t>(area)) {
      scratch.states.resize(static_cast<std::size_t>(area));
    }
  } catch (const std::bad_alloc&) {
    outOfMemory();
  } catch (const std::length_error&) {
    outOfMemory();
  }
  // The vectors may be longer than this range needs, so the spans are cut to its exact area. For
  // an empty or reversed range they are empty.
  const auto n = static_cast<std::size_t>(area);
  const std::span<std::int64_t> counts(scratch.counts.data(), n);
  const std::span<EscapeState> escapes =
      states ? std::span<EscapeState>(scratch.states.data(), n)
             : std::span<EscapeState>();
  // The counts must be complete before colorPixels reads them, and both calls get the same spans,
  // so entry k describes the same pixel in each.
  escapeCounts(kernel, view, palette.radius, palette.maxIterations, range,
               counts, escapes);
  colorPixels(palette, counts, escapes, rgb);
}

void renderView(const Viewport& view, const Palette& palette,
                const PixelRange& range, std::span<std::uint8_t> rgb,
                ViewScratch& scratch) {
  renderViewWith(fastestRowKernel(), view, palette, range, rgb, scratch);
}

}  // namespace mandelbrot
