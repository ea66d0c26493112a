#include "deep_view.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "deep_renderer.hpp"
#include "deep_view_plain.hpp"

namespace mandelbrot {
namespace {

TEST(DeepView, ReadsDecimalsOfAnyLengthAndExponentWithinRange) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"0", true},
      {"-0.75", true},
      {"+.5", true},
      {"5.", true},
      {"1e1000", true},
      {"3.7E-2", true},
      {"1e+100000", true},
      {"0.01e-99998", true},
      {"10e99999", true},
      {"0e999999999999", true},  // zero whatever its exponent
      {std::string(5000, '7') + ".25", true},
      {"", false},
      {".", false},
      {"-", false},
      {"1e", false},
      {"1e+", false},
      {"1.2.3", false},
      {"0x10", false},
      {"inf", false},
      {"nan", false},
      {" 1", false},
      {"1 ", false},
      {"1e100001", false},
      {"100e99999", false},
      {"1e-100001", false},
      {"1,5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(isDeepDecimal(c.text), c.valid);
  }
}

TEST(DeepView, RejectsViewsItCannotRender) {
  const DeepView good{"-0.75", "0.1", "1e100", 64, 48};
  EXPECT_FALSE(deepViewError(good).has_value());
  const DeepView bad[] = {
      {"-0.75", "0.1", "0", 64, 48},     {"-0.75", "0.1", "-1e9", 64, 48},
      {"-0.75", "0.1", "0.000", 64, 48}, {"-0.75", "0.1", "x", 64, 48},
      {"0..1", "0.1", "1e9", 64, 48},    {"0", "1e", "1e9", 64, 48},
      {"0", "0", "1e9", 0, 48},          {"0", "0", "1e9", 64, -1},
  };
  for (const DeepView& view : bad) {
    SCOPED_TRACE(view.centerRe + " " + view.centerIm + " " + view.zoom);
    EXPECT_TRUE(deepViewError(view).has_value());
  }
}

TEST(DeepView, PrecisionGrowsWithTheZoom) {
  // Spacing 1/Z among coordinates below 1 needs about log2(Z) bits.
  EXPECT_EQ(neighbourBits({"-0.75", "0.1", "1e100", 800, 600}), 334);
  EXPECT_EQ(neighbourBits({"-1.5", "0", "1e1000", 800, 600}), 3324);
  EXPECT_EQ(neighbourBits({"0", "0", "150", 800, 600}), 12);
  EXPECT_EQ(deepPrecision({"-0.75", "0.1", "1e100", 800, 600}), 398);
}

TEST(DeepView, CountsTheCentresOwnOrbit) {
  // Pixel (1, 1) of a 2 x 2 view is its centre, whatever the zoom.
  const struct {
    std::string re, im;
    std::int64_t count;
  } cases[] = {
      {"1", "0", 5},     // 0 1 2 5 26 677
      {"2", "0", 3},     // 0 2 6 38
      {"-3", "0", 3},    // 0 -3 6 33
      {"0", "1", 100},   // 0 i -1+i -i -1+i ...: a cycle
      {"-2", "0", 100},  // 0 -2 2 2 ...
      {"0", "0", 100},  {"40", "0", 1}, {"0", "-40", 1},
      {"0", "1.5", 4},   // 0 1.5i -2.25+1.5i ...: z_1's real part is z_0's
      {"-1", "0", 100},  // 0 -1 0 -1 ...
  };
  for (const auto& c : cases) {
    for (const bool stopAtRepeat : {false, true}) {
      SCOPED_TRACE(c.re + " " + c.im + (stopAtRepeat ? " stopping" : ""));
      const DeepView view{c.re, c.im, "1e300", 2, 2};
      EscapeState state;
      EXPECT_EQ(deepPixelCount(view, 1, 1, 32, 100, 1100, &state, stopAtRepeat),
                c.count);
      if (c.count == 5) {
        EXPECT_EQ(state.re, 677.0);
      }
    }
  }
}

TEST(DeepView, PixelsOffTheCentreAreTheirOwnPoints) {
  // Pixel (0, 0) of a 2 x 2 view at zoom 1 is centre - 1 + i: with centre
  // 2 - i that is 1, whose count is 5; row 0 is the top, so its imaginary
  // part is the larger.
  const DeepView view{"2", "-1", "1", 2, 2};
  EXPECT_EQ(deepPixelCount(view, 0, 0, 32, 100, 64), 5);
  // Pixel (0, 2) is 1 - 2i: 0, 1-2i, -2-6i, -31+22i.
  EXPECT_EQ(deepPixelCount(view, 0, 2, 32, 100, 64), 3);
}

TEST(DeepView, CountsAsThePlainLoopDoesBitForBit) {
  // Radii at powers of two (the norm's bound at its tightest), between them
  // and of 1; precisions from 2 bits, where the norm's rounding decides
  // escapes, to the view's own; escapes on the first steps, late ones,
  // orbits that reach the limit, and a centre at 0 whose first steps are 0.
  const struct {
    DeepView view;
    std::int64_t radius, limit, bits;
  } cases[] = {
      {{"-0.5", "0", "6", 24, 16}, 2, 60, 2},
      {{"-0.5", "0", "6", 24, 16}, 2, 60, 3},
      {{"-0.5", "0", "6", 24, 16}, 1, 60, 5},
      {{"-0.5", "0", "6", 24, 16}, 3, 60, 8},
      {{"-0.5", "0", "6", 24, 16}, 32, 200, 53},
      {{"0", "0", "0.5", 16, 16}, 1000, 100, 24},
      {{"0", "0", "0.5", 16, 16}, 1024, 100, 12},
      {{"-0.7436438870371587", "0.1318259042053", "1e14", 16, 12},
       2,
       3000,
       120},
      {{"-0.7436438870371587", "0.1318259042053", "1e14", 16, 12},
       32,
       3000,
       120},
      {{"-0.74364388703715870475219150611477", "0.13182590420531197049", "1e30",
        12, 8},
       32768,
       2000,
       180},
  };
  // Stopping at a repeat too: at a few bits nearly every orbit that stays
  // bounded soon repeats, and some escape after a value equal in one part.
  for (const auto& c : cases) {
    for (const bool stopAtRepeat : {false, true}) {
      SCOPED_TRACE(c.view.zoom + " radius " + std::to_string(c.radius) +
                   " bits " + std::to_string(c.bits) +
                   (stopAtRepeat ? " stopping" : ""));
      for (std::int64_t y = 0; y < c.view.height; ++y) {
        for (std::int64_t x = 0; x < c.view.width; ++x) {
          EscapeState fast, plain;
          ASSERT_EQ(deepPixelCount(c.view, x, y, c.radius, c.limit, c.bits,
                                   &fast, stopAtRepeat),
                    testing_deep::plainDeepPixelCount(c.view, x, y, c.radius,
                                                      c.limit, c.bits, &plain))
              << x << ", " << y;
          ASSERT_EQ(std::memcmp(&fast, &plain, sizeof fast), 0)
              << x << ", " << y;
        }
      }
    }
  }
}

TEST(DeepView, APixelsPointReadsBackAsThatPixel) {
  // Pixel (1, 1) of a 2 x 2 view is its centre: a view there at the same
  // zoom and bits must have the very orbit of the pixel the point is of.
  const struct {
    DeepView view;
    std::int64_t x, y, bits;
  } cases[] = {
      {{"-0.7436438870371587", "0.1318259042053", "1e30", 64, 48}, 3, 40, 180},
      {{"0", "1", "1e100", 16, 16}, 15, 0, 400},
      {{"0", "0", "7", 4, 4}, 2, 2, 70},     // the origin itself
      {{"0.25", "0", "3", 8, 6}, 0, 3, 64},  // on the real axis
      {{"-2", "0", "1e5001", 8, 8}, 1, 7, 16700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view.zoom);
    const DeepPoint point = deepPixelPoint(c.view, c.x, c.y, c.bits);
    EXPECT_TRUE(isDeepDecimal(point.re) && isDeepDecimal(point.im))
        << point.re << ", " << point.im;
    const DeepView there{point.re, point.im, c.view.zoom, 2, 2};
    for (const std::int64_t limit : {50, 3000}) {
      EscapeState a, b;
      EXPECT_EQ(deepPixelCount(there, 1, 1, 2, limit, c.bits, &a),
                deepPixelCount(c.view, c.x, c.y, 2, limit, c.bits, &b));
      EXPECT_EQ(a.re, b.re);
      EXPECT_EQ(a.im, b.im);
    }
  }
}

TEST(DeepRenderer, GivesTheDefinitionsCounts) {
  const DeepView view{"-0.7436438870371587", "0.1318259042053", "1e20", 12, 8};
  const DeepRenderer renderer(view, 2, 400);
  std::vector<std::int64_t> counts(96);
  std::vector<EscapeState> states(96);
  renderer.counts({0, 12, 0, 8}, counts, states);
  const std::int64_t bits = deepPrecision(view);
  for (std::int64_t y = 0; y < 8; ++y) {
    for (std::int64_t x = 0; x < 12; ++x) {
      EXPECT_EQ(counts[static_cast<std::size_t>(12 * y + x)],
                deepPixelCount(view, x, y, 2, 400, bits));
    }
  }
  EXPECT_THROW(DeepRenderer({"0", "0", "0", 4, 4}, 2, 10),
               std::invalid_argument);
  EXPECT_THROW(renderer.counts({0, 12, 0, 9}, counts, states),
               std::invalid_argument);
}

}  // namespace
}  // namespace mandelbrot
