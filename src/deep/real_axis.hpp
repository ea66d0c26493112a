#pragma once

#include <cstdint>

#include "deep_view.hpp"

namespace mandelbrot::deep_detail {

/// Whether pixel (x, y) of view is a real c in [-2, 1/4], whose orbit
/// stays in [-2, 2] for ever: with a radius above 2 its count is the limit.
/// The view must be valid.
bool onRealSegment(const DeepView& view, std::int64_t x, std::int64_t y);

}  // namespace mandelbrot::deep_detail
