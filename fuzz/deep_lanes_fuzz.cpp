// Deep views drawn near the boundary, their pixels perturbed four at a time
// in the lanes and one at a time: every pixel's outcome must be the same,
// bit for bit, whatever the run of pixels, the limit, the radius, the
// reference (the view's own, one escaping early, or the origin's) and
// whether states are wanted. Each pixel's dc in doubles, where the
// placement allows it, must be the very ExtFloat of the general path.
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "deep_reference.hpp"
#include "deep_renderer.hpp"
#include "deep_view.hpp"
#include "input.hpp"
#include "lanes_runs.hpp"
#include "nudged.hpp"
#include "perturbation.hpp"
#include "placement.hpp"

namespace {

using mandelbrot::DeepView;
using namespace mandelbrot::deep_detail;

// A Misiurewicz point, the tip, a seahorse, a period-3 nucleus, the cusp,
// and a point that escapes.
const char* const kAnchors[][2] = {
    {"0", "1"},
    {"-2", "0"},
    {"-0.743643887037158704752191506114774", "0.131825904205311970493718"},
    {"-1.754877666246692760049508896358528691894606617772793", "0"},
    {"0.25", "0"},
    {"0", "1.001"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const auto anchor = fuzz::take<std::uint8_t>(data, size) % 6;
  const int exponent = 3 + fuzz::take<std::uint16_t>(data, size) % 420;
  const auto mantissa = 1 + fuzz::take<std::uint8_t>(data, size) % 9;
  const auto reDigits = fuzz::take<std::uint32_t>(data, size);
  const auto imDigits = fuzz::take<std::uint32_t>(data, size);
  const auto shape = fuzz::take<std::uint8_t>(data, size);
  const std::int64_t radius = 2 + fuzz::take<std::uint8_t>(data, size) % 8;
  const std::int64_t limit = fuzz::take<std::uint16_t>(data, size) % 4000;
  const auto flags = fuzz::take<std::uint8_t>(data, size);
  const std::size_t run = 1 + fuzz::take<std::uint8_t>(data, size) % 12;
  DeepView view;
  view.centerRe = fuzz::nudged(kAnchors[anchor][0], exponent - 3, reDigits);
  view.centerIm = fuzz::nudged(kAnchors[anchor][1], exponent - 3, imDigits);
  view.zoom = std::to_string(mantissa) + "e" + std::to_string(exponent);
  view.width = 1 + shape % 12;
  view.height = 1 + (shape / 12) % 8;
  const DeepView early{"0", "1.001", view.zoom, view.width, view.height};
  const auto reference =
      (flags & 3) == 1
          ? mandelbrot::makeDeepReference({"0", "0", "1", 4, 4}, radius, limit)
      : (flags & 3) == 2 ? mandelbrot::makeDeepReference(early, radius, limit)
                         : mandelbrot::makeDeepReference(view, radius, limit);
  const Placement placed = place(view, reference->orbit);
  Placement general = placed;
  general.inDoubles = false;
  const auto sameExt = [](ExtFloat a, ExtFloat b) {
    return std::bit_cast<std::uint64_t>(a.m) ==
               std::bit_cast<std::uint64_t>(b.m) &&
           a.e == b.e;
  };
  std::vector<PixelDelta> pixels;
  for (std::int64_t y = 0; y < view.height; ++y) {
    for (std::int64_t x = 0; x < view.width; ++x) {
      const auto pixel = pixelDelta(view, placed, x, y);
      const auto plain = pixelDelta(view, general, x, y);
      fuzz::require(pixel.has_value() == plain.has_value());
      if (pixel) {
        fuzz::require(sameExt(pixel->dc.re, plain->dc.re) &&
                      sameExt(pixel->dc.im, plain->dc.im) &&
                      sameExt(pixel->error, plain->error));
        pixels.push_back(*pixel);
      }
    }
  }
  const Perturbation setup =
      testing_lanes::setupAgainst(*reference, radius, limit, (flags & 4) == 0);
  std::vector<PixelOutcome> lanes, alone;
  testing_lanes::outcomesInRuns(setup, pixels, run, lanes, alone);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    fuzz::require(testing_lanes::sameOutcome(lanes[i], alone[i]));
  }
  return 0;
}
