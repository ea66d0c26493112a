#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "cardioid_region.hpp"
#include "cycle.hpp"
#include "cycle_disc.hpp"
#include "step.hpp"
#include "trap.hpp"

namespace mandelbrot::kernel_detail {

// The cardioid's region (cardioid_region.hpp) for a cycle of any period p,
// around a point y_0 of it (Newton's, or the period-2 bulb's b1). The
// rounded orbit y_j from y_0 carries a model of every orbit from y_0 + h,
// |h| <= H: z_j(h) = y_j + a_j h + b_j h^2 + R_j with |R_j| <= e_j, where
// a_0 = 1, b_0 = 0, e_0 = 0 and
//   a_{j+1} = fl(2 y_j a_j), b_{j+1} = fl(a_j^2 + 2 y_j b_j),
//   e_{j+1} >= 2 A B H^3 + B^2 H^4 + 2 P e + e^2 + 2 delta(P + e)
//              + 2^-50 Y A H + 2^-49 (A^2 + 2 Y B) H^2,
// with Y, A, B bounds of |y_j|, |a_j|, |b_j| and P = Y + A H + B H^2: the
// square of the model's polynomial past its second degree, the remainder's
// own terms, the rounding of the step at every point (delta, at its
// modulus) and of the orbit's y_{j+1}, and the roundings of the two
// coefficients (a few units of 2^-53 of their terms), each scaled by
// H^k. Every state of such an orbit up to step p has modulus at most P +
// e, which must stay below the radius and 4.
//
// After p steps h' = d + lambda h + B h^2 + R with lambda = a_p, B = b_p, d
// = y_p - y_0 and |R| <= e_p: the map of cardioid_region.hpp with eps =
// d + R, and in w = h + beta h^2, beta = B / (lambda (1 - lambda)),
//   w(h') - lambda w(h) = kappa h^2 + beta (2 lambda B h^3 + B^2 h^4) + eps
//                         + beta eps (2 lambda h + 2 B h^2 + eps),
// kappa = B - beta lambda (1 - lambda) only rounding. The checks are the
// cardioid's: |w(h')| <= r, and |h'| <= H by the rise of t - beta t^2 - r
// on [0, 1/(2 beta)]. So S = {y_0 + h : |h| <= H, |w(h)| <= r} comes back
// into itself every p steps and no state on the way reaches the radius; the
// trap's disc D(y_0, rho), rho + beta rho^2 <= r, lies in S. Where
// |lambda| is near 1 the chain of discs of cycle_disc.hpp closes only for
// rho about (1 - |lambda|) / |B|; S for about the square root of it.

// One step of the model: a' = 2 y a, b' = a^2 + 2 y b, then the rounded
// orbit's y'.
inline void modelStep(double& zr, double& zi, double cr, double ci, double& ar,
                      double& ai, double& br, double& bi) {
  const double nbr = (ar * ar - ai * ai) + 2.0 * (zr * br - zi * bi);
  const double nbi = 2.0 * (ar * ai) + 2.0 * (zr * bi + zi * br);
  const double nar = 2.0 * (zr * ar - zi * ai);
  ai = 2.0 * (zr * ai + zi * ar);
  ar = nar;
  br = nbr;
  bi = nbi;
  double s;
  orbitStep(zr, zi, cr, ci, s, zr, zi);
}

/// The region of period p around (yr, yi) for c, for a model's reach h (r <
/// 0 when no check passes).
inline CardioidRegion modelRegion(double yr, double yi, double cr, double ci,
                                  std::size_t p, double H, double radius) {
  const CardioidRegion none{yr, yi, 0.0, 0.0, -1.0, 0.0, 0.0};
  const double cSum = std::fabs(cr) + std::fabs(ci);
  const double limit = std::min(radius * (1.0 - 0x1p-40), kWidest);
  const double H2 = H * H;
  double zr = yr;
  double zi = yi;
  double ar = 1.0;
  double ai = 0.0;
  double br = 0.0;
  double bi = 0.0;
  double e = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    const double Y = modulusAbove(zr, zi);
    const double A = modulusAbove(ar, ai);
    const double B = modulusAbove(br, bi);
    const double P = Y + A * H + B * H2;
    const double W = (P + e) * kRoom;
    if (!(W < limit)) return none;  // NaN and infinity too
    e = (2.0 * A * B * H2 * H + B * B * H2 * H2 + e * (2.0 * P + e) +
         stepError(W, cSum) + 0x1p-50 * Y * A * H +
         0x1p-49 * (A * A + 2.0 * Y * B) * H2) *
        kRoom;
    modelStep(zr, zi, cr, ci, ar, ai, br, bi);
  }
  // lambda, B, beta and kappa, and their bounds.
  const double L = modulusAbove(ar, ai);
  const double Bb = modulusAbove(br, bi);
  const double mr = ar - (ar * ar - ai * ai);
  const double mi = ai - 2.0 * ar * ai;
  const double m2 = mr * mr + mi * mi;
  if (!(L < 1.0) || !(m2 > 0x1p-60)) return none;
  const double gr = (br * mr + bi * mi) / m2;
  const double gi = (bi * mr - br * mi) / m2;
  const double G = modulusAbove(gr, gi) + 0x1p-1000;
  const double kr = br - (gr * mr - gi * mi);
  const double ki = bi - (gr * mi + gi * mr);
  const double K =
      (norm(kr, ki) + 0x1p-48 * (Bb + G * (L + L * L))) * kRegionRoom;
  const double E = (modulusAbove(zr - yr, zi - yi) + e) * kRoom;
  const double r = H * (1.0 - G * H) * (1.0 - 0x1p-20);
  const double next =
      (L * r + K * H2 + G * (2.0 * L * Bb * H2 * H + Bb * Bb * H2 * H2) +
       E * (1.0 + G * (2.0 * L * H + 2.0 * Bb * H2 + E))) *
      kRegionRoom;
  const double far = (L * H + Bb * H2 + E) * kRegionRoom;
  if (!(r > 0.0) || !(next <= r) || !((r + G * H2) * kRegionRoom <= H) ||
      !(2.0 * G * H * kRegionRoom <= 1.0) ||
      !(2.0 * G * far * kRegionRoom <= 1.0)) {
    return none;
  }
  const double rho = discInside(r, H, G, 0.0);
  if (!(rho >= 0.0)) return none;
  return CardioidRegion{yr, yi, gr, gi, r, H, rho};
}

/// The widest of a few regions of period p around (yr, yi) that passes, or
/// one with r < 0 (also when worth < 1 - |lambda|).
//
// A pass without its remainder gives lambda and beta; the terms of third
// degree in the remainder grow with the cycle's own, so H is guessed as for
// the cardioid and then shrunk.
inline CardioidRegion cycleRegion(double yr, double yi, double cr, double ci,
                                  std::size_t p, double radius,
                                  double worth = kWidest) {
  double ar = 1.0;
  double ai = 0.0;
  double br = 0.0;
  double bi = 0.0;
  double zr = yr;
  double zi = yi;
  for (std::size_t j = 0; j < p; ++j) {
    modelStep(zr, zi, cr, ci, ar, ai, br, bi);
  }
  const double L = norm(ar, ai);
  const double m = norm(ar - (ar * ar - ai * ai), ai - 2.0 * ar * ai);
  const double G = norm(br, bi) / m;
  CardioidRegion none{yr, yi, 0.0, 0.0, -1.0, 0.0, 0.0};
  if (!(L < 1.0) || !(G > 0.0) || !std::isfinite(G)) return none;
  // Not worth it where the orbit reaches the disc it has within about
  // worth / (1 - |lambda|) of the passes' cost.
  if (worth < 1.0 - L) return none;
  const double guess =
      std::min(std::sqrt((1.0 - L) / (2.0 * G * (L + 1.0))), 0.2 / G);
  for (const double share : {0.9, 0.3, 0.1}) {
    const CardioidRegion region =
        modelRegion(yr, yi, cr, ci, p, share * guess, radius);
    if (region.r >= 0.0) return region;
  }
  return none;
}

// How many periods' steps of an orbit a region's passes are taken to cost:
// a rough guess, set by measurement (16 gave 32.81 M instructions for the
// default view at 500,000, 80 gave 33.87 M).
constexpr double kRegionPasses = 16.0;

/// cycleTrap's disc, or where that is narrow, the region's if wider.
template <std::int64_t kMaxPeriod>
Trap widerCycleTrap(double zr, double zi, double cr, double ci,
                    std::int64_t period, double radius) {
  double yr;
  double yi;
  const std::size_t p = cycleNear<kMaxPeriod>(zr, zi, cr, ci, period, yr, yi);
  if (p == 0) return kNoTrap;
  const Trap trap = discAround<kMaxPeriod>(yr, yi, cr, ci, p, radius);
  // Without a disc the cycle is rarely attracting enough to pay; with the
  // state already in it, nothing is left to gain.
  if (!(trap.limit >= 0.0 && trap.limit < kNarrowTrap) ||
      trapped(trap, zr, zi)) {
    return trap;
  }
  // The orbit needs about p log(|z - y|^2 / rho^2) / (2 (1 - |lambda|))
  // steps to reach the disc; the region's passes cost about kRegionPasses
  // periods' steps, and pay only for orbits far slower than that.
  const double dr = zr - yr;
  const double di = zi - yi;
  const double steps =
      static_cast<double>(p) * 0.5 * std::log((dr * dr + di * di) / trap.limit);
  const Trap wider =
      regionTrap(cycleRegion(yr, yi, cr, ci, p, radius,
                             steps / (kRegionPasses * static_cast<double>(p))));
  return wider.limit > trap.limit ? wider : trap;
}

/// The period-2 bulb's region for c, around makeTrap's b1; r < 0 when c is
/// not where makeTrap builds the bulb's trap or none passes.
inline CardioidRegion bulbRegion(double cr, double ci, double radius) {
  const double bx = cr + 1.0;
  if (!(bx * bx + ci * ci < 0.0625)) return kNoRegion;
  double sr;
  double si;
  squareRoot(-3.0 - 4.0 * cr, -4.0 * ci, sr, si);
  return cycleRegion((sr - 1.0) * 0.5, si * 0.5, cr, ci, 2, radius);
}

// Limits above which the bulb's region pays: its passes, a serial chain,
// cost more than they save under lower ones (measured: the 4000 x 3000 view
// at 5,000 iterations 11 % slower with it).
constexpr std::int64_t kWorthABulbRegion = std::int64_t{1} << 13;

/// The trap given, or the disc of the cardioid's or (under limits above
/// kWorthABulbRegion) the bulb's region where that is wider.
inline Trap widerTrap(const Trap& trap, double cr, double ci, double radius,
                      std::int64_t maxIterations) {
  if (!(trap.limit < kNarrowTrap)) return trap;
  const bool cardioid = inCardioid(cr, ci);
  if (!cardioid && maxIterations <= kWorthABulbRegion) return trap;
  const CardioidRegion region =
      cardioid ? cardioidRegion(cr, ci, radius) : bulbRegion(cr, ci, radius);
  const Trap wider = regionTrap(region);
  return wider.limit > trap.limit ? wider : trap;
}

}  // namespace mandelbrot::kernel_detail
