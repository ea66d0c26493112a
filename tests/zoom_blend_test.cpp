// The zoom's path and its frames between keyframes, in-process: where
// frames and keyframes lie, and FrameBlender against blendPixel, its
// definition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "frame_blend.hpp"
#include "zoom_path.hpp"

namespace mandelbrot {
namespace {

TEST(ZoomPath, PutsKeyframesAtMost2xApartAndTheEndsWhereTyped) {
  struct Case {
    std::string from, to;
    std::int64_t frames;
    std::int64_t keyframes;
  };
  const Case cases[] = {
      {"45", "4.5e13", 300, 41},  // 2^39.9: 40 steps
      {"100", "1600", 10, 5},     // exactly 2^4: 4 steps, none more
      {"1600", "100", 10, 5},     // outward
      {"400", "400", 3, 1},       // standing still
      {"1", "1e3000", 7, 9967},   // far beyond doubles
      {"3", "5", 1, 2},           // one frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " to " + c.to);
    const ZoomPath path = makeZoomPath(c.from, c.to, c.frames);
    EXPECT_EQ(path.keyframes, c.keyframes);
    const double ratio = keyframeRatio(path);
    EXPECT_LE(ratio, 2.0 + 1e-12);
    EXPECT_GE(ratio, 1.0);
    const double last = static_cast<double>(path.keyframes - 1);
    const double first = framePlace(path, 0);
    const double end = framePlace(path, c.frames - 1);
    EXPECT_EQ(zoomAt(path, first), c.frames == 1 ? path.low : c.from);
    EXPECT_EQ(path.inward ? first : end, 0.0);
    if (c.frames > 1) {
      EXPECT_EQ(zoomAt(path, end), c.to);
      EXPECT_EQ(path.inward ? end : first, last);
    }
    // Each keyframe is `ratio` deeper than the one before.
    for (std::int64_t j = 1; j < std::min<std::int64_t>(path.keyframes, 4);
         ++j) {
      EXPECT_NEAR(doublingsBetween(zoomAt(path, static_cast<double>(j - 1)),
                                   zoomAt(path, static_cast<double>(j))),
                  std::log2(ratio), 1e-12);
    }
  }
}

TEST(ZoomPath, FollowsTheIterationRule) {
  struct Case {
    std::string zoom;
    std::int64_t width, height;
    double magnification;
  };
  const Case cases[] = {
      {"45", 320, 180, 1.0},       // the whole set
      {"4.5e13", 320, 180, 1e12},  // 10^12 deeper
      {"10", 320, 180, 1.0},       // shallower than the whole set
      {"2.5e100", 1000, 1200, 1e98},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zoom);
    EXPECT_EQ(autoIterations(c.zoom, c.width, c.height),
              1000 + static_cast<std::int64_t>(std::floor(
                         1000.0 * std::log10(c.magnification) + 1e-9)));
  }
}

// A keyframe of random colours, the same for a seed.
RgbImage noise(std::int64_t width, std::int64_t height, unsigned seed) {
  RgbImage image{width, height, {}};
  for (std::int64_t i = 0; i < width * height * 3; ++i) {
    seed = seed * 1103515245U + 12345U;
    image.rgb.push_back(static_cast<std::uint8_t>(seed >> 16));
  }
  return image;
}

TEST(FrameBlender, FollowsBlendPixel) {
  struct Case {
    const char* what;
    std::int64_t width, height;
    double scale, ratio, weight;
    bool high;
  };
  const Case cases[] = {
      {"on a keyframe", 20, 12, 1.0, 2.0, 0.0, false},
      {"a third of the way", 20, 12, 1.26, 2.0, 0.33, true},
      {"all but at the next", 20, 12, 1.999, 2.0, 0.999, true},
      {"just past, high fading at its edge", 40, 30, 1.02, 1.9, 0.03, true},
      {"odd sides", 7, 5, 1.5, 1.7, 0.6, true},
      {"one pixel", 1, 1, 1.4, 2.0, 0.5, true},
      {"high far from covering the edges", 100, 60, 1.0001, 2.0, 1e-4, true},
      {"the last keyframe alone, magnified", 16, 9, 1.7, 2.0, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t kw = c.width + 2 * kKeyframeMargin;
    const std::int64_t kh = c.height + 2 * kKeyframeMargin;
    const RgbImage low = noise(kw, kh, 1);
    const RgbImage high = noise(kw, kh, 2);
    const FrameBlend blend{&low, c.high ? &high : nullptr, c.scale, c.ratio,
                           c.weight};
    std::vector<std::uint8_t> rgb(
        static_cast<std::size_t>(c.width * c.height * 3));
    const FrameBlender blender(blend, c.width, c.height);
    // In two calls, as threads would take the rows.
    blender.rows(0, c.height / 2, rgb.data());
    blender.rows(
        c.height / 2, c.height,
        rgb.data() + static_cast<std::size_t>(c.height / 2 * c.width * 3));
    for (std::int64_t y = 0; y < c.height; ++y) {
      for (std::int64_t x = 0; x < c.width; ++x) {
        const auto want = blendPixel(blend, c.width, c.height, x, y);
        const auto at = static_cast<std::size_t>((y * c.width + x) * 3);
        for (std::size_t k = 0; k < 3; ++k) {
          ASSERT_LE(std::abs(int{rgb[at + k]} - int{want[k]}), 1)
              << "pixel " << x << "," << y;
        }
        if (c.scale == 1.0 && c.weight == 0.0) {
          // The keyframe's own pixel, whole.
          const auto from = static_cast<std::size_t>(
              ((y + kKeyframeMargin) * kw + x + kKeyframeMargin) * 3);
          for (std::size_t k = 0; k < 3; ++k) {
            ASSERT_EQ(rgb[at + k], low.rgb[from + k]);
            ASSERT_EQ(want[k], low.rgb[from + k]);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace mandelbrot
