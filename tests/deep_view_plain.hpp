#pragma once

#include <mpfr.h>

#include <cstdint>

#include "deep_view.hpp"
#include "mpfr_number.hpp"

namespace mandelbrot::testing_deep {

/// deepPixelCount as its contract reads, the plain loop: every step's norm
/// rounded and compared, nothing skipped. The fast one must match it bit for
/// bit, the state included.
inline std::int64_t plainDeepPixelCount(const DeepView& view, std::int64_t x,
                                        std::int64_t y, std::int64_t radius,
                                        std::int64_t maxIterations,
                                        std::int64_t bits,
                                        EscapeState* state = nullptr) {
  using deep_detail::MpfrNumber;
  if (state != nullptr) *state = EscapeState{};
  const DeepPoint point = deepPixelPoint(view, x, y, bits);
  MpfrNumber cre(bits), cim(bits);
  deep_detail::readDecimal(cre.get(), point.re);
  deep_detail::readDecimal(cim.get(), point.im);
  MpfrNumber re(bits), im(bits), re2(bits), im2(bits), norm(bits), limit(66);
  mpfr_set_si(limit.get(), radius, MPFR_RNDN);
  mpfr_sqr(limit.get(), limit.get(), MPFR_RNDN);
  for (std::int64_t i = 0; i < maxIterations; ++i) {
    mpfr_sqr(re2.get(), re.get(), MPFR_RNDN);
    mpfr_sqr(im2.get(), im.get(), MPFR_RNDN);
    mpfr_add(norm.get(), re2.get(), im2.get(), MPFR_RNDN);
    if (mpfr_cmp(norm.get(), limit.get()) >= 0) {
      if (state != nullptr) {
        *state = {mpfr_get_d(re.get(), MPFR_RNDN),
                  mpfr_get_d(im.get(), MPFR_RNDN)};
      }
      return i;
    }
    mpfr_mul(im.get(), re.get(), im.get(), MPFR_RNDN);
    mpfr_mul_2ui(im.get(), im.get(), 1, MPFR_RNDN);
    mpfr_add(im.get(), im.get(), cim.get(), MPFR_RNDN);
    mpfr_sub(re.get(), re2.get(), im2.get(), MPFR_RNDN);
    mpfr_add(re.get(), re.get(), cre.get(), MPFR_RNDN);
  }
  return maxIterations;
}

}  // namespace mandelbrot::testing_deep
