#pragma once

#include <mpfr.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "double_double.hpp"
#include "ext_float.hpp"

namespace mandelbrot::deep_detail {

/// An MPFR number that frees itself; zero at its precision when made.
class MpfrNumber {
 public:
  explicit MpfrNumber(std::int64_t bits) {
    mpfr_init2(value_, static_cast<mpfr_prec_t>(bits));
    mpfr_set_zero(value_, 1);
  }
  ~MpfrNumber() { mpfr_clear(value_); }
  MpfrNumber(const MpfrNumber&) = delete;
  MpfrNumber& operator=(const MpfrNumber&) = delete;

  mpfr_ptr get() { return value_; }
  mpfr_srcptr get() const { return value_; }

 private:
  mpfr_t value_;
};

/// out set to text, a decimal, at out's precision, rounded as asked;
/// throws std::invalid_argument for a text that is not one.
inline void readDecimal(mpfr_ptr out, const std::string& text,
                        mpfr_rnd_t rounding = MPFR_RNDN) {
  if (mpfr_set_str(out, text.c_str(), 10, rounding) != 0) {
    throw std::invalid_argument("not a decimal: " + text);
  }
}

/// The ExtFloat nearest to x.
inline ExtFloat extOf(mpfr_srcptr x) {
  long e = 0;
  const double m = mpfr_get_d_2exp(&e, x, MPFR_RNDN);
  return m == 0.0 ? ExtFloat{} : ExtFloat{m, e};
}

/// x to nearest as hi, the rest to nearest as lo: within 2^-105 |x| of
/// x where both are normal. scratch is any number at x's precision.
inline DoubleDouble doubleDoubleOf(mpfr_srcptr x, mpfr_ptr scratch) {
  const double hi = mpfr_get_d(x, MPFR_RNDN);
  // Exact: x and hi agree in their leading bits.
  mpfr_sub_d(scratch, x, hi, MPFR_RNDN);
  return {hi, mpfr_get_d(scratch, MPFR_RNDN)};
}

}  // namespace mandelbrot::deep_detail
