#include "mandelbrot.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <limits>

#include "child_process.hpp"
#include "colors.hpp"

namespace mandelbrot {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ComplexOperations, ComputeAsWritten) {
  const Complex p = complex64(1.5, -2.0) * complex64(0.5, 3.0);
  EXPECT_EQ(p.re, 1.5 * 0.5 - -2.0 * 3.0);
  EXPECT_EQ(p.im, 1.5 * 3.0 + -2.0 * 0.5);
  const Complex s = complex64(1.0, 2.0) + complex64(0.25, -4.0);
  EXPECT_EQ(s.re, 1.25);
  EXPECT_EQ(s.im, -2.0);
  EXPECT_EQ(abs(complex64(3.0, -4.0)), 5.0);
  // hypot does not overflow where the squares would.
  EXPECT_EQ(abs(complex64(3e300, 4e300)), std::hypot(3e300, 4e300));
  EXPECT_TRUE(std::isinf(
      abs(complex64(std::numeric_limits<double>::infinity(), std::nan("")))));
}

TEST(GetComplexValueForPixel, MapsPixelsToThePlane) {
  struct Case {
    std::int64_t x, y, height, width;
    double zoom;
    double re, im;
  };
  const Case cases[] = {
      {400, 300, 600, 800, 150.0, 0.0, 0.0},  // the centre maps to 0
      {0, 0, 600, 800, 150.0, -2.6666666666666665, -2.0},
      {799, 599, 600, 800, 150.0, (799 - 400) / 150.0, (599 - 300) / 150.0},
      {400, 0, 600, 801, 150.0, -0.5 / 150.0, -2.0},  // odd width: half pixel
      {1, 2, 3, 4, -2.0, 0.5, -0.25},                 // negative zoom mirrors
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pixel (" << c.x << ", " << c.y << ")");
    const Complex z =
        getComplexValueForPixel(c.x, c.y, c.height, c.width, c.zoom);
    EXPECT_EQ(z.re, c.re);
    EXPECT_EQ(z.im, c.im);
  }
}

TEST(ColorMap, SweepsTheHueCircleOverTheFirstHundredCounts) {
  struct Case {
    std::int64_t iterations;
    Color expected;
  };
  const Case cases[] = {
      {0, 0xFF0000},   {1, 0xFF0F00},   {3, 0xFF2D00},
      {50, 0x00FFFF},  {99, 0xFF000F},  {100, 0xFF0000},
      {101, 0xFF0000}, {569, 0xFF0000}, {570, 0x000000},  // never escaped
      {571, 0x000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "colorMap(" << c.iterations << ", 570)");
    EXPECT_EQ(colorMap(c.iterations, 570), c.expected);
  }
}

TEST(GeneratePixel, CountsUpdatesUntilTheOrbitLeavesTheDisc) {
  struct Case {
    std::int64_t x, y;
    Color expected;
  };
  const Case cases[] = {
      {0, 0, 0xFF2D00},      // escapes after 3 updates
      {0, 299, 0xFF3D00},    // after 4
      {200, 150, 0xFF4C00},  // after 5
      {799, 599, 0xFF2D00},  // after 3
      {400, 300, 0x000000},  // the centre never escapes
      {100, 300, 0x000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pixel (" << c.x << ", " << c.y << ")");
    EXPECT_EQ(generatePixel(c.x, c.y, 600, 800, 150.0, 32, 570), c.expected);
  }
}

TEST(GeneratePixel, HandlesDegenerateLimits) {
  // Radius 0: the first test already succeeds, count 0.
  EXPECT_EQ(generatePixel(400, 300, 600, 800, 150.0, 0, 570), 0xFF0000);
  EXPECT_EQ(generatePixel(17, 3, 600, 800, 150.0, 0, 1), 0xFF0000);
  // No iterations allowed: count 0 == maxIterations, black.
  EXPECT_EQ(generatePixel(0, 0, 600, 800, 150.0, 32, 0), 0x000000);
  // Reaching the radius only with the last update still counts as inside.
  EXPECT_EQ(generatePixel(0, 0, 600, 800, 150.0, 32, 3), 0x000000);
  EXPECT_EQ(generatePixel(0, 0, 600, 800, 150.0, 32, 4), 0xFF2D00);
}

TEST(GenerateImage, RendersRowsOfColumns) {
  const Image image = generateImage(8, 5, 2.0, 32, 50);
  ASSERT_EQ(image.size(), 5u);
  for (std::int64_t y = 0; y < 5; ++y) {
    const auto& row = image[static_cast<std::size_t>(y)];
    ASSERT_EQ(row.size(), 8u);
    for (std::int64_t x = 0; x < 8; ++x) {
      EXPECT_EQ(row[static_cast<std::size_t>(x)],
                generatePixel(x, y, 5, 8, 2.0, 32, 50));
    }
  }
  EXPECT_EQ(toString(generateImage(800, 600, 150.0, 32, 570)[0][0]), "#FF2D00");
}

TEST(GenerateImage, AcceptsEmptySizes) {
  // With no rows the width is never looked at.
  EXPECT_TRUE(generateImage(5, 0, 150.0, 32, 570).empty());
  EXPECT_TRUE(generateImage(-7, 0, 150.0, 32, 570).empty());
  EXPECT_TRUE(generateImage(kMin, 0, 150.0, 32, kMin).empty());
  const Image empty_rows = generateImage(0, 3, 150.0, 32, 570);
  ASSERT_EQ(empty_rows.size(), 3u);
  for (const auto& row : empty_rows) EXPECT_TRUE(row.empty());
}

TEST(GenerateRows, FillsOnlyItsBand) {
  Image image = newImage(6, 4);
  generateRows(image, 6, 4, 1.5, 32, 40, 1, 3);
  for (std::int64_t y = 0; y < 4; ++y) {
    for (std::int64_t x = 0; x < 6; ++x) {
      const bool inBand = y == 1 || y == 2;
      EXPECT_EQ(image[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)],
                inBand ? generatePixel(x, y, 4, 6, 1.5, 32, 40) : Color{0});
    }
  }
}

TEST(GenerateImageDeathTest, RejectsNegativeSizes) {
  EXPECT_EXIT(generateImage(5, -1, 150.0, 32, 570), testing::ExitedWithCode(1),
              testing::Eq("Error: unhandled exception: value out of range: "
                          "-1 [RangeError]\n"));
  EXPECT_EXIT(generateImage(-2, 3, 150.0, 32, 570), testing::ExitedWithCode(1),
              testing::Eq("Error: unhandled exception: value out of range: "
                          "-2 [RangeError]\n"));
  EXPECT_EXIT(generateImage(kMin, kMin, 150.0, 32, 570),
              testing::ExitedWithCode(1),
              testing::Eq("Error: unhandled exception: value out of range: "
                          "-9223372036854775808 [RangeError]\n"));
}

TEST(GenerateImageDeathTest, MostNegativeIterationLimitOverflows) {
  EXPECT_EXIT(generateImage(2, 2, 150.0, 32, kMin), testing::ExitedWithCode(1),
              testing::Eq("Error: unhandled exception: over- or underflow "
                          "[OverflowError]\n"));
}

TEST(GenerateRowsDeathTest, ChecksEveryIndex) {
  EXPECT_EXIT(
      {
        Image image = newImage(3, 2);
        generateRows(image, 3, 2, 1.0, 32, 10, 0, 3);
      },
      testing::ExitedWithCode(1),
      testing::Eq("Error: unhandled exception: index out of bounds: "
                  "(i: 2) <= (n: 1)  [IndexError]\n"));
  EXPECT_EXIT(
      {
        Image image = newImage(3, 2);
        generateRows(image, 4, 2, 1.0, 32, 10, 0, 1);
      },
      testing::ExitedWithCode(1),
      testing::Eq("Error: unhandled exception: index out of bounds: "
                  "(i: 3) <= (n: 2)  [IndexError]\n"));
}

void limitAddressSpace() {
  const rlimit limit{512u << 20, 512u << 20};
  setrlimit(RLIMIT_AS, &limit);
}

TEST(GenerateImageDeathTest, ReportsExhaustedMemory) {
  if (process::builtWithAddressSanitizer()) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
  }
  // 1 GiB of pixels in 1 MiB rows, under a 512 MiB address space.
  EXPECT_EXIT(
      {
        limitAddressSpace();
        generateImage(1 << 17, 1 << 10, 150.0, 32, 570);
      },
      testing::ExitedWithCode(1), testing::Eq("out of memory"));
  // One row too large to allocate.
  EXPECT_EXIT(
      {
        limitAddressSpace();
        generateImage(kMax / 16, 1, 150.0, 32, 570);
      },
      testing::ExitedWithCode(1), testing::Eq("out of memory"));
}

TEST(GenerateImageDeathTest, SizeBeyondAnyByteCountIsOutOfMemory) {
  // No allocation is attempted, so this holds under the sanitizers too.
  EXPECT_EXIT(generateImage(kMax, 1, 150.0, 32, 570),
              testing::ExitedWithCode(1), testing::Eq("out of memory"));
  EXPECT_EXIT(generateImage(0, kMax, 150.0, 32, 570),
              testing::ExitedWithCode(1), testing::Eq("out of memory"));
}

}  // namespace
}  // namespace mandelbrot
