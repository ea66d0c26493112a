#pragma once

#include <cmath>

namespace mandelbrot::deep_detail {

/// hi + lo with |lo| at most half an ulp of hi: about 106 bits.
struct DoubleDouble {
  double hi = 0.0;
  double lo = 0.0;
};

/// The relative error of add and mul below, for normal results: Joldes,
/// Muller and Popescu (ACM TOMS 44(2), 2017) prove 3u^2 + 13u^3 for the sum
/// and 7u^2 for the product, u = 2^-53; this is 64u^2.
constexpr double kDoubleDoubleUnit = 0x1p-100;

namespace double_double_detail {

// a + b = s + e exactly (Knuth).
inline DoubleDouble twoSum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// The same where |a| >= |b| (Dekker).
inline DoubleDouble fastTwoSum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

// a = hi + lo, each of 26 bits or fewer; |a| below 2^995.
inline DoubleDouble split(double a) {
  const double t = 134217729.0 * a;  // 2^27 + 1
  const double hi = t - (t - a);
  return {hi, a - hi};
}

// a b = p + e exactly (Dekker): no FMA, so that every machine computes the
// same bits the same way.
inline DoubleDouble twoProd(double a, double b) {
  const double p = a * b;
  const DoubleDouble x = split(a);
  const DoubleDouble y = split(b);
  const double e =
      ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo;
  return {p, e};
}

}  // namespace double_double_detail

/// x + y, within kDoubleDoubleUnit of it.
inline DoubleDouble add(const DoubleDouble& x, const DoubleDouble& y) {
  using namespace double_double_detail;
  const DoubleDouble s = twoSum(x.hi, y.hi);
  const DoubleDouble t = twoSum(x.lo, y.lo);
  const DoubleDouble v = fastTwoSum(s.hi, s.lo + t.hi);
  return fastTwoSum(v.hi, t.lo + v.lo);
}

/// -x, exactly.
inline DoubleDouble negate(const DoubleDouble& x) { return {-x.hi, -x.lo}; }

/// 2x, exactly (below overflow).
inline DoubleDouble twice(const DoubleDouble& x) {
  return {2.0 * x.hi, 2.0 * x.lo};
}

/// x y, within kDoubleDoubleUnit of it.
inline DoubleDouble mul(const DoubleDouble& x, const DoubleDouble& y) {
  using namespace double_double_detail;
  const DoubleDouble c = twoProd(x.hi, y.hi);
  const double cross = x.hi * y.lo + x.lo * y.hi;
  return fastTwoSum(c.hi, c.lo + cross);
}

}  // namespace mandelbrot::deep_detail
