#pragma once

#include <cstdint>

#include "image_stream.hpp"

namespace mandelbrot {

/// How a file's bands are dealt to the ranks of a job: runs of `run`
/// consecutive bands in turn, rank r taking runs r, r + ranks, ...; a round
/// is one run of each rank, and `rounds` of them cover the bands.
struct BandDeal {
  std::int64_t bands = 0;
  std::int64_t ranks = 1;
  std::int64_t run = 1;
  std::int64_t rounds = 0;
};

/// The deal of bands (at least 1) to ranks that each render on threads.
BandDeal dealBands(std::int64_t bands, std::int64_t ranks,
                   std::int64_t threads);

/// The bands rank renders, for 0 <= rank < deal.ranks.
BandSelection shareOf(const BandDeal& deal, std::int64_t rank);

/// Whether band is the last of its run, the one that completes its rank's
/// part of a round.
bool endsRun(const BandDeal& deal, std::int64_t band);

}  // namespace mandelbrot
