#include "view.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "coloring.hpp"
#include "kernel.hpp"
#include "kernels.hpp"
#include "mandelbrot.hpp"
#include "oracle.hpp"

namespace mandelbrot {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using testing_kernels::availableKernels;
using testing_kernels::name;

struct Case {
  Viewport view;
  std::int64_t radius, maxIterations;
  PixelRange range;  // empty: the whole view
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << c.view.width << "x" << c.view.height << " centre ("
             << c.view.centerRe << ", " << c.view.centerIm << ") zoom "
             << c.view.zoom << " radius " << c.radius << " max "
             << c.maxIterations << " columns " << c.range.xBegin << ".."
             << c.range.xEnd << " rows " << c.range.yBegin << ".."
             << c.range.yEnd;
}

PixelRange rangeOf(const Case& c) {
  if (c.range.xEnd > 0 || c.range.yEnd > 0) return c.range;
  return PixelRange{0, c.view.width, 0, c.view.height};
}

// Equal values, or both NaN: a zero's sign is the only freedom a state has.
bool sameValue(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

// Every count and escaped state of the kernel against escapeOrbit at
// getComplexValueForViewPixel, the definition.
void expectPlainCounts(RowKernel kernel, const Case& c) {
  const PixelRange r = rangeOf(c);
  const auto width = static_cast<std::size_t>(r.xEnd - r.xBegin);
  const std::size_t area = width * static_cast<std::size_t>(r.yEnd - r.yBegin);
  std::vector<std::int64_t> counts(area, -7);
  std::vector<EscapeState> states(area, EscapeState{kNaN, kNaN});
  escapeCounts(kernel, c.view, c.radius, c.maxIterations, r, counts, states);
  std::vector<std::int64_t> alone(area, -7);
  escapeCounts(kernel, c.view, c.radius, c.maxIterations, r, alone);
  int reported = 0;
  for (std::int64_t y = r.yBegin; y < r.yEnd; ++y) {
    for (std::int64_t x = r.xBegin; x < r.xEnd; ++x) {
      const std::size_t i = static_cast<std::size_t>(y - r.yBegin) * width +
                            static_cast<std::size_t>(x - r.xBegin);
      const Orbit plain = escapeOrbit(getComplexValueForViewPixel(c.view, x, y),
                                      c.radius, c.maxIterations);
      const bool same = counts[i] == plain.count && alone[i] == plain.count &&
                        sameValue(states[i].re, plain.state.re) &&
                        sameValue(states[i].im, plain.state.im);
      if (!same && reported++ < 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): plain "
                      << plain.count << " (" << plain.state.re << ", "
                      << plain.state.im << "), kernel " << counts[i] << "/"
                      << alone[i] << " (" << states[i].re << ", "
                      << states[i].im << ")";
      }
    }
  }
}

TEST(EscapeCounts, MatchesThePlainLoopOnEveryViewTable) {
  const Case cases[] = {
      {{0.0, 0.0, 150.0, 800, 600}, 32, 570, {}},      // the program's run
      {{-0.75, 0.1, 2000.0, 120, 90}, 32, 2000, {}},   // seahorse valley
      {{-0.75, 0.0, 300.0, 81, 61}, 32, 1000, {}},     // on the axis: mirror
      {{-0.75, -0.0, 300.0, 80, 60}, 32, 1000, {}},    // negative zero centre
      {{-0.75, 1e-300, 300.0, 80, 60}, 32, 1000, {}},  // off the axis by a hair
      {{-0.75, 0.02, 300.0, 80, 60}, 32, 1000, {}},  // off the axis: no mirror
      {{-1.25, 0.0, 40.0, 64, 48}, 2, 3000, {}},     // period-2 bulb traps
      {{0.25, 0.0, 1e5, 64, 48}, 32, 5000, {}},      // the cusp: long orbits
      {{-0.1, 0.65, 800.0, 50, 40}, 4, 4000, {}},    // near the boundary
      {{0.0, 0.0, 150.0, 800, 600}, 32, 570, {300, 500, 100, 500}},  // window
      {{0.0, 0.0, 150.0, 800, 600}, 32, 570, {0, 800, 290, 311}},  // axis band
      {{0.0, 0.0, 150.0, 800, 600}, 32, 570, {0, 800, 301, 600}},  // lower half
      {{-0.5, 0.0, 900.0, 4200, 4},
       32,
       300,
       {}},  // wider than the kept columns
      {{-0.5, 0.3, 900.0, 4300, 3}, 32, 300, {7, 4250, 1, 3}},  // same, shifted
      {{0.3, -0.2, 0.0, 40, 30}, 32, 50, {}},        // zoom 0: NaN and infinity
      {{kInf, 0.0, 100.0, 20, 10}, 32, 50, {}},      // infinite centre
      {{kNaN, 0.0, 100.0, 20, 10}, 32, 50, {}},      // NaN centre
      {{1e300, -1e300, 1.0, 20, 10}, 32, 50, {}},    // squares overflow at once
      {{0.0, 0.0, -50.0, 40, 30}, 32, 400, {}},      // negative zoom
      {{-0.75, 0.1, 100.0, 20, 10}, 0, 50, {}},      // radius 0
      {{-0.75, 0.1, 100.0, 20, 10}, 32, 0, {}},      // no iteration
      {{-0.75, 0.1, 100.0, 20, 10}, 32, -3, {}},     // negative limit
      {{-0.75, 0.1, 100.0, 20, 10}, kMax, 300, {}},  // the largest radius
      {{-0.75, 0.1, 100.0, 7, 3}, 32, 24, {}},       // limit of the first steps
      {{-0.75, 0.1, 100.0, 7, 3}, 32, 25, {}},       // one past it
      {{-0.75, 0.1, 100.0, 0, 3}, 32, 25, {}},       // no columns
      // Components of period 3, 4, 5 and 7 and their edges, where discs
      // around each cycle's point prove the interior; high limits.
      {{-0.1226, 0.7449, 100.0, 40, 30}, 32, 20000, {}},
      {{-0.1226, 0.7449, 3000.0, 24, 18}, 2, 100000, {}},
      {{0.282, 0.53, 400.0, 32, 24}, 32, 20000, {}},
      {{-1.3107, 0.02, 2000.0, 32, 24}, 32, 20000, {}},
      {{-0.5043, 0.5628, 500.0, 32, 24}, 32, 20000, {}},
      {{-0.6234, 0.4262, 2000.0, 32, 24}, 4, 20000, {}},
      // The cardioid's edge away from its bulbs, where the wider disc of
      // the fixed point's region takes the orbits close in.
      {{0.327, 0.056, 4000.0, 40, 30}, 32, 50000, {}},
      {{-0.39, 0.6, 3000.0, 30, 24}, 2, 20000, {}},
      // The period-2 bulb's edge, where its region widens the discs above
      // 8,192 iterations, and a period-3 component's under a high limit.
      {{-0.845, 0.196, 3000.0, 30, 24}, 32, 50000, {}},
      {{-0.1, 0.83, 4000.0, 20, 16}, 32, 100000, {}},
      // Windows of the program's view whose cycles' discs took 180,000
      // steps and more to reach at 500,000; in the second the cycle's region
      // takes over.
      {{0.0, 0.0, 150.0, 800, 600}, 32, 500000, {420, 430, 380, 390}},
      {{0.0, 0.0, 150.0, 800, 600}, 32, 500000, {455, 461, 343, 349}},
      // The seahorse valley's minute copies and spirals.
      {{-0.7436, 0.1318, 20000.0, 48, 36}, 32, 30000, {}},
      // The needle: the real axis, proved by its invariant interval, next to
      // rows off it; radius 2 leaves none at c = -2.
      {{-1.7, 0.0, 300.0, 40, 31}, 32, 20000, {}},
      {{-1.98, 0.0, 500.0, 40, 31}, 2, 20000, {}},
  };
  for (RowKernel kernel : availableKernels()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << name(kernel) << " " << c);
      expectPlainCounts(kernel, c);
    }
  }
}

TEST(EscapeCounts, MatchesThePlainLoopOnRandomViews) {
  std::mt19937_64 random(20261230);
  auto below = [&random](std::uint64_t n) {
    return static_cast<std::int64_t>(random() % n);
  };
  auto uniform = [&random](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(random);
  };
  for (int t = 0; t < 150; ++t) {
    Case c;
    c.view.width = 1 + below(50);
    c.view.height = 1 + below(50);
    c.view.centerRe = uniform(-2.0, 0.6);
    c.view.centerIm = below(3) == 0 ? 0.0 : uniform(-1.1, 1.1);
    c.view.zoom = std::ldexp(uniform(1.0, 2.0), static_cast<int>(below(30)));
    c.radius = below(2) != 0 ? 2 + below(60) : below(4);
    c.maxIterations = below(3000);
    const std::int64_t x0 = below(static_cast<std::uint64_t>(c.view.width));
    const std::int64_t y0 = below(static_cast<std::uint64_t>(c.view.height));
    c.range = PixelRange{
        x0, x0 + 1 + below(static_cast<std::uint64_t>(c.view.width - x0)), y0,
        y0 + 1 + below(static_cast<std::uint64_t>(c.view.height - y0))};
    for (RowKernel kernel : availableKernels()) {
      SCOPED_TRACE(testing::Message() << name(kernel) << " " << c);
      expectPlainCounts(kernel, c);
    }
  }
}

TEST(EscapeCounts, CentreZeroGivesGenerateRowsColours) {
  // re = 0 + (x - w/2) / zoom has the value of (x - w/2) / zoom; only a
  // zero's sign can differ, and no count depends on it.
  const Viewport view{0.0, 0.0, 37.5, 121, 91};
  std::vector<std::int64_t> counts(121 * 91);
  escapeCounts(fastestRowKernel(), view, 4, 700, {0, 121, 0, 91}, counts);
  const Image image = generateImage(121, 91, 37.5, 4, 700);
  for (std::size_t y = 0; y < 91; ++y) {
    for (std::size_t x = 0; x < 121; ++x) {
      ASSERT_EQ(colorMap(counts[y * 121 + x], 700), image[y][x])
          << x << "," << y;
    }
  }
}

TEST(GetComplexValueForViewPixel, AddsTheCentreToTheOffset) {
  const Viewport view{-0.75, 0.1, 200.0, 801, 600};
  const Complex centre = getComplexValueForViewPixel(view, 400, 300);
  EXPECT_EQ(centre.re, -0.75 + -0.5 / 200.0);
  EXPECT_EQ(centre.im, 0.1);
  const Complex corner = getComplexValueForViewPixel(view, 0, 0);
  EXPECT_EQ(corner.re, -0.75 + -400.5 / 200.0);
  EXPECT_EQ(corner.im, 0.1 + 300.0 / 200.0);  // row 0: the highest part
  const Complex bottom = getComplexValueForViewPixel(view, 0, 599);
  EXPECT_EQ(bottom.im, 0.1 + -299.0 / 200.0);
}

// With a real centre, the view's image is the old, downward one bit for bit:
// row y is the conjugate of what row y was, and conjugates have the same
// counts and colours in IEEE arithmetic. Points here are made the old way.
TEST(RenderView, RealCentreGivesTheDownwardImageBitForBit) {
  struct Flip {
    Viewport view;
    Coloring coloring;
  };
  const Flip flips[] = {
      {{-0.5, 0.0, 40.0, 97, 64}, Coloring::Classic},    // even height
      {{-0.75, 0.0, 55.0, 80, 61}, Coloring::Smooth},    // odd height
      {{0.0, -0.0, -30.0, 64, 50}, Coloring::Cyclic},    // half round, -0
      {{-1.76, 0.0, 4000.0, 50, 33}, Coloring::Smooth},  // near the needle
  };
  for (const Flip& f : flips) {
    SCOPED_TRACE(testing::Message() << f.view.centerRe << " zoom "
                                    << f.view.zoom << " " << f.view.height);
    Palette palette;
    palette.coloring = f.coloring;
    palette.radius = 1000;
    palette.maxIterations = 900;
    const auto w = static_cast<std::size_t>(f.view.width);
    std::vector<std::uint8_t> pixels(
        w * static_cast<std::size_t>(f.view.height) * 3);
    ViewScratch scratch;
    renderView(f.view, palette, {0, f.view.width, 0, f.view.height}, pixels,
               scratch);
    int reported = 0;
    for (std::int64_t y = 0; y < f.view.height; ++y) {
      for (std::int64_t x = 0; x < f.view.width; ++x) {
        const double half = static_cast<double>(f.view.height) / 2.0;
        const Complex down = complex64(
            getComplexValueForViewPixel(f.view, x, y).re,
            f.view.centerIm + (static_cast<double>(y) - half) / f.view.zoom);
        const Orbit orbit =
            escapeOrbit(down, palette.radius, palette.maxIterations);
        const Color expected = colorOfEscape(
            palette, orbit.count, EscapeState{orbit.state.re, orbit.state.im});
        const std::size_t i =
            (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 3;
        const Color got = rgb(pixels[i], pixels[i + 1], pixels[i + 2]);
        if (got != expected && reported++ < 5) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
        }
      }
    }
  }
}

TEST(EscapeOrbit, GivesTheCountAndTheStateWhereItEscaped) {
  const Orbit orbit =
      escapeOrbit(complex64(-2.6666666666666665, -2.0), 32, 570);
  EXPECT_EQ(orbit.count, 3);
  EXPECT_NEAR(std::hypot(orbit.state.re, orbit.state.im), 77.789, 1e-3);
  const Orbit inside = escapeOrbit(complex64(-0.1, 0.1), 32, 570);
  EXPECT_EQ(inside.count, 570);
  EXPECT_EQ(inside.state.re, 0.0);
  EXPECT_EQ(inside.state.im, 0.0);
}

// Every colouring, batch against one pixel at a time.
TEST(ColorPixels, MatchesColorOfEscapeForEveryColouring) {
  const std::int64_t counts[] = {0,   1,   3,   50,  63,  64, 65,   99,
                                 100, 101, 569, 570, 571, -1, 5000, kMax};
  const EscapeState states[] = {
      {0.0, 0.0},     {40.0, 3.0},  {-32.0, 0.0}, {1e3, -1e3},
      {kInf, 1.0},    {kNaN, kNaN}, {33.0, 0.5},  {-20.0, 25.0},
      {1e300, 1e300}, {32.0, 0.0},  {-0.0, 32.0}, {100.0, 1.0},
      {500.0, 500.0}, {32.5, -1.0}, {1e10, 0.0},  {40.0, 40.0}};
  const Coloring colorings[] = {Coloring::Classic, Coloring::Cyclic,
                                Coloring::Smooth};
  const std::int64_t periods[] = {1, 7, 64, 5000};
  const std::int64_t radii[] = {32, 2, 1, 0};
  struct Turn {
    std::int64_t offset;
    Gradient gradient;
  };
  const Turn turns[] = {{0, Gradient::Standard},
                        {5, Gradient::Fire},
                        {kMax, Gradient::Ocean},  // beyond any count + offset
                        {63, Gradient::Grey}};
  for (Coloring coloring : colorings) {
    for (std::int64_t period : periods) {
      for (std::int64_t radius : radii) {
        for (const Turn& turn : turns) {
          const Palette palette{coloring, period,      radius,
                                570,      turn.offset, turn.gradient};
          SCOPED_TRACE(testing::Message()
                       << static_cast<int>(coloring) << " " << period << " "
                       << radius << " " << turn.offset << " "
                       << gradientName(turn.gradient));
          // Repeated so that a batch is long enough for the cyclic table.
          std::vector<std::int64_t> many;
          std::vector<EscapeState> manyStates;
          for (int k = 0; k < 300; ++k) {
            many.insert(many.end(), std::begin(counts), std::end(counts));
            manyStates.insert(manyStates.end(), std::begin(states),
                              std::end(states));
          }
          std::vector<std::uint8_t> bytes(3 * many.size());
          colorPixels(palette, many, manyStates, bytes);
          for (std::size_t i = 0; i < many.size(); ++i) {
            const Color c = colorOfEscape(palette, many[i], manyStates[i]);
            ASSERT_EQ((Color{bytes[3 * i]} << 16) |
                          (Color{bytes[3 * i + 1]} << 8) |
                          Color{bytes[3 * i + 2]},
                      c)
                << "count " << many[i];
          }
        }
      }
    }
  }
}

TEST(ColorOfEscape, GivesEachColouringsColours) {
  const Palette classic{Coloring::Classic, 64, 32, 570};
  EXPECT_EQ(colorOfEscape(classic, 3, {}), colorMap(3, 570));
  EXPECT_EQ(colorOfEscape(classic, 570, {}), 0);
  const Palette cyclic{Coloring::Cyclic, 6, 32, 570};
  EXPECT_EQ(colorOfEscape(cyclic, 0, {}), 0xFF0000);   // hue 0
  EXPECT_EQ(colorOfEscape(cyclic, 2, {}), 0x00FF00);   // hue 120
  EXPECT_EQ(colorOfEscape(cyclic, 8, {}), 0x00FF00);   // one turn later
  EXPECT_EQ(colorOfEscape(cyclic, -4, {}), 0x00FF00);  // -4 is 2 mod 6
  EXPECT_EQ(colorOfEscape(cyclic, 570, {}), 0);
  // Smooth: a state just at the radius is a whole turn's start plus one
  // count; the colour changes continuously with |z|.
  const Palette smooth{Coloring::Smooth, 64, 32, 570};
  EXPECT_EQ(colorOfEscape(smooth, 63, {32.0, 0.0}), 0x000764);
  EXPECT_NE(colorOfEscape(smooth, 10, {32.0, 0.0}),
            colorOfEscape(smooth, 10, {200.0, 0.0}));
  EXPECT_EQ(colorOfEscape(smooth, 570, {40.0, 0.0}), 0);
  // An offset moves the turn on by its counts, without overflowing.
  const Palette moved{Coloring::Cyclic, 6, 32, kMax, 2};
  EXPECT_EQ(colorOfEscape(moved, 0, {}), 0x00FF00);  // hue 120
  EXPECT_EQ(colorOfEscape(moved, 5, {}), 0xFFFF00);  // 7 is 1 mod 6: hue 60
  EXPECT_EQ(
      colorOfEscape(Palette{Coloring::Cyclic, 6, 32, kMax, kMax}, kMax - 1, {}),
      0xFFFF00);  // phases 0 and 1: hue 60
  EXPECT_EQ(
      colorOfEscape(Palette{Coloring::Smooth, 64, 32, 570, 1}, 62, {32.0, 0.0}),
      0x000764);  // 63 + 1 is a whole turn
  // A gradient is the same for both colourings: its first stop at phase 0.
  const Palette fire{Coloring::Cyclic, 6, 32, 570, 0, Gradient::Fire};
  EXPECT_EQ(colorOfEscape(fire, 6, {}), 0x280008);
  EXPECT_EQ(
      colorOfEscape(Palette{Coloring::Smooth, 64, 32, 570, 0, Gradient::Fire},
                    63, {32.0, 0.0}),
      0x280008);
  EXPECT_EQ(colorOfEscape(fire, 570, {}), 0);
  EXPECT_EQ(
      colorOfEscape(Palette{Coloring::Cyclic, 6, 32, 570, 2, Gradient::Fire}, 5,
                    {}),
      colorOfEscape(fire, 1, {}));  // 5 + 2 is 1 mod 6
}

// Black is the limit's alone, so that a page can tell the limit's share of
// a view from its colours.
TEST(ColorOfEscape, GivesBlackToTheLimitAlone) {
  for (Coloring coloring :
       {Coloring::Classic, Coloring::Cyclic, Coloring::Smooth}) {
    for (std::size_t g = 0; g < std::size(kGradientNames); ++g) {
      SCOPED_TRACE(testing::Message()
                   << static_cast<int>(coloring) << " " << kGradientNames[g]);
      const Palette palette{coloring, 64, 32,
                            100000,   0,  static_cast<Gradient>(g)};
      for (std::int64_t count = 0; count < 200; ++count) {
        // |z| from the radius to its square: a whole count of mu.
        for (double r = 32.0; r < 1024.0; r *= 1.01) {
          ASSERT_NE(colorOfEscape(palette, count, {r, 0.0}), 0)
              << count << " " << r;
        }
      }
      EXPECT_EQ(colorOfEscape(palette, 100000, {}), 0);
    }
  }
}

TEST(RenderView, MatchesGenerateViewPixelForEveryColouring) {
  const Viewport views[] = {{-0.75, 0.1, 2500.0, 64, 48},
                            {-0.75, 0.0, 300.0, 61, 41},
                            {-0.5, 0.0, 1500.0, 2300, 3}};
  ViewScratch scratch;  // reused across calls of different sizes
  for (RowKernel kernel : availableKernels()) {
    for (const Viewport& view : views) {
      for (Coloring coloring :
           {Coloring::Classic, Coloring::Cyclic, Coloring::Smooth}) {
        const Palette palette{coloring, 32, 16, 1500};
        SCOPED_TRACE(testing::Message()
                     << name(kernel) << " " << view.width << "x" << view.height
                     << " " << static_cast<int>(coloring));
        const PixelRange range{0, view.width, 0, view.height};
        std::vector<std::uint8_t> bytes(
            static_cast<std::size_t>(3 * view.width * view.height));
        renderViewWith(kernel, view, palette, range, bytes, scratch);
        for (std::int64_t y = 0; y < view.height; ++y) {
          for (std::int64_t x = 0; x < view.width; ++x) {
            const auto i = static_cast<std::size_t>(3 * (y * view.width + x));
            const Color c = generateViewPixel(view, x, y, palette);
            ASSERT_EQ((Color{bytes[i]} << 16) | (Color{bytes[i + 1]} << 8) |
                          Color{bytes[i + 2]},
                      c)
                << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(NeighboursDistinct, TellsWhenTheZoomIsTooDeepForDoubles) {
  struct DepthCase {
    Viewport view;
    bool distinct;
  };
  const DepthCase cases[] = {
      {{0.0, 0.0, 150.0, 800, 600}, true},     // the program's run
      {{-0.75, 0.1, 1e15, 800, 600}, true},    // spacing 1e-15, ulp 1.1e-16
      {{-0.75, 0.1, 1e16, 800, 600}, false},   // spacing 1e-16 < ulp of 0.75
      {{0.0, 0.0, 1e300, 800, 600}, true},     // near 0 the doubles are dense
      {{1.5, 0.0, 5e15, 800, 600}, false},     // spacing 2e-16 < ulp 2.2e-16
      {{0.75, 0.0, 5e15, 800, 600}, true},     // same zoom, ulp 1.1e-16
      {{-0.75, 1e-3, 1e16, 800, 600}, false},  // rows fine, columns not
      {{1e-3, -0.75, 1e16, 800, 600}, false},  // columns fine, rows not
      {{-0.75, 0.1, 1e16, 1, 1}, true},        // one pixel has no neighbour
      {{0.0, 0.0, 0.0, 3, 3}, false},          // zoom 0: all NaN or infinite
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.view.centerRe << " " << c.view.centerIm
                                    << " zoom " << c.view.zoom);
    EXPECT_EQ(neighboursDistinct(c.view), c.distinct);
  }
}

TEST(EscapeCountsDeathTest, EndsACycleOf32StatesUnderTheLargestLimit) {
  // c = -1.3997 (and an imaginary part of -5e-301) lies in the period-32
  // component of the real axis, far from the traps; its orbit repeats 32
  // states exactly, which only the cycle test can see. A kernel that missed
  // it would run for 2^63 steps: the alarm ends the child instead.
  const Viewport view{-1.3997, 0.0, 1e300, 1, 1};
  EXPECT_EXIT(
      {
        alarm(60);
        bool ok = true;
        for (RowKernel kernel : availableKernels()) {
          std::vector<std::int64_t> counts(1);
          escapeCounts(kernel, view, 2, kMax, {0, 1, 0, 1}, counts);
          ok = ok && counts[0] == kMax;
        }
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Whether the plain loop's orbit at c provably never escapes by coming back,
// within budget tests all inside the radius, to a state it had.
bool repeatsInside(Complex c, std::int64_t radius, std::int64_t budget) {
  return testing_oracle::plainOrbitEnd(c, radius, budget).fate ==
         testing_oracle::Fate::kRepeats;
}

TEST(EscapeCountsDeathTest, EndsOrbitsDrawnToLongerCycles) {
  // Views on components of periods 3 to 7, which no cardioid or period-2
  // trap covers: orbits inside end once a disc around the cycle they settle
  // on is proved to hold them; those near the edge come back close to where
  // they were long before, often too early for the proof.
  const Case finite[] = {
      // Period 3, inside and across the edge, radius 32, 2 (where the
      // cycle reaches 1.76) and 1 (where the discs meet the radius).
      {{-0.12256116687665365, 0.7448617666197442, 400.0, 40, 30}, 32, 3000, {}},
      {{-1.7548776662466927, 0.0, 2000.0, 41, 31}, 2, 3000, {}},
      {{-0.12256116687665365, 0.7448617666197442, 150.0, 40, 30}, 1, 2000, {}},
      // Period 4, on the real axis and off it.
      {{-1.310702641336833, 0.0, 600.0, 40, 30}, 32, 2000, {}},
      {{0.2822713907669139, 0.5300606175785253, 3000.0, 30, 30}, 32, 3000, {}},
      // Period 5 and period 7.
      {{-0.504340175446244, 0.562765761452982, 1500.0, 30, 30}, 32, 3000, {}},
      {{-0.6224362950412936, 0.42487843647562923, 5000.0, 30, 30}, 4, 4000, {}},
  };
  // Single points drawn to cycles of 4, 7, 7 and 5 states, whose rounded
  // orbits settle on exact repeats of 76, 77, 182 and 65 states: longer
  // than 63, and none with a multiple of 3 up to 192, so the lanes' cycle
  // test cannot see them and the largest limit ends only by the proof.
  const Case endless[] = {
      {{0.2894287684112223, 0.48899303670104965, 1e300, 1, 1}, 32, kMax, {}},
      {{-0.6362379499136613, 0.41126893372924694, 1e300, 1, 1}, 32, kMax, {}},
      {{-0.6422500746311585, 0.4272460081262071, 1e300, 1, 1}, 32, kMax, {}},
      {{0.35847616110434927, 0.34011604106380056, 1e300, 1, 1},
       2,
       kMax - 1,
       {}},
  };
  for (const Case& c : endless) {
    SCOPED_TRACE(testing::Message() << c);
    ASSERT_TRUE(repeatsInside(getComplexValueForViewPixel(c.view, 0, 0),
                              c.radius, 100000));
  }
  // A kernel that missed a proof, or that stopped at a failed one without
  // going on, would run on for 2^63 steps: the alarm ends the child.
  EXPECT_EXIT(
      {
        alarm(60);
        std::vector<std::int64_t> counts(41 * 31);
        for (RowKernel kernel : availableKernels()) {
          for (const Case& c : finite) {
            escapeCounts(kernel, c.view, c.radius, c.maxIterations, rangeOf(c),
                         counts);
          }
          for (const Case& c : endless) {
            escapeCounts(kernel, c.view, c.radius, c.maxIterations, rangeOf(c),
                         counts);
          }
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  if (HasFailure()) return;
  for (RowKernel kernel : availableKernels()) {
    for (const Case& c : finite) {
      SCOPED_TRACE(testing::Message() << name(kernel) << " " << c);
      expectPlainCounts(kernel, c);
    }
    for (const Case& c : endless) {
      SCOPED_TRACE(testing::Message() << name(kernel) << " " << c);
      std::vector<std::int64_t> counts(1);
      std::vector<EscapeState> states(1, EscapeState{kNaN, kNaN});
      escapeCounts(kernel, c.view, c.radius, c.maxIterations, rangeOf(c),
                   counts, states);
      EXPECT_EQ(counts[0], c.maxIterations);
      EXPECT_EQ(states[0].re, 0.0);
      EXPECT_EQ(states[0].im, 0.0);
    }
  }
}

TEST(EscapeCountsDeathTest, RejectsBadRangesAndSpans) {
  const Viewport view{0.0, 0.0, 10.0, 4, 4};
  std::vector<std::int64_t> counts(16);
  const std::string error = "Error: unhandled exception: ";
  EXPECT_EXIT(
      escapeCounts(RowKernel::Scalar, view, 32, 10, {-1, 2, 0, 1}, counts),
      testing::ExitedWithCode(1),
      testing::Eq(error + "value out of range: -1 [RangeError]\n"));
  EXPECT_EXIT(
      escapeCounts(RowKernel::Scalar, view, 32, 10, {0, 2, 3, 1}, counts),
      testing::ExitedWithCode(1),
      testing::Eq(error + "value out of range: 1 [RangeError]\n"));
  EXPECT_EXIT(
      escapeCounts(RowKernel::Scalar, view, 32, 10, {0, 4, 0, 5}, counts),
      testing::ExitedWithCode(1),
      testing::Eq(error +
                  "index out of bounds: (i: 19) <= (n: 15)  [IndexError]\n"));
  std::vector<EscapeState> states(3);
  EXPECT_EXIT(
      escapeCounts(RowKernel::Scalar, view, 32, 10, {0, 4, 0, 1}, counts,
                   states),
      testing::ExitedWithCode(1),
      testing::Eq(error +
                  "index out of bounds: (i: 3) <= (n: 2)  [IndexError]\n"));
  EXPECT_EXIT(
      escapeCounts(RowKernel::Scalar, view, 32, kMin, {0, 1, 0, 1}, counts),
      testing::ExitedWithCode(1),
      testing::Eq(error + "over- or underflow [OverflowError]\n"));
  // An empty range has no pixel to fail at.
  escapeCounts(RowKernel::Scalar, view, 32, kMin, {2, 2, 0, 4}, {});
  const Palette bad{Coloring::Cyclic, 0, 32, 10};
  EXPECT_EXIT(colorOfEscape(bad, 1, {}), testing::ExitedWithCode(1),
              testing::Eq(error + "value out of range: 0 [RangeError]\n"));
}

}  // namespace
}  // namespace mandelbrot
