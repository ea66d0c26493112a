// The set a trap region proves, for the tests and the fuzz target that step
// its points: membership and the set's edge, in long double so that their
// own rounding is far below the region's room.
#pragma once

#include <cmath>
#include <complex>

#include "kernel.hpp"

namespace mandelbrot::testing_region {

/// Whether the double z lies in the region: |h| <= height and |h + b h^2 +
/// g h^3| <= r, h = z - centre.
inline bool inRegion(const TrapRegion& t, double zr, double zi) {
  using Z = std::complex<long double>;
  const auto x = [](double v) { return static_cast<long double>(v); };
  const Z h = Z(x(zr), x(zi)) - Z(x(t.re), x(t.im));
  const Z w = h + Z(x(t.br), x(t.bi)) * h * h + Z(x(t.gr), x(t.gi)) * h * h * h;
  return std::abs(h) <= x(t.height) && std::abs(w) <= x(t.r);
}

/// The small root h of h + b h^2 + g h^3 = w: the quadratic's, then
/// Newton's steps for the cubic term.
inline std::complex<long double> regionEdge(const TrapRegion& t,
                                            std::complex<long double> w) {
  using Z = std::complex<long double>;
  const Z b(static_cast<long double>(t.br), static_cast<long double>(t.bi));
  const Z g(static_cast<long double>(t.gr), static_cast<long double>(t.gi));
  Z h = 2.0L * w / (1.0L + std::sqrt(1.0L + 4.0L * b * w));
  for (int i = 0; i < 3 && g != Z(0.0L); ++i) {
    h -= (h + b * h * h + g * h * h * h - w) /
         (1.0L + 2.0L * b * h + 3.0L * g * h * h);
  }
  return h;
}

}  // namespace mandelbrot::testing_region
