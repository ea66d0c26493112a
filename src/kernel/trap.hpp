#pragma once

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace mandelbrot::kernel_detail {

// Traps: a disc around an attracting cycle that the rounded iteration can
// never leave, and in which every point is far inside the radius. An orbit
// that enters it never escapes: its count is maxIterations.

/// A disc of squared radius limit around (re, im), or none.
struct Trap {
  double re;
  double im;
  double limit;  // squared distance; negative: no trap
};

constexpr Trap kNoTrap{0.0, 0.0, -1.0};

// The loop takes a state into a trap of proven radius r when
// |z - centre|^2 <= kInside r^2, both sides rounded: the two differences,
// the squares and the sum lose at most u = 2^-53 each, and kInside r^2 at
// most 2u, so the state is within r^2 (1 - 2^-30) (1 + 8u) < r^2 of the
// centre. Every trap has r >= 2^-500, so the squares' underflow (2^-1074
// at most) is far below that room.
constexpr double kInside = 1.0 - 0x1p-30;

/// sqrt(re + i im), principal branch; any rounding is fine since every
/// result is checked through its residual.
inline void squareRoot(double re, double im, double& sr, double& si) {
  const double m = std::sqrt(re * re + im * im);
  if (re >= 0.0) {
    sr = std::sqrt((m + re) * 0.5);
    si = im / (2.0 * sr);
  } else {
    si = std::copysign(std::sqrt((m - re) * 0.5), im);
    sr = im / (2.0 * si);
  }
}

/// |re + i im|, rounded.
inline double norm(double re, double im) {
  return std::sqrt(re * re + im * im);
}

// Main cardioid. Let a be a computed fixed point (a^2 + c = a up to a
// residual e), m = |2a| rounded, and r = 63/64 (1 - m) - 2^-40 >= 2^-20
// (the 2^-40 absorbs the rounding of m). For w in D(a, r): F(w) - a =
// (w - a)(w + a) + e with |w + a| <= r + m + 2^-52 <= 1 - (1 - m) / 64, so
// |F(w) - a| <= r - r (1 - m) / 64 + |e|. Every w there has |w| <= 63/64
// and |c| <= 1, so one rounded step errs by less than 2^-49; with
// |e| < 2^-47 the sum stays below r - r (1 - m) / 64 + 2^-46 <= r, since
// 1 - m > r >= 2^-20 makes r (1 - m) / 64 >= 2^-46. And |w| <= 63/64 < 1
// <= R, so no test in the disc succeeds. (The orbit's distance from a
// shrinks by about |lambda| = m a step, so the wider the disc, the fewer
// steps until the orbit is in it.)
//
// Two steps allow a wider disc where the multiplier lambda = 2a turns the
// orbit round (near the period-2 bulb, lambda near -1, the one-step disc
// shrinks with 1 - |lambda| while the orbit takes ever longer to reach it).
// With w = a + u and v = F(w) - a = lambda u + u^2 + e1 (e1 the residual and
// the step's rounding, |e1| < 2^-45 for |w| <= 2, |c| <= 1),
//   F(F(w)) - a = lambda^2 u + lambda (1 + lambda) u^2 + 2 lambda u^3 + u^4
//                 + e1 (lambda + 2 lambda u + 2 u^2 + e1) + e2,
// so with L >= |lambda|, P >= |1 + lambda| and |u| <= r <= 1/2 the two
// steps stay in D(a, r) when L^2 r + L P r^2 + 2 L r^3 + r^4 + 2^-40 <= r,
// and the step between stays in D(a, L r + r^2 + 2^-44). Both inequalities
// are checked with room for their rounding, and both discs within 2 and
// the radius, as for the bulb; the widest disc that passes is kept (the
// loop's test and the proofs only need an orbit's state inside it).
//
// Period-2 bulb. With b1, b2 the computed 2-cycle (b1^2 + c = b2 and
// b2^2 + c = b1 up to residuals below 2^-47) and bounds B1 >= |b1|,
// B2 >= |b2|: D(b1, r1) maps into D(b2, r2) when r1 (r1 + 2 B1) + 2^-44 <=
// r2, and back when r2 (r2 + 2 B2) + 2^-44 <= r1 (the 2^-44 covers the
// residual and a step's rounding, below 2^-48 for |w| <= 2, |c| <= 2). Both
// inequalities are checked, with room for their own rounding, as are
// B + r <= 2 and B + r < R.
//
// The loop asks for |z - centre|^2 <= kInside r^2, which puts z inside the
// disc (see kInside).

/// Whether two steps keep D(a, r) in itself for a fixed point a with
/// L >= |2a| and P >= |1 + 2a| (see above), both discs within 2 and below
/// the radius, into holds. T is double or a vector of them, H bool or the
/// vector's mask.
template <typename T, typename H>
[[gnu::always_inline]] inline void holdsTwoSteps(const T& r, const T& L,
                                                 const T& P, double radius,
                                                 H& holds) {
  const double room = 1.0 - 0x1p-30;
  const T r2 = r * r;
  const T twice = (L * L * r + L * P * r2) + (2.0 * L * r2 * r + r2 * r2);
  const T once = L * r + r2 + 0x1p-44;
  const T B = 0.5 * L;
  holds = (r >= 0x1p-20) & (twice + 0x1p-40 <= r * room) & (r <= 0.5) &
          (B + once <= 2.0) & (B + once < radius * room) &
          (B + r < radius * room);
}

/// The widest of the one-step disc `one` (proved above when >= 2^-20) and
/// three wider guesses for two steps that pass holdsTwoSteps, for a fixed
/// point with m = fl(2 |a|) and p = fl(|1 + 2a|); below 2^-20 when none.
//
// With s = 1 - L^2, the guess x = min(s / (4 L P), sqrt(s) / 4) keeps the
// terms beyond L^2 r below s r / 2; 2x is tried too, and y, where the two
// largest terms beyond L^2 r, L P r^2 + 2 L r^3, take 4/5 of s r:
// y = 1.6 s / (L P + sqrt(L^2 P^2 + 6.4 L s)), the root of 2 L y^2 + L P y
// = 0.8 s in a form without cancellation. Where P is small (lambda near
// -1) the orbit closes in on a as slowly as u -> u - 2 u^3 until it is
// within about sqrt(s) of it, so y, near that, saves many steps.
inline double widestCardioidDisc(double m, double p, double one,
                                 double radius) {
  const double L = m + 0x1p-40;
  const double P = p + 0x1p-40;
  const double s = 1.0 - L * L;
  const double x = std::min(s / (4.0 * L * P), std::sqrt(s) * 0.25);
  const double lp = L * P;
  const double y = 1.6 * s / (lp + std::sqrt(lp * lp + 6.4 * L * s));
  double best = one;
  for (const double r : {x, 2.0 * x, y}) {
    bool holds;
    holdsTwoSteps(r, L, P, radius, holds);
    if (holds && r > best) best = r;
  }
  return best;
}

/// Whether c passes the main cardioid's test.
inline bool inCardioid(double cr, double ci) {
  const double y2 = ci * ci;
  const double dx = cr - 0.25;
  const double q = dx * dx + y2;
  return q * (q + dx) < 0.25 * y2;
}

/// alpha = (1 - sqrt(1 - 4c)) / 2, the cardioid's fixed point for c, into
/// (ar, ai); false unless |c| <= 1 and alpha is one within 2^-48.
inline bool cardioidFixedPoint(double cr, double ci, double& ar, double& ai) {
  double sr;
  double si;
  squareRoot(1.0 - 4.0 * cr, -4.0 * ci, sr, si);
  ar = (1.0 - sr) * 0.5;
  ai = -si * 0.5;
  const double er = (ar * ar - ai * ai) + cr - ar;
  const double ei = 2.0 * ar * ai + ci - ai;
  return cr * cr + ci * ci <= 1.0 && er * er + ei * ei <= 0x1p-96;
}

/// The cardioid's or the period-2 bulb's trap for the point c, or kNoTrap.
inline Trap makeTrap(double cr, double ci, double radius) {
  if (!(cr * cr + ci * ci <= 4.0)) return kNoTrap;
  const double y2 = ci * ci;
  if (inCardioid(cr, ci)) {
    double ar;
    double ai;
    if (!cardioidFixedPoint(cr, ci, ar, ai)) return kNoTrap;
    const double m = 2.0 * norm(ar, ai);
    const double r = widestCardioidDisc(m, norm(1.0 + 2.0 * ar, 2.0 * ai),
                                        (1.0 - m) * 0.984375 - 0x1p-40, radius);
    if (!(r >= 0x1p-20)) return kNoTrap;
    return Trap{ar, ai, kInside * r * r};
  }
  const double bx = cr + 1.0;
  if (bx * bx + y2 < 0.0625) {
    // b = (-1 +- sqrt(-3 - 4c)) / 2
    double sr;
    double si;
    squareRoot(-3.0 - 4.0 * cr, -4.0 * ci, sr, si);
    const double b1r = (sr - 1.0) * 0.5;
    const double b1i = si * 0.5;
    const double b2r = (-sr - 1.0) * 0.5;
    const double b2i = -si * 0.5;
    const double e1r = (b1r * b1r - b1i * b1i) + cr - b2r;
    const double e1i = 2.0 * b1r * b1i + ci - b2i;
    const double e2r = (b2r * b2r - b2i * b2i) + cr - b1r;
    const double e2i = 2.0 * b2r * b2i + ci - b1i;
    if (!(e1r * e1r + e1i * e1i <= 0x1p-94 &&
          e2r * e2r + e2i * e2i <= 0x1p-94)) {
      return kNoTrap;
    }
    const double B1 = norm(b1r, b1i) + 0x1p-40;
    const double B2 = norm(b2r, b2i) + 0x1p-40;
    const double lambda = 4.0 * B1 * B2;
    if (!(lambda < 1.0)) return kNoTrap;
    // The widest of a few discs that passes. back is about lambda r1 +
    // (2 B2 + 4 B1^2) r1^2, so the first guess takes 0.85 of the widest the
    // squares allow.
    const double gap = 1.0 - lambda;
    for (const double r1 :
         {0.85 * gap / (2.0 * B2 + 4.0 * B1 * B1), 0.5 * gap / (1.0 + B1 + B2),
          0.125 * gap / (1.0 + B1 + B2)}) {
      const double r2 = r1 * (r1 + 2.0 * B1) + 0x1p-44;
      const double back = r2 * (r2 + 2.0 * B2) + 0x1p-44;
      const double room = 1.0 - 0x1p-30;
      if (r1 >= 0x1p-20 && back <= r1 * room && B1 + r1 <= 2.0 &&
          B2 + r2 <= 2.0 && B1 + r1 < radius * room &&
          B2 + r2 < radius * room) {
        return Trap{b1r, b1i, kInside * r1 * r1};
      }
    }
    return kNoTrap;
  }
  return kNoTrap;
}

// The real axis. For c = cr + 0i (either zero) every state is real: from
// z = 0, each imaginary part is ci + (re im + re im) with im a zero, a zero
// again, and each real part is cr + (re^2 - im^2) = fl(cr + fl(re^2)).
// Correctly rounded operations are monotonic, so for |x| <= B the next
// state lies in [fl(cr + 0), fl(cr + fl(B^2))] = [cr, fl(cr + fl(B B))]:
// when that lies in [-B, B], checked in the loop's own operations, no
// rounded orbit from there leaves [-B, B]. (B near the repelling fixed
// point (1 + sqrt(1 - 4c)) / 2 works for cr in [-2, 1/4] up to rounding;
// a few values just below are tried.) hypot(x, +-0) is |x| exactly, so
// B < R means no test succeeds. The disc D(0, B) is no trap for complex
// states, only for this orbit, whose states are all real: the loop's test
// |z|^2 <= kInside B^2 puts a real state inside [-B, B].

/// The bound B of realTrap's interval [-B, B] for c, or -1 when none holds.
inline double realBound(double cr, double ci, double radius) {
  if (ci != 0.0 || !(cr >= -2.0 && cr <= 0.25)) return -1.0;
  double b = (1.0 + std::sqrt(1.0 - 4.0 * cr)) * 0.5;
  for (int k = 0; k < 4; ++k) {
    if (cr >= -b && cr + b * b <= b && b < radius) return b;
    b = std::nextafter(b, 0.0);
  }
  return -1.0;
}

/// A disc around 0 that the orbit of a real c never leaves once inside, or
/// kNoTrap; not a trap for other orbits.
inline Trap realTrap(double cr, double ci, double radius) {
  const double b = realBound(cr, ci, radius);
  if (b < 0.0) return kNoTrap;
  return Trap{0.0, 0.0, kInside * b * b};
}

/// Whether (zr, zi) lies in the trap's disc; never for kNoTrap.
inline bool trapped(const Trap& trap, double zr, double zi) {
  const double dr = zr - trap.re;
  const double di = zi - trap.im;
  return dr * dr + di * di <= trap.limit;
}

}  // namespace mandelbrot::kernel_detail
