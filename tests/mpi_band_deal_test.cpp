// How bands are dealt to ranks: every band to one rank, in runs, rounds
// that cover the file.
#include <gtest/gtest.h>

#include <vector>

#include "band_deal.hpp"

namespace mandelbrot {
namespace {

TEST(DealBands, GivesEveryBandToOneRankInRunsOfRounds) {
  struct Case {
    std::int64_t bands;
    std::int64_t ranks;
    std::int64_t threads;
  };
  const Case cases[] = {
      {1, 1, 1},    // one band
      {1, 4, 3},    // fewer bands than ranks
      {12, 2, 3},   // whole rounds
      {13, 2, 3},   // a band past them
      {750, 4, 2},  // 8000 x 6000
      {97, 3, 1},   // runs of 2, the last short
      {5, 7, 1},    // ranks with nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bands << " bands, " << c.ranks
                                    << " ranks, " << c.threads << " threads");
    const BandDeal deal = dealBands(c.bands, c.ranks, c.threads);
    std::vector<int> owners(static_cast<std::size_t>(c.bands), -1);
    std::int64_t lastRound = 0;
    for (std::int64_t rank = 0; rank < c.ranks; ++rank) {
      const BandSelection share = shareOf(deal, rank);
      for (std::int64_t k = 0;; ++k) {
        const std::int64_t band =
            share.first + (k / share.run) * share.every + k % share.run;
        if (band >= c.bands) break;
        auto& owner = owners[static_cast<std::size_t>(band)];
        EXPECT_EQ(owner, -1) << "band " << band << " twice";
        owner = static_cast<int>(rank);
        lastRound = std::max(lastRound, band / (deal.run * c.ranks));
        // A run ends at its last band, or at the file's.
        const bool last = k % share.run == share.run - 1 || band + 1 == c.bands;
        EXPECT_EQ(endsRun(deal, band), last) << "band " << band;
      }
    }
    for (std::int64_t b = 0; b < c.bands; ++b) {
      EXPECT_NE(owners[static_cast<std::size_t>(b)], -1) << "band " << b;
    }
    EXPECT_EQ(deal.rounds, lastRound + 1);
  }
}

}  // namespace
}  // namespace mandelbrot
