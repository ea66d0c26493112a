#include "double_double.hpp"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <random>
#include <string>

#include "mpfr_number.hpp"

namespace mandelbrot::deep_detail {
namespace {

// A double-double with hi of the given binary exponent and a lo of any
// size up to half of hi's ulp, signs drawn too.
DoubleDouble drawn(std::mt19937_64& random, int exponent) {
  std::uniform_real_distribution<double> unit(1.0, 2.0);
  std::uniform_int_distribution<int> loExponent(-60, -53);
  const double hi =
      std::ldexp(unit(random), exponent) * (random() % 2 == 0 ? 1.0 : -1.0);
  const double lo =
      std::ldexp(unit(random) - 1.0, std::ilogb(hi) + loExponent(random)) *
      (random() % 2 == 0 ? 1.0 : -1.0);
  // hi + lo is normalized: the sum rounds to hi.
  return hi + lo == hi ? DoubleDouble{hi, lo} : DoubleDouble{hi, 0.0};
}

void setExactly(mpfr_ptr out, const DoubleDouble& x) {
  mpfr_set_d(out, x.hi, MPFR_RNDN);
  mpfr_add_d(out, out, x.lo, MPFR_RNDN);  // exact at 600 bits
}

// |got - want| / |want|, 0 for both zero.
double relativeError(const DoubleDouble& got, mpfr_srcptr want) {
  MpfrNumber g(600), diff(600);
  setExactly(g.get(), got);
  mpfr_sub(diff.get(), g.get(), want, MPFR_RNDN);
  if (mpfr_zero_p(want)) return mpfr_zero_p(diff.get()) ? 0.0 : HUGE_VAL;
  mpfr_div(diff.get(), diff.get(), want, MPFR_RNDN);
  return std::fabs(mpfr_get_d(diff.get(), MPFR_RNDN));
}

bool normalized(const DoubleDouble& x) { return x.hi + x.lo == x.hi; }

// Against the exact sum and product of the two inputs, drawn across
// magnitudes, with near-cancelling sums among them: every result within
// kDoubleDoubleUnit and normalized.
TEST(DoubleDouble, AddsAndMultipliesWithinItsUnit) {
  std::mt19937_64 random(20261231);
  MpfrNumber a(600), b(600), exact(600);
  double worstSum = 0, worstProduct = 0;
  for (int i = 0; i < 200000; ++i) {
    const int ex = static_cast<int>(random() % 200) - 100;
    const int ey = i % 4 == 0 ? ex : static_cast<int>(random() % 200) - 100;
    DoubleDouble x = drawn(random, ex);
    DoubleDouble y = drawn(random, ey);
    if (i % 8 == 1) y = {-x.hi, drawn(random, ex - 53).hi};  // cancels hi
    if (!normalized(y)) y.lo = 0.0;
    setExactly(a.get(), x);
    setExactly(b.get(), y);
    mpfr_add(exact.get(), a.get(), b.get(), MPFR_RNDN);
    const DoubleDouble sum = add(x, y);
    const double sumError = relativeError(sum, exact.get());
    mpfr_mul(exact.get(), a.get(), b.get(), MPFR_RNDN);
    const DoubleDouble product = mul(x, y);
    const double productError = relativeError(product, exact.get());
    worstSum = std::fmax(worstSum, sumError);
    worstProduct = std::fmax(worstProduct, productError);
    if (!(sumError <= kDoubleDoubleUnit && productError <= kDoubleDoubleUnit &&
          normalized(sum) && normalized(product))) {
      ADD_FAILURE() << "x = " << x.hi << " + " << x.lo << ", y = " << y.hi
                    << " + " << y.lo << ": sum off by " << sumError
                    << ", product by " << productError;
      break;
    }
  }
  std::printf("[ worst: sum %.3g, product %.3g, unit %.3g ]\n", worstSum,
              worstProduct, kDoubleDoubleUnit);
}

TEST(DoubleDouble, TakesAnMpfrNumberToWithinTwoToTheMinus105) {
  const char* const texts[] = {
      "0.1", "-2.718281828459045235360287471352662497757247093699959574966",
      "1e-280", "-7.3e250", "0.13124055230879760477084590658147814307711415"};
  MpfrNumber x(400), scratch(400);
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    readDecimal(x.get(), text);
    const DoubleDouble dd = doubleDoubleOf(x.get(), scratch.get());
    EXPECT_TRUE(normalized(dd));
    EXPECT_LE(relativeError(dd, x.get()), 0x1p-105);
  }
}

}  // namespace
}  // namespace mandelbrot::deep_detail
