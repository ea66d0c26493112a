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
//
// Third order, tried first: w = h + b h^2 + g h^3 with g = 2 b / (1 -
// lambda^2) cancels the h^3 term too, and S may be about (1 -
// |lambda|)^(1/3) wide. With q = lambda h + h^2 and h' = q + eps,
//   w(h') - lambda w(h) = kappa h^2 + kappa3 h^3 + (b + 3 g lambda^2) h^4
//     + 3 g lambda h^5 + g h^6 + eps + b (2 q eps + eps^2)
//     + g (3 q^2 eps + 3 q eps^2 + eps^3),
// kappa3 = 2 b lambda - g lambda (1 - lambda^2) only rounding. With G >=
// |g|, Q >= |kappa3| and X >= |q| (L H + H^2), the same three steps hold:
// the bound on |w(h')| with these terms; |h'| <= |w(h')| + B |h'|^2 + G
// |h'|^3, where t - B t^2 - G t^3 - r rises while 2 B t + 3 G t^2 <= 1;
// and rho + B rho^2 + G rho^3 <= r. With g = 0 (Q = 2 B L) these are the
// second order's checks.

constexpr double kRegionRoom = 1.0 + 0x1p-40;
constexpr double kRegionStep = 0x1p-44;

/// The fixed point's coordinates of second order for c and the radius of
/// a disc around it inside an invariant region; r < 0 when none is proved.
struct CardioidRegion {
  double ar, ai;  // the fixed point, as makeTrap computes it
  double br, bi;  // w = h + b h^2 (+ g h^3)
  double r;       // |w| <= r
  double h;       // |z - a| <= h
  double rho;     // the trap's disc, inside the region
  double gr = 0.0, gi = 0.0;
};

/// No region proved.
constexpr CardioidRegion kNoRegion{0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0};

/// The radius of the disc the loop tests inside the set {|w| <= r, |h| <=
/// H}, w = h + b h^2 + g h^3 with B >= |b| and G >= |g|: every point of it
/// is in the set. Negative where none fits or it is too narrow to pay.
inline double discInside(double r, double H, double B, double G) {
  const double rho = r * (1.0 - 2.0 * B * r - 2.0 * G * r * r) - r * 0x1p-30;
  if (!(rho >= 0x1p-20) || !(rho <= H) ||
      !((rho + B * rho * rho + G * rho * rho * rho) * kRegionRoom <= r)) {
    return -1.0;
  }
  return rho;
}

/// Whether S = {|w| <= r, |z - a| <= H} is kept by the rounded step and
/// lies within 2 and below the radius (see above), given L >= |lambda|, B >=
/// |b|, G >= |g|, K >= |kappa| and Q >= |kappa3|.
inline bool regionHolds(double L, double B, double G, double K, double Q,
                        double r, double H, double radius) {
  const double D = kRegionStep;
  const double H2 = H * H;
  const double H3 = H2 * H;
  const double X = (L * H + H2) * kRegionRoom;
  const double next =
      (L * r + K * H2 + Q * H3 + (B + 3.0 * G * L * L) * H2 * H2 +
       3.0 * G * L * H2 * H3 + G * H3 * H3 +
       D * (1.0 + B * (2.0 * X + D) +
            G * (3.0 * X * X + 3.0 * X * D + D * D))) *
      kRegionRoom;
  const double far = (X + D) * kRegionRoom;
  const double outer = (0.5 * L + H) * kRegionRoom;
  const auto rises = [&](double t) {
    return (2.0 * B * t + 3.0 * G * t * t) * kRegionRoom <= 1.0;
  };
  return next <= r && (r + B * H2 + G * H3) * kRegionRoom <= H && rises(H) &&
         rises(far) && outer <= 2.0 && outer < radius * (1.0 - 0x1p-30);
}

/// The widest of a few guesses at r below guess for which the region
/// holds, with its disc; r < 0 when none.
inline CardioidRegion provedRegion(const CardioidRegion& at, double L, double B,
                                   double G, double K, double Q, double guess,
                                   double radius) {
  for (const double share : {0.9, 0.6, 0.35}) {
    const double r = share * guess;
    const double H = r * (1.0 + 2.0 * B * r + 2.0 * G * r * r);
    if (!regionHolds(L, B, G, K, Q, r, H, radius)) continue;
    const double rho = discInside(r, H, B, G);
    if (!(rho >= 0.0)) continue;
    CardioidRegion region = at;
    region.r = r;
    region.h = H;
    region.rho = rho;
    return region;
  }
  return kNoRegion;
}

/// The region for c in the cardioid, with makeTrap's fixed point; r < 0
/// when c is not where makeTrap builds the cardioid's trap or no guess is
/// proved.
inline CardioidRegion cardioidRegion(double cr, double ci, double radius) {
  // makeTrap's fixed point, so that the centre is its trap's.
  double ar;
  double ai;
  if (!inCardioid(cr, ci) || !cardioidFixedPoint(cr, ci, ar, ai))
    return kNoRegion;
  const double lr = 2.0 * ar;
  const double li = 2.0 * ai;
  const double L = 2.0 * norm(ar, ai) + 0x1p-40;
  if (!(L < 1.0)) return kNoRegion;
  // mu = lambda - lambda^2, b = 1 / mu, kappa = 1 - b mu.
  const double mr = lr - (lr * lr - li * li);
  const double mi = li - 2.0 * lr * li;
  const double m2 = mr * mr + mi * mi;
  if (!(m2 > 0x1p-60)) return kNoRegion;  // the cusp: b is too large to pay
  const double br = mr / m2;
  const double bi = -mi / m2;
  const double B = (norm(br, bi) + 0x1p-1000) * kRegionRoom;
  // Each of mu's and kappa's dozen roundings errs by at most 2^-53 of a
  // term bounded by 1 + B (L + L^2): 2^-48 of it covers them all.
  const double kr = 1.0 - (br * mr - bi * mi);
  const double ki = -(br * mi + bi * mr);
  const double K =
      (norm(kr, ki) + 0x1p-48 * (1.0 + B * (L + L * L))) * kRegionRoom;
  const CardioidRegion at{ar, ai, br, bi, -1.0, 0.0, 0.0};
  CardioidRegion third = kNoRegion;
  // Third order first: g = 2 b / (1 - lambda^2), kappa3 = 2 b lambda - g
  // lambda (1 - lambda^2).
  const double sr = 1.0 - (lr * lr - li * li);
  const double si = -(2.0 * lr * li);
  const double s2 = sr * sr + si * si;
  if (s2 > 0x1p-60) {
    const double tr = 2.0 * br;
    const double ti = 2.0 * bi;
    const double gr = (tr * sr + ti * si) / s2;
    const double gi = (ti * sr - tr * si) / s2;
    const double G = (norm(gr, gi) + 0x1p-1000) * kRegionRoom;
    // g lambda (1 - lambda^2), then 2 b lambda minus it.
    const double ur = gr * lr - gi * li;
    const double ui = gr * li + gi * lr;
    const double vr = ur * sr - ui * si;
    const double vi = ur * si + ui * sr;
    const double qr = (tr * lr - ti * li) - vr;
    const double qi = (tr * li + ti * lr) - vi;
    const double Q =
        (norm(qr, qi) + 0x1p-48 * (2.0 * B * L + G * L * (1.0 + L * L))) *
        kRegionRoom;
    const double C = B + 3.0 * G * L * L + 3.0 * G * L + G;
    const double guess = std::min(
        {std::cbrt((1.0 - L) / (2.0 * C)), 0.2 / B, 0.3 / std::sqrt(G)});
    third = provedRegion(at, L, B, G, K, Q, guess, radius);
    third.gr = gr;
    third.gi = gi;
  }
  const double guess =
      std::min(std::sqrt((1.0 - L) / (2.0 * B * (L + 1.0))), 0.2 / B);
  const CardioidRegion second =
      provedRegion(at, L, B, 0.0, K, 2.0 * B * L, guess, radius);
  // The wider disc; third order's wherever |lambda| is near 1.
  return third.r >= 0.0 && !(second.rho > third.rho) ? third : second;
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
