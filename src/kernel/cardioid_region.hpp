#pragma once

#include <algorithm>
#include <cmath>

#include "trap.hpp"

namespace mandelbrot::kernel_detail {

// A wider trap for the cardioid, from the fixed point's coordinates of
// second order. Near the cardioid's edge |lambda| -> 1 and any disc around
// the fixed point a that one or two steps keep is no wider than about
// 1 - |lambda|: the h^2 of F(a + h) - a = lambda h + h^2 pushes its edge
// out. In w = h + b h^2 with b = 1 / (lambda (1 - lambda)) that term
// cancels: w(h') = lambda w(h) + kappa h^2 + 2 b lambda h^3 + b h^4 + eps +
// b eps (eps + 2 lambda h + 2 h^2), where h' = lambda h + h^2 + eps, eps
// the residual of a and the step's rounding, and kappa = 1 - b lambda
// (1 - lambda) only rounding. So the set S = {a + h : |h| <= H, |w(h)| <=
// r} is kept by the rounded step for r up to about sqrt((1 - |lambda|) /
// (2 |b|)), far wider than 1 - |lambda| where that is small. The orbit
// closes in on a by about |lambda| a step either way, so it reaches S some
// log((1 - |lambda|)^-1/2) / (1 - |lambda|) steps sooner.
//
// The proof, for any computed a with |c| <= 1 and |e| = |a^2 + c - a| <=
// 2^-48, lambda = 2a exactly, L >= |lambda|, any b with B >= |b| and K >=
// |kappa|, and |eps| <= D = 2^-44 (the residual and a step's rounding for
// |z| <= 2, |c| <= 1, as for the two-step disc):
// - |w(h')| <= L r + K H^2 + 2 B L H^3 + B H^4 + D (1 + B (2 L H + 2 H^2 +
//   D)) <= r keeps |w| within r;
// - |h'| <= |w(h')| + B |h'|^2 <= r + B |h'|^2, and |h'| <= L H + H^2 + D =
//   X. g(t) = t - B t^2 - r rises on [0, 1/(2B)]; with 2 B X <= 1, 2 B H <=
//   1 and g(H) >= 0 (r + B H^2 <= H), g(|h'|) <= 0 gives |h'| <= H;
// - a state of the trap's disc D(a, rho), |h| <= rho <= H, has |w(h)| <=
//   rho + B rho^2 <= r: it is in S;
// - every point of S has |z| <= L / 2 + H, which must be within 2 (for D)
//   and below the radius, with room, as for the cardioid's discs.
// Every check is a sum and product of non-negative terms, rounded up by the
// factor 1 + 2^-40; kappa's own rounding is bounded apart (below). The
// loop's test is the disc's, as for every trap (kInside): S itself is
// never tested, only proved.

constexpr double kRegionRoom = 1.0 + 0x1p-40;
constexpr double kRegionStep = 0x1p-44;

/// The fixed point's coordinates of second order for c and the radius of
/// a disc around it inside an invariant region; r < 0 when none is proved.
struct CardioidRegion {
  double ar, ai;  // the fixed point, as makeTrap computes it
  double br, bi;  // w = h + b h^2
  double r;       // |w| <= r
  double h;       // |z - a| <= h
  double rho;     // the trap's disc, inside the region
};

/// Whether S = {|w| <= r, |z - a| <= H} is kept by the rounded step and
/// lies within 2 and below the radius (see above), given L >= |lambda|, B >=
/// |b| and K >= |kappa|.
inline bool regionHolds(double L, double B, double K, double r, double H,
                        double radius) {
  const double D = kRegionStep;
  const double H2 = H * H;
  const double next = (L * r + K * H2 + 2.0 * B * L * H2 * H + B * H2 * H2 +
                       D * (1.0 + B * (2.0 * L * H + 2.0 * H2 + D))) *
                      kRegionRoom;
  const double far = (L * H + H2 + D) * kRegionRoom;
  const double outer = (0.5 * L + H) * kRegionRoom;
  return next <= r && (r + B * H2) * kRegionRoom <= H &&
         2.0 * B * H * kRegionRoom <= 1.0 &&
         2.0 * B * far * kRegionRoom <= 1.0 && outer <= 2.0 &&
         outer < radius * (1.0 - 0x1p-30);
}

/// The region for c in the cardioid, with makeTrap's fixed point; r < 0
/// when c is not where makeTrap builds the cardioid's trap or no guess is
/// proved.
inline CardioidRegion cardioidRegion(double cr, double ci, double radius) {
  CardioidRegion none{0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0};
  // makeTrap's fixed point, so that the centre is its trap's.
  double ar;
  double ai;
  if (!inCardioid(cr, ci) || !cardioidFixedPoint(cr, ci, ar, ai)) return none;
  const double lr = 2.0 * ar;
  const double li = 2.0 * ai;
  const double L = 2.0 * norm(ar, ai) + 0x1p-40;
  if (!(L < 1.0)) return none;
  // mu = lambda - lambda^2, b = 1 / mu, kappa = 1 - b mu.
  const double mr = lr - (lr * lr - li * li);
  const double mi = li - 2.0 * lr * li;
  const double m2 = mr * mr + mi * mi;
  if (!(m2 > 0x1p-60)) return none;  // the cusp: b is too large to pay
  const double br = mr / m2;
  const double bi = -mi / m2;
  const double B = (norm(br, bi) + 0x1p-1000) * kRegionRoom;
  // Each of mu's and kappa's dozen roundings errs by at most 2^-53 of a
  // term bounded by 1 + B (L + L^2): 2^-48 of it covers them all.
  const double kr = 1.0 - (br * mr - bi * mi);
  const double ki = -(br * mi + bi * mr);
  const double K =
      (norm(kr, ki) + 0x1p-48 * (1.0 + B * (L + L * L))) * kRegionRoom;
  const double guess =
      std::min(std::sqrt((1.0 - L) / (2.0 * B * (L + 1.0))), 0.2 / B);
  for (const double share : {0.9, 0.6, 0.35}) {
    const double r = share * guess;
    const double H = r * (1.0 + 2.0 * B * r);
    if (!regionHolds(L, B, K, r, H, radius)) continue;
    const double rho = r * (1.0 - 2.0 * B * r) - r * 0x1p-30;
    if (!(rho >= 0x1p-20) || !(rho <= H) ||
        !((rho + B * rho * rho) * kRegionRoom <= r)) {
      continue;
    }
    return CardioidRegion{ar, ai, br, bi, r, H, rho};
  }
  return none;
}

/// The disc the loop tests for a proved region, or kNoTrap.
inline Trap regionTrap(const CardioidRegion& region) {
  if (!(region.r >= 0.0)) return kNoTrap;
  return Trap{region.ar, region.ai, kInside * region.rho * region.rho};
}

// Below this squared radius a trap's orbit takes a hundred steps or more to
// reach it; above, the region's square roots and quotients, a serial
// chain, cost more than they save (measured: the 4000 x 3000 view 6 %
// slower when every pixel tried).
constexpr double kNarrowTrap = 0x1p-10;

}  // namespace mandelbrot::kernel_detail
