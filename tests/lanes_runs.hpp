// Pixels perturbed four at a time in the lanes and one at a time, for the
// tests and the fuzz target that hold the lanes to the one-pixel path.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "deep_reference.hpp"
#include "perturbation.hpp"

namespace mandelbrot::deep_detail::testing_lanes {

/// The setup a renderer makes against reference.
inline Perturbation setupAgainst(const DeepReference& reference,
                                 std::int64_t radius, std::int64_t limit,
                                 bool states) {
  Perturbation setup;
  setup.orbit = &reference.orbit;
  setup.table = radius >= reference.orbit.radius ? &reference.table : nullptr;
  setup.radius = radius;
  setup.maxIterations = limit;
  setup.states = states;
  return setup;
}

/// Whether two outcomes are the same, their states bit for bit.
inline bool sameOutcome(const PixelOutcome& a, const PixelOutcome& b) {
  return a.vouched == b.vouched && a.count == b.count &&
         std::bit_cast<std::uint64_t>(a.state.re) ==
             std::bit_cast<std::uint64_t>(b.state.re) &&
         std::bit_cast<std::uint64_t>(a.state.im) ==
             std::bit_cast<std::uint64_t>(b.state.im);
}

/// Every pixel's outcome in the lanes and alone, the pixels handed over run
/// at a time (the last run shorter).
inline void outcomesInRuns(Perturbation setup,
                           std::span<const PixelDelta> pixels, std::size_t run,
                           std::vector<PixelOutcome>& lanes,
                           std::vector<PixelOutcome>& alone) {
  lanes.assign(pixels.size(), {});
  alone.assign(pixels.size(), {});
  for (std::size_t begin = 0; begin < pixels.size(); begin += run) {
    const std::size_t n = std::min(run, pixels.size() - begin);
    setup.lanes = true;
    perturbPixels(setup, pixels.subspan(begin, n),
                  std::span(lanes).subspan(begin, n));
    setup.lanes = false;
    perturbPixels(setup, pixels.subspan(begin, n),
                  std::span(alone).subspan(begin, n));
  }
}

}  // namespace mandelbrot::deep_detail::testing_lanes
