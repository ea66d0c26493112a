#pragma once

#include <cstdint>
#include <memory>

#include "deep_renderer.hpp"
#include "deep_view.hpp"
#include "round_exchange.hpp"

namespace mandelbrot {

/// What preparing a deep view cost this rank, for --verbose.
struct DeepPreparation {
  std::int64_t steps = 0;     // of reference orbits and tables computed here
  double orbitSeconds = 0.0;  // computing them
  double shareSeconds = 0.0;  // sending or receiving and importing the bytes
  std::uint64_t bytes = 0;    // the reference as sent
};

/// The view's deep renderer on every rank (each calls it), from one
/// reference orbit that rank 0 computes and broadcasts as bytes; nullptr
/// when a rank failed (out of memory), after the lowest rank that did has
/// reported it in one line.
std::shared_ptr<const DeepRenderer> shareDeepRenderer(
    const DeepView& view, std::int64_t radius, std::int64_t maxIterations,
    RoundExchange& ranks, DeepPreparation& cost);

}  // namespace mandelbrot
