#include "exact_render.hpp"

#include <mpfr.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "deep_renderer.hpp"
#include "mpfr_number.hpp"
#include "row_bands.hpp"
#include "view.hpp"

namespace mandelbrot {

namespace {

using deep_detail::MpfrNumber;

// Rows per band: small enough that the threads share a keyframe evenly,
// large enough that taking one costs nothing beside its pixels.
constexpr std::int64_t kBandRows = 4;

std::string decimal(mpfr_srcptr value, std::int64_t digits) {
  char* text = nullptr;
  if (mpfr_asprintf(&text, "%.*Re", static_cast<int>(digits), value) < 0) {
    throw std::bad_alloc();
  }
  std::string result = text;
  mpfr_free_str(text);
  return result;
}

// The sub-pixels of rows y0..y1 of the view, as RGB bytes, by the chosen
// renderer.
void renderSubpixels(const DeepView& fine, const Palette& palette,
                     const DeepRenderer* deep, std::int64_t y0, std::int64_t y1,
                     ViewScratch& scratch, std::vector<std::uint8_t>& rgb) {
  const PixelRange range{0, fine.width, y0, y1};
  const auto n = static_cast<std::size_t>((y1 - y0) * fine.width);
  rgb.resize(3 * n);
  if (deep == nullptr) {
    renderView(doubleView(fine), palette, range, rgb, scratch);
    return;
  }
  scratch.counts.resize(n);
  scratch.states.resize(needsStates(palette.coloring) ? n : 0);
  deep->counts(range, scratch.counts, scratch.states);
  colorPixels(palette, scratch.counts, scratch.states, rgb);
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

DeepView subpixelView(const DeepView& view, std::int64_t samples) {
  if (samples == 1) return view;
  // The sub-pixels' view is samples times as wide and as deep; its centre
  // moves by (samples - 1) / (2 samples zoom), left and up, so that each
  // sub-pixel sits in the middle of its part.
  const std::int64_t bits = deepPrecision(view) + 64;
  const std::int64_t digits = bits * 30103 / 100000 + 3;
  MpfrNumber zoom(bits), shift(bits), re(bits), im(bits);
  mpfr_set_str(zoom.get(), view.zoom.c_str(), 10, MPFR_RNDN);
  mpfr_set_str(re.get(), view.centerRe.c_str(), 10, MPFR_RNDN);
  mpfr_set_str(im.get(), view.centerIm.c_str(), 10, MPFR_RNDN);
  mpfr_set_si(shift.get(), samples - 1, MPFR_RNDN);
  mpfr_div_si(shift.get(), shift.get(), 2 * samples, MPFR_RNDN);
  mpfr_div(shift.get(), shift.get(), zoom.get(), MPFR_RNDN);
  mpfr_sub(re.get(), re.get(), shift.get(), MPFR_RNDN);
  mpfr_add(im.get(), im.get(), shift.get(), MPFR_RNDN);
  mpfr_mul_si(zoom.get(), zoom.get(), samples, MPFR_RNDN);
  return {decimal(re.get(), digits), decimal(im.get(), digits),
          decimal(zoom.get(), digits), view.width * samples,
          view.height * samples};
}

RgbImage renderExact(const DeepView& view, const Palette& palette,
                     std::int64_t samples, std::int64_t threads) {
  RgbImage image{view.width, view.height,
                 std::vector<std::uint8_t>(
                     static_cast<std::size_t>(view.width * view.height * 3))};
  const DeepView fine = subpixelView(view, samples);
  std::optional<DeepRenderer> deep;
  if (!rendersWithDoubles(fine)) {
    deep.emplace(fine, palette.radius, palette.maxIterations);
  }
  const auto s = static_cast<std::size_t>(samples);
  const std::size_t area = s * s;
  std::vector<ViewScratch> scratch(static_cast<std::size_t>(threads));
  std::vector<std::vector<std::uint8_t>> subpixels(scratch.size());
  forEachBand(
      threads, view.height, kBandRows,
      [&](std::int64_t y0, std::int64_t y1, std::int64_t worker) {
        const auto w = static_cast<std::size_t>(worker);
        std::vector<std::uint8_t>& fineRgb = subpixels[w];
        renderSubpixels(fine, palette, deep ? &*deep : nullptr, y0 * samples,
                        y1 * samples, scratch[w], fineRgb);
        const auto width = static_cast<std::size_t>(view.width);
        for (std::size_t y = 0; y < static_cast<std::size_t>(y1 - y0); ++y) {
          std::uint8_t* out =
              image.rgb.data() + (static_cast<std::size_t>(y0) + y) * width * 3;
          for (std::size_t x = 0; x < width; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
              std::size_t sum = 0;
              for (std::size_t sy = 0; sy < s; ++sy) {
                const std::uint8_t* row =
                    fineRgb.data() + ((y * s + sy) * width * s + x * s) * 3 + c;
                for (std::size_t sx = 0; sx < s; ++sx) sum += row[3 * sx];
              }
              out[3 * x + c] =
                  static_cast<std::uint8_t>((sum + area / 2) / area);
            }
          }
        }
      });
  return image;
}

}  // namespace mandelbrot
