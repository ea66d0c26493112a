#include "deep_view.hpp"

#include <mpfr.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <stdexcept>

#include "mpfr_number.hpp"

namespace mandelbrot {

namespace {

using deep_detail::MpfrNumber;
using deep_detail::readDecimal;

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)); }

// The decimal exponent of the first significant digit, or nothing for a
// text that is not a decimal; zero counts as exponent 0.
std::optional<std::int64_t> decimalOrder(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::int64_t digitsBeforePoint = 0;
  std::int64_t firstNonzero = -1;  // its index among all the digits
  std::int64_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!isDigit(c)) break;
    if (c != '0' && firstNonzero < 0) firstNonzero = digits;
    ++digits;
    if (!point) ++digitsBeforePoint;
  }
  if (digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative = text[i] == '-';
      ++i;
    }
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
      if (!isDigit(text[i])) return std::nullopt;
      // Past this the number is far out of range whatever its digits.
      if (exponent > 1'000'000'000) continue;
      exponent = 10 * exponent + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (firstNonzero < 0) return 0;
  return exponent + digitsBeforePoint - 1 - firstNonzero;
}

// Pixel (x, y)'s c at cre's and cim's precision, as the definition has it.
void pixelPoint(const DeepView& view, std::int64_t x, std::int64_t y,
                mpfr_ptr cre, mpfr_ptr cim) {
  MpfrNumber zoom(mpfr_get_prec(cre)), offset(66);
  readDecimal(zoom.get(), view.zoom, MPFR_RNDN);
  // 2x - width and height - 2y are exact in 66 bits; halving them is too.
  mpfr_set_si(offset.get(), x, MPFR_RNDN);
  mpfr_mul_2ui(offset.get(), offset.get(), 1, MPFR_RNDN);
  mpfr_sub_si(offset.get(), offset.get(), view.width, MPFR_RNDN);
  mpfr_div_2ui(offset.get(), offset.get(), 1, MPFR_RNDN);
  mpfr_div(cre, offset.get(), zoom.get(), MPFR_RNDN);
  readDecimal(zoom.get(), view.centerRe, MPFR_RNDN);
  mpfr_add(cre, cre, zoom.get(), MPFR_RNDN);
  mpfr_set_si(offset.get(), y, MPFR_RNDN);
  mpfr_mul_2ui(offset.get(), offset.get(), 1, MPFR_RNDN);
  mpfr_si_sub(offset.get(), view.height, offset.get(), MPFR_RNDN);
  mpfr_div_2ui(offset.get(), offset.get(), 1, MPFR_RNDN);
  readDecimal(zoom.get(), view.zoom, MPFR_RNDN);
  mpfr_div(cim, offset.get(), zoom.get(), MPFR_RNDN);
  readDecimal(zoom.get(), view.centerIm, MPFR_RNDN);
  mpfr_add(cim, cim, zoom.get(), MPFR_RNDN);
}

// x in decimal, with enough digits to read back as x at its precision.
std::string decimalOf(mpfr_srcptr x) {
  if (mpfr_zero_p(x)) return "0";
  mpfr_exp_t exponent = 0;
  char* digits = mpfr_get_str(nullptr, &exponent, 10, 0, x, MPFR_RNDN);
  if (digits == nullptr) throw std::bad_alloc();
  std::string text(digits);
  mpfr_free_str(digits);
  const std::size_t sign = text[0] == '-' ? 1 : 0;
  text.insert(sign, "0.");
  return text + "e" + std::to_string(exponent);
}

// Whether RN(a + b) <= 2^below, by the exponents alone: a nonzero a is below
// 2^exp(a), so a + b is below 2^(e + 1) with e the larger exponent, and
// rounding to nearest never passes a power of two. NaN and infinities are
// left to the exact test.
bool provablyBelow(mpfr_srcptr a, mpfr_srcptr b, mpfr_exp_t below) {
  const auto fits = [below](mpfr_srcptr v) {
    return mpfr_zero_p(v) || (mpfr_regular_p(v) && mpfr_get_exp(v) < below);
  };
  return fits(a) && fits(b);
}

}  // namespace

bool isDeepDecimal(const std::string& text) {
  const std::optional<std::int64_t> order = decimalOrder(text);
  return order && *order >= -kMaxDecimalExponent &&
         *order <= kMaxDecimalExponent;
}

std::optional<std::string> deepViewError(const DeepView& view) {
  if (view.width < 1 || view.height < 1) return "the view has no pixels";
  if (!isDeepDecimal(view.centerRe)) {
    return "the centre's real part is not a decimal in range";
  }
  if (!isDeepDecimal(view.centerIm)) {
    return "the centre's imaginary part is not a decimal in range";
  }
  if (!isDeepDecimal(view.zoom) || view.zoom.front() == '-') {
    return "the zoom is not a positive decimal in range";
  }
  MpfrNumber zoom(64);
  readDecimal(zoom.get(), view.zoom, MPFR_RNDN);
  if (mpfr_zero_p(zoom.get())) {
    return "the zoom is not a positive decimal in range";
  }
  return std::nullopt;
}

std::int64_t neighbourBits(const DeepView& view) {
  // Upper bounds of the largest coordinate M and of the zoom Z, so that
  // M < 2^eM and Z < 2^eZ: a spacing of 1/Z within M takes eM + eZ + 1 bits.
  MpfrNumber re(64), im(64), zoom(64), half(64);
  readDecimal(re.get(), view.centerRe, MPFR_RNDA);
  readDecimal(im.get(), view.centerIm, MPFR_RNDA);
  readDecimal(zoom.get(), view.zoom, MPFR_RNDD);
  mpfr_abs(re.get(), re.get(), MPFR_RNDU);
  mpfr_abs(im.get(), im.get(), MPFR_RNDU);
  mpfr_max(re.get(), re.get(), im.get(), MPFR_RNDU);
  mpfr_set_si(half.get(), std::max(view.width, view.height), MPFR_RNDU);
  mpfr_div(half.get(), half.get(), zoom.get(), MPFR_RNDU);
  mpfr_add(re.get(), re.get(), half.get(), MPFR_RNDU);
  readDecimal(zoom.get(), view.zoom, MPFR_RNDU);
  const std::int64_t bits =
      std::int64_t{mpfr_get_exp(re.get())} + mpfr_get_exp(zoom.get()) + 1;
  return std::max<std::int64_t>(bits, 1);
}

std::int64_t deepPrecision(const DeepView& view) {
  return 64 + neighbourBits(view);
}

DeepView deepSampleView(const DeepView& view, std::int64_t samples) {
  if (samples == 1) return view;
  const std::int64_t bits = deepPrecision(view) + 64;
  const std::int64_t digits = bits * 30103 / 100000 + 3;
  MpfrNumber zoom(bits);
  readDecimal(zoom.get(), view.zoom, MPFR_RNDN);
  mpfr_mul_si(zoom.get(), zoom.get(), samples, MPFR_RNDN);
  char* text = nullptr;
  if (mpfr_asprintf(&text, "%.*Re", static_cast<int>(digits), zoom.get()) < 0) {
    throw std::bad_alloc();
  }
  const std::string zoomText = text;
  mpfr_free_str(text);
  return {view.centerRe, view.centerIm, zoomText,
          samples * view.width + samples - 1,
          samples * view.height + samples - 1};
}

DeepPoint deepPixelPoint(const DeepView& view, std::int64_t x, std::int64_t y,
                         std::int64_t bits) {
  MpfrNumber cre(bits), cim(bits);
  pixelPoint(view, x, y, cre.get(), cim.get());
  return {decimalOf(cre.get()), decimalOf(cim.get())};
}

std::int64_t deepPixelCount(const DeepView& view, std::int64_t x,
                            std::int64_t y, std::int64_t radius,
                            std::int64_t maxIterations, std::int64_t bits,
                            EscapeState* state, bool stopAtRepeat) {
  if (state != nullptr) *state = EscapeState{};
  MpfrNumber cre(bits), cim(bits);
  pixelPoint(view, x, y, cre.get(), cim.get());

  MpfrNumber re(bits), im(bits), re2(bits), im2(bits), norm(bits), limit(66);
  mpfr_set_si(limit.get(), radius, MPFR_RNDN);
  mpfr_sqr(limit.get(), limit.get(), MPFR_RNDN);  // exact: 62 bits at most
  // limit >= 2^(exp - 1), so 2^below < limit.
  const mpfr_exp_t below = mpfr_get_exp(limit.get()) - 2;
  // Brent's: z_i against the z at the last power of two before i. A value
  // equal as a number gives the same orbit after it (zeros' signs aside).
  MpfrNumber seenRe(bits), seenIm(bits);
  for (std::int64_t i = 0; i < maxIterations; ++i) {
    mpfr_sqr(re2.get(), re.get(), MPFR_RNDN);
    mpfr_sqr(im2.get(), im.get(), MPFR_RNDN);
    // The rounded norm is computed only where it could reach the radius.
    if (!provablyBelow(re2.get(), im2.get(), below)) {
      mpfr_add(norm.get(), re2.get(), im2.get(), MPFR_RNDN);
      if (mpfr_cmp(norm.get(), limit.get()) >= 0) {
        if (state != nullptr) {
          *state = {mpfr_get_d(re.get(), MPFR_RNDN),
                    mpfr_get_d(im.get(), MPFR_RNDN)};
        }
        return i;
      }
    }
    if (stopAtRepeat && i > 0) {
      if (mpfr_equal_p(re.get(), seenRe.get()) != 0 &&
          mpfr_equal_p(im.get(), seenIm.get()) != 0) {
        return maxIterations;
      }
      if ((i & (i - 1)) == 0) {
        mpfr_set(seenRe.get(), re.get(), MPFR_RNDN);
        mpfr_set(seenIm.get(), im.get(), MPFR_RNDN);
      }
    }
    // im = 2 re im + cim before re changes; doubling is exact.
    mpfr_mul(im.get(), re.get(), im.get(), MPFR_RNDN);
    mpfr_mul_2ui(im.get(), im.get(), 1, MPFR_RNDN);
    mpfr_add(im.get(), im.get(), cim.get(), MPFR_RNDN);
    mpfr_sub(re.get(), re2.get(), im2.get(), MPFR_RNDN);
    mpfr_add(re.get(), re.get(), cre.get(), MPFR_RNDN);
  }
  return maxIterations;
}

}  // namespace mandelbrot
