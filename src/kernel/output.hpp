#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel.hpp"

namespace mandelbrot::kernel_detail {

/// Where a pixel's count and state go. The states are a compile-time
/// choice, so that counts alone pay nothing for them.
template <bool kStates>
struct Output {
  std::int64_t* counts;
  EscapeState* states;  // used only with kStates
  std::int64_t maxIterations;

  /// Pixel i's count, and its state (zr, zi) unless it never escaped.
  void store(std::size_t i, std::int64_t count, double zr, double zi) const {
    counts[i] = count;
    if constexpr (kStates) {
      states[i] = count < maxIterations ? EscapeState{zr, zi} : EscapeState{};
    }
  }
};

}  // namespace mandelbrot::kernel_detail
