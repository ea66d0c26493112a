#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <string>
#include <tuple>

#include "bla_table.hpp"
#include "deep_cases.hpp"
#include "deep_renderer.hpp"
#include "mpfr_number.hpp"
#include "reference_orbit.hpp"

namespace mandelbrot::deep_detail {
namespace {

void setExt(mpfr_ptr out, ExtFloat x) {
  mpfr_set_d(out, x.m, MPFR_RNDN);
  mpfr_mul_2si(out, out, static_cast<long>(x.e), MPFR_RNDN);
}

// |x + iy| as an ExtFloat, x and y MPFR numbers.
ExtFloat modulus(mpfr_srcptr x, mpfr_srcptr y, std::int64_t bits) {
  MpfrNumber t(bits), u(bits);
  mpfr_sqr(t.get(), x, MPFR_RNDN);
  mpfr_sqr(u.get(), y, MPFR_RNDN);
  mpfr_add(t.get(), t.get(), u.get(), MPFR_RNDN);
  mpfr_sqrt(t.get(), t.get(), MPFR_RNDN);
  long e = 0;
  const double m = mpfr_get_d_2exp(&e, t.get(), MPFR_RNDN);
  return m == 0.0 ? ExtFloat{} : ExtFloat{m, e};
}

// Every step the table offers for a delta and a dc, in doubles where they
// decide and in ExtFloat where not, at both tolerances, against the orbits
// themselves in MPFR at twice the reference's bits: the pixel's points stay
// below the radius on the way, and delta' is within the step's bound of
// a delta + b dc.
// The seahorse's mini-brot, and the real one of period 42, whose orbit
// creeps up to 2 from below: a step over it must not let a pixel past 2.
struct Offer {
  Cx<ExtFloat> a;
  Cx<ExtFloat> b;
  ExtFloat aAbs;
  ExtFloat bAbs;
  ExtFloat remainder;
  std::int64_t length = 0;
  double rounding = 0.0;  // of a delta + b dc, relative
};

class BlaTableSteps : public ::testing::TestWithParam<
                          std::tuple<const char*, const char*, bool>> {};

TEST_P(BlaTableSteps, AreTheOrbitsTheySkip) {
  const std::string re = std::get<0>(GetParam());
  const std::string im = std::get<1>(GetParam());
  const std::int64_t bits = 400;
  const std::int64_t radius = 2;
  const ReferenceOrbit orbit =
      computeReferenceOrbit(re, im, bits, radius, 3000, nullptr);
  const ExtFloat reach = powerOfTwo(-100);
  const BlaTable table(orbit, reach, nullptr);
  const std::int64_t wide = 2 * bits;
  const struct {
    double deltaScale;  // of 2^-100
    double dcScale;     // of the reach
    double angle;
  } cases[] = {
      {1.0, 1.0, 0.3},
      {1.0, 0.0, 2.0},
      {0.0, 1.0, 4.0},
      {1e-9, 1.0, 1.1},
      {1e9, 1e-3, 5.5},
      {1e20, 1e-6, 0.7},
      {1e30, 0.5, 3.3},
      {1e-30, 1e-30, 6.0},
      // Below kFastFloor: left to find.
      {1e-130, 1e-130, 2.5},
  };
  int steps = 0;
  int fastSteps = 0;
  int openings = 0;  // from index 1, longer than any one level's step
  for (const double tolerance : {kBlaTolerance, kBlaCountTolerance}) {
    for (const auto& c : cases) {
      const Cx<ExtFloat> delta{
          toExt(c.deltaScale * std::cos(c.angle)) * powerOfTwo(-100),
          toExt(c.deltaScale * std::sin(c.angle)) * powerOfTwo(-100)};
      const Cx<ExtFloat> dc{toExt(c.dcScale * std::cos(c.angle + 1)) * reach,
                            toExt(c.dcScale * std::sin(c.angle + 1)) * reach};
      for (std::int64_t m = 1; m + 16 < orbit.length(); m += 16) {
        SCOPED_TRACE("m " + std::to_string(m) + ", delta " +
                     std::to_string(c.deltaScale) + ", tolerance " +
                     std::to_string(std::log2(tolerance)));
        // The step the doubles choose where they decide, with its own
        // coefficients and bound and their rounding in a pixel's step.
        const BlaFastChoice fast =
            table.findFast(m, toDoubleUp(norm1(delta)), toDoubleUp(norm1(dc)),
                           orbit.length(), tolerance);
        Offer offer;
        if (fast.undecided) {
          const BlaChoice choice =
              table.find(m, norm1(delta), norm1(dc), orbit.length(), tolerance);
          if (choice.step == nullptr) continue;
          offer = {choice.step->a,    choice.step->b,   choice.step->aAbs,
                   choice.step->bAbs, choice.remainder, choice.length,
                   8 * kUnit};
        } else {
          if (fast.step == nullptr) continue;
          ++fastSteps;
          const BlaFastStep& f = *fast.step;
          offer = {toExt(f.a),
                   toExt(f.b),
                   toExt(f.aAbs),
                   toExt(f.bAbs),
                   toExt(fast.remainder),
                   fast.length,
                   10 * kUnit};
        }
        ++steps;
        if (m == 1 && offer.length == table.openingLength(tolerance) &&
            (offer.length & (offer.length - 1)) != 0) {
          ++openings;
        }
        MpfrNumber cre(wide), cim(wide), zr(wide), zi(wide), wr(wide), wi(wide),
            t(wide);
        {  // C exactly: the decimals at the orbit's bits
          MpfrNumber exact(bits);
          mpfr_set_str(exact.get(), re.c_str(), 10, MPFR_RNDN);
          mpfr_set(cre.get(), exact.get(), MPFR_RNDN);
          mpfr_set_str(exact.get(), im.c_str(), 10, MPFR_RNDN);
          mpfr_set(cim.get(), exact.get(), MPFR_RNDN);
        }
        // Z (zr, zi) and the pixel's z = Z + delta (wr, wi), c = C + dc.
        MpfrNumber pr(wide), pi(wide);
        setExt(pr.get(), dc.re);
        setExt(pi.get(), dc.im);
        mpfr_add(pr.get(), pr.get(), cre.get(), MPFR_RNDN);
        mpfr_add(pi.get(), pi.get(), cim.get(), MPFR_RNDN);
        auto step = [&](mpfr_ptr x, mpfr_ptr y, mpfr_srcptr a, mpfr_srcptr b) {
          mpfr_mul(t.get(), x, y, MPFR_RNDN);
          mpfr_sqr(x, x, MPFR_RNDN);
          mpfr_sqr(y, y, MPFR_RNDN);
          mpfr_sub(x, x, y, MPFR_RNDN);
          mpfr_add(x, x, a, MPFR_RNDN);
          mpfr_mul_2ui(y, t.get(), 1, MPFR_RNDN);
          mpfr_add(y, y, b, MPFR_RNDN);
        };
        for (std::int64_t k = 0; k < m; ++k) {
          step(zr.get(), zi.get(), cre.get(), cim.get());
        }
        setExt(wr.get(), delta.re);
        setExt(wi.get(), delta.im);
        mpfr_add(wr.get(), wr.get(), zr.get(), MPFR_RNDN);
        mpfr_add(wi.get(), wi.get(), zi.get(), MPFR_RNDN);
        for (std::int64_t k = 0; k < offer.length; ++k) {
          if (k > 0) {
            mpfr_sqr(t.get(), wr.get(), MPFR_RNDN);
            mpfr_fma(t.get(), wi.get(), wi.get(), t.get(), MPFR_RNDN);
            EXPECT_LT(mpfr_cmp_si(t.get(), radius * radius), 0) << "step " << k;
          }
          step(zr.get(), zi.get(), cre.get(), cim.get());
          step(wr.get(), wi.get(), pr.get(), pi.get());
        }
        // delta' - (a delta + b dc), all in MPFR.
        const Cx<ExtFloat> linear = offer.a * delta + offer.b * dc;
        MpfrNumber lr(wide), li(wide);
        setExt(lr.get(), linear.re);
        setExt(li.get(), linear.im);
        mpfr_sub(wr.get(), wr.get(), zr.get(), MPFR_RNDN);
        mpfr_sub(wi.get(), wi.get(), zi.get(), MPFR_RNDN);
        mpfr_sub(wr.get(), wr.get(), lr.get(), MPFR_RNDN);
        mpfr_sub(wi.get(), wi.get(), li.get(), MPFR_RNDN);
        // The bound allows for the roundings of a delta + b dc here too.
        const ExtFloat allowed =
            offer.remainder +
            toExt(offer.rounding) *
                (offer.aAbs * norm1(delta) + offer.bAbs * norm1(dc));
        EXPECT_LE(modulus(wr.get(), wi.get(), wide), allowed);
      }
    }
  }
  // Not a test of nothing where the orbit keeps away from the radius.
  if (std::get<2>(GetParam())) {
    EXPECT_GT(steps, 0);
    EXPECT_GT(fastSteps, 0);
    EXPECT_GT(openings, 0);
  }
}

// find's contract on its own: a step it offers holds for the delta bound it
// was asked for, over deltas from far below to far above every radius. The
// neglected terms alone keep such deltas out where |Z| is near 1, but not
// along an orbit as small as that of 1e-60, where dc's linear part lets
// deltas beyond the radius through.
struct FindCase {
  const char* re;
  const char* im;
  int reachExponent;
};

class BlaTableFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(BlaTableFind, OffersStepsOnlyWithinTheirRadius) {
  const ReferenceOrbit orbit =
      computeReferenceOrbit(GetParam().re, GetParam().im, 400, 2, 300, nullptr);
  const ExtFloat reach = powerOfTwo(GetParam().reachExponent);
  const BlaTable table(orbit, reach, nullptr);
  int offered = 0;
  for (const int below : {0, 40, 200}) {
    const ExtFloat dc = reach * powerOfTwo(-below);
    for (std::int64_t m = 1; m + 16 < orbit.length(); m += 16) {
      for (int exponent = -600; exponent <= 0; exponent += 4) {
        SCOPED_TRACE("m " + std::to_string(m) + ", dc 2^-" +
                     std::to_string(below) + " of the reach, delta 2^" +
                     std::to_string(exponent));
        const ExtFloat delta = powerOfTwo(exponent);
        const BlaChoice choice =
            table.find(m, delta, dc, orbit.length(), kBlaCountTolerance);
        if (choice.step == nullptr) continue;
        ++offered;
        ASSERT_LE(delta, choice.step->radius) << choice.length;
      }
    }
  }
  EXPECT_GT(offered, 0);
}

// The search in doubles against the one in ExtFloat, its definition: where
// it decides, the same step, and a bound on its neglected terms no smaller
// than a few roundings below find's; below kFastFloor it leaves the
// choice to find.
TEST_P(BlaTableFind, InDoublesChoosesAsInExtFloat) {
  const ReferenceOrbit orbit =
      computeReferenceOrbit(GetParam().re, GetParam().im, 400, 2, 300, nullptr);
  const ExtFloat reach = powerOfTwo(GetParam().reachExponent);
  const BlaTable table(orbit, reach, nullptr);
  int decided = 0, undecided = 0, stepped = 0;
  for (const double tolerance : {kBlaTolerance, kBlaCountTolerance}) {
    for (const int below : {0, 40, 200}) {
      const ExtFloat dc = reach * powerOfTwo(-below);
      for (std::int64_t m = 1; m + 16 < orbit.length(); m += 16) {
        for (int exponent = -600; exponent <= 0; exponent += 4) {
          SCOPED_TRACE("m " + std::to_string(m) + ", dc 2^-" +
                       std::to_string(below) + " of the reach, delta 2^" +
                       std::to_string(exponent) + ", tolerance " +
                       std::to_string(std::log2(tolerance)));
          const ExtFloat delta = powerOfTwo(exponent);
          const BlaChoice choice =
              table.find(m, delta, dc, orbit.length(), tolerance);
          const BlaFastChoice fast = table.findFast(
              m, toDouble(delta), toDouble(dc), orbit.length(), tolerance);
          const bool small =
              toDouble(delta) < kFastFloor || toDouble(dc) < kFastFloor;
          ASSERT_EQ(fast.undecided, small);
          if (fast.undecided) {
            ++undecided;
            continue;
          }
          ++decided;
          ASSERT_EQ(fast.step == nullptr, choice.step == nullptr);
          if (fast.step == nullptr) continue;
          ++stepped;
          EXPECT_EQ(fast.length, choice.length);
          EXPECT_GE(fast.remainder, toDouble(choice.remainder) * (1 - 0x1p-45));
          EXPECT_LE(fast.step->radius, toDouble(choice.step->radius));
        }
      }
    }
  }
  EXPECT_GT(decided, 0);
  EXPECT_GT(undecided, 0);
  EXPECT_GT(stepped, 0);
}

INSTANTIATE_TEST_SUITE_P(
    References, BlaTableFind,
    ::testing::Values(FindCase{deep_cases::kSeahorseNucleusRe,
                               deep_cases::kSeahorseNucleusIm, -100},
                      FindCase{"1e-60", "0", -230},
                      FindCase{"1e-60", "1e-61", -300}));

INSTANTIATE_TEST_SUITE_P(
    References, BlaTableSteps,
    ::testing::Values(std::tuple(deep_cases::kSeahorseNucleusRe,
                                 deep_cases::kSeahorseNucleusIm, true),
                      std::tuple(deep_cases::kTip42, "0", false)));

}  // namespace
}  // namespace mandelbrot::deep_detail
