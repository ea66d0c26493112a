// Deep views drawn near the boundary: every count the definition gives
// alike at p and 2p bits must be the renderer's, with the table and
// without, in doubles and in ExtFloat, against the view's own reference or
// a poor one, with second references and without.
#include <cstdint>
#include <span>
#include <string>

#include "deep_renderer.hpp"
#include "deep_view.hpp"
#include "input.hpp"
#include "nudged.hpp"

namespace {

using mandelbrot::DeepOptions;
using mandelbrot::DeepRenderer;
using mandelbrot::DeepView;

// Points on or near the boundary, with digits to spare for the deeper
// views: a Misiurewicz point, the tip, a seahorse, a period-3 nucleus.
const char* const kAnchors[][2] = {
    {"0", "1"},
    {"-2", "0"},
    {"-0.743643887037158704752191506114774", "0.131825904205311970493718"},
    {"-1.754877666246692760049508896358528691894606617772793", "0"},
    {"-0.10109636384562", "0.95628651080914"},
    {"0.25", "0"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const auto anchor = fuzz::take<std::uint8_t>(data, size) % 6;
  const int exponent = 16 + fuzz::take<std::uint16_t>(data, size) % 400;
  const auto mantissa = 1 + fuzz::take<std::uint8_t>(data, size) % 9;
  const auto reDigits = fuzz::take<std::uint32_t>(data, size);
  const auto imDigits = fuzz::take<std::uint32_t>(data, size);
  const auto shape = fuzz::take<std::uint8_t>(data, size);
  const std::int64_t radius = 2 + fuzz::take<std::uint8_t>(data, size) % 8;
  const std::int64_t limit = fuzz::take<std::uint16_t>(data, size) % 3000;
  const auto flags = fuzz::take<std::uint8_t>(data, size);
  DeepView view;
  // Digits a little above the pixel spacing, so that the view's pixels
  // straddle the point's neighbourhood.
  view.centerRe = fuzz::nudged(kAnchors[anchor][0], exponent - 3, reDigits);
  view.centerIm = fuzz::nudged(kAnchors[anchor][1], exponent - 3, imDigits);
  view.zoom = std::to_string(mantissa) + "e" + std::to_string(exponent);
  view.width = 1 + shape % 5;
  view.height = 1 + (shape / 5) % 4;
  DeepOptions options;
  options.bilinear = (flags & 1) == 0;
  options.extendedAlways = (flags & 2) != 0;
  options.secondReferences = (flags & 4) == 0;
  // Against the origin's orbit, which can vouch for little this deep, the
  // pixels go to their block's reference.
  const DeepRenderer renderer(
      view, radius, limit,
      (flags & 8) != 0
          ? mandelbrot::makeDeepReference({"0", "0", "1", 4, 4}, radius, limit)
          : mandelbrot::makeDeepReference(view, radius, limit),
      options);
  const std::int64_t bits = mandelbrot::deepPrecision(view);
  for (std::int64_t y = 0; y < view.height; ++y) {
    for (std::int64_t x = 0; x < view.width; ++x) {
      std::int64_t count = 0;
      mandelbrot::EscapeState state;
      // A count alone is vouched for by less than a count and its state.
      renderer.counts({x, x + 1, y, y + 1}, {&count, 1},
                      (flags & 16) != 0 ? std::span<mandelbrot::EscapeState>()
                                        : std::span{&state, 1});
      const std::int64_t p =
          mandelbrot::deepPixelCount(view, x, y, radius, limit, bits);
      const std::int64_t twice =
          mandelbrot::deepPixelCount(view, x, y, radius, limit, 2 * bits);
      fuzz::require(p != twice || count == p);
    }
  }
  return 0;
}
