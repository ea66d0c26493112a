#pragma once

#include <mpfr.h>

#include <cstdint>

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

}  // namespace mandelbrot::deep_detail
