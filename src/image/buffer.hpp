#pragma once

#include <cstddef>
#include <memory>

namespace mandelbrot::image_detail {

/// Memory that is never read before it is written, taken without touching
/// its pages so that a large capacity costs only what is used.
template <typename T>
struct Buffer {
  std::unique_ptr<T[]> data;
  std::size_t capacity = 0;

  /// Replaces the memory with room for n elements; throws std::bad_alloc.
  void allocate(std::size_t n) {
    data.reset(new T[n]);
    capacity = n;
  }
};

}  // namespace mandelbrot::image_detail
