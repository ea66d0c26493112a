#pragma once

#include "deep_complex.hpp"
#include "double_double.hpp"
#include "perturbation.hpp"

namespace mandelbrot::deep_detail {

/// A pixel's c - C to about 106 bits: dc within error of it.
struct WidePixel {
  Cx<DoubleDouble> dc;
  double error = 0.0;
};

/// The largest radius the wide run takes: its floor for underflow assumes
/// deltas no larger.
constexpr std::int64_t kWideMaxRadius = std::int64_t{1} << 20;

enum class WideEscape { kNo, kYes, kUndecided };

/// Whether |z_true| >= radius (below 2^20) for every z_true within far of
/// z, s being sqrt(re^2 + im^2) of z's hi parts in doubles: decided by
/// more than every rounding, or kUndecided.
WideEscape wideEscapes(const Cx<DoubleDouble>& z, double far, double radius,
                       double s);

/// perturbPixel's run with the delta and the reference in double-doubles
/// and plain steps alone, for the pixels whose count the rounding of
/// doubles leaves undecided. Needs the orbit's lows; not vouched where it
/// has none, the radius is above kWideMaxRadius or the limit below 2.
PixelOutcome perturbPixelWide(const Perturbation& setup,
                              const WidePixel& pixel);

}  // namespace mandelbrot::deep_detail
