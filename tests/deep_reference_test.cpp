#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "deep_cases.hpp"
#include "deep_renderer.hpp"
#include "deep_view.hpp"
#include "reference_orbit.hpp"

namespace mandelbrot {
namespace {

// Every pixel of view against the definition at p and 2p bits, as the
// renderer gives it for the range, which may reach beyond the view.
void expectDefinitionsCounts(const DeepRenderer& renderer,
                             const PixelRange& range, std::int64_t radius,
                             std::int64_t limit) {
  const DeepView& view = renderer.view();
  const auto width = range.xEnd - range.xBegin;
  std::vector<std::int64_t> counts(
      static_cast<std::size_t>(width * (range.yEnd - range.yBegin)));
  renderer.counts(range, counts, {});
  const std::int64_t bits = deepPrecision(view);
  for (std::int64_t y = range.yBegin; y < range.yEnd; ++y) {
    for (std::int64_t x = range.xBegin; x < range.xEnd; ++x) {
      const std::int64_t p = deepPixelCount(view, x, y, radius, limit, bits);
      if (p != deepPixelCount(view, x, y, radius, limit, 2 * bits)) continue;
      EXPECT_EQ(counts[static_cast<std::size_t>((y - range.yBegin) * width + x -
                                                range.xBegin)],
                p)
          << "pixel " << x << "," << y;
    }
  }
}

TEST(DeepReference, ServesTilesAtManyLevelsAroundItsAnchor) {
  // The explorer's case: one orbit at the anchor, computed at the deepest
  // tile's precision, for tiles at several zooms and places near it.
  const DeepView anchor{"-0.7436438870371587", "0.1318259042053", "1e18", 16,
                        16};
  const auto reference = makeDeepReference(anchor, 2, 3000, 200);
  const DeepView tiles[] = {
      anchor,
      {"-0.74364388703715870000004", "0.13182590420530000000003", "1e22", 8, 8},
      {"-0.7436438870371587", "0.13182590420530000000000004", "1e26", 8, 8},
      // Coarser than the anchor: its dc leaves the table's reach.
      {"-0.7436438870371587", "0.1318259042053", "1e15", 8, 8},
  };
  for (const DeepView& tile : tiles) {
    SCOPED_TRACE(tile.zoom);
    const DeepRenderer renderer(tile, 2, 3000, reference);
    EXPECT_EQ(renderer.reference(), reference);
    expectDefinitionsCounts(renderer, {0, tile.width, 0, tile.height}, 2, 3000);
  }
}

TEST(DeepReference, VouchesOnlyForWhatAPoorReferenceGets) {
  // The orbit of 0 is 0: against it every delta is the whole z, in
  // doubles, and pixels with long orbits near the boundary lose the digits
  // of their c; the bound must send them to the definition.
  const auto origin = makeDeepReference({"0", "0", "1", 4, 4}, 2, 5000);
  const DeepView tiles[] = {
      {"-0.7436438870371587", "0.1318259042053", "1e13", 16, 16},
      {"-0.10109636384562", "0.95628651080914", "1e9", 16, 16},
  };
  for (const DeepView& tile : tiles) {
    SCOPED_TRACE(tile.centerRe);
    const DeepRenderer renderer(tile, 2, 5000, origin);
    expectDefinitionsCounts(renderer, {0, tile.width, 0, tile.height}, 2, 5000);
    std::printf("[ %s against 0: %lld of %lld pixels redone ]\n",
                tile.centerRe.c_str(),
                static_cast<long long>(renderer.stats().redone),
                static_cast<long long>(renderer.stats().pixels));
  }
}

TEST(DeepReference, CrossesProcessesAsBytes) {
  const DeepView view{"0", "1", "1e40", 12, 8};
  const DeepRenderer original(view, 2, 1500);
  const std::vector<std::uint8_t> bytes =
      exportDeepReference(*original.reference());
  const DeepRenderer imported(view, 2, 1500, importDeepReference(bytes));
  std::vector<std::int64_t> a(96), b(96);
  original.counts({0, 12, 0, 8}, a, {});
  imported.counts({0, 12, 0, 8}, b, {});
  EXPECT_EQ(a, b);
  expectDefinitionsCounts(imported, {0, 12, 0, 8}, 2, 1500);

  std::vector<std::uint8_t> wrongTag = bytes;
  wrongTag[0] ^= 1;
  const std::vector<std::uint8_t> broken[] = {
      {},
      std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 40),
      std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1),
      wrongTag,
  };
  for (const auto& damaged : broken) {
    SCOPED_TRACE(damaged.size());
    EXPECT_THROW(importDeepReference(damaged), std::invalid_argument);
  }
}

TEST(DeepRenderer, GivesEveryThreadTheSameCounts) {
  // Rows from four threads at once, as the band pipeline asks for them.
  const DeepView view{"-2", "0", "1e30", 16, 16};
  const DeepRenderer renderer(view, 4, 800);
  std::vector<std::int64_t> alone(256);
  renderer.counts({0, 16, 0, 16}, alone, {});
  std::vector<std::int64_t> shared(256);
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&, t] {
      for (std::int64_t y = t; y < 16; y += 4) {
        renderer.counts(
            {0, 16, y, y + 1},
            std::span(shared).subspan(static_cast<std::size_t>(16 * y), 16),
            {});
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  EXPECT_EQ(shared, alone);
  EXPECT_EQ(renderer.stats().pixels, 512);
}

TEST(DeepRenderer, BuildsLongTablesOnEveryCore) {
  // An orbit long enough that its table is built on several threads.
  const DeepView view{deep_cases::kSeahorse28942Re,
                      deep_cases::kSeahorse28942Im, "1e50", 2, 2};
  const DeepRenderer renderer(view, 2, 300000);
  expectDefinitionsCounts(renderer, {0, 2, 0, 2}, 2, 300000);
}

TEST(DeepRenderer, CountsPixelsBeyondItsView) {
  const DeepView view{"0", "1", "1e20", 8, 8};
  const DeepRenderer renderer(view, 2, 2000);
  expectDefinitionsCounts(renderer, {6, 40, 5, 9}, 2, 2000);
}

TEST(DeepRenderer, ReportsItsPreparation) {
  using deep_detail::kMaxReferenceSteps;
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const struct {
    DeepView view;
    std::int64_t limit;
    std::int64_t total;  // the orbit's limit and the table's
  } cases[] = {
      {{"0", "1", "1e30", 4, 4}, 5000, 10000},  // the orbit stops at its error
      {{"2", "0", "1e30", 4, 4}, 100, 200},     // it escapes at once
      {{"-2", "0", "1e30", 4, 4}, 0, 0},
      // An orbit keeps kMaxReferenceSteps at most, whatever the limit.
      {{"2", "0", "1e30", 4, 4}, kMaxReferenceSteps, 2 * kMaxReferenceSteps},
      {{"2", "0", "1e30", 4, 4},
       kMaxReferenceSteps + 1,
       2 * kMaxReferenceSteps},
      {{"2", "0", "1e30", 4, 4}, most, 2 * kMaxReferenceSteps},
      // The centre's orbit never ends: the orbit stops there all the same.
      {{"0", "0", "1e30", 4, 4}, most, 2 * kMaxReferenceSteps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view.centerRe + ", limit " + std::to_string(c.limit));
    const std::int64_t ahead = deepPreparationSteps(c.view, 4, c.limit);
    std::atomic<std::int64_t> steps{0};
    const DeepRenderer renderer(c.view, 4, c.limit, &steps);
    EXPECT_EQ(ahead, c.total);
    EXPECT_EQ(steps.load(), ahead);
    EXPECT_EQ(renderer.preparationSteps(), ahead);
  }
  EXPECT_THROW(deepPreparationSteps({"0", "0", "0", 4, 4}, 2, 10),
               std::invalid_argument);
  EXPECT_THROW(deepPreparationSteps({"0", "0", "1e20", 4, 4}, 2, -1),
               std::invalid_argument);
}

TEST(DeepRenderer, RefusesWhatItCannotRender) {
  const DeepView good{"0", "0", "1e20", 4, 4};
  const auto reference = makeDeepReference(good, 2, 10);
  EXPECT_THROW(DeepRenderer({"0", "0", "0", 4, 4}, 2, 10),
               std::invalid_argument);
  EXPECT_THROW(DeepRenderer(good, 0, 10), std::invalid_argument);
  EXPECT_THROW(DeepRenderer(good, 2, -1), std::invalid_argument);
  EXPECT_THROW(
      DeepRenderer(good, 2, 10, std::shared_ptr<const DeepReference>()),
      std::invalid_argument);
  EXPECT_THROW(makeDeepReference({"x", "0", "1", 4, 4}, 2, 10),
               std::invalid_argument);
  const DeepRenderer renderer(good, 2, 10, reference);
  std::vector<std::int64_t> counts(16);
  EXPECT_THROW(renderer.counts({2, 1, 0, 1}, counts, {}),
               std::invalid_argument);
  EXPECT_THROW(renderer.counts({0, 5, 0, 4}, counts, {}),
               std::invalid_argument);
}

}  // namespace
}  // namespace mandelbrot
