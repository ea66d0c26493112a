#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace mandelbrot::deep_detail {

/// The exponent of zero, below every other and far from overflowing when two
/// are added.
constexpr std::int64_t kZeroExponent = INT64_MIN / 4;

/// A real number m * 2^e with 0.5 <= |m| < 1, or zero (m = 0, e =
/// kZeroExponent): a double's precision with an exponent no double can hold.
/// Every operation rounds as once in doubles, so the doubles' error bounds
/// hold for it, relative to its operands, with no underflow floor.
struct ExtFloat {
  double m = 0.0;
  std::int64_t e = kZeroExponent;
};

/// 2^k for -1022 <= k <= 1023, built from its bits.
inline double twoTo(std::int64_t k) {
  return std::bit_cast<double>(static_cast<std::uint64_t>(k + 1023) << 52);
}

/// m * 2^e normalised. A normal m is split by its bits; zero, subnormals,
/// infinities and NaN go through frexp.
inline ExtFloat normalised(double m, std::int64_t e) {
  const auto bits = std::bit_cast<std::uint64_t>(m);
  const auto biased = static_cast<std::int64_t>((bits >> 52) & 0x7ff);
  if (biased != 0 && biased != 0x7ff) {
    const std::uint64_t half =
        (bits & ~(std::uint64_t{0x7ff} << 52)) | (std::uint64_t{1022} << 52);
    return {std::bit_cast<double>(half), e + biased - 1022};
  }
  int k = 0;
  const double n = std::frexp(m, &k);
  if (n == 0.0) return {};
  if (!std::isfinite(n)) return {n, e};
  return {n, e + k};
}

/// x as it is.
inline ExtFloat toExt(double x) { return normalised(x, 0); }

inline ExtFloat toExt(ExtFloat x) { return x; }

/// m * 2^e as the nearest double (zero or infinity beyond the doubles).
inline double toDouble(ExtFloat x) {
  if (x.e >= -1021 && x.e <= 1023) return x.m * twoTo(x.e);  // exact
  if (x.e > 1100) return std::copysign(HUGE_VAL, x.m);
  if (x.e < -1100) return 0.0 * x.m;
  return std::ldexp(x.m, static_cast<int>(x.e));
}

/// A double at least |x|.
inline double toDoubleUp(ExtFloat x) {
  const double d = std::fabs(toDouble(x));
  // One rounding of the mantissa, and the subnormals' absolute half-step.
  return x.m == 0.0 ? 0.0 : d * (1.0 + 0x1p-50) + 0x1p-1074;
}

/// A double at most x >= 0: exact where doubles hold it normally.
inline double toDoubleDown(ExtFloat x) {
  if (x.e >= -1021 && x.e <= 1023) return x.m * twoTo(x.e);
  return x.e > 1023 ? std::numeric_limits<double>::max() : 0.0;
}

inline ExtFloat operator*(ExtFloat a, ExtFloat b) {
  return normalised(a.m * b.m, a.e + b.e);
}

inline ExtFloat operator+(ExtFloat a, ExtFloat b) {
  if (a.m == 0.0) return b;
  if (b.m == 0.0) return a;
  if (a.e < b.e) {
    const ExtFloat t = a;
    a = b;
    b = t;
  }
  const std::int64_t shift = b.e - a.e;
  // Past this b is below half of a's last bit: a is the rounded sum.
  if (shift < -60) return a;
  // b.m * 2^shift is a normal double: exact.
  return normalised(a.m + b.m * twoTo(shift), a.e);
}

inline ExtFloat operator-(ExtFloat a) { return {-a.m, a.e}; }
inline ExtFloat operator-(ExtFloat a, ExtFloat b) { return a + -b; }
inline ExtFloat abs(ExtFloat a) { return {std::fabs(a.m), a.e}; }

/// Twice a, exactly.
inline ExtFloat twice(ExtFloat a) {
  return a.m == 0.0 ? a : ExtFloat{a.m, a.e + 1};
}

/// a < b, both at least zero.
inline bool operator<(ExtFloat a, ExtFloat b) {
  return a.e < b.e || (a.e == b.e && a.m < b.m);
}
inline bool operator<=(ExtFloat a, ExtFloat b) { return !(b < a); }

/// The square root of a >= 0, rounded once.
inline ExtFloat sqrt(ExtFloat a) {
  if (a.m == 0.0) return a;
  // An even exponent halves exactly.
  double m = a.m;
  std::int64_t e = a.e;
  if (e % 2 != 0) {
    m *= 2.0;
    e -= 1;
  }
  return normalised(std::sqrt(m), e / 2);
}

/// a / b, rounded once; b not zero.
inline ExtFloat operator/(ExtFloat a, ExtFloat b) {
  if (a.m == 0.0) return a;
  return normalised(a.m / b.m, a.e - b.e);
}

/// 2^k.
inline ExtFloat powerOfTwo(std::int64_t k) { return {0.5, k + 1}; }

// The same operations on doubles, so that one loop serves both types.
inline double toDouble(double x) { return x; }
inline double toDoubleUp(double x) { return std::fabs(x); }
inline double twice(double x) { return 2.0 * x; }
inline double abs(double x) { return std::fabs(x); }

}  // namespace mandelbrot::deep_detail
