// A point c (any bits, or inside the cardioid or the period-2 bulb, or
// closing in on their edges) and a radius: wherever a kernel builds a trap
// disc for c, two rounded steps from any point within its reach stay within
// reach and never meet the radius. That is what makes a trapped orbit's
// count the limit. The same for the cardioid's wider region, and for the
// disc and the region around a cycle.
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

#include "input.hpp"
#include "kernel.hpp"
#include "region_set.hpp"

using fuzz::require;
using fuzz::take;

namespace {

using namespace mandelbrot;
using testing_region::inRegion;
using testing_region::regionEdge;
using testing_region::roundLeaving;

constexpr double kTau = 6.283185307179586;

double unit(const std::uint8_t*& data, std::size_t& size) {
  return take<std::uint32_t>(data, size) / 4294967296.0;
}

// c by the first byte's choice.
void point(const std::uint8_t*& data, std::size_t& size, double& cr,
           double& ci) {
  const auto mode = take<std::uint8_t>(data, size) % 4;
  if (mode == 0) {
    cr = std::bit_cast<double>(take<std::uint64_t>(data, size));
    ci = std::bit_cast<double>(take<std::uint64_t>(data, size));
    return;
  }
  if (mode == 1) {
    cr = -2.5 + 3.5 * unit(data, size);
    ci = -1.5 + 3.0 * unit(data, size);
    return;
  }
  const double t = kTau * unit(data, size);
  const double in =
      1.0 - std::ldexp(1.0, -(take<std::uint8_t>(data, size) % 53));
  if (mode == 2) {
    cr = in * (std::cos(t) / 2 - std::cos(2 * t) / 4);
    ci = in * (std::sin(t) / 2 - std::sin(2 * t) / 4);
  } else {
    cr = -1.0 + in * std::cos(t) / 4;
    ci = in * std::sin(t) / 4;
  }
}

// z after steps rounded steps from 0, or where it first reaches 4.
void orbitFor(double cr, double ci, std::int64_t steps, double& zr,
              double& zi) {
  for (std::int64_t i = 0; i < steps && std::hypot(zr, zi) < 4.0; ++i) {
    const double a = zr * zr - zi * zi;
    zi = ci + (zr * zi + zi * zr);
    zr = cr + a;
  }
}

std::int64_t radiusOf(std::uint64_t bits) {
  constexpr std::int64_t kSome[] = {1, 2, 3, 4, 32, 1000};
  if (bits % 4 != 0) return kSome[(bits / 4) % 6];
  return static_cast<std::int64_t>(bits >> 2) + 1;
}

// The disc cycleDisc proves around the cycle the orbit of c comes back near
// after some steps: no rounded orbit from a point of it meets the radius, or
// 4, within period steps (the chain's own period, which may divide the one
// asked for, is not told, so the return is checked by the tests, where it is
// known).
void checkCycleDisc(const std::uint8_t*& data, std::size_t& size, double cr,
                    double ci, std::int64_t radius) {
  const std::int64_t steps = take<std::uint16_t>(data, size) % 4096;
  const std::int64_t period = 1 + take<std::uint16_t>(data, size) % 1000;
  double zr = 0.0;
  double zi = 0.0;
  orbitFor(cr, ci, steps, zr, zi);
  const TrapDisc t = cycleDisc(cr, ci, zr, zi, period, radius);
  if (t.limit < 0.0) return;
  require(t.limit <= t.reach * t.reach);
  const auto R = static_cast<double>(radius);
  for (int k = 0; k < 4; ++k) {
    const double angle = kTau * unit(data, size);
    const double share = k == 0 ? 1.0 - 0x1p-30 : unit(data, size);
    double wr = t.re + share * t.reach * std::cos(angle);
    double wi = t.im + share * t.reach * std::sin(angle);
    for (std::int64_t step = 0; step < period; ++step) {
      require(std::hypot(wr, wi) < std::min(R, 4.0));
      const double a2 = wr * wr;
      const double b2 = wi * wi;
      const double ab = wr * wi;
      wr = cr + (a2 - b2);
      wi = ci + (ab + ab);
    }
  }
}

// A drawn start: a point of the disc the kernels test, which must lie in
// the region, or of the region's own edge; false where that rounds out of
// the region.
bool regionStart(const TrapRegion& t, bool edge, const std::uint8_t*& data,
                 std::size_t& size, double& zr, double& zi) {
  using Z = std::complex<long double>;
  const Z turn =
      std::polar(1.0L, static_cast<long double>(kTau * unit(data, size)));
  const Z h =
      edge ? regionEdge(t,
                        static_cast<long double>(t.r * (1.0 - 0x1p-30)) * turn)
           : static_cast<long double>(std::sqrt(t.limit) * unit(data, size)) *
                 turn;
  zr = static_cast<double>(static_cast<long double>(t.re) + h.real());
  zi = static_cast<double>(static_cast<long double>(t.im) + h.imag());
  if (!edge) require(inRegion(t, zr, zi));
  return inRegion(t, zr, zi);
}

// The region cardioidRegion proves for c: the disc the kernels test lies in
// it, and no rounded orbit from a point of the disc or of the region's edge
// leaves it or meets the radius.
void checkCardioidRegion(const std::uint8_t*& data, std::size_t& size,
                         double cr, double ci, std::int64_t radius) {
  const TrapRegion t = cardioidRegion(cr, ci, radius);
  if (t.r < 0.0) return;
  require(t.limit <= t.reach * t.reach);
  const auto R = static_cast<double>(radius);
  for (int k = 0; k < 4; ++k) {
    double zr;
    double zi;
    if (!regionStart(t, k % 2 != 0, data, size, zr, zi)) continue;
    require(roundLeaving(t, cr, ci, R, zr, zi, 16) == 0);
  }
}

// The region cycleRegion proves around the cycle the orbit of c comes back
// near after some steps: from a point of its disc or of its edge, every
// period of the region's own steps comes back into it, and none meets
// the radius.
void checkCycleRegion(const std::uint8_t*& data, std::size_t& size, double cr,
                      double ci, std::int64_t radius) {
  const std::int64_t steps = take<std::uint16_t>(data, size) % 4096;
  const std::int64_t period = 1 + take<std::uint16_t>(data, size) % 1000;
  double zr = 0.0;
  double zi = 0.0;
  orbitFor(cr, ci, steps, zr, zi);
  const TrapRegion t = cycleRegion(cr, ci, zr, zi, period, radius);
  if (t.r < 0.0) return;
  require(t.limit <= t.reach * t.reach && t.period >= 1 && t.period <= period);
  const auto R = static_cast<double>(radius);
  for (int k = 0; k < 2; ++k) {
    double wr;
    double wi;
    if (!regionStart(t, k != 0, data, size, wr, wi)) continue;
    require(roundLeaving(t, cr, ci, std::min(R, 4.0), wr, wi, 2) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  double cr;
  double ci;
  point(data, size, cr, ci);
  const std::int64_t radius = radiusOf(take<std::uint64_t>(data, size));
  const auto R = static_cast<double>(radius);
  for (RowKernel kernel :
       {RowKernel::Scalar, RowKernel::Sse2, RowKernel::Avx2}) {
    if (!rowKernelAvailable(kernel)) continue;
    const TrapDisc t = trapDisc(kernel, cr, ci, radius);
    if (t.limit < 0.0) continue;
    require(t.limit <= t.reach * t.reach);
    for (int k = 0; k < 8; ++k) {
      const double angle = kTau * unit(data, size);
      const double share = k == 0 ? 1.0 - 0x1p-30 : unit(data, size);
      double zr = t.re + share * t.reach * std::cos(angle);
      double zi = t.im + share * t.reach * std::sin(angle);
      for (int step = 0; step < 2; ++step) {
        require(std::hypot(zr, zi) < R);
        const double a2 = zr * zr;
        const double b2 = zi * zi;
        const double ab = zr * zi;
        zr = cr + (a2 - b2);
        zi = ci + (ab + ab);
      }
      require(std::hypot(zr - t.re, zi - t.im) <= t.reach);
    }
  }
  checkCardioidRegion(data, size, cr, ci, radius);
  checkCycleDisc(data, size, cr, ci, radius);
  checkCycleRegion(data, size, cr, ci, radius);
  return 0;
}
