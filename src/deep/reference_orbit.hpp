#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "deep_complex.hpp"

namespace mandelbrot::deep_detail {

/// A Z_m too small for doubles.
struct TinyValue {
  std::int64_t m = 0;
  Cx<ExtFloat> z;
};

/// The orbit of one point C, the reference of the pixels near it: Z_0 = 0,
/// Z_{m+1} = Z_m^2 + C, computed in MPFR and kept rounded to doubles.
struct ReferenceOrbit {
  // C is these decimals rounded to nearest at `bits` bits, exactly.
  std::string re;
  std::string im;
  std::int64_t bits = 0;
  std::int64_t radius = 0;
  std::int64_t maxIterations = 0;
  // Z_0..Z_{length-1}, re and im interleaved, each rounded to nearest.
  std::vector<double> values;
  // |Z_m - the MPFR orbit's Z_m| <= 2^errorExponents[m] (kExact: zero).
  std::vector<std::int32_t> errorExponents;
  // The Z_m of magnitude below kTiny, which doubles lose, in full, by m.
  std::vector<TinyValue> tiny;
  // When asked for: what values leaves of each Z_m, to nearest, so that
  // values[i] + lows[i] is within 2^-105 of it (where normal). Not kept
  // in the orbit's bytes.
  std::vector<double> lows;

  std::int64_t length() const {
    return static_cast<std::int64_t>(errorExponents.size());
  }
  Cx<double> at(std::int64_t m) const {
    const auto i = static_cast<std::size_t>(2 * m);
    return {values[i], values[i + 1]};
  }
};

/// The errorExponent of an exact value.
constexpr std::int32_t kExact = INT32_MIN;

/// Below this in both parts a Z_m is kept in ReferenceOrbit::tiny too.
constexpr double kTiny = 0x1p-1000;

/// The most steps a reference orbit keeps: pixels go on past its end by
/// rebasing onto its start, so a longer one would only cost memory (about
/// 68 bytes a step with its table) and time before the first pixel.
constexpr std::int64_t kMaxReferenceSteps = std::int64_t{1} << 23;

/// The orbit of C = (re, im) at bits bits, up to maxIterations steps (at
/// most kMaxReferenceSteps), the
/// first Z_m with |Z_m| >= radius, or the first whose distance to the true
/// orbit of C may exceed 2^-64 (then the orbit cannot vouch for more);
/// stepsDone, when given, is advanced by one a step; withLows keeps the
/// lows too. re and im must be deep decimals; throws std::bad_alloc when
/// the memory cannot be had.
ReferenceOrbit computeReferenceOrbit(const std::string& re,
                                     const std::string& im, std::int64_t bits,
                                     std::int64_t radius,
                                     std::int64_t maxIterations,
                                     std::atomic<std::int64_t>* stepsDone,
                                     bool withLows = false);

/// A double at least |Z_m - A_m| for the true orbit's Z_m and the stored
/// A_m = orbit.at(m): A_m's rounding to nearest, a subnormal's half-step,
/// and the MPFR orbit's 2^k, k clamped to [-1022, 1024] (2^1024 is
/// infinity) so that it is built from its bits with no branch.
inline double zetaInDoubles(const ReferenceOrbit& orbit, std::int64_t m) {
  const Cx<double> a = orbit.at(m);
  const std::int32_t k = orbit.errorExponents[static_cast<std::size_t>(m)];
  const auto biased = static_cast<std::uint64_t>(
      std::clamp<std::int64_t>(k, -1022, 1024) + 1023);
  return kUnit * (std::fabs(a.re) + std::fabs(a.im)) + 0x1p-1073 +
         std::bit_cast<double>(biased << 52);
}

/// Z_m in full, whatever its magnitude.
Cx<ExtFloat> extendedAt(const ReferenceOrbit& orbit, std::int64_t m);

/// The orbit as bytes, for another process of the same machine type.
std::vector<std::uint8_t> serializeOrbit(const ReferenceOrbit& orbit);

/// The orbit serializeOrbit wrote; throws std::invalid_argument for bytes
/// it did not write.
ReferenceOrbit deserializeOrbit(const std::vector<std::uint8_t>& bytes);

}  // namespace mandelbrot::deep_detail
