/*
 * Works out where frames and keyframes lie between two zooms, evenly in log scale. makeZoomPath
 * fixes the path once, framePlace maps a frame to a place counted in keyframe steps, and zoomAt
 * turns a place into a decimal zoom. Zooms are handled as text and MPFR numbers because deep ones
 * exceed a double's range; only their logarithms and the places are doubles.
 */
#include "zoom_path.hpp"

#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "mpfr_number.hpp"

namespace mandelbrot {

namespace {

using deep_detail::MpfrNumber;

// Enough that 20 printed digits and a log of 60 bits are exact whatever
// the exponents (up to 10^100000, about 2^332193).
constexpr std::int64_t kBits = 128;

// mpfr_set_str returns 0 only when the whole text is a number. Zero and negative values are
// refused because the callers take logarithms.
void readPositive(mpfr_ptr out, const std::string& text) {
  if (mpfr_set_str(out, text.c_str(), 10, MPFR_RNDN) != 0 ||
      mpfr_sgn(out) <= 0) {
    throw std::invalid_argument("not a positive decimal: " + text);
  }
}

}  // namespace

double doublingsBetween(const std::string& from, const std::string& to) {
  MpfrNumber a(kBits), b(kBits);
  readPositive(a.get(), from);
  readPositive(b.get(), to);
  mpfr_log2(a.get(), a.get(), MPFR_RNDN);
  mpfr_log2(b.get(), b.get(), MPFR_RNDN);
  mpfr_sub(b.get(), b.get(), a.get(), MPFR_RNDN);
  return mpfr_get_d(b.get(), MPFR_RNDN);
}

// From 1 to 10 is about 3.32 doublings, so 4 steps and 5 keyframes, each about 1.78 times as deep
// as the last. Equal zooms give a single keyframe.
ZoomPath makeZoomPath(const std::string& from, const std::string& to,
                      std::int64_t frames) {
  ZoomPath path;
  const double doublings = doublingsBetween(from, to);
  path.inward = doublings >= 0.0;
  path.low = path.inward ? from : to;
  path.high = path.inward ? to : from;
  path.doublings = std::fabs(doublings);
  // The fewest steps of at most 2x; a hair of rounding in the log must not
  // add a step to a range of exactly 2^n.
  path.keyframes =
      1 + static_cast<std::int64_t>(std::ceil(path.doublings - 1e-9));
  path.frames = frames;
  return path;
}

double framePlace(const ZoomPath& path, std::int64_t k) {
  // Either count being 1 leaves no steps to spread, and a single frame would divide by zero below.
  if (path.frames == 1 || path.keyframes == 1) return 0.0;
  const std::int64_t along = path.inward ? k : path.frames - 1 - k;
  // (keyframes - 1) * along is exact, so the last frame is exactly there.
  return static_cast<double>(path.keyframes - 1) * static_cast<double>(along) /
         static_cast<double>(path.frames - 1);
}

std::string zoomAt(const ZoomPath& path, double place) {
  if (place <= 0.0) return path.low;
  if (place >= static_cast<double>(path.keyframes - 1)) return path.high;
  MpfrNumber zoom(kBits), power(kBits);
  readPositive(zoom.get(), path.low);
  mpfr_set_d(power.get(), place, MPFR_RNDN);
  mpfr_mul_d(power.get(), power.get(), path.doublings, MPFR_RNDN);
  mpfr_div_si(power.get(), power.get(), path.keyframes - 1, MPFR_RNDN);
  mpfr_exp2(power.get(), power.get(), MPFR_RNDN);
  mpfr_mul(zoom.get(), zoom.get(), power.get(), MPFR_RNDN);
  char* text = nullptr;
  // One digit before the point and 19 after it make the 20 digits.
  if (mpfr_asprintf(&text, "%.19Re", zoom.get()) < 0) {
    throw std::bad_alloc();
  }
  std::string result = text;
  mpfr_free_str(text);
  return result;
}

double keyframeRatio(const ZoomPath& path) {
  if (path.keyframes == 1) return 1.0;
  return std::exp2(path.doublings / static_cast<double>(path.keyframes - 1));
}

// At 640 x 360, zoom 90 gives m = 1 and 1000 iterations; zoom 9000 gives m = 100 and 3000.
std::int64_t autoIterations(const std::string& zoom, std::int64_t width,
                            std::int64_t height) {
  MpfrNumber m(kBits);
  readPositive(m.get(), zoom);
  mpfr_mul_si(m.get(), m.get(), 4, MPFR_RNDN);
  mpfr_div_si(m.get(), m.get(), std::min(width, height), MPFR_RNDN);
  mpfr_log10(m.get(), m.get(), MPFR_RNDN);
  const double decades = std::max(0.0, mpfr_get_d(m.get(), MPFR_RNDN));
  return 1000 + static_cast<std::int64_t>(std::floor(1000.0 * decades));
}

}  // namespace mandelbrot
