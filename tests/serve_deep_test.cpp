// Deep tiles: ranges of one view centred on their anchor, each pixel its
// own orbit in MPFR, and their parameters refused with reasons.
#include <gtest/gtest.h>
#include <png.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coloring.hpp"
#include "deep_tiles.hpp"
#include "png_reader.hpp"
#include "requests.hpp"
#include "serve_harness.hpp"

namespace mandelbrot {
namespace {

TEST(PowerOfTwoText, WritesEveryDigit) {
  EXPECT_EQ(powerOfTwoText(0), "1");
  EXPECT_EQ(powerOfTwoText(10), "1024");
  EXPECT_EQ(powerOfTwoText(64), "18446744073709551616");
  EXPECT_EQ(powerOfTwoText(166).size(), 50u);  // 2^166 = 9.35e49
  EXPECT_EQ(powerOfTwoText(166).substr(0, 6), "935361");
}

TEST(ParseDeepTile, RefusesEachBadParameterWithItsReason) {
  const QueryParams good = {{"re", "-0.75"}, {"im", "0.1"}};
  struct Case {
    const char* level;
    const char* column;
    std::string key;  // replaced or removed in good
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"46", "0", "", "", ""},
      {"10000", "-2147483648", "", "", ""},
      {"45", "0", "", "", "level: '45' is not within 46 to 10000"},
      {"10001", "0", "", "", "level: '10001' is not within 46 to 10000"},
      {"50", "2147483648", "", "",
       "column: '2147483648' is not within "
       "-2147483648 to 2147483647"},
      {"50", "0", "re", "", "re: missing"},
      {"50", "0", "re", "0x1p-3",
       "re: '0x1p-3' is not a decimal of at most 2000 characters"},
      {"50", "0", "im", "1e-" + std::string(3, '9') + "9", ""},
      {"50", "0", "im", "9.5", "im: '9.5' is not within -8 to 8"},
      {"50", "0", "re", "0." + std::string(2000, '1'),
       "re: '0.11111111111111111111111111111111111111...' is not a decimal "
       "of at most 2000 characters"},
      {"50", "0", "iterations", "0",
       "iterations: '0' is not within 1 to 100000"},
      {"50", "0", "zoom", "2", "unknown parameter 'zoom'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << " " << c.column << " "
                                    << c.key << "=" << c.value.substr(0, 20));
    QueryParams query = good;
    if (!c.key.empty()) {
      query.erase(c.key);
      if (!c.value.empty()) query.emplace(c.key, c.value);
    }
    EXPECT_EQ(parseDeepTile(c.level, c.column, "0", query).error, c.error);
  }
}

// Every pixel of a tile is the definition's, the count of its own orbit at
// the anchor's view's precision, coloured: checked at a lattice of pixels
// of tiles either side of the anchor.
TEST(TileServer, ServesDeepTilesAsRangesOfTheAnchorsView) {
  RunningServer running;
  struct Case {
    const char* path;
    std::string re, im;
    std::int64_t level, column, row;
    Palette palette;
  };
  // Beside the needle's tip, -2, where counts change from pixel to pixel
  // at any depth with few iterations.
  const std::string re = "-2.00000000000000000000000000000000000712";
  const std::string im = "0.00000000000000000000000000000000000000345";
  const Case cases[] = {
      {"/deep/110/-1/0.png?iterations=80&coloring=smooth", re, im, 110, -1, 0,
       Palette{Coloring::Smooth, 64, 32, 80}},
      {"/deep/121/2/-3.png?iterations=90&coloring=cyclic&period=9", re, im, 121,
       2, -3, Palette{Coloring::Cyclic, 9, 32, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto res =
        running.get(std::string(c.path) + "&re=" + c.re + "&im=" + c.im);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto image = testing_png::readPngBytes(res->body);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 256u);
    // Written out here rather than by deepLevelView and deepTileRange, so
    // that a slip in either shows: 2^40 a side, tile (column, row) from
    // pixel 2^39 + 256 column across and 2^39 + 256 row down.
    const DeepView view{c.re, c.im, powerOfTwoText(6 + c.level),
                        std::int64_t{1} << 40, std::int64_t{1} << 40};
    const std::int64_t bits = deepPrecision(view);
    const PixelRange range{(std::int64_t{1} << 39) + 256 * c.column, 0,
                           (std::int64_t{1} << 39) + 256 * c.row, 0};
    std::int64_t apart = 0;
    for (std::int64_t y = 0; y < 256; y += 15) {
      for (std::int64_t x = 0; x < 256; x += 15) {
        EscapeState state;
        const std::int64_t count = deepPixelCount(
            view, range.xBegin + x, range.yBegin + y, c.palette.radius,
            c.palette.maxIterations, bits, &state);
        const Color want = colorOfEscape(c.palette, count, state);
        const png_byte* p = &image->rows[static_cast<std::size_t>(y)]
                                        [static_cast<std::size_t>(3 * x)];
        apart += rgb(p[0], p[1], p[2]) != want ? 1 : 0;
      }
    }
    EXPECT_EQ(apart, 0);
    // Asked again, the same bytes, from the cache.
    const auto again =
        running.get(std::string(c.path) + "&re=" + c.re + "&im=" + c.im);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, res->body);
  }
}

// A saved view past the doubles is rendered from its decimals: each pixel
// the definition's for that view, and the record its strings.
TEST(TileServer, SavesADeepViewFromItsDecimals) {
  RunningServer running;
  const DeepView view{"-0.74364388703715870475219150611477",
                      "0.13182590420531197049313205638514",
                      "73786976294838206464", 24, 16};  // 2^66
  const Palette palette{Coloring::Smooth, 64, 32, 50};
  const auto res = running.get("/view.png?re=" + view.centerRe +
                               "&im=" + view.centerIm + "&zoom=" + view.zoom +
                               "&width=24&height=16&iterations=50"
                               "&coloring=smooth");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto image = testing_png::readPngBytes(res->body);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 24u);
  const std::int64_t bits = deepPrecision(view);
  std::int64_t apart = 0;
  for (std::int64_t y = 0; y < 16; ++y) {
    for (std::int64_t x = 0; x < 24; ++x) {
      EscapeState state;
      const std::int64_t count =
          deepPixelCount(view, x, y, 32, 50, bits, &state);
      const png_byte* p = &image->rows[static_cast<std::size_t>(y)]
                                      [static_cast<std::size_t>(3 * x)];
      apart += rgb(p[0], p[1], p[2]) != colorOfEscape(palette, count, state);
    }
  }
  EXPECT_EQ(apart, 0);
  const testing_png::Entries texts = testing_png::textsBeforePixels(*image);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[1].second, view.centerRe + "," + view.centerIm);
  EXPECT_EQ(texts[2].second, view.zoom);
}

TEST(DeepRenderers, SharesOneRendererPerViewAndKeepsABoundedNumber) {
  DeepRenderers renderers(2);
  const DeepView a = deepLevelView("-0.75", "0.1", 50);
  const auto first = renderers.get(a, 32, 50);
  EXPECT_EQ(renderers.get(a, 32, 50), first);
  EXPECT_NE(renderers.get(a, 32, 51), first);  // another limit
  EXPECT_NE(renderers.get(deepLevelView("-0.75", "0.1", 51), 32, 50),
            renderers.get(a, 32, 51));
  EXPECT_EQ(renderers.size(), 2u);
  EXPECT_NE(renderers.get(a, 32, 50), first);  // let go, prepared anew
  EXPECT_THROW(renderers.get(deepLevelView("x", "0", 50), 32, 50),
               std::invalid_argument);
  EXPECT_LE(renderers.size(), 2u);  // the failed one is not kept
}

// Threads asking at once for one view all get the renderer one of them
// prepared.
TEST(DeepRenderers, PreparesAViewOnceForThreadsAskingAtOnce) {
  DeepRenderers renderers(4);
  const DeepView view = deepLevelView("-0.75", "0.1", 70);
  std::vector<std::shared_ptr<const DeepRenderer>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < got.size(); ++k) {
    threads.emplace_back([&, k] { got[k] = renderers.get(view, 32, 100); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& renderer : got) EXPECT_EQ(renderer, got[0]);
  EXPECT_EQ(renderers.size(), 1u);
}

}  // namespace
}  // namespace mandelbrot
