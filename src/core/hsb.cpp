#include "hsb.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "checks.hpp"

namespace mandelbrot {

namespace {

// From 2^62 up the ulp is 1024 or more, so h - 360 rounds back to h and
// the folding would never end.
constexpr double kStuck = 0x1p62;
// Below 2^56 the ulp is at most 8, which divides 360: every step of the
// folding that moves a value toward zero is exact.
constexpr double kExact = 0x1p56;

// The value that repeated m - 360 leaves once it drops below 2^56, for m in
// [2^56, 2^62). In a binade with ulp u (16..512) a step subtracts 360
// rounded to a multiple of u: 360 / u is 22.5, 11.25, 5.625, 2.8125,
// 1.40625 or 0.703125. Only u = 16 ties, and ties go to an even multiple,
// so after any one step the multiple is even and stays so. Hence after one
// real step, every further step inside the binade subtracts the same d, and
// all of them but the one that leaves the binade can be taken at once.
double reduceBelowExact(double m) {
  while (m >= kExact) {
    m = m - 360.0;
    if (m < kExact) break;
    const double low = std::ldexp(1.0, std::ilogb(m));
    const double d = m - (m - 360.0);  // exact: both within a factor of 2
    const auto big = static_cast<std::uint64_t>(m);
    const auto step = static_cast<std::uint64_t>(d);
    const auto bottom = static_cast<std::uint64_t>(low);
    const std::uint64_t steps = (big - bottom) / step;
    m = static_cast<double>(big - steps * step);
  }
  return m;
}

std::int64_t scaleComponent(double c) {
  const double scaled = c * 255.0;
  // Truncating and then clamping to 0..255 gives 0 for everything at or
  // below 0 and 255 for everything at or above 255; deciding those first
  // keeps the conversion in range, and sends NaN to 0.
  if (!(scaled > 0.0)) return 0;
  if (scaled >= 255.0) return 255;
  return static_cast<std::int64_t>(scaled);
}

}  // namespace

double foldHue(double hue) {
  if (!std::isfinite(hue) || std::fabs(hue) >= kStuck) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // Rounding to nearest is symmetric, so 360 + h for negative h takes |h|
  // down exactly as h - 360 does for positive h.
  const double h = std::copysign(reduceBelowExact(std::fabs(hue)), hue);
  // The exact remainder is where the exact steps end; only the last step of
  // the negative fold, 360 + r, can round (up to 360 itself, for tiny r).
  double r = std::fmod(h, 360.0);
  if (h < 0.0) r = 360.0 + r;
  if (r >= 360.0) r = r - 360.0;
  return r;
}

Color hsbToRgb(double hue, double saturation, double brightness) {
  const double h = foldHue(hue);
  const double s = saturation;
  const double v = brightness;
  double r;
  double g;
  double b;
  if (v <= 0.0) {
    r = g = b = 0.0;
  } else if (s <= 0.0) {
    r = g = b = v;
  } else {
    const double pos = h / 60.0;
    const double sector = std::floor(pos);
    // A folded hue puts pos in [0, 6]; NaN marks a hue that could not be
    // folded and takes the row of any other sector.
    const std::int64_t k =
        std::isnan(sector) ? 7 : static_cast<std::int64_t>(sector);
    const double f = pos - sector;
    const double p = (1.0 - s) * v;
    const double q = (1.0 - s * f) * v;
    const double t = (1.0 - s * (1.0 - f)) * v;
    // clang-format off
    switch (k) {
      case 0:  r = v, g = t, b = p; break;
      case 1:  r = q, g = v, b = p; break;
      case 2:  r = p, g = v, b = t; break;
      case 3:  r = p, g = q, b = v; break;
      case 4:  r = t, g = p, b = v; break;
      case 5:  r = v, g = p, b = q; break;
      case 6:  r = v, g = t, b = p; break;  // as 0
      case -1: r = v, g = p, b = q; break;  // as 5
      default: r = g = b = v; break;
    }
    // clang-format on
  }
  return rgb(checkedRange(scaleComponent(r), 0, 255),
             checkedRange(scaleComponent(g), 0, 255),
             checkedRange(scaleComponent(b), 0, 255));
}

}  // namespace mandelbrot
