/*
 * Colours pixels of a view by the escape of their orbits, either singly or for a rectangle at a
 * time. The rectangle path first fills caller-owned scratch with escape counts, plus end states
 * when the colouring needs them, and then turns these into RGB bytes. A separate test tells
 * whether doubles still separate neighbouring pixels, which decides if this arithmetic suits a
 * view.
 */
#include "view.hpp"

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

namespace {

// Whether offset(k) and offset(k + 1) differ for every k + 1 < n, where
// offset is a column's real part or a row's imaginary part. Every pair is
// looked at: rounding merges neighbours unevenly across the view.
template <typename Offset>
bool allDistinct(std::int64_t n, Offset offset) {
  if (n < 2) return true;
  double previous = offset(0);
  for (std::int64_t k = 1; k < n; ++k) {
    const double next = offset(k);
    if (!(next != previous)) return false;
    previous = next;
  }
  return true;
}

}  // namespace

// Row 0 supplies the real parts and column 0 the imaginary parts, so the test costs about width +
// height evaluations rather than one per pixel.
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
  std::int64_t area = 0;
  // Both extents must be positive before they are multiplied, since two negative ones would give a
  // positive area. An empty range keeps area 0, while 2^32 by 2^32 overflows and is fatal.
  if (range.xEnd > range.xBegin && range.yEnd > range.yBegin &&
      __builtin_mul_overflow(range.xEnd - range.xBegin,
                             range.yEnd - range.yBegin, &area)) {
    fatalError("OverflowError", "over- or underflow");
  }
  const bool states = needsStates(palette.coloring);
  try {
    // The buffers only grow, so a scratch reused across bands stops allocating once it has met the
    // largest.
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
  const auto n = static_cast<std::size_t>(area);
  // Cut to n because the scratch may be longer: after a band of 3200 pixels, one of 1600 must not
  // see the stale tail.
  const std::span<std::int64_t> counts(scratch.counts.data(), n);
  const std::span<EscapeState> escapes =
      states ? std::span<EscapeState>(scratch.states.data(), n)
             : std::span<EscapeState>();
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
