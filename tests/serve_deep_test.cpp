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
      // Over the reference the tile before made.
      {"/deep/111/1/1.png?iterations=80&coloring=smooth", re, im, 111, 1, 1,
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
  for (const std::int64_t n : {1, 2}) {
    SCOPED_TRACE(n);
    const auto res = running.get(
        "/view.png?re=" + view.centerRe + "&im=" + view.centerIm +
        "&zoom=" + view.zoom +
        "&width=24&height=16&iterations=50&coloring=smooth&samples=" +
        std::to_string(n));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto image = testing_png::readPngBytes(res->body);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 24u);
    // Each pixel the mean, rounded half up, of its sub-pixels' colours,
    // each sub-pixel its own orbit's.
    const DeepView fine = deepSampleView(view, n);
    const std::int64_t bits = deepPrecision(fine);
    std::int64_t apart = 0;
    for (std::int64_t y = 0; y < 16; ++y) {
      for (std::int64_t x = 0; x < 24; ++x) {
        std::int64_t sum[3] = {0, 0, 0};
        for (std::int64_t j = 0; j < n; ++j) {
          for (std::int64_t i = 0; i < n; ++i) {
            EscapeState state;
            const std::int64_t count = deepPixelCount(
                fine, n * x + i, n * y + j, 32, 50, bits, &state);
            const Color c = colorOfEscape(palette, count, state);
            sum[0] += c >> 16;
            sum[1] += (c >> 8) & 0xFF;
            sum[2] += c & 0xFF;
          }
        }
        const png_byte* p = &image->rows[static_cast<std::size_t>(y)]
                                        [static_cast<std::size_t>(3 * x)];
        for (int k = 0; k < 3; ++k) {
          apart += p[k] != (sum[k] + n * n / 2) / (n * n);
        }
      }
    }
    EXPECT_EQ(apart, 0);
    const testing_png::Entries texts = testing_png::textsBeforePixels(*image);
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[1].second, view.centerRe + "," + view.centerIm);
    EXPECT_EQ(texts[2].second, view.zoom);
  }
}

TEST(DeepReferenceSpan, ReachesSixteenLevelsEitherWayAndRoundsTheLimitUp) {
  struct Case {
    std::int64_t level, limit;
    DeepReferenceSpan want;
  };
  const Case cases[] = {
      {259, 5000, {5120, 243, 275}},          // steps of 512 from 4096
      {259, 5120, {5120, 243, 275}},          // on a step already
      {50, 570, {576, 46, 66}},               // not above level 46
      {9995, 100000, {100000, 9979, 10000}},  // not beyond either limit
      {100, 15, {15, 84, 116}},               // too few to round
      {100, 17, {18, 84, 116}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.level << " " << c.limit);
    const DeepReferenceSpan got = deepReferenceSpan(c.level, c.limit);
    EXPECT_EQ(got.maxIterations, c.want.maxIterations);
    EXPECT_EQ(got.shallowest, c.want.shallowest);
    EXPECT_EQ(got.finest, c.want.finest);
  }
}

// One reference per anchor and radius, for every level and limit it
// covers, in the order a page asks for them.
TEST(DeepReferences, SharesOneReferenceAcrossLevelsAndLimits) {
  DeepReferences references(std::int64_t{1} << 30);
  struct Case {
    const char* re;
    std::int64_t level, radius, limit;
    std::int64_t made;  // references made after it
    bool sameAsBefore;  // the reference of the case before
  };
  const Case cases[] = {
      {"-0.75", 60, 32, 100, 1, false},
      {"-0.75", 61, 32, 100, 1, true},   // a second level
      {"-0.75", 76, 32, 90, 1, true},    // fewer iterations, 16 levels on
      {"-0.75", 77, 32, 100, 2, false},  // beyond: a new one
      {"-0.75", 60, 32, 100, 2, true},   // which covers the old one's too
      {"-0.75", 60, 32, 200, 3, false},  // more iterations
      {"-0.75", 60, 4, 100, 4, false},   // another radius
      {"-0.7", 60, 32, 100, 5, false},   // another anchor
  };
  std::shared_ptr<const DeepReference> before;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.re << " " << c.level << " " << c.radius
                                    << " " << c.limit);
    const auto renderer =
        references.renderer(c.re, "0.1", c.level, c.radius, c.limit);
    EXPECT_EQ(references.made(), c.made);
    EXPECT_EQ(renderer->reference() == before, c.sameAsBefore);
    EXPECT_EQ(renderer->view().zoom, powerOfTwoText(6 + c.level));
    before = renderer->reference();
  }
  EXPECT_GT(references.bytes(), 0);
  EXPECT_THROW(references.renderer("x", "0", 50, 32, 50),
               std::invalid_argument);
}

// The references' bytes stay within the capacity: the oldest go first,
// and one larger than it all is not kept.
TEST(DeepReferences, KeepsTheirBytesWithinTheCapacity) {
  DeepReferences probe(std::int64_t{1} << 30);
  probe.renderer("-0.1", "0.1", 60, 32, 1000);
  const std::int64_t one = probe.bytes();
  // Inside the cardioid: the orbit never escapes, 20 bytes an iteration.
  ASSERT_GT(one, 1000 * 20);
  struct Case {
    std::int64_t capacity;
    std::int64_t madeAgain;  // made in all, the first anchor asked again
  };
  const Case cases[] = {
      {3 * one / 2, 3},  // room for one: the first was let go
      {3 * one, 2},      // room for both
      {one - 1, 3},      // none kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    DeepReferences references(c.capacity);
    references.renderer("-0.1", "0.1", 60, 32, 1000);
    references.renderer("-0.12", "0.1", 60, 32, 1000);
    EXPECT_LE(references.bytes(), c.capacity);
    references.renderer("-0.1", "0.1", 61, 32, 1000);
    EXPECT_EQ(references.made(), c.madeAgain);
  }
}

// Threads asking at once for tiles of several levels of one anchor all get
// the reference one of them made.
TEST(DeepReferences, MakesAnAnchorsReferenceOnceForThreadsAskingAtOnce) {
  DeepReferences references(std::int64_t{1} << 30);
  std::vector<std::shared_ptr<const DeepReference>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < got.size(); ++k) {
    threads.emplace_back([&, k] {
      got[k] = references
                   .renderer("-0.75", "0.1", 70 + static_cast<std::int64_t>(k),
                             32, 100)
                   ->reference();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& reference : got) EXPECT_EQ(reference, got[0]);
  EXPECT_EQ(references.made(), 1);
}

// The server's tiles of one anchor share its reference across levels.
TEST(TileServer, ReusesAnAnchorsReferenceAtEveryLevel) {
  RunningServer running;
  const std::string anchor = "&re=-1.7490799&im=0.000000031";
  struct Case {
    const char* path;
    std::int64_t made;
  };
  const Case cases[] = {
      {"/deep/60/0/0.png?iterations=300", 1},
      {"/deep/61/-1/2.png?iterations=300", 1},  // a second level
      {"/deep/75/3/0.png?iterations=300", 1},
      {"/deep/60/0/0.png?iterations=400", 2},  // more iterations
      {"/deep/62/0/0.png?iterations=300", 2},  // which serve fewer too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto res = running.get(c.path + anchor);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(running.server().deepReferencesMade(), c.made);
  }
}

}  // namespace
}  // namespace mandelbrot
