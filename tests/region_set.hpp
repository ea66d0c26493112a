// The set a trap region proves, for the tests and the fuzz target that step
// its points: membership and the set's edge, in long double so that their
// own rounding is far below the region's room.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>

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

/// The first of rounds rounds, each t.period rounded steps of z -> c + z^2
/// from z, at whose steps the state is not below `below` or after which it
/// is out of the region; 0 where none.
inline int roundLeaving(const TrapRegion& t, double cr, double ci, double below,
                        double zr, double zi, int rounds) {
  for (int round = 1; round <= rounds; ++round) {
    for (std::int64_t step = 0; step < t.period; ++step) {
      if (!(std::hypot(zr, zi) < below)) return round;
      const double a2 = zr * zr;
      const double b2 = zi * zi;
      const double ab = zr * zi;
      zr = cr + (a2 - b2);
      zi = ci + (ab + ab);
    }
    if (!inRegion(t, zr, zi)) return round;
  }
  return 0;
}

}  // namespace mandelbrot::testing_region
