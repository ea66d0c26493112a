#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <string>

#include "minus_two_orbit.hpp"
#include "mpfr_number.hpp"
#include "wide_perturbation.hpp"

namespace mandelbrot::deep_detail {
namespace {

// Pixels c = -2 - eps beside the eps at which the true count falls, found
// by bisection in MPFR: past the doubles' reach of it, the wide run must
// decide them; within its own rounding of it, it may decline, but every
// count it vouches for is the true one (MPFR at 300 and 600 bits alike).
TEST(PerturbPixelWide, DecidesPastTheDoublesAndNeverWrongly) {
  constexpr std::int64_t kLimit = 64;
  const ReferenceOrbit orbit = minus_two::orbit(kLimit);
  MpfrNumber low(400), high(400), mid(400);
  mpfr_set_d(low.get(), 0x1p-68, MPFR_RNDN);
  mpfr_set_d(high.get(), 0x1p-65, MPFR_RNDN);
  const std::int64_t count = minus_two::countBelow(high.get(), kLimit, 600);
  ASSERT_GT(minus_two::countBelow(low.get(), kLimit, 600), count);
  for (int i = 0; i < 140; ++i) {
    mpfr_add(mid.get(), low.get(), high.get(), MPFR_RNDN);
    mpfr_div_2ui(mid.get(), mid.get(), 1, MPFR_RNDN);
    mpfr_set(minus_two::countBelow(mid.get(), kLimit, 600) > count ? low.get()
                                                                   : high.get(),
             mid.get(), MPFR_RNDN);
  }
  const struct {
    const char* what;
    int side;      // +1 past the edge, -1 short of it
    int distance;  // 2^-distance of eps from it
    bool decided;  // must be vouched: far beyond the wide run's bound
  } cases[] = {
      {"past the edge by 2^-56", 1, 56, true},
      {"short of it by 2^-60", -1, 60, true},
      {"past it by 2^-70", 1, 70, true},
      {"past it by 2^-80", 1, 80, false},
      {"past it by 2^-84", 1, 84, false},
      {"past it by 2^-88", 1, 88, false},
      {"past it by 2^-92", 1, 92, false},
      {"past it by 2^-96", 1, 96, false},
      {"past it by 2^-100", 1, 100, false},
      {"short of it by 2^-94", -1, 94, false},
      {"short of it by 2^-98", -1, 98, false},
      {"past it by 2^-102", 1, 102, false},
      {"past it by 2^-104", 1, 104, false},
      {"short of it by 2^-102", -1, 102, false},
      {"short of it by 2^-104", -1, 104, false},
      {"short of it by 2^-105", -1, 105, false},
  };
  MpfrNumber eps(400), scratch(400), exact(400);
  for (const auto& c : cases) {
    for (const bool states : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (states ? ", with the state" : ""));
      mpfr_set_si(eps.get(), c.side, MPFR_RNDN);
      mpfr_div_2ui(eps.get(), eps.get(), static_cast<unsigned long>(c.distance),
                   MPFR_RNDN);
      mpfr_add_ui(eps.get(), eps.get(), 1, MPFR_RNDN);
      mpfr_mul(eps.get(), eps.get(), c.side > 0 ? high.get() : low.get(),
               MPFR_RNDN);
      // The pixel is the double-double itself, exact.
      const DoubleDouble wide = doubleDoubleOf(eps.get(), scratch.get());
      mpfr_set_d(exact.get(), wide.hi, MPFR_RNDN);
      mpfr_add_d(exact.get(), exact.get(), wide.lo, MPFR_RNDN);
      const std::int64_t expected =
          minus_two::countBelow(exact.get(), kLimit, 300);
      ASSERT_EQ(expected, minus_two::countBelow(exact.get(), kLimit, 600));
      Perturbation setup;
      setup.orbit = &orbit;
      setup.radius = 4;
      setup.maxIterations = kLimit;
      setup.states = states;
      const PixelOutcome outcome =
          perturbPixelWide(setup, {{negate(wide), {}}, 0.0});
      if (c.decided) {
        EXPECT_TRUE(outcome.vouched);
        // And beyond the doubles: the pixel is here for the wide run.
        const PixelOutcome narrow = perturbPixel(
            setup, {{toExt(-wide.hi), ExtFloat{}}, toExt(std::fabs(wide.lo))});
        EXPECT_FALSE(narrow.vouched);
      }
      if (outcome.vouched) {
        EXPECT_EQ(outcome.count, expected);
      }
    }
  }
}

// Points at |z| = radius (1 + side 2^-k) in several directions, each with
// the true z anywhere within far of it: a decision must hold for every such
// true z (the modulus in MPFR), and be made wherever it holds by far more
// than the double-doubles' roundings.
TEST(PerturbPixelWide, DecidesEscapesOnlyByMoreThanTheirBound) {
  MpfrNumber angle(400), re(400), im(400), scratch(400), modulus(400);
  MpfrNumber nearest(400), farthest(400);
  for (const double radius : {2.0, 4.0, 32.0, 1024.0}) {
    for (int sixtyFourths = 0; sixtyFourths < 64; ++sixtyFourths) {
      const double turn = sixtyFourths / 64.0 + 0.003;
      for (const int k : {10, 20, 40, 60, 80, 90, 96, 100, 104, 106, 107}) {
        for (const int side : {-1, 1}) {
          for (const double farShift :
               {0.0, 0x1p-110, 0x1p-90, 0x1p-70, 0x1p-50, 0x1p-30, 0x1p-12}) {
            SCOPED_TRACE(std::to_string(radius) + ", turn " +
                         std::to_string(turn) + ", 2^-" + std::to_string(k) +
                         (side > 0 ? " out" : " in") + ", far " +
                         std::to_string(std::log2(farShift)));
            const double far = farShift * radius;
            mpfr_const_pi(angle.get(), MPFR_RNDN);
            mpfr_mul_d(angle.get(), angle.get(), 2 * turn, MPFR_RNDN);
            mpfr_sin_cos(im.get(), re.get(), angle.get(), MPFR_RNDN);
            mpfr_set_si_2exp(modulus.get(), side, -k, MPFR_RNDN);
            mpfr_add_ui(modulus.get(), modulus.get(), 1, MPFR_RNDN);
            mpfr_mul_d(modulus.get(), modulus.get(), radius, MPFR_RNDN);
            mpfr_mul(re.get(), re.get(), modulus.get(), MPFR_RNDN);
            mpfr_mul(im.get(), im.get(), modulus.get(), MPFR_RNDN);
            const Cx<DoubleDouble> z{doubleDoubleOf(re.get(), scratch.get()),
                                     doubleDoubleOf(im.get(), scratch.get())};
            // |z| of the double-doubles themselves.
            mpfr_set_d(re.get(), z.re.hi, MPFR_RNDN);
            mpfr_add_d(re.get(), re.get(), z.re.lo, MPFR_RNDN);
            mpfr_set_d(im.get(), z.im.hi, MPFR_RNDN);
            mpfr_add_d(im.get(), im.get(), z.im.lo, MPFR_RNDN);
            mpfr_hypot(modulus.get(), re.get(), im.get(), MPFR_RNDN);
            mpfr_sub_d(nearest.get(), modulus.get(), far, MPFR_RNDN);
            mpfr_add_d(farthest.get(), modulus.get(), far, MPFR_RNDN);
            const double s = std::sqrt(z.re.hi * z.re.hi + z.im.hi * z.im.hi);
            const WideEscape decided = wideEscapes(z, far, radius, s);
            if (decided == WideEscape::kYes) {
              EXPECT_GE(mpfr_cmp_d(nearest.get(), radius), 0);
            } else if (decided == WideEscape::kNo) {
              EXPECT_LT(mpfr_cmp_d(farthest.get(), radius), 0);
            }
            // Decidable by 2^-90 |z| beyond far: decided.
            if (k <= 80 && farShift <= 0x1p-90) {
              EXPECT_NE(decided, WideEscape::kUndecided);
            }
          }
        }
      }
    }
  }
}

// What the wide run cannot take it declines, whatever the pixel.
TEST(PerturbPixelWide, DeclinesWhatItsBoundDoesNotCover) {
  const ReferenceOrbit withLows = minus_two::orbit(16);
  ReferenceOrbit withoutLows = withLows;
  withoutLows.lows.clear();
  const struct {
    const char* what;
    const ReferenceOrbit* orbit;
    std::int64_t radius, limit;
  } cases[] = {
      {"an orbit without its lows", &withoutLows, 4, 16},
      {"a radius above its floor's", &withLows, kWideMaxRadius + 1, 16},
      {"a limit of 1", &withLows, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Perturbation setup;
    setup.orbit = c.orbit;
    setup.radius = c.radius;
    setup.maxIterations = c.limit;
    EXPECT_FALSE(perturbPixelWide(setup, {{{-0x1p-30, 0.0}, {}}, 0.0}).vouched);
  }
}

}  // namespace
}  // namespace mandelbrot::deep_detail
