#pragma once

#include <initializer_list>

#include "simd.hpp"
#include "trap.hpp"

namespace mandelbrot::kernel_detail {

/// sqrt(re + i im) of each lane, for a positive real part: squareRoot's
/// own operations there.
template <int N>
[[gnu::always_inline]] inline void rightRoot(const typename Lanes<N>::D& re,
                                             const typename Lanes<N>::D& im,
                                             typename Lanes<N>::D& sr,
                                             typename Lanes<N>::D& si) {
  typename Lanes<N>::D m;
  root(re * re + im * im, m);
  root((m + re) * 0.5, sr);
  si = im / (2.0 * sr);
}

/// The lanes that makeTrap takes to the cardioid, by its own operations.
template <int N>
[[gnu::always_inline]] inline void inCardioid(const typename Lanes<N>::D& cr,
                                              const typename Lanes<N>::D& ci,
                                              typename Lanes<N>::M& inside) {
  const auto y2 = ci * ci;
  const auto dx = cr - 0.25;
  const auto q = dx * dx + y2;
  inside = (cr * cr + ci * ci <= 4.0) & (q * (q + dx) < 0.25 * y2);
}

/// The traps of a vector of pixels in the cardioid, by makeTrap's own
/// operations there.
//
// 1 - 4c has a positive real part in the cardioid, so its root needs no
// other branch, and any lane outside fails the same checks.
template <int N>
[[gnu::always_inline]] inline void cardioidTraps(const typename Lanes<N>::D& cr,
                                                 const typename Lanes<N>::D& ci,
                                                 double radius,
                                                 typename Lanes<N>::D& tr,
                                                 typename Lanes<N>::D& ti,
                                                 typename Lanes<N>::D& tl) {
  using D = typename Lanes<N>::D;
  D sr;
  D si;
  rightRoot<N>(1.0 - 4.0 * cr, -4.0 * ci, sr, si);
  tr = (1.0 - sr) * 0.5;
  ti = -si * 0.5;
  const D er = (tr * tr - ti * ti) + cr - tr;
  const D ei = 2.0 * tr * ti + ci - ti;
  D norm;
  root(tr * tr + ti * ti, norm);
  // widestCardioidDisc's operations, lane by lane.
  const D m = 2.0 * norm;
  const D pr = 1.0 + 2.0 * tr;
  const D pi = 2.0 * ti;
  D p;
  root(pr * pr + pi * pi, p);
  const D L = m + 0x1p-40;
  const D P = p + 0x1p-40;
  const D s = 1.0 - L * L;
  D sq;
  root(s, sq);
  const D a = s / (4.0 * L * P);
  const D b = sq * 0.25;
  D x;
  select(b < a, b, a, x);  // std::min(a, b)
  const D lp = L * P;
  D root2;
  root(lp * lp + 6.4 * L * s, root2);
  const D y = 1.6 * s / (lp + root2);
  D best = (1.0 - m) * 0.984375 - 0x1p-40;
  for (const D& r : {x, 2.0 * x, y}) {
    typename Lanes<N>::M holds;
    holdsTwoSteps(r, L, P, radius, holds);
    select(holds & (r > best), r, best, best);
  }
  const auto ok = (cr * cr + ci * ci <= 1.0) & (er * er + ei * ei <= 0x1p-96) &
                  (best >= 0x1p-20);
  select(ok, kInside * best * best, D{} - 1.0, tl);
}

/// The lanes that makeTrap takes to the period-2 bulb, by its own
/// operations (those it does not take to the cardioid).
template <int N>
[[gnu::always_inline]] inline void inBulb(const typename Lanes<N>::D& cr,
                                          const typename Lanes<N>::D& ci,
                                          typename Lanes<N>::M& inside) {
  const auto bx = cr + 1.0;
  inside = (cr * cr + ci * ci <= 4.0) & (bx * bx + ci * ci < 0.0625);
}

/// The traps of a vector of pixels in the bulb, by makeTrap's own
/// operations there.
//
// -3 - 4c has a positive real part in the bulb, and any lane outside fails
// the same checks.
template <int N>
[[gnu::always_inline]] inline void bulbTraps(const typename Lanes<N>::D& cr,
                                             const typename Lanes<N>::D& ci,
                                             double radius,
                                             typename Lanes<N>::D& tr,
                                             typename Lanes<N>::D& ti,
                                             typename Lanes<N>::D& tl) {
  using D = typename Lanes<N>::D;
  using M = typename Lanes<N>::M;
  D sr;
  D si;
  rightRoot<N>(-3.0 - 4.0 * cr, -4.0 * ci, sr, si);
  tr = (sr - 1.0) * 0.5;
  ti = si * 0.5;
  const D b2r = (-sr - 1.0) * 0.5;
  const D b2i = -si * 0.5;
  const D e1r = (tr * tr - ti * ti) + cr - b2r;
  const D e1i = 2.0 * tr * ti + ci - b2i;
  const D e2r = (b2r * b2r - b2i * b2i) + cr - tr;
  const D e2i = 2.0 * b2r * b2i + ci - ti;
  D B1;
  D B2;
  root(tr * tr + ti * ti, B1);
  root(b2r * b2r + b2i * b2i, B2);
  B1 = B1 + 0x1p-40;
  B2 = B2 + 0x1p-40;
  const D lambda = 4.0 * B1 * B2;
  const M ok = (e1r * e1r + e1i * e1i <= 0x1p-94) &
               (e2r * e2r + e2i * e2i <= 0x1p-94) & (lambda < 1.0);
  // The widest of makeTrap's discs that passes: the narrow ones first, so
  // that a wider one takes their place where it passes too.
  tl = D{} - 1.0;
  const D gap = 1.0 - lambda;
  for (const D& r1 :
       {0.125 * gap / (1.0 + B1 + B2), 0.5 * gap / (1.0 + B1 + B2),
        0.85 * gap / (2.0 * B2 + 4.0 * B1 * B1)}) {
    const D r2 = r1 * (r1 + 2.0 * B1) + 0x1p-44;
    const D back = r2 * (r2 + 2.0 * B2) + 0x1p-44;
    const double room = 1.0 - 0x1p-30;
    const M fits = ok & (r1 >= 0x1p-20) & (back <= r1 * room) &
                   (B1 + r1 <= 2.0) & (B2 + r2 <= 2.0) &
                   (B1 + r1 < radius * room) & (B2 + r2 < radius * room);
    select(fits, kInside * r1 * r1, tl, tl);
  }
}

#if defined(__x86_64__)
/// One pixel's trap as the vector kernels build it.
template <int N>
[[gnu::always_inline]] inline Trap vectorTrap(double cr, double ci,
                                              double radius) {
  using D = typename Lanes<N>::D;
  typename Lanes<N>::M cardioid;
  typename Lanes<N>::M bulb;
  D tr, ti, tl;
  inCardioid<N>(D{} + cr, D{} + ci, cardioid);
  inBulb<N>(D{} + cr, D{} + ci, bulb);
  if (cardioid[0] != 0) {
    cardioidTraps<N>(D{} + cr, D{} + ci, radius, tr, ti, tl);
  } else if (bulb[0] != 0) {
    bulbTraps<N>(D{} + cr, D{} + ci, radius, tr, ti, tl);
  } else {
    return makeTrap(cr, ci, radius);
  }
  return Trap{tr[0], ti[0], tl[0]};
}
#endif

}  // namespace mandelbrot::kernel_detail
