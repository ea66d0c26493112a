#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <string>

#include "minus_two_orbit.hpp"
#include "mpfr_number.hpp"
#include "perturbation.hpp"

namespace mandelbrot::deep_detail {
namespace {

// The escape count of c = re + i im under radius 2, in MPFR at 300 bits:
// exact here, the values being short dyadics and the orbits short.
std::int64_t trueCount(double re, double im, std::int64_t limit) {
  MpfrNumber x(300), y(300), x2(300), y2(300), norm(300);
  for (std::int64_t n = 0; n < limit; ++n) {
    mpfr_sqr(x2.get(), x.get(), MPFR_RNDN);
    mpfr_sqr(y2.get(), y.get(), MPFR_RNDN);
    mpfr_add(norm.get(), x2.get(), y2.get(), MPFR_RNDN);
    if (mpfr_cmp_si(norm.get(), 4) >= 0) return n;
    mpfr_mul(y.get(), x.get(), y.get(), MPFR_RNDN);
    mpfr_mul_2ui(y.get(), y.get(), 1, MPFR_RNDN);
    mpfr_add_d(y.get(), y.get(), im, MPFR_RNDN);
    mpfr_sub(x.get(), x2.get(), y2.get(), MPFR_RNDN);
    mpfr_add_d(x.get(), x.get(), re, MPFR_RNDN);
  }
  return limit;
}

// The orbit of C = 0, all zeros, but stored with A_1 off by `off` and
// every error claimed at 2^-24: a pixel's computed z_1 is off by as much,
// and only the bound tells how far its true z_1 may be.
ReferenceOrbit misstoredOrbit(double off) {
  ReferenceOrbit orbit;
  orbit.bits = 128;
  orbit.radius = 2;
  orbit.maxIterations = 8;
  orbit.values.assign(2 * 9, 0.0);
  orbit.values[2] = off;
  orbit.errorExponents.assign(9, -24);
  orbit.errorExponents[0] = kExact;
  // Zeros are too small for doubles, and kept in full as well.
  for (std::int64_t m = 2; m < 9; ++m) orbit.tiny.push_back({m, {}});
  return orbit;
}

// A pixel whose computed |z| is on the other side of the radius from its
// true |z|, by less than the bound, must not be vouched: neither as gone on
// nor as escaped. One decided by more than the bound must be, with the
// true count.
TEST(PerturbPixel, DecidesEscapesOnlyByMoreThanTheBound) {
  const struct {
    const char* what;
    double off;  // A_1 - Z_1
    double re, im;
    bool vouched;
  } cases[] = {
      {"true z_1 escapes, computed is below 2", -0x1p-25, 2 + 0x1p-26, 0,
       false},
      {"true z_1 is below 2, computed escapes", 0x1p-25, 2 - 0x1p-26, 0, false},
      {"both below 2, by more than the bound", 0x1p-25, 2 - 0x1p-20, 0, true},
      {"both beyond 2, by more than the bound", -0x1p-25, 2 + 0x1p-20, 0, true},
      {"complex, true z_1 escapes", -0x1p-25, 1.5 + 0x1p-26, std::sqrt(1.75),
       false},
      {"complex, well inside", 0x1p-25, 0.25, 0.5, true},
  };
  for (const auto& c : cases) {
    for (const bool extended : {false, true}) {
      // With a table, which keeps the orbit's bounds in doubles itself.
      for (const bool tabled : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (extended ? ", ExtFloat" : "") +
                     (tabled ? ", with a table" : ""));
        const ReferenceOrbit orbit = misstoredOrbit(c.off);
        const BlaTable table(orbit, toExt(4.0), nullptr);
        Perturbation setup;
        setup.orbit = &orbit;
        setup.table = tabled ? &table : nullptr;
        setup.radius = 2;
        setup.maxIterations = 8;
        setup.extendedAlways = extended;
        const PixelOutcome outcome =
            perturbPixel(setup, {{toExt(c.re), toExt(c.im)}, ExtFloat{}});
        EXPECT_EQ(outcome.vouched, c.vouched);
        if (outcome.vouched) {
          EXPECT_EQ(outcome.count, trueCount(c.re, c.im, 8));
        }
      }
    }
  }
}

// The same for the pixel's own dc, known only within its error: from the
// first step, a z_1 = c within that error of the radius is not vouched,
// one beyond it is. The orbit of 0, stored exactly.
TEST(PerturbPixel, DecidesEscapesOnlyByMoreThanDcsError) {
  const struct {
    const char* what;
    double re;
    double error;  // claimed for dc
    bool vouched;
  } cases[] = {
      {"c below 2, within its error", 2 - 0x1p-26, 0x1p-25, false},
      {"c beyond 2, within its error", 2 + 0x1p-26, 0x1p-25, false},
      {"c below 2, beyond its error", 2 - 0x1p-26, 0x1p-30, true},
      {"c beyond 2, beyond its error", 2 + 0x1p-26, 0x1p-30, true},
  };
  ReferenceOrbit orbit;
  orbit.bits = 128;
  orbit.radius = 2;
  orbit.maxIterations = 8;
  orbit.values.assign(2 * 9, 0.0);
  orbit.errorExponents.assign(9, kExact);
  for (std::int64_t m = 1; m < 9; ++m) orbit.tiny.push_back({m, {}});
  for (const auto& c : cases) {
    for (const bool extended : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (extended ? ", ExtFloat" : ""));
      Perturbation setup;
      setup.orbit = &orbit;
      setup.radius = 2;
      setup.maxIterations = 8;
      setup.extendedAlways = extended;
      const PixelOutcome outcome =
          perturbPixel(setup, {{toExt(c.re), ExtFloat{}}, toExt(c.error)});
      EXPECT_EQ(outcome.vouched, c.vouched);
      if (outcome.vouched) {
        EXPECT_EQ(outcome.count, trueCount(c.re, 0, 8));
      }
    }
  }
}

// For c = -2 - eps the orbit grows with eps, and a bilinear step leaves out
// its positive square terms: the computed z falls short of the true z by
// up to the step's remainder (2^-24 of its linear part for a count, 2^-40
// with the state), far more than the roundings. A pixel whose true |z_n|
// is that close above 4 is decided only by the remainder in its bound.
TEST(PerturbPixel, CarriesTheBilinearStepsRemainder) {
  constexpr std::int64_t kLimit = 64;
  const ReferenceOrbit orbit = minus_two::orbit(kLimit);
  // Small enough that a step of 16 from z_1 = c is taken, and none after.
  const BlaTable table(orbit, toExt(0x1p-64), nullptr);
  // The eps at which the count falls, by bisection.
  double low = 0x1p-68, high = 0x1p-65;
  const std::int64_t count = minus_two::countBelow(high, kLimit, 300);
  ASSERT_GT(minus_two::countBelow(low, kLimit, 300), count);
  while (std::nextafter(low, high) < high) {
    const double mid = low + (high - low) / 2;
    (minus_two::countBelow(mid, kLimit, 300) > count ? low : high) = mid;
  }
  const struct {
    const char* what;
    double eps;
    bool vouched;  // must be: decided by far more than the bound
  } cases[] = {
      {"just past the edge, by 2^-42", high * (1 + 0x1p-42), false},
      {"just past the edge, by 2^-44", high * (1 + 0x1p-44), false},
      {"just past the edge, by 2^-48", high * (1 + 0x1p-48), false},
      {"just short of it, by 2^-44", low * (1 - 0x1p-44), false},
      {"well past it", high * (1 + 0x1p-6), true},
      {"well short of it", low * (1 - 0x1p-6), true},
  };
  for (const auto& c : cases) {
    for (const bool extended : {false, true}) {
      for (const bool states : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (extended ? ", ExtFloat" : "") +
                     (states ? ", with the state" : ""));
        const std::int64_t expected = minus_two::countBelow(c.eps, kLimit, 300);
        ASSERT_EQ(expected, minus_two::countBelow(c.eps, kLimit, 600));
        Perturbation setup;
        setup.orbit = &orbit;
        setup.table = &table;
        setup.radius = 4;
        setup.maxIterations = kLimit;
        setup.extendedAlways = extended;
        setup.states = states;
        const PixelOutcome outcome =
            perturbPixel(setup, {{toExt(-c.eps), ExtFloat{}}, ExtFloat{}});
        if (c.vouched) {
          EXPECT_TRUE(outcome.vouched);
        }
        if (outcome.vouched) {
          EXPECT_EQ(outcome.count, expected);
        }
      }
    }
  }
}

}  // namespace
}  // namespace mandelbrot::deep_detail
