// The bilinear table's search in doubles against its search in ExtFloat:
// where the doubles decide, the same step, a bound on its neglected terms
// no smaller than a few roundings below the ExtFloat one's, and a radius
// no larger; they decide exactly where both bounds are at least
// kFastFloor.
#include <cmath>
#include <cstdint>
#include <string>

#include "bla_table.hpp"
#include "input.hpp"
#include "reference_orbit.hpp"

namespace {

using namespace mandelbrot::deep_detail;

// Points whose orbits stay bounded for hundreds of steps, or creep to 2.
const char* const kPoints[][2] = {
    {"0", "1"},
    {"-1.9999999999999999999999992346301174235168591078", "0"},
    {"-0.743643887037158704752191506114774", "0.131825904205311970493718"},
    {"-1.754877666246692760049508896358528691894606617772793", "0"},
    {"-0.10109636384562", "0.95628651080914"},
    {"1e-60", "1e-61"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const auto point = fuzz::take<std::uint8_t>(data, size) % 6;
  const int reachExponent = -(fuzz::take<std::uint16_t>(data, size) % 700);
  const std::int64_t radius = 2 + fuzz::take<std::uint8_t>(data, size) % 30;
  const std::int64_t steps = 20 + fuzz::take<std::uint16_t>(data, size) % 600;
  const ReferenceOrbit orbit = computeReferenceOrbit(
      kPoints[point][0], kPoints[point][1], 300, radius, steps, nullptr);
  const ExtFloat reach = powerOfTwo(reachExponent);
  const BlaTable table(orbit, reach, nullptr);
  while (size > 0) {
    const std::int64_t m = 1 + 16 * (fuzz::take<std::uint8_t>(data, size) %
                                     (orbit.length() / 16 + 1));
    const auto deltaBits = fuzz::take<std::uint16_t>(data, size);
    const auto dcBits = fuzz::take<std::uint16_t>(data, size);
    const auto flags = fuzz::take<std::uint8_t>(data, size);
    // delta from 2^-1000 to 2^0 with a mantissa, dc up to the reach.
    const ExtFloat delta =
        toExt(1 + (deltaBits & 0xff) / 256.0) *
        powerOfTwo(-static_cast<int>((deltaBits >> 8) * 1000 / 255));
    const ExtFloat dc = toExt(1 - (dcBits & 0xff) / 512.0) * reach *
                        powerOfTwo(-static_cast<int>((dcBits >> 8) % 256));
    const double tolerance =
        (flags & 1) != 0 ? kBlaTolerance : kBlaCountTolerance;
    const std::int64_t maxLength = (flags & 2) != 0 ? 1 + flags : steps;
    const double d = toDouble(delta), c = toDouble(dc);
    const BlaChoice slow = table.find(m, delta, dc, maxLength, tolerance);
    const BlaFastChoice fast = table.findFast(m, d, c, maxLength, tolerance);
    fuzz::require(fast.undecided == (d < kFastFloor || c < kFastFloor));
    if (fast.undecided) continue;
    fuzz::require((fast.step == nullptr) == (slow.step == nullptr));
    if (fast.step == nullptr) continue;
    fuzz::require(fast.length == slow.length);
    fuzz::require(fast.remainder >= toDouble(slow.remainder) * (1 - 0x1p-45));
    fuzz::require(fast.step->radius <= toDouble(slow.step->radius));
    fuzz::require(d <= toDouble(slow.step->radius));
  }
  return 0;
}
