#pragma once

#include <cstdint>
#include <span>

#include "bla_table.hpp"
#include "deep_complex.hpp"
#include "kernel.hpp"
#include "reference_orbit.hpp"

namespace mandelbrot::deep_detail {

/// A pixel's c - C for the orbit's point C: dc within error of it.
struct PixelDelta {
  Cx<ExtFloat> dc;
  ExtFloat error;
};

/// How far a vouched state may be from the true z at escape, relative to |z|.
constexpr double kStateTolerance = 0x1p-10;

/// What the perturbation found of one pixel: when vouched, its count is the
/// true orbit's and, when the state was asked for, state within
/// kStateTolerance |z| of the true z there.
struct PixelOutcome {
  bool vouched = false;
  std::int64_t count = 0;
  EscapeState state;
};

/// How the pixels of one render are perturbed.
struct Perturbation {
  const ReferenceOrbit* orbit = nullptr;
  const BlaTable* table = nullptr;  // null: no bilinear steps
  std::int64_t radius = 1;
  std::int64_t maxIterations = 0;
  bool extendedAlways = false;  // a test hook: never plain doubles
  bool states = true;  // false: the count alone is wanted, not the state
  bool lanes = true;   // a test hook: false, one pixel at a time
};

/// The pixel's orbit as the reference's plus a delta, with a bound on the
/// distance to its true orbit carried along: every escape test is decided
/// by more than the bound, or the outcome is not vouched.
PixelOutcome perturbPixel(const Perturbation& setup, const PixelDelta& pixel);

/// perturbPixel's outcome of each pixel into outcomes (as long), the plain
/// steps of four pixels at once where the machine has the lanes.
void perturbPixels(const Perturbation& setup,
                   std::span<const PixelDelta> pixels,
                   std::span<PixelOutcome> outcomes);

}  // namespace mandelbrot::deep_detail
