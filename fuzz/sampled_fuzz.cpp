// A random view, range, palette and samples a side: every anti-aliased
// pixel renderSampled gives must be generateSampledPixel's. The inputs
// reach rows of sub-pixels counted in several runs (many columns, many
// samples) and every colouring.
#include <cmath>
#include <cstdint>
#include <vector>

#include "coloring.hpp"
#include "input.hpp"
#include "kernel.hpp"
#include "sampled_band.hpp"
#include "view.hpp"

using fuzz::require;
using fuzz::take;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace mandelbrot;
  const auto w = take<std::uint16_t>(data, size);
  const auto h = take<std::uint8_t>(data, size);
  const auto re = take<std::uint16_t>(data, size);
  const auto im = take<std::uint16_t>(data, size);
  const auto scale = take<std::uint16_t>(data, size);
  const auto bits = take<std::uint32_t>(data, size);
  const auto cut = take<std::uint32_t>(data, size);
  const std::int64_t samples = 1 + bits % 16;
  Viewport view;
  // Wide rows only with few samples, so that a run stays quick.
  view.width = 1 + w % (samples <= 2 ? 9000 : 40);
  view.height = 1 + h % 4;
  view.centerRe = -2.0 + 2.5 * (re / 65536.0);
  view.centerIm = im % 4 == 0 ? 0.0 : -1.2 + 2.4 * (im / 65536.0);
  view.zoom = std::ldexp(1.0 + scale / 65536.0, (scale >> 11) % 20);
  const Palette palette{static_cast<Coloring>((bits >> 4) % 3),
                        1 + (bits >> 6) % 100,
                        1 + (bits >> 13) % 40,
                        (bits >> 19) % 120,
                        (bits >> 26) % 50,
                        static_cast<Gradient>((bits >> 30) % 4)};
  const std::int64_t x0 = cut % view.width;
  const std::int64_t x1 = x0 + 1 + (cut >> 16) % (view.width - x0);
  const PixelRange range{x0, x1, 0, view.height};
  const Viewport fine = sampleView(view, samples);
  const CountColors colors = makeCountColors(palette, fine.width * fine.height);
  auto scratch =
      image_detail::makeSampleScratch(samples, needsStates(palette.coloring));
  std::vector<std::uint8_t> rgb(
      static_cast<std::size_t>(3 * (x1 - x0) * view.height));
  image_detail::renderSampled(fastestRowKernel(), fine, colors, samples, range,
                              rgb.data(), scratch);
  // The definition at a few pixels of a wide row, every pixel of a narrow
  // one.
  const std::int64_t step = (x1 - x0) > 64 ? 61 : 1;
  for (std::int64_t y = 0; y < view.height; ++y) {
    for (std::int64_t x = x0; x < x1; x += step) {
      const Color c = generateSampledPixel(view, x, y, palette, samples);
      const std::uint8_t* p =
          &rgb[static_cast<std::size_t>(3 * (y * (x1 - x0) + x - x0))];
      require(p[0] == ((c >> 16) & 0xFF) && p[1] == ((c >> 8) & 0xFF) &&
              p[2] == (c & 0xFF));
    }
  }
  return 0;
}
