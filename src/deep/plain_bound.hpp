#pragma once

#include "deep_complex.hpp"

namespace mandelbrot::deep_detail {

// The factors of a pixel's bound in doubles (perturbation.cpp derives it),
// shared by its one-pixel and its four-lane plain steps, which must round
// alike.

/// Each bound is computed to nearest and then raised by kSlack, far more
/// than its own few roundings; a margin below is lowered by kShrink.
constexpr double kSlack = 1 + 0x1p-40;
constexpr double kShrink = 1 - 0x1p-40;
/// Twice the bound w on |A_m + delta| from the computed root s, in doubles:
/// 2 (s (1 + 4u) + 2^-1000) kSlack as s kGrow + kGrowFloor.
constexpr double kGrow = 2 * (1 + 4 * kUnit) * kSlack;
constexpr double kGrowFloor = 2 * 0x1p-1000 * kSlack;
/// Subnormal results in doubles are off by up to 2^-1075 each: a few per
/// step. ExtFloat has none.
constexpr double kUnderflowFloor = 0x1p-1060;

}  // namespace mandelbrot::deep_detail
