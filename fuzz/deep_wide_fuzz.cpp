// Double-doubles drawn at any magnitude: every sum and product within the
// unit of the exact one, and every escape decision from z within far true
// for each z_true within far of it (the modulus in MPFR).
#include <mpfr.h>

#include <cmath>
#include <cstdint>

#include "input.hpp"
#include "mpfr_number.hpp"
#include "wide_perturbation.hpp"

namespace {

using mandelbrot::deep_detail::Cx;
using mandelbrot::deep_detail::DoubleDouble;
using mandelbrot::deep_detail::MpfrNumber;

// hi of the given exponent, lo of any size below its half-ulp.
DoubleDouble drawn(const std::uint8_t*& data, std::size_t& size, int exponent) {
  const double hi = std::ldexp(
      1.0 +
          static_cast<double>(fuzz::take<std::uint32_t>(data, size)) * 0x1p-32,
      exponent);
  const double lo = std::ldexp(
      static_cast<double>(fuzz::take<std::int32_t>(data, size)) * 0x1p-31,
      exponent - 53 - fuzz::take<std::uint8_t>(data, size) % 20);
  return hi + lo == hi ? DoubleDouble{hi, lo} : DoubleDouble{hi, 0.0};
}

void setExactly(mpfr_ptr out, const DoubleDouble& x) {
  mpfr_set_d(out, x.hi, MPFR_RNDN);
  mpfr_add_d(out, out, x.lo, MPFR_RNDN);
}

bool within(const DoubleDouble& got, mpfr_srcptr want) {
  MpfrNumber g(1200), diff(1200), bound(1200);
  setExactly(g.get(), got);
  mpfr_sub(diff.get(), g.get(), want, MPFR_RNDN);
  mpfr_abs(diff.get(), diff.get(), MPFR_RNDN);
  mpfr_abs(bound.get(), want, MPFR_RNDN);
  mpfr_mul_d(bound.get(), bound.get(),
             mandelbrot::deep_detail::kDoubleDoubleUnit, MPFR_RNDN);
  return mpfr_cmp(diff.get(), bound.get()) <= 0;
}

void checkArithmetic(const std::uint8_t*& data, std::size_t& size) {
  const int ex = fuzz::take<std::int8_t>(data, size);
  const int ey = fuzz::take<std::int8_t>(data, size);
  const auto signs = fuzz::take<std::uint8_t>(data, size);
  DoubleDouble x = drawn(data, size, ex);
  DoubleDouble y = drawn(data, size, ey);
  if ((signs & 1) != 0) x = mandelbrot::deep_detail::negate(x);
  if ((signs & 2) != 0) y = mandelbrot::deep_detail::negate(y);
  if ((signs & 4) != 0) y.hi = -x.hi;  // the sum cancels its hi parts
  if (y.hi + y.lo != y.hi) y.lo = 0.0;
  MpfrNumber a(1200), b(1200), exact(1200);
  setExactly(a.get(), x);
  setExactly(b.get(), y);
  mpfr_add(exact.get(), a.get(), b.get(), MPFR_RNDN);
  fuzz::require(within(mandelbrot::deep_detail::add(x, y), exact.get()));
  mpfr_mul(exact.get(), a.get(), b.get(), MPFR_RNDN);
  fuzz::require(within(mandelbrot::deep_detail::mul(x, y), exact.get()));
}

void checkEscape(const std::uint8_t*& data, std::size_t& size) {
  const double radius = 1 + fuzz::take<std::uint16_t>(data, size) % 2048;
  const int exponent = std::ilogb(radius);
  // z near the radius's circle: hi parts of the radius's exponent or one
  // below, drawn anywhere on it.
  Cx<DoubleDouble> z{
      drawn(data, size, exponent - fuzz::take<std::uint8_t>(data, size) % 2),
      drawn(data, size, exponent - fuzz::take<std::uint8_t>(data, size) % 3)};
  const auto signs = fuzz::take<std::uint8_t>(data, size);
  if ((signs & 1) != 0) z.re = mandelbrot::deep_detail::negate(z.re);
  if ((signs & 2) != 0) z.im = mandelbrot::deep_detail::negate(z.im);
  const double far =
      (signs & 4) != 0
          ? 0.0
          : std::ldexp(radius, -(fuzz::take<std::uint8_t>(data, size) % 120));
  MpfrNumber re(300), im(300), modulus(300), edge(300);
  setExactly(re.get(), z.re);
  setExactly(im.get(), z.im);
  mpfr_hypot(modulus.get(), re.get(), im.get(), MPFR_RNDN);
  const double s = std::sqrt(z.re.hi * z.re.hi + z.im.hi * z.im.hi);
  using mandelbrot::deep_detail::WideEscape;
  const WideEscape decided =
      mandelbrot::deep_detail::wideEscapes(z, far, radius, s);
  if (decided == WideEscape::kYes) {
    mpfr_sub_d(edge.get(), modulus.get(), far, MPFR_RNDD);
    fuzz::require(mpfr_cmp_d(edge.get(), radius) >= 0);
  } else if (decided == WideEscape::kNo) {
    mpfr_add_d(edge.get(), modulus.get(), far, MPFR_RNDU);
    fuzz::require(mpfr_cmp_d(edge.get(), radius) < 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if ((fuzz::take<std::uint8_t>(data, size) & 1) == 0) {
    checkArithmetic(data, size);
  } else {
    checkEscape(data, size);
  }
  return 0;
}
