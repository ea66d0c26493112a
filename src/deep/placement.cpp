#include "placement.hpp"

#include <mpfr.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "mpfr_number.hpp"

namespace mandelbrot::deep_detail {

Placement place(const DeepView& view, const ReferenceOrbit& ref) {
  const std::int64_t bits = std::max(ref.bits, deepPrecision(view)) + 64;
  MpfrNumber center(bits), point(bits), offset(bits), zoom(128), scale(128);
  MpfrNumber rest(bits);
  Placement placed;
  ExtFloat textSize;
  const std::string* texts[2][2] = {{&view.centerRe, &ref.re},
                                    {&view.centerIm, &ref.im}};
  ExtFloat* parts[2] = {&placed.offset.re, &placed.offset.im};
  DoubleDouble* wideParts[2] = {&placed.offsetWide.re, &placed.offsetWide.im};
  for (int i = 0; i < 2; ++i) {
    readDecimal(center.get(), *texts[i][0]);
    // C is the orbit's decimal at its bits, exactly; here it is exact too.
    MpfrNumber refPoint(ref.bits);
    readDecimal(refPoint.get(), *texts[i][1]);
    mpfr_set(point.get(), refPoint.get(), MPFR_RNDN);
    mpfr_sub(offset.get(), center.get(), point.get(), MPFR_RNDN);
    *parts[i] = extOf(offset.get());
    *wideParts[i] = doubleDoubleOf(offset.get(), rest.get());
    textSize = textSize + abs(extOf(center.get())) + abs(*parts[i]);
  }
  // The centre's rounding and the subtraction's, each within 2^-bits of
  // its result (doubled for the rounding to ExtFloat of the sizes).
  placed.offsetError = textSize * powerOfTwo(2 - bits);
  readDecimal(zoom.get(), view.zoom);
  mpfr_ui_div(scale.get(), 1, zoom.get(), MPFR_RNDN);
  placed.scale = extOf(scale.get());
  placed.scaleWide = doubleDoubleOf(scale.get(), rest.get());
  const double halfSpan =
      (static_cast<double>(view.width) + static_cast<double>(view.height)) *
          0.5 +
      2;
  placed.reach = (toExt(halfSpan) * placed.scale + norm1(placed.offset)) *
                     toExt(1 + 0x1p-30) +
                 placed.offsetError;
  // Offsets in pixels are below 2^53 and at least 1/2: with these exponents
  // no product or sum leaves the normal doubles.
  const auto normal = [](ExtFloat x) {
    return x.m == 0.0 || (x.e >= -960 && x.e <= 960);
  };
  placed.inDoubles = placed.scale.m != 0.0 && normal(placed.scale) &&
                     normal(placed.offset.re) && normal(placed.offset.im) &&
                     normal(placed.offsetError);
  if (placed.inDoubles) {
    placed.offsetDouble = toDouble(placed.offset);
    placed.offsetErrorDouble = toDouble(placed.offsetError);
    placed.scaleDouble = toDouble(placed.scale);
  }
  return placed;
}

namespace {

// Pixel (x, y)'s offset from the centre in pixels, exact: counted in
// half-pixels, which doubles hold exactly below 2^53.
std::optional<Cx<double>> offsetOf(const DeepView& view, std::int64_t x,
                                   std::int64_t y) {
  const std::int64_t twiceX = 2 * x - view.width;
  const std::int64_t twiceY = view.height - 2 * y;
  if (std::max(std::abs(twiceX), std::abs(twiceY)) >= (std::int64_t{1} << 53)) {
    return std::nullopt;
  }
  return Cx<double>{0.5 * static_cast<double>(twiceX),
                    0.5 * static_cast<double>(twiceY)};
}

}  // namespace

std::optional<PixelDelta> pixelDelta(const DeepView& view,
                                     const Placement& placed, std::int64_t x,
                                     std::int64_t y) {
  const std::optional<Cx<double>> offset = offsetOf(view, x, y);
  if (!offset) return std::nullopt;
  PixelDelta pixel;
  if (placed.inDoubles) {
    // The operations below in the same order, each rounded once as there.
    const Cx<double> step{offset->re * placed.scaleDouble,
                          offset->im * placed.scaleDouble};
    const Cx<double> dc{placed.offsetDouble.re + step.re,
                        placed.offsetDouble.im + step.im};
    pixel.dc = {toExt(dc.re), toExt(dc.im)};
    pixel.error =
        toExt((4 * kUnit * (norm1(step) + norm1(placed.offsetDouble)) +
               placed.offsetErrorDouble) *
              (1 + 0x1p-40));
    return pixel;
  }
  const Cx<ExtFloat> step{toExt(offset->re) * placed.scale,
                          toExt(offset->im) * placed.scale};
  pixel.dc = placed.offset + step;
  // The scale's error, the product's and the sum's roundings.
  pixel.error = (toExt(4 * kUnit) * (norm1(step) + norm1(placed.offset)) +
                 placed.offsetError) *
                toExt(1 + 0x1p-40);
  return pixel;
}

std::optional<WidePixel> pixelDeltaWide(const DeepView& view,
                                        const Placement& placed, std::int64_t x,
                                        std::int64_t y) {
  const std::optional<Cx<double>> offset = offsetOf(view, x, y);
  if (!offset) return std::nullopt;
  const Cx<DoubleDouble> step{mul({offset->re, 0.0}, placed.scaleWide),
                              mul({offset->im, 0.0}, placed.scaleWide)};
  WidePixel pixel;
  pixel.dc = {add(placed.offsetWide.re, step.re),
              add(placed.offsetWide.im, step.im)};
  const auto size = [](const Cx<DoubleDouble>& a) {
    return std::fabs(a.re.hi) + std::fabs(a.im.hi);
  };
  if (!(size(pixel.dc) >= 0x1p-900)) return std::nullopt;
  // The scale within 2^-128 of 1 / zoom and then 2^-105 of that, the
  // offset within 2^-105 of its MPFR value and that within offsetError,
  // the product's and the sum's roundings.
  pixel.error =
      (3 * kDoubleDoubleUnit * (size(step) + size(placed.offsetWide)) +
       toDoubleUp(placed.offsetError)) *
          (1 + 0x1p-40) +
      0x1p-1060;
  return pixel;
}

}  // namespace mandelbrot::deep_detail
