#pragma once

#include <cstdint>
#include <vector>

namespace mandelbrot {

/// An image in memory: 3 bytes (R, G, B) per pixel, row 0 first.
struct RgbImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> rgb;
};

}  // namespace mandelbrot
