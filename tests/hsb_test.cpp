#include "hsb.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace mandelbrot {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The folding as its definition states it, one step of 360 at a time.
double foldByLoop(double h) {
  while (h < 0.0) h = 360.0 + h;
  while (h >= 360.0) h = h - 360.0;
  return h;
}

bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

TEST(HsbToRgb, MatchesWorkedValues) {
  struct Case {
    double h, s, v;
    Color expected;
  };
  const Case cases[] = {
      {0, 1, 1, 0xFF0000},
      {60, 1, 1, 0xFFFF00},
      {120, 1, 1, 0x00FF00},
      {180, 1, 1, 0x00FFFF},
      {240, 1, 1, 0x0000FF},
      {300, 1, 1, 0xFF00FF},
      {10.8, 1, 1, 0xFF2D00},  // k = 0, f = 0.18, g = trunc(45.9)
      {360, 1, 1, 0xFF0000},   // hues fold to [0, 360)
      {720, 1, 1, 0xFF0000},
      {-360, 1, 1, 0xFF0000},
      {-120, 1, 1, 0x0000FF},   // folds to 240
      {359.9, 1, 1, 0xFF0000},  // k = 5, blue truncates to 0
      {200, 1, 0, 0x000000},    // no brightness: black
      {200, 1, -1, 0x000000},
      {0, 0, 0.5, 0x7F7F7F},  // no saturation: grey, 127.5 truncates
      {0, -1, 0.5, 0x7F7F7F},
      {0, 0, 2, 0xFFFFFF},     // brightness above 1 saturates
      {0, 1.5, 1, 0xFF0000},   // p below zero clamps to 0
      {30, 0.5, 1, 0xFFBF7F},  // t = 0.75, p = 0.5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "hsbToRgb(" << c.h << ", " << c.s << ", " << c.v << ")");
    EXPECT_EQ(hsbToRgb(c.h, c.s, c.v), c.expected);
  }
}

TEST(HsbToRgb, GivesDefinedColoursForAnyDoubles) {
  struct Case {
    double h, s, v;
    Color expected;
  };
  const Case cases[] = {
      {kNaN, 1, 1, 0xFFFFFF},  // a hue that cannot be folded: grey of v
      {kInf, 1, 0.5, 0x7F7F7F}, {-kInf, 1, 1, 0xFFFFFF},
      {0x1p62, 1, 1, 0xFFFFFF},  // h - 360 == h: the folding never ends
      {kNaN, 1, 0, 0x000000},    // brightness still decides black first
      {0, 1, kNaN, 0x000000},    // NaN components give 0
      {0, kNaN, 1, 0xFF0000},    // NaN saturation reaches only p, q and t
      {0, 1, kInf, 0xFF0000},    // inf * 0 is NaN for the others
      {0, 0, kInf, 0xFFFFFF},    // beyond 255 clamps
      {0, 0, 1e300, 0xFFFFFF},  {0, 0, -1e300, 0x000000},
      {0, 1e300, 1, 0xFF0000},  {90, -kInf, 1, 0xFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "hsbToRgb(" << c.h << ", " << c.s << ", " << c.v << ")");
    EXPECT_EQ(hsbToRgb(c.h, c.s, c.v), c.expected);
  }
}

TEST(FoldHue, MatchesTheLoopBitForBit) {
  const double hues[] = {0.0,
                         -0.0,
                         1e-300,
                         -1e-300,
                         -1e-20,  // tiny negatives round up to 360
                         -5e-324,
                         359.9999999999,
                         360.0,
                         -360.0,
                         -720.0,
                         -720.5,
                         719.5,
                         359.99999999999994,
                         -359.99999999999994,
                         10.8,
                         -10.8,
                         123456.789,
                         -123456.789,
                         1e6,
                         -1e6,
                         3.6e6 + 0.25,
                         -7.2e6 - 1e-9,
                         987654321.125,
                         -987654321.125,
                         1e9,
                         -1e9};
  for (double h : hues) {
    SCOPED_TRACE(testing::Message() << "hue " << h);
    const double folded = foldHue(h);
    EXPECT_TRUE(sameBits(folded, foldByLoop(h)))
        << folded << " vs " << foldByLoop(h);
    EXPECT_EQ(hsbToRgb(h, 0.75, 0.5), hsbToRgb(folded, 0.75, 0.5));
  }
}

// Where the loop would take too long to run, it is still defined by its
// steps: folding h and folding the value one step of the loop leaves must
// agree. That, with the exact range above, pins the result down across the
// rounded binades from 2^56 to 2^62.
TEST(FoldHue, IsUnchangedByOneStepOfTheLoop) {
  std::mt19937_64 random(12345);
  for (int e = 50; e < 62; ++e) {
    std::uniform_real_distribution<double> draw(std::ldexp(1.0, e),
                                                std::ldexp(1.0, e + 1));
    for (int n = 0; n < 2000; ++n) {
      const double h = n < 8 ? std::ldexp(1.0, e) + 16.0 * n : draw(random);
      SCOPED_TRACE(testing::Message() << "hue " << h);
      const double folded = foldHue(h);
      ASSERT_TRUE(folded >= 0.0 && folded < 360.0);
      ASSERT_TRUE(sameBits(folded, foldHue(h - 360.0)));
      ASSERT_TRUE(sameBits(foldHue(-h), foldHue(360.0 + -h)));
    }
  }
}

TEST(FoldHue, StepsAcrossTheFirstRoundedBinade) {
  // Just above 2^56 the loop takes a few rounded steps, then exact ones
  // whose end the remainder gives.
  for (int n = 0; n < 64; ++n) {
    double h = 0x1p56 + 16.0 * n;
    SCOPED_TRACE(testing::Message() << "hue 2^56 + " << 16 * n);
    const double start = h;
    while (h >= 0x1p56) h = h - 360.0;
    EXPECT_TRUE(sameBits(foldHue(start), foldHue(h)));
    EXPECT_TRUE(sameBits(foldHue(-start), foldHue(-h)));
  }
}

TEST(FoldHue, LeavesNaNWhereTheLoopWouldNotEnd) {
  for (double h : {kNaN, kInf, -kInf, 0x1p62, -0x1p62, 1e300}) {
    SCOPED_TRACE(testing::Message() << "hue " << h);
    EXPECT_TRUE(std::isnan(foldHue(h)));
  }
  EXPECT_FALSE(std::isnan(foldHue(std::nextafter(0x1p62, 0.0))));
}

}  // namespace
}  // namespace mandelbrot
