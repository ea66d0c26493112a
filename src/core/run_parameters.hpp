#pragma once

#include <cstdint>

namespace mandelbrot {

/// The fixed run of the program: the image, its zoom, the escape radius and
/// the iteration limit. Other programs start from it.
struct RunParameters {
  std::int64_t width = 800;
  std::int64_t height = 600;
  double zoom = 150.0;
  std::int64_t radius = 32;
  std::int64_t maxIterations = 570;
};

}  // namespace mandelbrot
