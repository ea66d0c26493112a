#include "kernel.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "kernels.hpp"
#include "mandelbrot.hpp"
#include "oracle.hpp"
#include "region_set.hpp"
#include "trap.hpp"

namespace mandelbrot {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using testing_kernels::availableKernels;
using testing_kernels::name;
using testing_region::inRegion;
using testing_region::regionEdge;
using testing_region::roundLeaving;

struct Geometry {
  std::int64_t width, height;
  double zoom;
  std::int64_t radius, maxIterations;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << " zoom " << g.zoom << " radius "
             << g.radius << " max " << g.maxIterations;
}

// The definition: generatePixel for every pixel of rows yBegin..yEnd-1.
Image plainRows(const Geometry& g, std::int64_t yBegin, std::int64_t yEnd) {
  Image image = newImage(g.width, g.height);
  for (std::int64_t y = yBegin; y < yEnd; ++y) {
    for (std::int64_t x = 0; x < g.width; ++x) {
      image[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
          generatePixel(x, y, g.height, g.width, g.zoom, g.radius,
                        g.maxIterations);
    }
  }
  return image;
}

Image kernelRows(RowKernel kernel, const Geometry& g, std::int64_t yBegin,
                 std::int64_t yEnd) {
  Image image = newImage(g.width, g.height);
  generateRowsWith(kernel, image, g.width, g.height, g.zoom, g.radius,
                   g.maxIterations, yBegin, yEnd);
  return image;
}

// Compares pixel by pixel, reporting the first few that differ and how many.
void expectSameImage(const Image& expected, const Image& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  int reported = 0;
  for (std::size_t y = 0; y < expected.size(); ++y) {
    ASSERT_EQ(expected[y].size(), actual[y].size());
    for (std::size_t x = 0; x < expected[y].size(); ++x) {
      if (expected[y][x] != actual[y][x] && reported++ < 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): expected "
                      << std::hex << expected[y][x] << ", got " << actual[y][x];
      }
    }
  }
  if (reported > 0) ADD_FAILURE() << reported << " pixels differ";
}

TEST(RowKernelAvailable, ScalarAlwaysAndTheFastestToo) {
  EXPECT_TRUE(rowKernelAvailable(RowKernel::Scalar));
  EXPECT_TRUE(rowKernelAvailable(fastestRowKernel()));
#if defined(__x86_64__)
  EXPECT_TRUE(rowKernelAvailable(RowKernel::Sse2));
  __builtin_cpu_init();
  EXPECT_EQ(rowKernelAvailable(RowKernel::Avx2),
            __builtin_cpu_supports("avx2") != 0);
  EXPECT_NE(fastestRowKernel(), RowKernel::Scalar);
#endif
}

// Points of the plane where the kernel builds traps: a grid over the
// cardioid and the period-2 bulb, and points closing in on their edges,
// where the discs shrink to nothing.
std::vector<std::pair<double, double>> trapPoints() {
  std::vector<std::pair<double, double>> points;
  for (int i = 0; i <= 128; ++i) {
    for (int j = 0; j <= 128; ++j) {
      points.emplace_back(-1.5 + i / 64.0, -1.0 + j / 64.0);
    }
  }
  for (int k = 2; k <= 40; k += 2) {
    const double in = 1.0 - std::ldexp(1.0, -k);
    for (int a = 0; a < 32; ++a) {
      const double t = a * (2.0 * M_PI / 32.0);
      // The cardioid's edge, e^it / 2 - e^2it / 4, and the bulb's circle.
      points.emplace_back(in * (std::cos(t) / 2 - std::cos(2 * t) / 4),
                          in * (std::sin(t) / 2 - std::sin(2 * t) / 4));
      points.emplace_back(-1.0 + in * std::cos(t) / 4, in * std::sin(t) / 4);
    }
  }
  return points;
}

// What makes a trap a proof: from any point within reach of its centre, the
// rounded steps stay within reach every second step and never meet the
// radius, so an orbit that enters the tested part never escapes.
TEST(TrapDisc, TwoStepsKeepEveryPointOfTheDiscWithinReach) {
  const auto points = trapPoints();
  for (RowKernel kernel : availableKernels()) {
    for (std::int64_t radius : {1, 2, 32}) {
      SCOPED_TRACE(testing::Message() << name(kernel) << " radius " << radius);
      EXPECT_GE(trapDisc(kernel, 0.0, 0.0, radius).limit, 0.0);
      EXPECT_GE(trapDisc(kernel, -1.0, 0.0, 32).limit, 0.0);
      const auto R = static_cast<double>(radius);
      for (const auto& [cr, ci] : points) {
        const TrapDisc t = trapDisc(kernel, cr, ci, radius);
        if (t.limit < 0.0) continue;
        SCOPED_TRACE(testing::Message() << "c = " << cr << " + " << ci << "i");
        ASSERT_LE(t.limit, t.reach * t.reach);
        for (int a = 0; a < 64; ++a) {
          const double angle = a * (2.0 * M_PI / 64.0);
          for (double share : {1.0 - 0x1p-30, 0.5, 0.0}) {
            double zr = t.re + share * t.reach * std::cos(angle);
            double zi = t.im + share * t.reach * std::sin(angle);
            for (int step = 0; step < 2; ++step) {
              ASSERT_LT(std::hypot(zr, zi), R);
              const double a2 = zr * zr;
              const double b2 = zi * zi;
              const double ab = zr * zi;
              zr = cr + (a2 - b2);
              zi = ci + (ab + ab);
            }
            ASSERT_LE(std::hypot(zr - t.re, zi - t.im), t.reach)
                << "from angle " << a << " share " << share;
          }
        }
      }
    }
  }
}

// Where the region's tests start, at the a-th of 64 angles: the edge of the
// disc the kernels test and a point within, both in the region, then the
// region's edge, each as doubles.
std::array<std::array<double, 2>, 3> regionStarts(const TrapRegion& t, int a) {
  using Z = std::complex<long double>;
  const Z turn = std::polar(1.0L, a * (2.0L * M_PIl / 64));
  const Z w = static_cast<long double>(t.r * (1.0 - 0x1p-30)) * turn;
  const auto tested = static_cast<long double>(std::sqrt(t.limit));
  const Z offsets[] = {tested * turn, 0.5L * tested * turn, regionEdge(t, w)};
  std::array<std::array<double, 2>, 3> starts;
  for (std::size_t k = 0; k < 3; ++k) {
    starts[k] = {
        static_cast<double>(static_cast<long double>(t.re) + offsets[k].real()),
        static_cast<double>(static_cast<long double>(t.im) +
                            offsets[k].imag())};
  }
  return starts;
}

// The region's proof: from any point of its disc, or of its own edge, the
// rounded steps stay in it and never meet the radius; and where the
// orbit's disc of one or two steps is narrow, the region's is wider.
TEST(CardioidRegion, StepsKeepEveryPointOfTheRegionInside) {
  struct Wider {
    double turn;  // where on the cardioid's edge
    int depth;    // 1 - 2^-depth of the way there
  };
  const Wider wider[] = {
      {0.1, 10}, {0.3, 16}, {0.45, 20}, {0.7, 12}, {0.21, 24}};
  for (const Wider& w : wider) {
    const double t = w.turn * 2.0 * M_PI;
    const double in = 1.0 - std::ldexp(1.0, -w.depth);
    const double cr = in * (std::cos(t) / 2 - std::cos(2 * t) / 4);
    const double ci = in * (std::sin(t) / 2 - std::sin(2 * t) / 4);
    SCOPED_TRACE(testing::Message() << "c = " << cr << " + " << ci << "i");
    const TrapRegion region = cardioidRegion(cr, ci, 32);
    ASSERT_GE(region.r, 0.0);
    EXPECT_GT(region.reach,
              2.0 * trapDisc(RowKernel::Scalar, cr, ci, 32).reach);
    // Third order near the edge: wider than second order's, about
    // (1 - |lambda|)^(1/2), can be.
    if (w.depth >= 20) {
      EXPECT_GT(region.reach, 1.5 * std::sqrt(1.0 - in));
    }
  }
  for (std::int64_t radius : {1, 32}) {
    const auto R = static_cast<double>(radius);
    for (const auto& [cr, ci] : trapPoints()) {
      const TrapRegion t = cardioidRegion(cr, ci, radius);
      if (t.r < 0.0) continue;
      SCOPED_TRACE(testing::Message()
                   << "c = " << cr << " + " << ci << "i radius " << radius);
      ASSERT_LE(t.limit, t.reach * t.reach);
      for (int a = 0; a < 64; ++a) {
        const auto starts = regionStarts(t, a);
        for (std::size_t k = 0; k < starts.size(); ++k) {
          double zr = starts[k][0];
          double zi = starts[k][1];
          if (k != 2) {
            ASSERT_TRUE(inRegion(t, zr, zi)) << "the disc at angle " << a;
          } else if (!inRegion(t, zr, zi)) {
            continue;  // rounded out of the edge
          }
          ASSERT_EQ(roundLeaving(t, cr, ci, R, zr, zi, 32), 0)
              << "from angle " << a << ": the step it left at";
        }
      }
    }
  }
}

// Where the region is widest the kernels must still give the plain loop's
// count: points just inside the cardioid's edge, whose orbits the region
// catches long before the limit, and just outside, which escape late.
TEST(CardioidRegion, LeavesThePlainLoopsCounts) {
  constexpr std::int64_t kLimit = std::int64_t{1} << 20;
  int inside = 0;
  for (const double turn : {0.1, 0.3, 0.45, 0.479, 0.7}) {
    for (const int depth : {12, 16, 20}) {
      for (const double side : {-1.0, 1.0}) {
        const double t = turn * 2.0 * M_PI;
        const double in = 1.0 + side * std::ldexp(1.0, -depth);
        const double cr = in * (std::cos(t) / 2 - std::cos(2 * t) / 4);
        const double ci = in * (std::sin(t) / 2 - std::sin(2 * t) / 4);
        SCOPED_TRACE(testing::Message() << "c = " << cr << " + " << ci << "i");
        const testing_oracle::OrbitEnd end =
            testing_oracle::plainOrbitEnd(complex64(cr, ci), 2, kLimit);
        const std::int64_t expected =
            end.fate == testing_oracle::Fate::kEscapes ? end.count : kLimit;
        if (side < 0.0 && cardioidRegion(cr, ci, 2).r >= 0.0) ++inside;
        // Pixel 0 of a one-pixel view at this zoom is c itself.
        const Viewport view{cr, ci, 1e300, 1, 1};
        for (RowKernel kernel : availableKernels()) {
          std::vector<std::int64_t> counts(1);
          escapeCounts(kernel, view, 2, kLimit, {0, 1, 0, 1}, counts);
          EXPECT_EQ(counts[0], expected) << name(kernel);
        }
      }
    }
  }
  EXPECT_EQ(inside, 15);  // every point inside has its region
}

// The state after steps rounded steps from 0, and the first j <= 1000 at
// which that orbit comes back within 2^-20 of it (0 if none).
std::int64_t settledPeriod(double cr, double ci, std::int64_t steps, double& zr,
                           double& zi) {
  zr = 0.0;
  zi = 0.0;
  for (std::int64_t i = 0; i < steps; ++i) {
    const double a = zr * zr - zi * zi;
    zi = ci + (zr * zi + zi * zr);
    zr = cr + a;
  }
  double ar = zr;
  double ai = zi;
  for (std::int64_t j = 1; j <= 1000; ++j) {
    const double a = ar * ar - ai * ai;
    ai = ci + (ar * ai + ai * ar);
    ar = cr + a;
    if (std::hypot(ar - zr, ai - zi) < 0x1p-20) return j;
  }
  return 0;
}

TEST(CycleDisc, PeriodStepsKeepEveryPointOfTheDiscInside) {
  struct Case {
    double cr, ci;
    std::int64_t period;  // of the cycle the orbit settles on
    std::int64_t radius;
  };
  const Case cases[] = {
      {-0.1226, 0.7449, 3, 32},   // period 3, near its centre
      {-0.1226, 0.7449, 3, 1},    // the same under the smallest radius
      {-0.1, 0.83, 3, 32},        // period 3, near its edge
      {-1.7549, 0.0001, 3, 32},   // the needle's copy, off the axis
      {0.282, 0.53, 4, 32},       // period 4
      {-1.3107, 0.02, 4, 32},     // period 4 on the period-2 bulb
      {-0.5043, 0.5628, 5, 32},   // period 5
      {-0.6234, 0.4262, 7, 4},    // period 7
      {-0.7363, 0.1468, 21, 32},  // period 21 in the seahorse valley
      {0.2501, 0.0001, 1, 32},    // the cardioid's cusp, slowly drawn in
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "c = " << c.cr << " + " << c.ci << "i");
    double zr;
    double zi;
    const std::int64_t p = settledPeriod(c.cr, c.ci, 200000, zr, zi);
    ASSERT_EQ(p, c.period);
    for (const std::int64_t multiple : {1, 3}) {
      const TrapDisc t = cycleDisc(c.cr, c.ci, zr, zi, multiple * p, c.radius);
      ASSERT_GE(t.limit, 0.0) << "period " << multiple * p;
      ASSERT_LE(t.limit, t.reach * t.reach);
      const auto R = static_cast<double>(c.radius);
      for (int a = 0; a < 64; ++a) {
        const double angle = a * (2.0 * M_PI / 64.0);
        for (double share : {1.0 - 0x1p-30, 0.5, 0.0}) {
          double wr = t.re + share * t.reach * std::cos(angle);
          double wi = t.im + share * t.reach * std::sin(angle);
          for (std::int64_t step = 0; step < p; ++step) {
            ASSERT_LT(std::hypot(wr, wi), R);
            const double a2 = wr * wr;
            const double b2 = wi * wi;
            const double ab = wr * wi;
            wr = c.cr + (a2 - b2);
            wi = c.ci + (ab + ab);
          }
          ASSERT_LE(std::hypot(wr - t.re, wi - t.im), t.reach)
              << "from angle " << a << " share " << share;
        }
      }
    }
  }
}

// realTrap's interval for a real c: the rounded step maps every x in
// [-B, B] into it (x^2 ranges over [0, B^2] and rounding is monotonic, so
// the images' ends are fl(cr + 0) and fl(cr + fl(B B))), and B < radius.
// Real c over the needle and the cardioid, each with its next doubles,
// among which the root's rounding often puts the first bound tried just
// above the fixed point, where the interval is not invariant.
// The cycle's region: from any point of its disc, or of its own edge, p
// rounded steps at a time come back into it, and no step meets the radius.
TEST(CycleRegion, PeriodStepsKeepEveryPointOfTheRegionInside) {
  struct Case {
    double cr, ci;
    std::int64_t period;  // of the cycle the orbit settles on
    std::int64_t radius;
  };
  const auto bulb = [](double turn, int depth) {
    const double in = 1.0 - std::ldexp(1.0, -depth);
    return std::pair{-1.0 + in * std::cos(turn * 2.0 * M_PI) / 4,
                     in * std::sin(turn * 2.0 * M_PI) / 4};
  };
  const auto [b1r, b1i] = bulb(0.13, 10);
  const auto [b2r, b2i] = bulb(0.41, 12);
  const Case cases[] = {
      {b1r, b1i, 2, 32},          // the period-2 bulb near its edge
      {b2r, b2i, 2, 2},           // nearer, under a small radius
      {-0.1, 0.83, 3, 32},        // period 3, near its edge
      {-0.1226, 0.7449, 3, 1},    // period 3, near its centre
      {0.282, 0.53, 4, 32},       // period 4
      {-0.5043, 0.5628, 5, 32},   // period 5
      {-0.7363, 0.1468, 21, 32},  // period 21 in the seahorse valley
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "c = " << c.cr << " + " << c.ci << "i");
    double zr;
    double zi;
    const std::int64_t p = settledPeriod(c.cr, c.ci, 200000, zr, zi);
    ASSERT_EQ(p, c.period);
    const TrapRegion t = cycleRegion(c.cr, c.ci, zr, zi, p, c.radius);
    ASSERT_GE(t.r, 0.0);
    ASSERT_LE(t.limit, t.reach * t.reach);
    EXPECT_EQ(t.period, p);
    const auto R = static_cast<double>(c.radius);
    for (int a = 0; a < 64; ++a) {
      const auto starts = regionStarts(t, a);
      for (std::size_t k = 0; k < starts.size(); ++k) {
        double wr = starts[k][0];
        double wi = starts[k][1];
        if (k != 2) {
          ASSERT_TRUE(inRegion(t, wr, wi)) << "the disc at angle " << a;
        } else if (!inRegion(t, wr, wi)) {
          continue;  // rounded out of the edge
        }
        ASSERT_EQ(roundLeaving(t, c.cr, c.ci, R, wr, wi, 4), 0)
            << "from angle " << a << ": the period it left in";
      }
    }
  }
}

TEST(RealTrap, StepsKeepTheIntervalInItself) {
  struct Case {
    double cr;
    std::int64_t radius;
    bool trap;
  };
  const Case cases[] = {
      {0.0, 32, true},
      {-1.0, 32, true},
      {-1.75, 32, true},
      {0.25, 32, true},
      {-2.0, 3, true},
      {-2.0, 2, false},
      {0.2, 1, true},
      {-0.5, 1, false},
      {0.2500000000000001, 32, false},
      {-2.0000000000000004, 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "c = " << c.cr << " radius " << c.radius);
    const auto radius = static_cast<double>(c.radius);
    EXPECT_EQ(kernel_detail::realBound(c.cr, 0.0, radius) >= 0.0, c.trap);
    EXPECT_EQ(kernel_detail::realTrap(c.cr, 0.0, radius).limit >= 0.0, c.trap);
    EXPECT_LT(kernel_detail::realTrap(c.cr, 1e-300, radius).limit, 0.0);
  }
  for (int k = 0; k <= 4096; ++k) {
    double cr = -2.0 + k * (2.25 / 4096.0);
    for (int n = 0; n < 8; ++n, cr = std::nextafter(cr, 1.0)) {
      const double b = kernel_detail::realBound(cr, 0.0, 32.0);
      if (b < 0.0) continue;
      SCOPED_TRACE(testing::Message() << "c = " << std::hexfloat << cr);
      EXPECT_GE(cr, -b);
      EXPECT_LE(cr + b * b, b);
      EXPECT_LT(b, 32.0);
    }
  }
}

TEST(GenerateRowsWith, MatchesGeneratePixelOnEveryGeometry) {
  const Geometry cases[] = {
      {800, 600, 150.0, 32, 570},  // the program's run
      {81, 61, 15.0, 32, 570},     // odd sizes: centre between pixels
      {80, 60, 15.0, 2, 100},      // radius 2: the set's own bound
      {80, 60, 15.0, 1, 100},      // radius 1: escapes inside the set
      // Radius 1: cycles close to the radius, whose orbits escape unless
      // they come in close; a trap disc twice as wide takes some of them.
      {44, 45, 13.1, 1, 1612},
      {80, 60, 15.0, 0, 100},           // radius 0: count 0 everywhere
      {80, 60, 15.0, -3, 100},          // negative radius: count 0 too
      {80, 60, 15.0, 32, 0},            // no iteration: all black
      {80, 60, 15.0, 32, 1},            // one test only
      {80, 60, 15.0, 32, -5},           // negative limit: all black
      {80, 60, 15.0, 32, 25},           // limit just past the first steps
      {80, 60, 15.0, 32, 24},           // limit equal to the first steps
      {80, 60, 15.0, 32, 16},           // a limit within the first steps
      {8, 8, 1.0, 3, 50},               // c = 3 on the radius: hypot decides
      {16, 16, 1.0, 5, 50},             // c = 3 + 4i on the radius 5
      {80, 60, 0.0, 32, 50},            // zoom 0: points at infinity, NaN
      {81, 61, 0.0, 32, 50},            // zoom 0, odd: no centre row of NaN
      {81, 61, -0.0, 3, 50},            // negative zero zoom
      {80, 60, -15.0, 32, 570},         // negative zoom flips the plane
      {80, 60, kInf, 32, 50},           // every point 0 or NaN
      {80, 60, kNaN, 32, 50},           // every point NaN
      {80, 60, 1e-300, 32, 50},         // huge points: squares overflow
      {90, 70, 1e-160, 32, 50},         // points whose squares overflow
      {90, 70, 1e-155, 1000000, 50},    // overflow below a huge radius
      {80, 60, 1e300, 32, 50},          // tiny points: underflow
      {80, 60, 15.0, kMax, 300},        // radius rounds up to 2^63
      {80, 60, 15.0, 3037000499, 300},  // radius^2 just below 2^63
      {80, 60, 15.0, (1LL << 53) + 1, 300},  // radius not a double
      {200, 150, 3000.0, 32, 2000},          // boundary detail, long orbits
      {64, 64, 1e6, 32, 3000},               // deep inside the cardioid
      {120, 90, 37.5, 4, 1000},              // small radius, bulbs and cycles
      {160, 120, 60.0, 3, 5000},             // long limit, near-boundary orbits
      {4, 2, 1.0, 3, 100},        // c = 0, -1 trapped; -i, -2 cycle exactly
      {7, 5, 2.0, 32, 570},       // fewer pixels than lanes
      {1, 1, 150.0, 32, 570},     // one pixel
      {1, 600, 150.0, 32, 570},   // one column
      {800, 1, 150.0, 32, 570},   // one row
      {4096, 5, 600.0, 32, 570},  // the widest row whose columns are kept
      {4097, 5, 600.0, 32, 570},  // one wider: each pixel divides by zoom
      {4097, 5, 0.0, 32, 50},     // zoom 0 without kept columns
  };
  for (RowKernel kernel : availableKernels()) {
    for (const auto& g : cases) {
      SCOPED_TRACE(testing::Message() << name(kernel) << " " << g);
      expectSameImage(plainRows(g, 0, g.height),
                      kernelRows(kernel, g, 0, g.height));
    }
  }
}

TEST(GenerateRowsWith, MatchesGeneratePixelOnRandomGeometries) {
  std::mt19937_64 random(20261230);
  auto below = [&random](std::uint64_t n) {
    return static_cast<std::int64_t>(random() % n);
  };
  for (int t = 0; t < 200; ++t) {
    Geometry g{1 + below(40), 1 + below(40),
               std::ldexp(1.0 + static_cast<double>(below(1000)) / 1000.0,
                          static_cast<int>(below(12)) - 2),
               below(2) != 0 ? 1 + below(100) : below(6) - 1, below(3000)};
    if (below(2) != 0) g.zoom = -g.zoom;
    for (RowKernel kernel : availableKernels()) {
      SCOPED_TRACE(testing::Message() << name(kernel) << " " << g);
      expectSameImage(plainRows(g, 0, g.height),
                      kernelRows(kernel, g, 0, g.height));
    }
  }
}

// The states of pixel (x, y)'s orbit, z_0 = 0 to z_steps, by generatePixel's
// operations.
std::vector<Complex> plainOrbit(const Geometry& g, std::int64_t x,
                                std::int64_t y, std::int64_t steps) {
  const Complex c = getComplexValueForPixel(x, y, g.height, g.width, g.zoom);
  std::vector<Complex> orbit{complex64(0.0, 0.0)};
  for (std::int64_t i = 0; i < steps; ++i)
    orbit.push_back(c + orbit.back() * orbit.back());
  return orbit;
}

double squares(Complex z) { return z.re * z.re + z.im * z.im; }

TEST(GenerateRowsWith, MatchesGeneratePixelWhereAStateMeetsTheRadius) {
  // The kernels decide most tests from s = re^2 + im^2 and call hypot only
  // when s is within a relative band around radius^2. Each row has a pixel
  // whose orbit stays well inside up to a state within 2^-48 of radius^2
  // (inside any sound band: s errs by up to 2^-51.4), where either hypot
  // says the orbit goes on, or s and hypot disagree on the side, so only
  // hypot's answer is right. Steps 1 to 15 are decided in the first pass,
  // 16 and later in the lanes.
  //
  // Found by a search: for each pixel of a W x 2 image, the escape count as
  // a function of zoom was bisected down to adjacent doubles where it
  // changes; there a state is near the radius, and the few thousand doubles
  // around it were tried until a state landed that close. The test checks
  // that it still does.
  enum Kind { kGoesOn, kMisjudged };
  struct Case {
    Geometry g;
    std::int64_t x, y, step;
    Kind kind;
  };
  const Case cases[] = {
      {{1, 2, 0x1.7d9f4cf754636p-2, 3, 200}, 0, 0, 1, kGoesOn},
      {{1, 2, -0x1.d09bf3868e322p+0, 3, 200}, 0, 1, 18, kGoesOn},
      {{17, 2, 0x1.dd544e604279fp+1, 3, 200}, 0, 0, 2, kGoesOn},
      {{17, 2, 0x1.3c26a6de2121fp+3, 3, 200}, 1, 0, 30, kGoesOn},
      {{17, 2, 0x1.e20c5798b70b2p+1, 3, 200}, 3, 0, 5, kMisjudged},
      {{40, 2, 0x1.819646e2a8631p+0, 3, 200}, 20, 0, 16, kGoesOn},
      {{40, 2, 0x1.95e4f40793505p+2, 3, 200}, 1, 0, 1, kMisjudged},
      {{40, 2, 0x1.8a89fb4a80944p+3, 3, 200}, 3, 0, 20, kMisjudged},
      {{1, 2, 0x1.58a8928a8dbe7p-2, 10, 200}, 0, 0, 2, kGoesOn},
      {{1, 2, 0x1.22128f2657877p+0, 10, 200}, 0, 0, 6, kMisjudged},
      {{1, 2, -0x1.b5471d5e39dcdp+0, 10, 200}, 0, 0, 25, kGoesOn},
      {{17, 2, 0x1.b6338fece4a3dp-1, 10, 200}, 0, 0, 1, kMisjudged},
      {{17, 2, 0x1.155d3ea596dcep+2, 10, 200}, 3, 0, 10, kMisjudged},
      {{17, 2, 0x1.2c418a77d057fp+2, 10, 200}, 3, 0, 24, kGoesOn},
      {{40, 2, 0x1.d92641e5c81e8p+2, 10, 200}, 2, 0, 3, kMisjudged},
      {{40, 2, 0x1.e5148d9d3e548p+1, 10, 200}, 21, 1, 26, kGoesOn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.g << " pixel (" << c.x << ", " << c.y
                                    << ") step " << c.step);
    const auto r = static_cast<double>(c.g.radius);
    const std::vector<Complex> orbit = plainOrbit(c.g, c.x, c.y, c.step);
    for (std::int64_t i = 0; i < c.step; ++i) {
      ASSERT_LT(squares(orbit[static_cast<std::size_t>(i)]),
                r * r * (1.0 - 0x1p-30))
          << "state " << i;
    }
    const Complex z = orbit.back();
    ASSERT_LE(std::fabs(squares(z) - r * r), r * r * 0x1p-48);
    if (c.kind == kGoesOn) {
      ASSERT_LT(abs(z), r);
    } else {
      ASSERT_NE(squares(z) < r * r, abs(z) < r);
    }
    for (RowKernel kernel : availableKernels()) {
      SCOPED_TRACE(name(kernel));
      expectSameImage(plainRows(c.g, 0, c.g.height),
                      kernelRows(kernel, c.g, 0, c.g.height));
    }
  }
}

// The plain loop's colour for pixel (x, y) when its limit is too large to
// run to: generatePixel's where the orbit escapes within budget tests, the
// limit's where it provably never escapes. False if neither is seen.
bool colourOfEndlessOrbit(const Geometry& g, std::int64_t x, std::int64_t y,
                          std::int64_t budget, Color& colour) {
  using testing_oracle::Fate;
  const Complex c = getComplexValueForPixel(x, y, g.height, g.width, g.zoom);
  switch (testing_oracle::plainOrbitEnd(c, g.radius, budget).fate) {
    case Fate::kEscapes:
      colour = generatePixel(x, y, g.height, g.width, g.zoom, g.radius,
                             g.maxIterations);
      return true;
    case Fate::kRepeats:
    case Fate::kTurnsNaN:
      colour = colorMap(g.maxIterations, g.maxIterations);
      return true;
    case Fate::kUnknown:
      break;
  }
  return false;
}

TEST(GenerateRowsWithDeathTest, EndsWithTheLargestLimits) {
  // Every pixel escapes, falls into a trap, or repeats a state soon after
  // entering the lanes (or both), and the kernels must see it. A kernel
  // that missed one would run for 2^63 steps, so they run first in a child
  // with an alarm, and only then here. The last two were found by a
  // search for images whose orbits all end within a few thousand steps and
  // whose lanes are refilled late.
  const Geometry cases[] = {
      // c = 0 and -1, in the cardioid's and the period-2 bulb's traps, and
      // c = -i and -2, which repeat 2 and 1 states outside any trap.
      {4, 2, 1.0, 3, kMax},
      // Lanes that come in late: start + limit overflows.
      {11, 14, 7.25, 2, kMax},
      // Overflows only for the lanes that come in after the first 10 steps.
      {11, 14, 7.25, 2, kMax - 10},
  };
  for (const auto& g : cases) {
    SCOPED_TRACE(testing::Message() << g);
    Image expected = newImage(g.width, g.height);
    for (std::int64_t y = 0; y < g.height; ++y) {
      for (std::int64_t x = 0; x < g.width; ++x) {
        ASSERT_TRUE(colourOfEndlessOrbit(
            g, x, y, 10000,
            expected[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]))
            << "pixel (" << x << ", " << y << ")";
      }
    }
    EXPECT_EXIT(
        {
          alarm(30);
          for (RowKernel kernel : availableKernels()) {
            kernelRows(kernel, g, 0, g.height);
          }
          std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    if (HasFailure()) return;
    for (RowKernel kernel : availableKernels()) {
      SCOPED_TRACE(name(kernel));
      expectSameImage(expected, kernelRows(kernel, g, 0, g.height));
    }
  }
}

TEST(EscapeCounts, MirrorsNoRowsWhereRowIndicesAreNotDoubles) {
  // Height 2^54 + 3 halves to 2^53 + 2 as a double; rows 2^53 + 1 and
  // 2^53 + 2 are each other's mirror by index, but 2^53 + 1 rounds to 2^53,
  // so their imaginary parts are -2 / zoom and 0, not negations.
  constexpr std::int64_t kRow = (std::int64_t{1} << 53) + 1;
  const Viewport view{0.0, 0.0, 1.0, 4, (std::int64_t{1} << 54) + 3};
  const PixelRange range{0, 4, kRow, kRow + 2};
  for (RowKernel kernel : availableKernels()) {
    SCOPED_TRACE(name(kernel));
    std::vector<std::int64_t> counts(8);
    escapeCounts(kernel, view, 3, 50, range, counts);
    for (std::int64_t y = kRow; y < kRow + 2; ++y) {
      for (std::int64_t x = 0; x < 4; ++x) {
        EXPECT_EQ(
            counts[static_cast<std::size_t>((y - kRow) * 4 + x)],
            escapeOrbit(getComplexValueForViewPixel(view, x, y), 3, 50).count)
            << "pixel (" << x << ", " << y << ")";
      }
    }
  }
}

TEST(GenerateRowsWith, FillsExactlyItsBand) {
  // Bands that hold both rows of a mirror pair, one of them, or neither.
  const Geometry g{37, 24, 9.0, 32, 300};
  const std::int64_t bands[][2] = {{0, 24},  {0, 13},  {5, 19}, {13, 24},
                                   {11, 12}, {12, 13}, {3, 3},  {23, 24}};
  for (RowKernel kernel : availableKernels()) {
    for (const auto& band : bands) {
      SCOPED_TRACE(testing::Message()
                   << name(kernel) << " rows " << band[0] << ".." << band[1]);
      expectSameImage(plainRows(g, band[0], band[1]),
                      kernelRows(kernel, g, band[0], band[1]));
    }
  }
}

TEST(GenerateRowsWith, MirrorRowsHaveEqualColours) {
  // The kernels copy row height - y from row y; the definition must agree.
  const Geometry cases[] = {
      {60, 40, 12.0, 32, 400},  // even height: row 20 is the axis
      {61, 41, 12.0, 32, 400},  // odd height: no row on the axis
      {30, 20, -7.0, 2, 200},   // negative zoom
      {30, 20, 0.0, 32, 20},    // infinite points
  };
  for (const auto& g : cases) {
    SCOPED_TRACE(testing::Message() << g);
    const Image image = plainRows(g, 0, g.height);
    for (std::int64_t y = 1; y < g.height; ++y) {
      EXPECT_EQ(image[static_cast<std::size_t>(y)],
                image[static_cast<std::size_t>(g.height - y)])
          << "row " << y;
    }
    // One row per band leaves nothing to copy: every row is computed.
    for (RowKernel kernel : availableKernels()) {
      Image rows = newImage(g.width, g.height);
      for (std::int64_t y = 0; y < g.height; ++y) {
        generateRowsWith(kernel, rows, g.width, g.height, g.zoom, g.radius,
                         g.maxIterations, y, y + 1);
      }
      expectSameImage(image, rows);
    }
  }
}

TEST(GenerateRowsWith, LeavesColumnsBeyondTheWidthAlone) {
  Image image = newImage(9, 4);
  for (RowKernel kernel : availableKernels()) {
    SCOPED_TRACE(name(kernel));
    generateRowsWith(kernel, image, 6, 4, 2.0, 32, 40, 0, 4);
    for (std::int64_t y = 0; y < 4; ++y) {
      for (std::int64_t x = 0; x < 9; ++x) {
        EXPECT_EQ(
            image[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)],
            x < 6 ? generatePixel(x, y, 4, 6, 2.0, 32, 40) : Color{0});
      }
    }
  }
}

TEST(GenerateRowsWithDeathTest, FailsAsThePlainLoopDoes) {
  struct Case {
    std::int64_t rows, columns;  // the image
    std::int64_t width, maxIterations, yBegin, yEnd;
    const char* message;
  };
  const Case cases[] = {
      // yEnd - 1 overflows before anything else.
      {2, 3, 3, 10, 0, kMin, "over- or underflow [OverflowError]\n"},
      // A row past the image.
      {2, 3, 3, 10, 0, 3,
       "index out of bounds: (i: 2) <= (n: 1)  [IndexError]\n"},
      // A negative first row.
      {2, 3, 3, 10, -1, 1,
       "index out of bounds: (i: -1) <= (n: 1)  [IndexError]\n"},
      // A width beyond the rows: the first missing column.
      {2, 3, 4, 10, 0, 1,
       "index out of bounds: (i: 3) <= (n: 2)  [IndexError]\n"},
      // Rows without columns.
      {2, 0, 1, 10, 0, 1,
       "index out of bounds: (i: 0) <= (n: -1)  [IndexError]\n"},
      // The limit overflows at the first pixel, before a later bad row.
      {2, 3, 3, kMin, 0, 5, "over- or underflow [OverflowError]\n"},
      // width - 1 overflows in the first row.
      {2, 3, kMin, 10, 0, 1, "over- or underflow [OverflowError]\n"},
      // A pixel is computed before it is stored: the limit overflows before
      // the missing column is found.
      {2, 0, 1, kMin, 0, 1, "over- or underflow [OverflowError]\n"},
      // No pixels in the rows: the bad row comes first.
      {2, 3, 0, kMin, 0, 3,
       "index out of bounds: (i: 2) <= (n: 1)  [IndexError]\n"},
  };
  for (RowKernel kernel : availableKernels()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << name(kernel) << " " << c.message);
      EXPECT_EXIT(
          {
            Image image = newImage(c.columns, c.rows);
            generateRowsWith(kernel, image, c.width, c.rows, 1.0, 32,
                             c.maxIterations, c.yBegin, c.yEnd);
          },
          testing::ExitedWithCode(1),
          testing::Eq(std::string("Error: unhandled exception: ") + c.message));
      // The plain loop, as generatePixel for each pixel, fails the same way.
      EXPECT_EXIT(
          {
            Image image = newImage(c.columns, c.rows);
            const std::int64_t last = checkedSub(c.yEnd, 1);
            for (std::int64_t y = c.yBegin; y <= last; y = checkedAdd(y, 1)) {
              const std::int64_t lastColumn = checkedSub(c.width, 1);
              auto& row = image[static_cast<std::size_t>(
                  checkedIndex(y, static_cast<std::int64_t>(image.size())))];
              for (std::int64_t x = 0; x <= lastColumn; x = checkedAdd(x, 1)) {
                row[static_cast<std::size_t>(
                    checkedIndex(x, static_cast<std::int64_t>(row.size())))] =
                    generatePixel(x, y, c.rows, c.width, 1.0, 32,
                                  c.maxIterations);
              }
            }
          },
          testing::ExitedWithCode(1),
          testing::Eq(std::string("Error: unhandled exception: ") + c.message));
    }
  }
}

}  // namespace
}  // namespace mandelbrot
