#pragma once

#include <cstdint>

namespace mandelbrot::kernel_detail {

// The loop's own step.
inline void roundedStep(double& re, double& im, double cr, double ci) {
  const double nr = cr + (re * re - im * im);
  const double ni = ci + (re * im + re * im);
  re = nr;
  im = ni;
}

// The state after a given number of steps, by the lanes' own operations:
// for a lane that stopped in the band, whose state the first pass did not
// keep.
inline void replayOrbit(double cr, double ci, std::int64_t steps, double& zr,
                        double& zi) {
  double a = 0.0;
  double b = 0.0;
  for (std::int64_t j = 0; j < steps; ++j) {
    const double a2 = a * a;
    const double b2 = b * b;
    const double ab = a * b;
    a = cr + (a2 - b2);
    b = ci + (ab + ab);
  }
  zr = a;
  zi = b;
}

}  // namespace mandelbrot::kernel_detail
