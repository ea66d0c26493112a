#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "cycle.hpp"
#include "cycle_disc.hpp"
#include "escape_test.hpp"
#include "output.hpp"
#include "pixel_cursor.hpp"
#include "step.hpp"
#include "trap.hpp"

namespace mandelbrot::kernel_detail {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// One orbit, from state z after i updates, to its count; z is left at the
/// state where the count was decided.
//
// With kGuess and without a trap of its own, it takes candidates as the
// lanes do, for spans growing the same way (the lanes hand it only orbits
// in the band, about to escape), and a disc cycleTrap proves becomes its
// trap.
template <bool kGuess = false>
std::int64_t finishOrbit(double& zr, double& zi, double cr, double ci,
                         Trap trap, std::int64_t i, const Limits& limits) {
  double sr = kNaN;
  double si = kNaN;
  double gr = kNaN;  // candidate, from step since
  double gi = kNaN;
  double gl = -1.0;
  std::int64_t since = i;
  std::int64_t span = 0;
  for (; i < limits.maxIterations; ++i) {
    double s;
    double nr;
    double ni;
    orbitStep(zr, zi, cr, ci, s, nr, ni);
    if (!(s < limits.low)) {
      if (s >= limits.high) return i;
      if (std::hypot(zr, zi) >= limits.radius) return i;
      // A NaN component makes both components NaN after the next step,
      // and hypot(NaN, NaN) is NaN, which never reaches the radius.
      if (std::isnan(zr) || std::isnan(zi)) return limits.maxIterations;
    }
    if (zr == sr && zi == si) return limits.maxIterations;
    if (trapped(trap, zr, zi)) return limits.maxIterations;
    if (kGuess && trapped(Trap{gr, gi, gl}, zr, zi)) {
      trap = cycleTrap<kLongestGuess>(zr, zi, cr, ci, i - since, limits.radius);
      if (trapped(trap, zr, zi)) return limits.maxIterations;
      if (cycleCertified<kLongestGuess>(zr, zi, cr, ci, i - since,
                                        limits.radius)) {
        return limits.maxIterations;
      }
      gl = -1.0;
    }
    if (kGuess && trap.limit < 0.0 && i - since >= span) {
      gr = zr;
      gi = zi;
      gl = kCandidate;
      since = i;
      span = std::min(2 * span + kFirstSpan, kLongestSpan);
    }
    if (i % kSavePeriod == 0) {
      sr = zr;
      si = zi;
    }
    zr = nr;
    zi = ni;
  }
  return limits.maxIterations;
}

/// The counts of the cursor's pixels, one orbit at a time.
template <bool kStates>
void renderScalar(PixelCursor& cursor, const Limits& limits,
                  const Output<kStates>& out);

}  // namespace mandelbrot::kernel_detail
