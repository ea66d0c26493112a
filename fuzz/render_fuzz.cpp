// A random small geometry (any zoom bits, any radius, a bounded iteration
// limit, any band of rows): generateImage and every available kernel must
// give generatePixel's colour for every pixel they render.
#include <cstdint>

#include "input.hpp"
#include "kernel.hpp"
#include "mandelbrot.hpp"

using fuzz::require;
using fuzz::take;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace mandelbrot;
  const std::int64_t width = take<std::uint8_t>(data, size) % 25;
  const std::int64_t height = take<std::uint8_t>(data, size) % 25;
  const auto zoom = take<double>(data, size);
  const auto radiusBits = take<std::int64_t>(data, size);
  const auto limitBits = take<std::uint16_t>(data, size);
  const auto bandBits = take<std::uint16_t>(data, size);
  // Mostly small radii, where orbits are long; sometimes any 64-bit value.
  const std::int64_t radius =
      (radiusBits & 1) != 0 ? radiusBits : (radiusBits >> 1) % 40 - 2;
  const std::int64_t maxIterations = limitBits % 1100 - 20;
  const std::int64_t yBegin = height == 0 ? 0 : (bandBits & 0xFF) % height;
  const std::int64_t yEnd =
      height == 0 ? 0 : yBegin + (bandBits >> 8) % (height - yBegin + 1);

  auto plain = [&](std::int64_t x, std::int64_t y) {
    return generatePixel(x, y, height, width, zoom, radius, maxIterations);
  };
  const Image image = generateImage(width, height, zoom, radius, maxIterations);
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      require(image[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] ==
              plain(x, y));
    }
  }
  for (RowKernel kernel :
       {RowKernel::Scalar, RowKernel::Sse2, RowKernel::Avx2}) {
    if (!rowKernelAvailable(kernel)) continue;
    Image band = newImage(width, height);
    generateRowsWith(kernel, band, width, height, zoom, radius, maxIterations,
                     yBegin, yEnd);
    for (std::int64_t y = 0; y < height; ++y) {
      for (std::int64_t x = 0; x < width; ++x) {
        const bool inBand = y >= yBegin && y < yEnd;
        require(
            band[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] ==
            (inBand ? plain(x, y) : Color{0}));
      }
    }
  }
  return 0;
}
