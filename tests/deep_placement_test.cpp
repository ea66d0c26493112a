#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "deep_view.hpp"
#include "placement.hpp"
#include "reference_orbit.hpp"

namespace mandelbrot::deep_detail {
namespace {

bool sameBits(ExtFloat a, ExtFloat b) {
  return std::bit_cast<std::uint64_t>(a.m) ==
             std::bit_cast<std::uint64_t>(b.m) &&
         a.e == b.e;
}

// Where the placement holds doubles, a pixel's dc and bound computed in them
// are the very ExtFloats of the general path; past about 1e245, where the
// placement's own error leaves them, the general path alone is taken. The
// reference is a pixel away from the centre, so that the offset is no zero, or
// (last) the centre itself.
TEST(PixelDelta, InDoublesGivesTheExtFloatsOwnValues) {
  const struct {
    DeepView view;
    std::int64_t x, y;  // the reference's pixel
    bool inDoubles;
  } cases[] = {
      {{"-0.75", "0.1", "1e20", 64, 48}, 3, 5, true},
      {{"0", "1", "1e100", 640, 360}, 600, 2, true},
      {{"-1.2506", "0.0201", "3e240", 31, 17}, 0, 16, true},
      {{"-1.2506", "0.0201", "1e260", 31, 17}, 30, 0, false},
      {{"0.25", "-0.5", "1e50", 40, 40}, 20, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view.zoom);
    const std::int64_t bits = deepPrecision(c.view);
    const DeepPoint point = deepPixelPoint(c.view, c.x, c.y, bits);
    const ReferenceOrbit orbit =
        computeReferenceOrbit(point.re, point.im, bits, 2, 10, nullptr);
    const Placement placed = place(c.view, orbit);
    EXPECT_EQ(placed.inDoubles, c.inDoubles);
    Placement general = placed;
    general.inDoubles = false;
    int compared = 0;
    for (std::int64_t y = 0; y <= c.view.height; y += 1 + c.view.height / 7) {
      for (std::int64_t x = 0; x <= c.view.width; x += 1 + c.view.width / 9) {
        const auto fast = pixelDelta(c.view, placed, x, y);
        const auto plain = pixelDelta(c.view, general, x, y);
        ASSERT_TRUE(fast && plain);
        EXPECT_TRUE(sameBits(fast->dc.re, plain->dc.re)) << x << ", " << y;
        EXPECT_TRUE(sameBits(fast->dc.im, plain->dc.im)) << x << ", " << y;
        EXPECT_TRUE(sameBits(fast->error, plain->error)) << x << ", " << y;
        ++compared;
      }
    }
    EXPECT_GE(compared, 40);
  }
}

}  // namespace
}  // namespace mandelbrot::deep_detail
