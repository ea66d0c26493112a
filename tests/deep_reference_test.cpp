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
    for (const bool second : {true, false}) {
      SCOPED_TRACE(tile.centerRe + (second ? ", second references" : ""));
      DeepOptions options;
      options.secondReferences = second;
      const DeepRenderer renderer(tile, 2, 5000, origin, options);
      expectDefinitionsCounts(renderer, {0, tile.width, 0, tile.height}, 2,
                              5000);
      const DeepStats stats = renderer.stats();
      std::printf(
          "[ %s against 0: %lld of %lld pixels redone, %lld by the "
          "definition, %lld second references ]\n",
          tile.centerRe.c_str(), static_cast<long long>(stats.redone),
          static_cast<long long>(stats.pixels),
          static_cast<long long>(stats.byDefinition),
          static_cast<long long>(stats.references));
      // The blocks' own references vouch for what the origin's cannot.
      EXPECT_GT(stats.redone, 0);
      if (second) {
        EXPECT_GT(stats.references, 0);
        EXPECT_LT(stats.byDefinition, stats.redone);
      } else {
        EXPECT_EQ(stats.byDefinition, stats.redone);
      }
    }
  }
}

TEST(DeepReference, ACountAloneIsVouchedForWithoutItsStatesTolerance) {
  // Against the origin many pixels escape by a sure margin with a bound too
  // wide for their states: asked for counts alone, the renderer keeps
  // them, and they are the counts it gives with the states.
  const auto origin = makeDeepReference({"0", "0", "1", 4, 4}, 32, 3000);
  const DeepView view{"-0.7436438870371587", "0.1318259042053", "1e11", 24, 16};
  DeepOptions options;
  options.secondReferences = false;
  const DeepRenderer withStates(view, 32, 3000, origin, options);
  const DeepRenderer countsAlone(view, 32, 3000, origin, options);
  const auto n = static_cast<std::size_t>(view.width * view.height);
  std::vector<std::int64_t> a(n), b(n);
  std::vector<EscapeState> states(n);
  withStates.counts({0, view.width, 0, view.height}, a, states);
  countsAlone.counts({0, view.width, 0, view.height}, b, {});
  EXPECT_EQ(a, b);
  EXPECT_LT(countsAlone.stats().redone, withStates.stats().redone);
  expectDefinitionsCounts(countsAlone, {0, view.width, 0, view.height}, 32,
                          3000);
}

TEST(DeepReference, SecondReferencesGiveEveryPartitionTheSamePixels) {
  // Against the origin most pixels need their block's reference: the
  // outcome must not depend on which ranges, in which order, ask for them.
  const auto origin = makeDeepReference({"0", "0", "1", 4, 4}, 2, 5000);
  const DeepView view{"-0.7436438870371587", "0.1318259042053", "1e13", 70, 40};
  const auto n = static_cast<std::size_t>(view.width * view.height);
  std::vector<std::int64_t> whole(n);
  std::vector<EscapeState> wholeStates(n);
  const DeepRenderer once(view, 2, 5000, origin);
  once.counts({0, view.width, 0, view.height}, whole, wholeStates);
  ASSERT_GT(once.stats().references, 1);
  // Pieces of 7 x 5 from the bottom right, each from a renderer of its own
  // state, and the same pieces sharing one renderer on four threads.
  const DeepRenderer shared(view, 2, 5000, origin);
  std::vector<PixelRange> pieces;
  for (std::int64_t y = view.height; y > 0; y -= 5) {
    for (std::int64_t x = view.width; x > 0; x -= 7) {
      pieces.push_back({std::max<std::int64_t>(x - 7, 0), x,
                        std::max<std::int64_t>(y - 5, 0), y});
    }
  }
  std::vector<std::int64_t> fromShared(n);
  std::vector<EscapeState> fromSharedStates(n);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < pieces.size();) {
        const PixelRange& r = pieces[i];
        const auto size =
            static_cast<std::size_t>((r.xEnd - r.xBegin) * (r.yEnd - r.yBegin));
        std::vector<std::int64_t> counts(size);
        std::vector<EscapeState> states(size);
        shared.counts(r, counts, states);
        std::size_t k = 0;
        for (std::int64_t y = r.yBegin; y < r.yEnd; ++y) {
          for (std::int64_t x = r.xBegin; x < r.xEnd; ++x, ++k) {
            const auto j = static_cast<std::size_t>(y * view.width + x);
            fromShared[j] = counts[k];
            fromSharedStates[j] = states[k];
          }
        }
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  for (std::size_t j = 0; j < n; ++j) {
    ASSERT_EQ(fromShared[j], whole[j]) << "pixel " << j;
    ASSERT_EQ(fromSharedStates[j].re, wholeStates[j].re) << "pixel " << j;
    ASSERT_EQ(fromSharedStates[j].im, wholeStates[j].im) << "pixel " << j;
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
