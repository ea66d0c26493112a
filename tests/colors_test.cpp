#include "colors.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace mandelbrot {
namespace {

TEST(Rgb, PacksComponents) {
  EXPECT_EQ(rgb(0, 0, 0), 0);
  EXPECT_EQ(rgb(255, 45, 0), 0xFF2D00);
  EXPECT_EQ(rgb(0x12, 0x34, 0x56), 0x123456);
  EXPECT_EQ(rgb(255, 255, 255), 0xFFFFFF);
}

TEST(ToHex, WritesExactlyLenDigits) {
  struct Case {
    std::int64_t x;
    std::int64_t len;
    std::string hex;
  };
  const Case cases[] = {
      {0, 1, "0"},
      {0xFF2D00, 6, "FF2D00"},
      {291, 2, "23"},  // 0x123: the high digit is dropped
      {291, 8, "00000123"},
      {-1, 4, "FFFF"},  // two's complement
      {-2, 6, "FFFFFE"},
      {-16, 2, "F0"},
      {-1, 20, std::string(20, 'F')},  // padded with F beyond 64 bits
      {std::numeric_limits<std::int64_t>::min(), 17, "F8000000000000000"},
      {std::numeric_limits<std::int64_t>::max(), 18, "007FFFFFFFFFFFFFFF"},
      {0x0123456789ABCDEF, 16, "0123456789ABCDEF"},
      {5, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "toHex(" << c.x << ", " << c.len << ")");
    EXPECT_EQ(toHex(c.x, c.len), c.hex);
  }
}

TEST(ToString, IsHashAndSixDigits) {
  EXPECT_EQ(toString(0), "#000000");
  EXPECT_EQ(toString(0xFFFFFF), "#FFFFFF");
  EXPECT_EQ(toString(rgb(255, 45, 0)), "#FF2D00");
  EXPECT_EQ(toString(rgb(1, 2, 3)), "#010203");
}

TEST(ToHexDeathTest, NegativeLengthIsARangeError) {
  EXPECT_EXIT(toHex(1, -3), testing::ExitedWithCode(1),
              testing::Eq("Error: unhandled exception: value out of range: "
                          "-3 [RangeError]\n"));
}

}  // namespace
}  // namespace mandelbrot
