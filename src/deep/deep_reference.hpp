#pragma once

#include "bla_table.hpp"
#include "deep_renderer.hpp"
#include "reference_orbit.hpp"

namespace mandelbrot {

struct DeepReference {
  deep_detail::ReferenceOrbit orbit;
  deep_detail::BlaTable table;
};

}  // namespace mandelbrot
