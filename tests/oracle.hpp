// The plain loop for a limit too large to run to: how its orbit ends, for
// the tests and fuzz targets that hold the kernels to it.
#pragma once

#include <cmath>
#include <cstdint>

#include "mandelbrot.hpp"

namespace mandelbrot::testing_oracle {

/// How the plain loop's orbit ends, as far as it was followed.
enum class Fate {
  kEscapes,   // |z| reached the radius after count updates
  kRepeats,   // came back to a state it had, as a value
  kTurnsNaN,  // a part turned NaN inside the radius
  kUnknown,   // none of these within the budget
};

/// An orbit's fate, its count when it escapes, and how many states the
/// repeat has when it repeats.
struct OrbitEnd {
  Fate fate;
  std::int64_t count;
  std::int64_t period;
};

/// How the plain loop's orbit at c ends within budget of its escape tests.
//
// A repeat and a NaN part both mean the orbit never escapes: every
// decision of the loop depends only on the values of the parts, so an
// orbit that comes back to a state repeats the states in between forever,
// all of which passed the test; after a NaN part both parts are NaN, whose
// hypot is NaN and never reaches the radius.
inline OrbitEnd plainOrbitEnd(Complex c, std::int64_t radius,
                              std::int64_t budget) {
  const auto r = static_cast<double>(radius);
  Complex saved = complex64(0.0, 0.0);
  Complex z = saved;
  std::int64_t power = 1;
  std::int64_t period = 0;
  for (std::int64_t i = 0; i < budget; ++i) {
    if (abs(z) >= r) return OrbitEnd{Fate::kEscapes, i, 0};
    if (std::isnan(z.re) || std::isnan(z.im)) {
      return OrbitEnd{Fate::kTurnsNaN, 0, 0};
    }
    z = c + z * z;
    ++period;
    if (z.re == saved.re && z.im == saved.im) {
      return OrbitEnd{Fate::kRepeats, 0, period};
    }
    // Brent's search: the state to come back to moves ahead at powers of 2.
    if (period == power) {
      saved = z;
      power *= 2;
      period = 0;
    }
  }
  return OrbitEnd{Fate::kUnknown, 0, 0};
}

}  // namespace mandelbrot::testing_oracle
