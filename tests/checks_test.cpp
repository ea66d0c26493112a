/*
 * Tests the checked 64-bit arithmetic, range and index helpers, first with values that must pass
 * and then with ones that must end the process. The death tests run each statement in a child
 * process and expect exit status 1. testing::Eq compares the whole of standard error, so blanks
 * and line ends count too.
 */
#include "checks.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace mandelbrot {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(CheckedAdd, ReturnsSumsThatFit) {
  EXPECT_EQ(checkedAdd(2, 3), 5);
  EXPECT_EQ(checkedAdd(kMax - 1, 1), kMax);
  // The sum is -1 because kMin lies one further from zero than kMax.
  EXPECT_EQ(checkedAdd(kMin, kMax), -1);
  EXPECT_EQ(checkedAdd(kMin + 1, -1), kMin);
}

TEST(CheckedSub, ReturnsDifferencesThatFit) {
  EXPECT_EQ(checkedSub(2, 3), -1);
  EXPECT_EQ(checkedSub(kMin + 1, 1), kMin);
  // The lowest result that fits: -1 - (2^63 - 1) is exactly -2^63.
  EXPECT_EQ(checkedSub(-1, kMax), kMin);
  EXPECT_EQ(checkedSub(0, -kMax), kMax);
}

TEST(CheckedRange, AcceptsBothEnds) {
  EXPECT_EQ(checkedRange(0, 0, 255), 0);
  EXPECT_EQ(checkedRange(255, 0, 255), 255);
  EXPECT_EQ(checkedRange(kMin, kMin, kMax), kMin);
  EXPECT_EQ(checkedRange(kMax, kMin, kMax), kMax);
}

// The second argument is a length, so the largest index accepted is one less than it.
TEST(CheckedIndex, AcceptsIndicesBelowTheLength) {
  EXPECT_EQ(checkedIndex(0, 1), 0);
  EXPECT_EQ(checkedIndex(599, 600), 599);
}

// Addition and subtraction share this message, in both directions of overflow.
constexpr const char* kOverflow =
    "Error: unhandled exception: over- or underflow [OverflowError]\n";

TEST(CheckedArithmeticDeathTest, OverflowIsFatal) {
  EXPECT_EXIT(checkedAdd(kMax, 1), testing::ExitedWithCode(1),
              testing::Eq(kOverflow));
  EXPECT_EXIT(checkedAdd(kMin, -1), testing::ExitedWithCode(1),
              testing::Eq(kOverflow));
  EXPECT_EXIT(checkedSub(kMin, 1), testing::ExitedWithCode(1),
              testing::Eq(kOverflow));
  // kMin has no positive counterpart: 0 - kMin would be 2^63, one more than kMax.
  EXPECT_EXIT(checkedSub(0, kMin), testing::ExitedWithCode(1),
              testing::Eq(kOverflow));
}

TEST(CheckedRangeDeathTest, ReportsTheRejectedValue) {
  EXPECT_EXIT(checkedRange(256, 0, 255), testing::ExitedWithCode(1),
              testing::Eq("Error: unhandled exception: value out of range: "
                          "256 [RangeError]\n"));
  // The lowest value also checks that the sign and all 19 digits are printed.
  EXPECT_EXIT(checkedRange(kMin, 0, kMax), testing::ExitedWithCode(1),
              testing::Eq("Error: unhandled exception: value out of range: "
                          "-9223372036854775808 [RangeError]\n"));
}

TEST(CheckedIndexDeathTest, ReportsIndexAndLastIndex) {
  // The message ends with a blank after its last parenthesis.
  EXPECT_EXIT(checkedIndex(3, 3), testing::ExitedWithCode(1),
              testing::Eq("Error: unhandled exception: index out of bounds: "
                          "(i: 3) <= (n: 2)  [IndexError]\n"));
  // An empty sequence has last index -1.
  EXPECT_EXIT(checkedIndex(0, 0), testing::ExitedWithCode(1),
              testing::Eq("Error: unhandled exception: index out of bounds: "
                          "(i: 0) <= (n: -1)  [IndexError]\n"));
  // A negative index is refused as well, with the same message and the last index 4 for length 5.
  EXPECT_EXIT(checkedIndex(-1, 5), testing::ExitedWithCode(1),
              testing::Eq("Error: unhandled exception: index out of bounds: "
                          "(i: -1) <= (n: 4)  [IndexError]\n"));
}

TEST(FatalErrorDeathTest, WritesKindAndMessage) {
  EXPECT_EXIT(fatalError("IOError", "disk on fire"), testing::ExitedWithCode(1),
              testing::Eq("Error: unhandled exception: disk on fire "
                          "[IOError]\n"));
  // This message has neither the usual prefix nor a line end.
  EXPECT_EXIT(outOfMemory(), testing::ExitedWithCode(1),
              testing::Eq("out of memory"));
}

}  // namespace
}  // namespace mandelbrot
