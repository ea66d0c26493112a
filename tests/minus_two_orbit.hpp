// The orbit of -2, exact in doubles, and the counts of the points just
// below it in MPFR: the fixture of the tests whose pixels sit a chosen
// distance from where the true count falls.
#pragma once

#include <mpfr.h>

#include <cstdint>

#include "mpfr_number.hpp"
#include "reference_orbit.hpp"

namespace mandelbrot::deep_detail::minus_two {

// The escape count of c = -2 - eps under radius 4, in MPFR at `bits` bits.
inline std::int64_t countBelow(mpfr_srcptr eps, std::int64_t limit, long bits) {
  MpfrNumber c(bits), z(bits);
  mpfr_set_si(c.get(), -2, MPFR_RNDN);
  mpfr_sub(c.get(), c.get(), eps, MPFR_RNDN);
  for (std::int64_t n = 0; n < limit; ++n) {
    if (mpfr_cmpabs_ui(z.get(), 4) >= 0) return n;
    mpfr_sqr(z.get(), z.get(), MPFR_RNDN);
    mpfr_add(z.get(), z.get(), c.get(), MPFR_RNDN);
  }
  return limit;
}

// The same for a double eps.
inline std::int64_t countBelow(double eps, std::int64_t limit, long bits) {
  MpfrNumber e(64);
  mpfr_set_d(e.get(), eps, MPFR_RNDN);
  return countBelow(e.get(), limit, bits);
}

// The orbit of C = -2: 0, -2, 2, 2, ..., its lows zero. Under radius 4 its
// table steps from every aligned index, with a = 4^L.
inline ReferenceOrbit orbit(std::int64_t limit) {
  ReferenceOrbit orbit;
  orbit.bits = 128;
  orbit.radius = 4;
  orbit.maxIterations = limit;
  orbit.values.assign(static_cast<std::size_t>(2 * (limit + 1)), 0.0);
  for (std::int64_t m = 1; m <= limit; ++m) {
    orbit.values[static_cast<std::size_t>(2 * m)] = m == 1 ? -2.0 : 2.0;
  }
  orbit.lows.assign(orbit.values.size(), 0.0);
  orbit.errorExponents.assign(static_cast<std::size_t>(limit + 1), kExact);
  return orbit;
}

}  // namespace mandelbrot::deep_detail::minus_two
