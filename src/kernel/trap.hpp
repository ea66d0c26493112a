#pragma once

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

constexpr double kInside = 0.765625;  // (7/8)^2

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
// residual e), m = |2a| rounded, and r = 7/8 (1 - m) - 2^-40 >= 2^-20 (the
// 2^-40 absorbs the rounding of m). For w in D(a, r): F(w) - a =
// (w - a)(w + a) + e with |w + a| <= r + m + 2^-52 <= 1 - (1 - m) / 8, so
// |F(w) - a| <= r - r (1 - m) / 8 + |e|. Every w there has |w| <= 7/8 and
// |c| <= 1, so one rounded step errs by less than 2^-49; with |e| < 2^-47
// the sum stays below r - r (1 - m) / 8 + 2^-46 < r, since
// r (1 - m) / 8 >= 2^-43. And |w| <= 7/8 < 1 <= R, so no test in the disc
// succeeds.
//
// Period-2 bulb. With b1, b2 the computed 2-cycle (b1^2 + c = b2 and
// b2^2 + c = b1 up to residuals below 2^-47) and bounds B1 >= |b1|,
// B2 >= |b2|: D(b1, r1) maps into D(b2, r2) when r1 (r1 + 2 B1) + 2^-44 <=
// r2, and back when r2 (r2 + 2 B2) + 2^-44 <= r1 (the 2^-44 covers the
// residual and a step's rounding, below 2^-48 for |w| <= 2, |c| <= 2). Both
// inequalities are checked, with room for their own rounding, as are
// B + r <= 2 and B + r < R.
//
// The loop asks for |z - centre|^2 <= (7/8 r)^2: rounding in that test is
// far below the factor 7/8, so z is then inside the disc.

/// The cardioid's or the period-2 bulb's trap for the point c, or kNoTrap.
inline Trap makeTrap(double cr, double ci, double radius) {
  if (!(cr * cr + ci * ci <= 4.0)) return kNoTrap;
  const double y2 = ci * ci;
  const double dx = cr - 0.25;
  const double q = dx * dx + y2;
  if (q * (q + dx) < 0.25 * y2) {
    // alpha = (1 - sqrt(1 - 4c)) / 2
    double sr;
    double si;
    squareRoot(1.0 - 4.0 * cr, -4.0 * ci, sr, si);
    const double ar = (1.0 - sr) * 0.5;
    const double ai = -si * 0.5;
    const double er = (ar * ar - ai * ai) + cr - ar;
    const double ei = 2.0 * ar * ai + ci - ai;
    const double m = 2.0 * norm(ar, ai);
    const double r = (1.0 - m) * 0.875 - 0x1p-40;
    if (!(cr * cr + ci * ci <= 1.0 && er * er + ei * ei <= 0x1p-96 &&
          r >= 0x1p-20)) {
      return kNoTrap;
    }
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
    // The widest of a few discs that passes.
    for (const double share : {0.5, 0.125}) {
      const double r1 = share * (1.0 - lambda) / (1.0 + B1 + B2);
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
// |z|^2 <= 7/8 B^2 puts a real state inside [-B, B].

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
