#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "cycle.hpp"
#include "step.hpp"
#include "trap.hpp"

namespace mandelbrot::kernel_detail {

// Traps around an attracting cycle's own point. The proof of cycleCertified
// never needs its discs' centres to be the pixel's states: for any start y_0
// and its rounded orbit y_0..y_p under the same c, discs D_j = D(y_j, rho_j)
// that close (chainCloses) are mapped into each other by the rounded step,
// D_p lies in D_0, and no point of them reaches the radius. So once any
// state of the pixel's orbit lies in D_0, every later one lies in some D_j
// and the count is maxIterations.
//
// Centred on the orbit's own states, the discs must reach back over the
// distance d the orbit still moves in p steps, and rho_0 >= 2 (d + e) /
// (1 - lambda) only closes when the orbit has nearly settled. Centred on a
// point of the cycle itself, found by Newton's method on f^p(z) = z, d is a
// few roundings, and the widest rho_0 that closes is limited only by the
// rho^2 terms: far wider, and met by the orbit far sooner. Newton's method
// is only a guess, in any rounding; chainCloses is the proof, every bound
// rounded up.
//
// The disc becomes the lane's trap, tested as makeTrap's are (kInside):
// rho_0 >= 2^-500, so nothing in that test underflows to matter.
//
// Nothing of a disc carries over to another pixel: every bound depends on c
// through the rounded orbit y_j, and another c's rounded orbit differs.

constexpr double kNarrowest = 0x1p-500;

/// The first j in 1..period where the rounded orbit from (zr, zi) comes back
/// within the candidates' distance, or period when none does; 0 when the
/// orbit's multiplier over those steps, prod 2 |z_j|, is 2 or more.
//
// An orbit that only passes near itself (chaotic, or about to escape) is
// not drawn to an attracting cycle: its multiplier is large, and rejecting
// it here saves Newton's method and the discs. A guess only, never a proof.
inline std::size_t shortestReturn(double zr, double zi, double cr, double ci,
                                  std::size_t period) {
  double ar = zr;
  double ai = zi;
  double squared = 1.0;  // prod 4 |z_j|^2 so far
  for (std::size_t j = 1; j <= period; ++j) {
    double modulus;
    orbitStep(ar, ai, cr, ci, modulus, ar, ai);
    squared *= 4.0 * modulus;
    if (!(squared < 0x1p64)) return 0;  // NaN too
    const double dr = ar - zr;
    const double di = ai - zi;
    if (dr * dr + di * di <= kCandidate || j == period) {
      return squared < 4.0 ? j : 0;
    }
  }
  return 0;
}

/// Moves (zr, zi) by Newton's method towards a fixed point of f^p; false if
/// it fails (a zero derivative of f^p(z) - z, infinity or NaN).
//
// Newton's method converges quadratically: once a step is below 2^-20 of
// |z| the point is off by about its square, far inside any disc that
// closes, so it stops there rather than spend a pass of p steps on a step
// of 2^-40 (measured: 4 to 7 % off the high limits' times).
inline bool cyclePoint(double& zr, double& zi, double cr, double ci,
                       std::size_t p) {
  for (int k = 0; k < 8; ++k) {
    double wr = zr;
    double wi = zi;
    double dr = 1.0;  // the derivative of f^j at z
    double di = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      const double tr = 2.0 * (wr * dr - wi * di);
      di = 2.0 * (wr * di + wi * dr);
      dr = tr;
      const double nr = cr + (wr * wr - wi * wi);
      wi = ci + 2.0 * wr * wi;
      wr = nr;
    }
    const double gr = wr - zr;
    const double gi = wi - zi;
    const double hr = dr - 1.0;
    const double h2 = hr * hr + di * di;
    if (!(h2 > 0.0) || !std::isfinite(h2)) return false;
    const double sr = (gr * hr + gi * di) / h2;
    const double si = (gi * hr - gr * di) / h2;
    zr -= sr;
    zi -= si;
    if (!std::isfinite(zr) || !std::isfinite(zi)) return false;
    if (sr * sr + si * si <= 0x1p-40 * (zr * zr + zi * zi) + 0x1p-1000) {
      return true;
    }
  }
  return true;  // not settled: the proof decides
}

/// A wide disc around the cycle point (yr, yi) of period p that closes; or
/// kNoTrap.
//
// The linearised rho_0 (cycleCertified's) is the narrowest worth trying.
// The widest is limited by the rho^2 terms: with a_j = prod_{k<j} 2 m_k,
// rho_j ~ rho_0 a_j prod_{k<j} (1 + rho_k / (2 m_k)), and the product stays
// below (1 + lambda) / (2 lambda), the room the chain has, while
// rho_0 sum_j a_j / (2 m_j) <= log((1 + lambda) / (2 lambda)). That guess,
// a quarter of it, and the narrowest are tried in turn; only one that
// closes is kept.
template <std::int64_t kMaxPeriod>
Trap discAround(double yr, double yi, double cr, double ci, std::size_t p,
                double radius) {
  double m[static_cast<std::size_t>(kMaxPeriod)];  // bounds of |y_j|
  double lambda;
  double spread;
  const double d = boundOrbit(yr, yi, cr, ci, p, m, lambda, spread);
  if (!(lambda < 1.0)) return kNoTrap;  // NaN too
  const double cSum = std::fabs(cr) + std::fabs(ci);
  const double limit = std::min(radius * (1.0 - 0x1p-40), kWidest);
  const double low = std::max(2.0 * (d + spread) / (1.0 - lambda), kNarrowest);
  double a = 1.0;
  double sum = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    sum += a / (2.0 * m[j]);
    a *= 2.0 * m[j];
  }
  const double wide =
      std::min(std::log((1.0 + lambda) / (2.0 * lambda)) / sum, kWidest);
  for (const double rho : {wide, 0.25 * wide, low}) {
    if (rho >= low && chainCloses(m, p, d, rho, cSum, limit)) {
      return Trap{yr, yi, kInside * rho * rho};
    }
  }
  return kNoTrap;
}

/// The cycle point near (zr, zi) of the cycle the orbit comes back near
/// after period steps, into (yr, yi), and that cycle's shortest period; 0
/// when none is found.
template <std::int64_t kMaxPeriod>
std::size_t cycleNear(double zr, double zi, double cr, double ci,
                      std::int64_t period, double& yr, double& yi) {
  if (period <= 0 || period > kMaxPeriod) return 0;
  const std::size_t p =
      shortestReturn(zr, zi, cr, ci, static_cast<std::size_t>(period));
  if (p == 0) return 0;
  yr = zr;
  yi = zi;
  return cyclePoint(yr, yi, cr, ci, p) ? p : 0;
}

/// A wide disc around the cycle point near (zr, zi), of the cycle the orbit
/// comes back near after period steps, that closes; or kNoTrap.
template <std::int64_t kMaxPeriod>
Trap cycleTrap(double zr, double zi, double cr, double ci, std::int64_t period,
               double radius) {
  double yr;
  double yi;
  const std::size_t p = cycleNear<kMaxPeriod>(zr, zi, cr, ci, period, yr, yi);
  if (p == 0) return kNoTrap;
  return discAround<kMaxPeriod>(yr, yi, cr, ci, p, radius);
}

}  // namespace mandelbrot::kernel_detail
