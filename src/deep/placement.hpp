#pragma once

#include <optional>

#include "deep_view.hpp"
#include "perturbation.hpp"
#include "reference_orbit.hpp"
#include "wide_perturbation.hpp"

namespace mandelbrot::deep_detail {

/// Where a view's pixels are from a reference's point C: pixel (x, y) is
/// C + offset + (x - width / 2, height / 2 - y) * scale, offset within
/// offsetError.
struct Placement {
  Cx<ExtFloat> offset;
  ExtFloat offsetError;
  ExtFloat scale;  // 1 / zoom, within 2^-126 and a rounding to ExtFloat
  ExtFloat reach;  // at least |dc|_1 + its error for every pixel of the view
  // offset and scale to about 106 bits, for the wide run.
  Cx<DoubleDouble> offsetWide;
  DoubleDouble scaleWide;
  // offset, offsetError and scale as doubles, where they and every product
  // and sum pixelDelta makes of them are normal doubles: there it works in
  // doubles, to the very values ExtFloat gives.
  bool inDoubles = false;
  Cx<double> offsetDouble;
  double offsetErrorDouble = 0.0;
  double scaleDouble = 0.0;
};

/// The view's pixels from ref's point. The view must be valid.
Placement place(const DeepView& view, const ReferenceOrbit& ref);

/// Pixel (x, y)'s dc from the placed reference, or nothing where its
/// offset from the view's centre is not exact in doubles.
std::optional<PixelDelta> pixelDelta(const DeepView& view,
                                     const Placement& placed, std::int64_t x,
                                     std::int64_t y);

/// The same to about 106 bits, or nothing where the offset is not exact in
/// doubles or dc is too small for double-doubles (below 2^-900).
std::optional<WidePixel> pixelDeltaWide(const DeepView& view,
                                        const Placement& placed, std::int64_t x,
                                        std::int64_t y);

}  // namespace mandelbrot::deep_detail
