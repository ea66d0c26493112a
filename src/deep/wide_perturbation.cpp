#include "wide_perturbation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "plain_bound.hpp"

namespace mandelbrot::deep_detail {

namespace {

// The bound is perturbPixel's (docs/deep.md) with its factors
// (plain_bound.hpp), each operation's rounding kDoubleDoubleUnit instead of
// the doubles' unit. kSlack also covers the 2^-52 by which a
// double-double's hi may differ from it, and kGrow takes w from the root of
// z's hi parts.
constexpr double kWide = kDoubleDoubleUnit;
// What subnormal parts may lose in a step, with deltas below 2^21: far
// below the bounds of any pixel the wide run is for.
constexpr double kFloor = 0x1p-1040;

using Wide = Cx<DoubleDouble>;

Wide plus(const Wide& a, const Wide& b) {
  return {add(a.re, b.re), add(a.im, b.im)};
}

// (t delta) + dc, as the doubles' step computes it.
Wide stepped(const Wide& t, const Wide& delta, const Wide& dc) {
  const DoubleDouble re = add(mul(t.re, delta.re), negate(mul(t.im, delta.im)));
  const DoubleDouble im = add(mul(t.re, delta.im), mul(t.im, delta.re));
  return {add(re, dc.re), add(im, dc.im)};
}

double size(const Wide& a) { return std::fabs(a.re.hi) + std::fabs(a.im.hi); }

// |Z_m - A_m| for A_m = values + lows: its rounding and the MPFR orbit's
// distance to the true one.
double zetaWide(const ReferenceOrbit& orbit, std::int64_t m) {
  const auto i = static_cast<std::size_t>(2 * m);
  const std::int32_t k = orbit.errorExponents[i / 2];
  const auto biased = static_cast<std::uint64_t>(
      std::clamp<std::int64_t>(k, -1022, 1024) + 1023);
  const double orbitError =
      k == kExact ? 0.0 : std::bit_cast<double>(biased << 52);
  return 0x1p-104 *
             (std::fabs(orbit.values[i]) + std::fabs(orbit.values[i + 1])) +
         0x1p-1070 + orbitError;
}

Wide wideAt(const ReferenceOrbit& orbit, std::int64_t m) {
  const auto i = static_cast<std::size_t>(2 * m);
  return {{orbit.values[i], orbit.lows[i]},
          {orbit.values[i + 1], orbit.lows[i + 1]}};
}

}  // namespace

WideEscape wideEscapes(const Cx<DoubleDouble>& z, double far, double radius,
                       double s) {
  const double zSize = std::fabs(z.re.hi) + std::fabs(z.im.hi);
  // With the lo parts left out, the square's and the root's roundings.
  const double slack =
      (far + kUnit * zSize + 4 * kUnit * s) * kSlack + 0x1p-1070;
  if ((s + slack) * kSlack < radius) return WideEscape::kNo;
  if ((s - slack) * kShrink >= radius) return WideEscape::kYes;
  // The norm within 4U of |z|^2, the gap within U of norm - radius^2
  // (radius^2 is exact) and its hi within 2^-52 of it; |z| at most s
  // (1 + 2^-50). Then |z_true|^2 - radius^2 is gap within margin.
  const DoubleDouble norm = add(mul(z.re, z.re), mul(z.im, z.im));
  const DoubleDouble gap = add(norm, {-(radius * radius), 0.0});
  const double margin =
      (4 * kWide * norm.hi + 2 * far * s * (1 + 0x1p-50) + far * far) * kSlack +
      0x1p-1000;
  const double sure = std::fabs(gap.hi) * (1 - 0x1p-50);
  if (!(sure > margin)) return WideEscape::kUndecided;
  return gap.hi > 0 ? WideEscape::kYes : WideEscape::kNo;
}

PixelOutcome perturbPixelWide(const Perturbation& setup,
                              const WidePixel& pixel) {
  const ReferenceOrbit& orbit = *setup.orbit;
  const std::int64_t limit = setup.maxIterations;
  if (limit < 2 || orbit.length() < 2 ||
      orbit.lows.size() != orbit.values.size() || setup.radius < 1 ||
      setup.radius > kWideMaxRadius) {
    return {};
  }
  const auto radius = static_cast<double>(setup.radius);
  const std::int64_t last = orbit.length() - 1;
  const double dcFixed = pixel.error + 8 * kWide * size(pixel.dc);
  // z_1 = c is Z_1 + dc exactly.
  std::int64_t n = 1, m = 1;
  Wide delta = pixel.dc;
  double e = pixel.error;
  for (;;) {
    Wide a = wideAt(orbit, m);
    double zeta = zetaWide(orbit, m);
    const Wide z = plus(a, delta);
    const double zr = z.re.hi, zi = z.im.hi;
    const double zNorm = zr * zr + zi * zi;
    const double s = std::sqrt(zNorm);
    // |z_true - zr - i zi|: zeta, e, the sum's rounding, the lo parts left
    // out, the square's and the root's.
    const double zSize = std::fabs(zr) + std::fabs(zi);
    // |z_true - z|: zeta, e and the sum's rounding.
    const double far = zeta + e + 2 * kWide * zSize;
    const WideEscape escape = wideEscapes(z, far, radius, s);
    if (escape != WideEscape::kNo) {
      if (escape == WideEscape::kUndecided) return {};
      // The state is for colour only, but it too must be near the truth.
      if (setup.states &&
          (far + kUnit * zSize) * kSlack > kStateTolerance * s) {
        return {};
      }
      return {true, n, {zr, zi}};
    }
    if (n + 1 == limit) return {true, limit, {}};
    double deltaSize = size(delta);
    const double dr = delta.re.hi, di = delta.im.hi;
    if (m == last ||
        (deltaSize * deltaSize >= zNorm && zNorm <= dr * dr + di * di)) {
      // Rebasing: delta becomes z itself against Z_0 = 0.
      e = (e + zeta + 2 * kWide * zSize) * kSlack + kFloor;
      delta = z;
      m = 0;
      a = {};
      zeta = zetaWide(orbit, 0);
      deltaSize = size(delta);
    }
    // delta' = (2 A + delta) delta + dc, bounded as in doubles.
    const Wide t = {add(twice(a.re), delta.re), add(twice(a.im), delta.im)};
    const double twoZeta = 2 * zeta;
    // Below 2^-1000 the squares lose their relative bound to underflow;
    // there the 1-norm bounds |z|, however loosely.
    const double w = zNorm >= 0x1p-1000 ? s : zSize;
    const double grow = w * kGrow + kGrowFloor + twoZeta;
    const double fixed =
        (twoZeta * deltaSize + 8 * kWide * (size(t) * deltaSize) + dcFixed) *
            kSlack +
        kFloor;
    e = (grow + e) * (e * kSlack) + fixed;
    delta = stepped(t, delta, pixel.dc);
    ++n;
    ++m;
  }
}

}  // namespace mandelbrot::deep_detail
