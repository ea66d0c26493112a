#include "exact_render.hpp"

#include <cmath>
#include <cstdlib>
#include <span>
#include <vector>

#include "deep_renderer.hpp"
#include "row_bands.hpp"
#include "view.hpp"

namespace mandelbrot {

namespace {

// Rows per band: small enough that the threads share a keyframe evenly,
// large enough that taking one costs nothing beside its pixels.
constexpr std::int64_t kBandRows = 4;

void renderDoubles(const Viewport& view, const Palette& palette,
                   std::int64_t threads, RgbImage& image) {
  std::vector<ViewScratch> scratch(static_cast<std::size_t>(threads));
  forEachBand(
      threads, view.height, kBandRows,
      [&](std::int64_t y0, std::int64_t y1, std::int64_t worker) {
        const PixelRange range{0, view.width, y0, y1};
        const auto at = static_cast<std::size_t>(y0 * view.width * 3);
        const auto size = static_cast<std::size_t>((y1 - y0) * view.width * 3);
        renderView(view, palette, range, std::span(image.rgb).subspan(at, size),
                   scratch[static_cast<std::size_t>(worker)]);
      });
}

void renderDeep(const DeepView& view, const Palette& palette,
                std::int64_t threads, RgbImage& image) {
  const DeepRenderer renderer(view, palette.radius, palette.maxIterations);
  const bool states = needsStates(palette.coloring);
  forEachBand(threads, view.height, kBandRows,
              [&](std::int64_t y0, std::int64_t y1, std::int64_t) {
                const auto n = static_cast<std::size_t>((y1 - y0) * view.width);
                std::vector<std::int64_t> counts(n);
                std::vector<EscapeState> escapes(states ? n : 0);
                renderer.counts({0, view.width, y0, y1}, counts, escapes);
                const auto at = static_cast<std::size_t>(y0 * view.width * 3);
                colorPixels(palette, counts, escapes,
                            std::span(image.rgb).subspan(at, 3 * n));
              });
}

}  // namespace

Viewport doubleView(const DeepView& view) {
  return {std::strtod(view.centerRe.c_str(), nullptr),
          std::strtod(view.centerIm.c_str(), nullptr),
          std::strtod(view.zoom.c_str(), nullptr), view.width, view.height};
}

bool rendersWithDoubles(const DeepView& view) {
  const Viewport doubles = doubleView(view);
  return std::isfinite(doubles.zoom) && doubles.zoom > 0.0 &&
         neighboursDistinct(doubles);
}

RgbImage renderExact(const DeepView& view, const Palette& palette,
                     std::int64_t threads) {
  RgbImage image{view.width, view.height,
                 std::vector<std::uint8_t>(
                     static_cast<std::size_t>(view.width * view.height * 3))};
  if (rendersWithDoubles(view)) {
    renderDoubles(doubleView(view), palette, threads, image);
  } else {
    renderDeep(view, palette, threads, image);
  }
  return image;
}

}  // namespace mandelbrot
