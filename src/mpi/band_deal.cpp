#include "band_deal.hpp"

namespace mandelbrot {

namespace {

// A run is this many bands per thread of its rank. Runs that short deal
// a slow region of the image to every rank, and the band pipeline's window
// (four bands a thread) still keeps a rank's threads busy for two runs
// while it waits for the round's offsets.
constexpr std::int64_t kRunBandsPerThread = 2;

}  // namespace

BandDeal dealBands(std::int64_t bands, std::int64_t ranks,
                   std::int64_t threads) {
  BandDeal deal;
  deal.bands = bands;
  deal.ranks = ranks;
  deal.run = kRunBandsPerThread * threads;
  const std::int64_t perRound = deal.run * ranks;
  deal.rounds = (bands - 1) / perRound + 1;
  return deal;
}

BandSelection shareOf(const BandDeal& deal, std::int64_t rank) {
  return {rank * deal.run, deal.run, deal.ranks * deal.run};
}

bool endsRun(const BandDeal& deal, std::int64_t band) {
  return band % deal.run == deal.run - 1 || band == deal.bands - 1;
}

}  // namespace mandelbrot
