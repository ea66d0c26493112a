/*
 * Renders a whole view to an image, choosing between double arithmetic and the deep renderer by
 * whether doubles can still tell neighbouring sub-pixels apart. The choice is made once per image,
 * before the threads start, and what both paths need is prepared then. Workers take bands of rows
 * and write straight into the shared image, each with its own scratch. With more than one sample
 * per side, sub-pixels are coloured first and their colours averaged afterwards.
 */
#include "exact_render.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "deep_renderer.hpp"
#include "row_bands.hpp"
#include "sampled_band.hpp"
#include "view.hpp"

namespace mandelbrot {

namespace {

// Rows per band: small enough that the threads share a keyframe evenly,
// large enough that taking one costs nothing beside its pixels.
constexpr std::int64_t kBandRows = 4;

// Row y of the view's pixels from the deep renderer's sub-pixels, the
// samples rows of them under it: counted, coloured and averaged.
void deepRow(const DeepRenderer& deep, const CountColors& colors,
             std::int64_t samples, std::int64_t y, std::int64_t width,
             ViewScratch& scratch, std::uint8_t* rgb) {
  // With samples 2, width 3 and y 5, wide is 6, the range covers sub-pixel rows 10 and 11, and n
  // is 12.
  const std::int64_t wide = samples * width;
  const PixelRange range{0, wide, samples * y, samples * y + samples};
  const auto n = static_cast<std::size_t>(wide * samples);
  // Sized to exactly n, not merely grown, because the vectors are passed on whole; an empty states
  // vector goes with a colouring that needs none.
  scratch.counts.resize(n);
  scratch.states.resize(needsStates(colors.palette.coloring) ? n : 0);
  deep.counts(range, scratch.counts, scratch.states);
  if (samples == 1) {
    colorCounts(colors, scratch.counts, scratch.states, rgb);
    return;
  }
  std::vector<std::uint8_t> sub(3 * n);
  colorCounts(colors, scratch.counts, scratch.states, sub.data());
  image_detail::averageSubpixels(sub.data(), wide, width, samples, rgb);
}

}  // namespace

Viewport doubleView(const DeepView& view) {
  return {std::strtod(view.centerRe.c_str(), nullptr),
          std::strtod(view.centerIm.c_str(), nullptr),
          std::strtod(view.zoom.c_str(), nullptr), view.width, view.height};
}

// A zoom text too large for a double becomes infinity in strtod and one too small can become 0;
// both are turned away before any pixel is compared.
bool rendersWithDoubles(const DeepView& view, std::int64_t samples) {
  const Viewport fine = sampleView(doubleView(view), samples);
  return std::isfinite(fine.zoom) && fine.zoom > 0.0 &&
         neighboursDistinct(fine);
}

RgbImage renderExact(const DeepView& view, const Palette& palette,
                     std::int64_t samples, std::int64_t threads) {
  RgbImage image{view.width, view.height,
                 std::vector<std::uint8_t>(
                     static_cast<std::size_t>(view.width * view.height * 3))};
  const bool doubles = rendersWithDoubles(view, samples);
  const DeepView fine = deepSampleView(view, samples);
  std::optional<DeepRenderer> deep;
  // Built only for the deep path, so the optional may be dereferenced only where doubles is false.
  if (!doubles) deep.emplace(fine, palette.radius, palette.maxIterations);
  const Viewport fineDoubles = sampleView(doubleView(view), samples);
  const CountColors colors =
      makeCountColors(palette, fine.width * samples * view.height);
  // One scratch per thread, indexed by the worker number, lets bands run at once without locks.
  std::vector<ViewScratch> scratch(static_cast<std::size_t>(threads));
  std::vector<image_detail::SampleScratch> sampleScratch;
  // Stays empty unless sub-pixels are rendered with doubles, the one branch that indexes it.
  for (std::int64_t k = 0; samples > 1 && doubles && k < threads; ++k) {
    sampleScratch.push_back(image_detail::makeSampleScratch(
        samples, needsStates(palette.coloring)));
  }
  const auto rowBytes = static_cast<std::size_t>(3 * view.width);
  forEachBand(
      threads, view.height, kBandRows,
      [&](std::int64_t y0, std::int64_t y1, std::int64_t worker) {
        const auto w = static_cast<std::size_t>(worker);
        // Bands cover separate rows, so their writes never overlap: at width 100 a row is 300
        // bytes and the band from row 8 starts at byte 2400.
        std::uint8_t* out =
            image.rgb.data() + static_cast<std::size_t>(y0) * rowBytes;
        const PixelRange rows{0, view.width, y0, y1};
        if (doubles && samples == 1) {
          renderView(fineDoubles, palette, rows,
                     {out, static_cast<std::size_t>(y1 - y0) * rowBytes},
                     scratch[w]);
        } else if (doubles) {
          image_detail::renderSampled(fastestRowKernel(), fineDoubles, colors,
                                      samples, rows, out, sampleScratch[w]);
        } else {
          for (std::int64_t y = y0; y < y1; ++y) {
            // The offset counts from the band's first row, as out already points there.
            deepRow(*deep, colors, samples, y, view.width, scratch[w],
                    out + static_cast<std::size_t>(y - y0) * rowBytes);
          }
        }
      });
  return image;
}

}  // namespace mandelbrot
