#include "reference_orbit.hpp"

#include <mpfr.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "mpfr_number.hpp"

namespace mandelbrot::deep_detail {

namespace {

std::int32_t exponentAbove(ExtFloat bound) {
  if (bound.m == 0.0) return kExact;
  // bound < 2^e; a clamped exponent is still above it.
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(bound.e, INT32_MIN + 1, INT32_MAX));
}

// Steps advanced in batches, so that threads watching them are not slowed.
constexpr std::int64_t kProgressBatch = 256;

}  // namespace

ReferenceOrbit computeReferenceOrbit(const std::string& re,
                                     const std::string& im, std::int64_t bits,
                                     std::int64_t radius,
                                     std::int64_t maxIterations,
                                     std::atomic<std::int64_t>* stepsDone,
                                     bool withLows) {
  ReferenceOrbit orbit;
  orbit.re = re;
  orbit.im = im;
  orbit.bits = bits;
  orbit.radius = radius;
  orbit.maxIterations = maxIterations;
  MpfrNumber cre(bits), cim(bits), zr(bits), zi(bits), zr2(bits), zi2(bits);
  MpfrNumber norm(bits), limit(66), rest(bits);
  readDecimal(cre.get(), re);
  readDecimal(cim.get(), im);
  mpfr_set_si(limit.get(), radius, MPFR_RNDN);
  mpfr_sqr(limit.get(), limit.get(), MPFR_RNDN);
  const ExtFloat cAbs = modulusUp({extOf(cre.get()), extOf(cim.get())});
  // Each step's roundings, at most 2^-bits of each result, add up to less
  // than 8 * 2^-bits * (|Z|^2 + |C|) in all.
  const ExtFloat stepRounding = powerOfTwo(3 - bits);
  const ExtFloat slack{0.5 + 0x1p-41, 1};  // this bound's own roundings
  const ExtFloat threshold = powerOfTwo(-64);
  const std::size_t first =
      static_cast<std::size_t>(std::min<std::int64_t>(maxIterations, 1 << 20));
  orbit.values.reserve(2 * first + 2);
  orbit.errorExponents.reserve(first + 1);
  ExtFloat error;  // |the MPFR orbit's Z_m - the true Z_m|
  std::int64_t unreported = 0;
  for (std::int64_t m = 0;; ++m) {
    const double dr = mpfr_get_d(zr.get(), MPFR_RNDN);
    const double di = mpfr_get_d(zi.get(), MPFR_RNDN);
    orbit.values.push_back(dr);
    orbit.values.push_back(di);
    if (withLows) {
      orbit.lows.push_back(doubleDoubleOf(zr.get(), rest.get()).lo);
      orbit.lows.push_back(doubleDoubleOf(zi.get(), rest.get()).lo);
    }
    orbit.errorExponents.push_back(exponentAbove(error));
    if (m > 0 && std::fabs(dr) < kTiny && std::fabs(di) < kTiny) {
      orbit.tiny.push_back({m, {extOf(zr.get()), extOf(zi.get())}});
    }
    if (m == maxIterations || m == kMaxReferenceSteps || threshold < error) {
      break;
    }
    mpfr_sqr(zr2.get(), zr.get(), MPFR_RNDN);
    mpfr_sqr(zi2.get(), zi.get(), MPFR_RNDN);
    mpfr_add(norm.get(), zr2.get(), zi2.get(), MPFR_RNDN);
    if (mpfr_cmp(norm.get(), limit.get()) >= 0) break;
    // The error grows as z^2 does: |(Z + E)^2 - Z^2| <= (2|Z| + |E|) |E|.
    const ExtFloat zAbs = modulusUp({extOf(zr.get()), extOf(zi.get())});
    error =
        ((twice(zAbs) + error) * error + stepRounding * (zAbs * zAbs + cAbs)) *
        slack;
    mpfr_mul(zi.get(), zr.get(), zi.get(), MPFR_RNDN);
    mpfr_mul_2ui(zi.get(), zi.get(), 1, MPFR_RNDN);
    mpfr_add(zi.get(), zi.get(), cim.get(), MPFR_RNDN);
    mpfr_sub(zr.get(), zr2.get(), zi2.get(), MPFR_RNDN);
    mpfr_add(zr.get(), zr.get(), cre.get(), MPFR_RNDN);
    if (stepsDone != nullptr && ++unreported == kProgressBatch) {
      *stepsDone += unreported;
      unreported = 0;
    }
  }
  if (stepsDone != nullptr) *stepsDone += unreported;
  // The vectors grew by doubling: give back what the orbit does not use.
  orbit.values.shrink_to_fit();
  orbit.errorExponents.shrink_to_fit();
  orbit.lows.shrink_to_fit();
  return orbit;
}

Cx<ExtFloat> extendedAt(const ReferenceOrbit& orbit, std::int64_t m) {
  const Cx<double> z = orbit.at(m);
  if (m == 0 || std::fabs(z.re) >= kTiny || std::fabs(z.im) >= kTiny) {
    return toExt(z);
  }
  const auto found =
      std::lower_bound(orbit.tiny.begin(), orbit.tiny.end(), m,
                       [](const TinyValue& entry, std::int64_t index) {
                         return entry.m < index;
                       });
  return found->z;
}

namespace {

class Writer {
 public:
  template <typename T>
  void put(const T& value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
  }
  void putText(const std::string& text) {
    put(static_cast<std::uint64_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
  }
  template <typename T>
  void putAll(const std::vector<T>& values) {
    put(static_cast<std::uint64_t>(values.size()));
    const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
    bytes.insert(bytes.end(), p, p + values.size() * sizeof(T));
  }
  std::vector<std::uint8_t> bytes;
};

class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  template <typename T>
  T get() {
    T value;
    take(&value, sizeof value);
    return value;
  }
  std::string getText() {
    std::string text(count(1), '\0');
    take(text.data(), text.size());
    return text;
  }
  template <typename T>
  std::vector<T> getAll() {
    std::vector<T> values(count(sizeof(T)));
    take(values.data(), values.size() * sizeof(T));
    return values;
  }
  bool atEnd() const { return at_ == bytes_.size(); }

 private:
  std::size_t count(std::size_t size) {
    const auto n = get<std::uint64_t>();
    if (n > (bytes_.size() - at_) / size) fail();
    return static_cast<std::size_t>(n);
  }
  void take(void* out, std::size_t n) {
    if (n > bytes_.size() - at_) fail();
    if (n > 0) std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
  }
  [[noreturn]] static void fail() {
    throw std::invalid_argument("not a reference orbit");
  }
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

constexpr std::uint64_t kMagic = 0x314f524245454431;  // "1DEEBRO1"-ish tag

}  // namespace

std::vector<std::uint8_t> serializeOrbit(const ReferenceOrbit& orbit) {
  Writer out;
  out.put(kMagic);
  out.putText(orbit.re);
  out.putText(orbit.im);
  out.put(orbit.bits);
  out.put(orbit.radius);
  out.put(orbit.maxIterations);
  out.putAll(orbit.values);
  out.putAll(orbit.errorExponents);
  out.putAll(orbit.tiny);
  return std::move(out.bytes);
}

ReferenceOrbit deserializeOrbit(const std::vector<std::uint8_t>& bytes) {
  Reader in(bytes);
  if (in.get<std::uint64_t>() != kMagic) {
    throw std::invalid_argument("not a reference orbit");
  }
  ReferenceOrbit orbit;
  orbit.re = in.getText();
  orbit.im = in.getText();
  orbit.bits = in.get<std::int64_t>();
  orbit.radius = in.get<std::int64_t>();
  orbit.maxIterations = in.get<std::int64_t>();
  orbit.values = in.getAll<double>();
  orbit.errorExponents = in.getAll<std::int32_t>();
  orbit.tiny = in.getAll<TinyValue>();
  if (!in.atEnd() || orbit.errorExponents.empty() ||
      orbit.values.size() != 2 * orbit.errorExponents.size() ||
      orbit.bits < 2 || orbit.radius < 1 || orbit.maxIterations < 0) {
    throw std::invalid_argument("not a reference orbit");
  }
  // extendedAt finds every tiny value it needs, in order.
  std::size_t next = 0;
  for (std::int64_t m = 1; m < orbit.length(); ++m) {
    const Cx<double> z = orbit.at(m);
    if (std::fabs(z.re) >= kTiny || std::fabs(z.im) >= kTiny) continue;
    if (next == orbit.tiny.size() || orbit.tiny[next].m != m) {
      throw std::invalid_argument("not a reference orbit");
    }
    ++next;
  }
  return orbit;
}

}  // namespace mandelbrot::deep_detail
