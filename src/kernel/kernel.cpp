#include "kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cardioid_region.hpp"
#include "checks.hpp"
#include "cycle_disc.hpp"
#include "cycle_region.hpp"
#include "escape_test.hpp"
#include "lanes.hpp"
#include "output.hpp"
#include "pixel_cursor.hpp"
#include "scalar.hpp"
#include "trap.hpp"

namespace mandelbrot {

using namespace kernel_detail;

namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// The checks of the arguments; returns the range's pixel count.
std::size_t checkArguments(std::int64_t maxIterations, const PixelRange& range,
                           std::span<std::int64_t> counts,
                           std::span<EscapeState> states) {
  checkedRange(range.xBegin, 0, kMaxInt);
  checkedRange(range.xEnd, range.xBegin, kMaxInt);
  checkedRange(range.yBegin, 0, kMaxInt);
  checkedRange(range.yEnd, range.yBegin, kMaxInt);
  const std::int64_t area =
      checkedMul(range.xEnd - range.xBegin, range.yEnd - range.yBegin);
  if (area == 0) return 0;
  checkedSub(maxIterations, 1);
  checkedIndex(area - 1, static_cast<std::int64_t>(counts.size()));
  if (!states.empty()) {
    checkedIndex(area - 1, static_cast<std::int64_t>(states.size()));
  }
  return static_cast<std::size_t>(area);
}

template <bool kStates>
void render(RowKernel kernel, const Viewport& view, std::int64_t radius,
            const PixelRange& range, std::size_t area,
            const Output<kStates>& out) {
  // No iteration at all, or a test that passes at z = 0 already: the same
  // count everywhere.
  if (out.maxIterations <= 0 || radius <= 0) {
    const std::int64_t count = out.maxIterations <= 0 ? out.maxIterations : 0;
    std::fill_n(out.counts, area, count);
    if constexpr (kStates) std::fill_n(out.states, area, EscapeState{});
    return;
  }
  const Limits limits = makeLimits(radius, out.maxIterations);
  PixelCursor cursor = makePixelCursor(view, range);
  Columns columns;
  fillColumns(cursor, columns);
  switch (kernel) {
#if defined(__x86_64__)
    case RowKernel::Avx2:
      renderAvx2(cursor, limits, out);
      break;
    case RowKernel::Sse2:
      renderSse2(cursor, limits, out);
      break;
#endif
    default:
      renderScalar(cursor, limits, out);
      break;
  }
  copyMirroredRows(makePixelCursor(view, range), out);
}

}  // namespace

TrapDisc trapDisc(RowKernel kernel, double cr, double ci, std::int64_t radius) {
  checkedRange(radius, 1, kMaxInt);
  const auto r = static_cast<double>(radius);
  Trap t;
  switch (kernel) {
#if defined(__x86_64__)
    case RowKernel::Avx2:
      t = avx2Trap(cr, ci, r);
      break;
    case RowKernel::Sse2:
      t = sse2Trap(cr, ci, r);
      break;
#endif
    default:
      t = makeTrap(cr, ci, r);
      break;
  }
  if (!(t.limit >= 0.0)) return TrapDisc{};
  return TrapDisc{t.re, t.im, t.limit, std::sqrt(t.limit / kInside)};
}

TrapDisc cycleDisc(double cr, double ci, double zr, double zi,
                   std::int64_t period, std::int64_t radius) {
  checkedRange(radius, 1, kMaxInt);
  checkedRange(period, 1, 1000);
  const Trap t =
      cycleTrap<1000>(zr, zi, cr, ci, period, static_cast<double>(radius));
  if (!(t.limit >= 0.0)) return TrapDisc{};
  return TrapDisc{t.re, t.im, t.limit, std::sqrt(t.limit / kInside)};
}

TrapRegion cardioidRegion(double cr, double ci, std::int64_t radius) {
  checkedRange(radius, 1, kMaxInt);
  const CardioidRegion g =
      kernel_detail::cardioidRegion(cr, ci, static_cast<double>(radius));
  const Trap t = regionTrap(g);
  if (!(t.limit >= 0.0)) return TrapRegion{};
  return TrapRegion{t.re,    t.im,  g.br, g.bi, g.r, g.h,
                    t.limit, g.rho, 1,    g.gr, g.gi};
}

TrapRegion cycleRegion(double cr, double ci, double zr, double zi,
                       std::int64_t period, std::int64_t radius) {
  checkedRange(radius, 1, kMaxInt);
  checkedRange(period, 1, 1000);
  double yr;
  double yi;
  const std::size_t p = cycleNear<1000>(zr, zi, cr, ci, period, yr, yi);
  if (p == 0) return TrapRegion{};
  const CardioidRegion g = kernel_detail::cycleRegion(
      yr, yi, cr, ci, p, static_cast<double>(radius));
  const Trap t = regionTrap(g);
  if (!(t.limit >= 0.0)) return TrapRegion{};
  return TrapRegion{t.re,    t.im,  g.br,
                    g.bi,    g.r,   g.h,
                    t.limit, g.rho, static_cast<std::int64_t>(p)};
}

bool rowKernelAvailable(RowKernel kernel) {
  switch (kernel) {
    case RowKernel::Scalar:
      return true;
#if defined(__x86_64__)
    case RowKernel::Sse2:
      return true;
    case RowKernel::Avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
    case RowKernel::Sse2:
    case RowKernel::Avx2:
      return false;
#endif
  }
  return false;
}

RowKernel fastestRowKernel() {
  static const RowKernel fastest = [] {
    for (RowKernel k : {RowKernel::Avx2, RowKernel::Sse2}) {
      if (rowKernelAvailable(k)) return k;
    }
    return RowKernel::Scalar;
  }();
  return fastest;
}

void escapeCounts(RowKernel kernel, const Viewport& view, std::int64_t radius,
                  std::int64_t maxIterations, const PixelRange& range,
                  std::span<std::int64_t> counts,
                  std::span<EscapeState> states) {
  const std::size_t area = checkArguments(maxIterations, range, counts, states);
  if (area == 0) return;
  if (states.empty()) {
    render(kernel, view, radius, range, area,
           Output<false>{counts.data(), nullptr, maxIterations});
  } else {
    render(kernel, view, radius, range, area,
           Output<true>{counts.data(), states.data(), maxIterations});
  }
}

}  // namespace mandelbrot
