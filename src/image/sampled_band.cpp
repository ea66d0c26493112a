/*
 * Renders anti-aliased pixels by counting a grid of sub-pixels for each one, colouring them and
 * averaging the colours. renderSampled cuts each pixel row into blocks, and a block passes through
 * the scratch as counts, then as colours, before its means land in rgb. The scratch must come from
 * makeSampleScratch with the same samples, and with states when the palette's colouring needs
 * them, because the block size relies on that room.
 */
#include "sampled_band.hpp"

#include <algorithm>
#include <span>

namespace mandelbrot::image_detail {

namespace {

// Sub-pixels counted at once: a worker's memory stays a few hundred KiB
// whatever the samples and the width.
constexpr std::int64_t kChunk = 16384;

}  // namespace

SampleScratch makeSampleScratch(std::int64_t samples, bool states) {
  // A block stays within kChunk sub-pixels unless a single pixel's samples x samples is larger;
  // the greater of the two fits both cases.
  const auto n = static_cast<std::size_t>(std::max(kChunk, samples * samples));
  SampleScratch scratch;
  scratch.counts.allocate(n);
  if (states) scratch.states.allocate(n);
  scratch.rgb.allocate(3 * n);
  return scratch;
}

void averageSubpixels(const std::uint8_t* sub, std::int64_t stride,
                      std::int64_t pixels, std::int64_t n, std::uint8_t* rgb) {
  // Integer sums are exact, so the order of the sub-pixels is free.
  const std::int64_t area = n * n;
  for (std::int64_t x = 0; x < pixels; ++x) {
    std::int64_t sum[3] = {0, 0, 0};
    for (std::int64_t j = 0; j < n; ++j) {
      const std::uint8_t* row = sub + 3 * (j * stride + x * n);
      for (std::int64_t i = 0; i < 3 * n; i += 3) {
        sum[0] += row[i];
        sum[1] += row[i + 1];
        sum[2] += row[i + 2];
      }
    }
    // Adding half the area first rounds half up: for n = 2 a sum of 10 gives (10 + 2) / 4 = 3, and
    // a sum of 9 gives 2.
    for (int k = 0; k < 3; ++k) {
      rgb[3 * x + k] = static_cast<std::uint8_t>((sum[k] + area / 2) / area);
    }
  }
}

void renderSampled(RowKernel kernel, const Viewport& fine,
                   const CountColors& colors, std::int64_t samples,
                   const PixelRange& range, std::uint8_t* rgb,
                   SampleScratch& scratch, const DeepRenderer* deep) {
  const std::int64_t n = samples;
  // Whole pixels per block: 3 samples a side give 16384 / 9 = 1820. The floor of 1 keeps x0
  // advancing when one pixel alone exceeds kChunk.
  const std::int64_t columns = std::max<std::int64_t>(1, kChunk / (n * n));
  const std::int64_t width = range.xEnd - range.xBegin;
  const bool states = needsStates(colors.palette.coloring);
  const Palette& palette = colors.palette;
  for (std::int64_t y = range.yBegin; y < range.yEnd; ++y) {
    for (std::int64_t x0 = range.xBegin; x0 < range.xEnd; x0 += columns) {
      const std::int64_t x1 = std::min(x0 + columns, range.xEnd);
      // Sub-pixel rows are packed at this block's own width, which is therefore the stride for
      // averageSubpixels; a row's last block may be narrower.
      const std::int64_t wide = n * (x1 - x0);
      const auto count = static_cast<std::size_t>(wide * n);
      const std::span<std::int64_t> counts(scratch.counts.data.get(), count);
      const std::span<EscapeState> escapes =
          states ? std::span<EscapeState>(scratch.states.data.get(), count)
                 : std::span<EscapeState>();
      // The ends are exclusive: at n = 3, pixels 10 and 11 of row 4 are fine's columns 30 to 35
      // and rows 12 to 14.
      const PixelRange sub{n * x0, n * x1, n * y, n * y + n};
      if (deep != nullptr) {
        deep->counts(sub, counts, escapes);
      } else {
        escapeCounts(kernel, fine, palette.radius, palette.maxIterations, sub,
                     counts, escapes);
      }
      colorCounts(colors, counts, escapes, scratch.rgb.data.get());
      averageSubpixels(
          scratch.rgb.data.get(), wide, x1 - x0, n,
          rgb + 3 * ((y - range.yBegin) * width + (x0 - range.xBegin)));
    }
  }
}

}  // namespace mandelbrot::image_detail
