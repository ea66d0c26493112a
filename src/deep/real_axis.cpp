#include "real_axis.hpp"

#include <mpfr.h>

#include "mpfr_number.hpp"

namespace mandelbrot::deep_detail {

// For real c in [-2, 1/4] the fixed point b = (1 + sqrt(1 - 4c)) / 2 lies
// in [1/2, 2] and z -> z^2 + c maps [-b, b] into [c, b], within [-b, b]
// since c = b - b^2 >= -b when b <= 2; z_0 = 0 is in it. This is the one
// place where the orbit's own error bound cannot help: the orbits there are
// chaotic, so the bound grows without end, while any rounding keeps them
// real and the argument holds for them too.
bool onRealSegment(const DeepView& view, std::int64_t x, std::int64_t y) {
  if (2 * y != view.height) return false;
  MpfrNumber im(64);
  mpfr_set_str(im.get(), view.centerIm.c_str(), 10, MPFR_RNDN);
  if (!mpfr_zero_p(im.get())) return false;
  // c = re + (x - width / 2) / zoom, bounded on both sides at enough bits
  // that its distance to either end, if any, shows.
  const std::int64_t bits = deepPrecision(view) + 64;
  MpfrNumber low(bits), high(bits), zoomUp(bits), zoomDown(bits);
  MpfrNumber offset(bits), part(bits);
  mpfr_set_si(offset.get(), 2 * x - view.width, MPFR_RNDN);  // exact
  mpfr_div_2ui(offset.get(), offset.get(), 1, MPFR_RNDN);
  mpfr_set_str(zoomUp.get(), view.zoom.c_str(), 10, MPFR_RNDU);
  mpfr_set_str(zoomDown.get(), view.zoom.c_str(), 10, MPFR_RNDD);
  // offset / zoom is least with the largest zoom when offset >= 0, and
  // with the smallest when it is negative.
  const bool negative = mpfr_sgn(offset.get()) < 0;
  mpfr_div(part.get(), offset.get(), negative ? zoomDown.get() : zoomUp.get(),
           MPFR_RNDD);
  mpfr_set_str(low.get(), view.centerRe.c_str(), 10, MPFR_RNDD);
  mpfr_add(low.get(), low.get(), part.get(), MPFR_RNDD);
  mpfr_div(part.get(), offset.get(), negative ? zoomUp.get() : zoomDown.get(),
           MPFR_RNDU);
  mpfr_set_str(high.get(), view.centerRe.c_str(), 10, MPFR_RNDU);
  mpfr_add(high.get(), high.get(), part.get(), MPFR_RNDU);
  return mpfr_cmp_si(low.get(), -2) >= 0 && mpfr_cmp_d(high.get(), 0.25) <= 0;
}

}  // namespace mandelbrot::deep_detail
