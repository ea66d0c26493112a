#pragma once

#include <cstdint>

namespace mandelbrot::kernel_detail {

// The escape test without hypot.
//
// Let s = fl(fl(re*re) + fl(im*im)) and T = re^2 + im^2 exactly. Without
// overflow, s = T(1 + d) with |d| < 3u (u = 2^-53), plus at most 2^-1073
// from squares that underflow. glibc's hypot is within one ulp, so
// h = hypot(re, im) = sqrt(T)(1 + e) with |e| < 2u. Let R = (double)radius,
// an integer >= 1, so R*R >= 1 and the underflow term is below any margin.
// With B = 2^-40, far above those errors:
//   s >= fl(R*R)(1 + B)  =>  T > R^2 (1 + B/2)  =>  h >= R,
//   s <  fl(R*R)(1 - B)  =>  T < R^2 (1 - B/2)  =>  h <  R.
// When a square overflows, s is +inf, and then max(|re|, |im|) > 2^511, far
// beyond R <= 2^63, so hypot's answer is "escaped" too. NaN in s (a NaN
// component, or inf - inf) fails both comparisons and falls to the band,
// where hypot itself decides. So outside the band the comparison of s is
// hypot's decision, and inside it hypot is called.
constexpr double kBand = 0x1p-40;

/// The escape test's bounds for one radius and limit.
struct Limits {
  double radius;               // (double)radius, >= 1
  double low;                  // below: surely inside the radius
  double high;                 // at or above: surely outside
  std::int64_t maxIterations;  // >= 1
};

/// The bounds of radius >= 1 and maxIterations >= 1.
inline Limits makeLimits(std::int64_t radius, std::int64_t maxIterations) {
  const auto r = static_cast<double>(radius);
  const double square = r * r;
  return Limits{r, square * (1.0 - kBand), square * (1.0 + kBand),
                maxIterations};
}

}  // namespace mandelbrot::kernel_detail
