#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "cycle.hpp"
#include "cycle_region.hpp"
#include "escape_test.hpp"
#include "output.hpp"
#include "pixel_cursor.hpp"
#include "scalar.hpp"
#include "simd.hpp"
#include "step.hpp"
#include "trap.hpp"
#include "vector_traps.hpp"

namespace mandelbrot::kernel_detail {

// Most pixels escape within a few steps. They are stepped in vectors with
// the pixels of a fixed group side by side; only the pixels still going
// after the first pass are kept, with their state, for the lanes that
// refill one pixel at a time.
constexpr std::int64_t kFirstSteps = 24;
constexpr std::size_t kPending = 256;

/// The pixels still going after the first pass, waiting for a lane.
struct Pending {
  std::array<double, kPending> zr;
  std::array<double, kPending> zi;
  std::array<double, kPending> cr;
  std::array<double, kPending> ci;
  std::array<double, kPending> tr;  // the pixel's trap
  std::array<double, kPending> ti;
  std::array<double, kPending> tl;
  std::array<std::size_t, kPending> index;
  std::array<std::int64_t, kPending> updates;  // updates made so far
  std::size_t size;
};

/// The next up to L pixels of one row: their count, the real parts of their
/// points (divided by zoom together when the columns are not kept), and the
/// index of the first.
template <int N, std::size_t V>
[[gnu::always_inline]] inline std::int64_t takeGroup(
    PixelCursor& cursor, typename Lanes<N>::D (&vcr)[V], double& rowCi,
    std::size_t& first) {
  using D = typename Lanes<N>::D;
  constexpr std::size_t L = std::size_t{N} * V;
  constexpr std::size_t W = N;
  const std::int64_t x0 = cursor.x;
  const std::int64_t n =
      std::min(static_cast<std::int64_t>(L), cursor.xEnd - x0);
  rowCi = cursor.ci;
  first = cursor.row + static_cast<std::size_t>(x0 - cursor.xBegin);
  if (cursor.columns != nullptr) {
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      __builtin_memcpy(&vcr[v], cursor.columns + (x0 - cursor.xBegin) + v * W,
                       sizeof(D));
    }
  } else {
    alignas(32) double offset[L];
    for (std::size_t l = 0; l < L; ++l) {
      const auto x = x0 + static_cast<std::int64_t>(l);
      offset[l] = static_cast<std::int64_t>(l) < n
                      ? static_cast<double>(x) - cursor.halfWidth
                      : 0.0;
    }
    const D zoom = D{} + cursor.zoom;
    const D centre = D{} + cursor.centerRe;
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      __builtin_memcpy(&vcr[v], offset + v * W, sizeof(D));
      vcr[v] = centre + vcr[v] / zoom;
    }
  }
  cursor.x += n;
  if (cursor.x == cursor.xEnd) {
    ++cursor.y;
    enterRow(cursor);
  }
  return n;
}

/// A group's lanes after the first pass.
template <std::size_t L>
struct Group {
  alignas(32) double zr[L];
  alignas(32) double zi[L];
  alignas(32) double cr[L];
  alignas(32) std::int64_t stop[L];  // tests passed
  alignas(32) double tr[L];          // the trap, for the lanes in hasTrap
  alignas(32) double ti[L];
  alignas(32) double tl[L];
  double ci;
  std::size_t first;      // index of the first lane's pixel
  std::uint32_t going;    // lanes that passed every test
  std::uint32_t band;     // lanes that stopped in the band, or at NaN
  std::uint32_t hasTrap;  // lanes with their trap in tr, ti, tl
};

/// Whether a group of a row may have pixels that the cardioid's or the
/// bulb's test takes (they lie within -1.25 <= re <= 0.375, |im| <= 0.65).
//
// Only those groups build traps before their first step. A group missed
// here would only be slower: its pixels still going get makeTrap's trap.
inline bool mayBeInside(const double* cr, std::int64_t n, double ci) {
  if (!(std::abs(ci) <= 0.66)) return false;
  const double a = cr[0];
  const double b = cr[n - 1];
  return (a >= -1.26 || b >= -1.26) && (a <= 0.38 || b <= 0.38);
}

/// The cardioid's and the bulb's traps of the vectors with a live lane in
/// them, for a vector at once, and the lanes whose first state z1 is in its
/// trap already: those never escape, so they take no step at all. They are
/// taken out of alive, and returned.
template <int N, std::size_t V>
[[gnu::always_inline]] inline std::uint32_t trapFirst(
    Group<std::size_t{N} * V>& group, const typename Lanes<N>::D (&vcr)[V],
    const typename Lanes<N>::D (&vci)[V], const typename Lanes<N>::D (&vzr)[V],
    const typename Lanes<N>::D (&vzi)[V], double radius,
    typename Lanes<N>::M (&alive)[V], typename Lanes<N>::M (&done)[V]) {
  using D = typename Lanes<N>::D;
  constexpr std::size_t W = N;
  std::uint32_t lanes = 0;
  _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
    done[v] = typename Lanes<N>::M{};
    typename Lanes<N>::M cardioid;
    typename Lanes<N>::M bulb;
    inCardioid<N>(vcr[v], vci[v], cardioid);
    inBulb<N>(vcr[v], vci[v], bulb);
    bulb &= ~cardioid;
    typename Lanes<N>::M hasTrap;
    D tr, ti, tl;
    if (laneBits(cardioid & alive[v]) != 0) {
      cardioidTraps<N>(vcr[v], vci[v], radius, tr, ti, tl);
      hasTrap = cardioid;
    } else if (laneBits(bulb & alive[v]) != 0) {
      bulbTraps<N>(vcr[v], vci[v], radius, tr, ti, tl);
      hasTrap = bulb;
    } else {
      continue;
    }
    group.hasTrap |= laneBits(hasTrap) << (v * W);
    __builtin_memcpy(group.tr + v * W, &tr, sizeof(D));
    __builtin_memcpy(group.ti + v * W, &ti, sizeof(D));
    __builtin_memcpy(group.tl + v * W, &tl, sizeof(D));
    const D dr = vzr[v] - tr;
    const D di = vzi[v] - ti;
    done[v] = hasTrap & alive[v] & (dr * dr + di * di <= tl);
    alive[v] &= ~done[v];
    lanes |= laneBits(done[v]) << (v * W);
  }
  return lanes;
}

/// Keeps a group's lanes after its first pass: their states and counts
/// (the limit for those done at z1), and which of them go on or stopped in
/// the band.
template <int N, std::size_t V, bool kStates>
[[gnu::always_inline]] inline void keepGroup(
    Group<std::size_t{N} * V>& group, const typename Lanes<N>::D (&vzr)[V],
    const typename Lanes<N>::D (&vzi)[V], typename Lanes<N>::D (&vs)[V],
    typename Lanes<N>::M (&vstop)[V], const typename Lanes<N>::M (&alive)[V],
    const typename Lanes<N>::M (&live)[V],
    const typename Lanes<N>::M (&doneLanes)[V], std::uint32_t done,
    const typename Lanes<N>::D& high, const Limits& limits) {
  using D = typename Lanes<N>::D;
  using M = typename Lanes<N>::M;
  constexpr std::size_t W = N;
  if (done != 0) {
    const M limit = M{} + limits.maxIterations;
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      vstop[v] = (limit & doneLanes[v]) | (vstop[v] & ~doneLanes[v]);
    }
  }
  group.going = 0;
  group.band = 0;
  _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
    __builtin_memcpy(group.zr + v * W, &vzr[v], sizeof(D));
    __builtin_memcpy(group.zi + v * W, &vzi[v], sizeof(D));
    __builtin_memcpy(group.stop + v * W, &vstop[v], sizeof(M));
    if constexpr (kStates) vs[v] = vzr[v] * vzr[v] + vzi[v] * vzi[v];
    group.going |= laneBits(alive[v]) << (v * W);
    group.band |= laneBits(live[v] & ~alive[v] & ~(vs[v] >= high)) << (v * W);
  }
  group.band &= ~done;
}

/// Every pixel of a group gets the count its lane stopped at (a pixel still
/// going is overwritten later).
template <int N, std::size_t V, bool kStates>
[[gnu::always_inline]] inline void storeGroup(
    const Group<std::size_t{N} * V>& group,
    const typename Lanes<N>::M (&vstop)[V], std::size_t count,
    const Output<kStates>& out) {
  constexpr std::size_t W = N;
  if (!kStates && count == std::size_t{N} * V) {
    // A whole group's counts go out as vectors, with no call.
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      __builtin_memcpy(out.counts + group.first + v * W, &vstop[v],
                       sizeof(vstop[v]));
    }
  } else {
    for (std::size_t l = 0; l < count; ++l) {
      out.store(group.first + l, group.stop[l], group.zr[l], group.zi[l]);
    }
  }
}

/// The few pixels of a group still going or stopped in the band, one by
/// one.
//
// Every pixel already has the count its lane stopped at (a pixel still
// going is overwritten later, and nothing reads the counts before the range
// is done).
template <std::size_t L, bool kStates>
void finishGroup(const Group<L>& group, Pending& pending, const Limits& limits,
                 const Output<kStates>& out) {
  for (std::uint32_t going = group.going; going != 0; going &= going - 1) {
    const auto l = static_cast<std::size_t>(__builtin_ctz(going));
    // A lane that passed maxIterations tests already has its count.
    if (group.stop[l] == limits.maxIterations) continue;
    // A pixel whose state is already in its trap is done here (the trap is
    // a proof at any step); the others take their trap to the lanes.
    Trap trap = group.hasTrap >> l & 1
                    ? Trap{group.tr[l], group.ti[l], group.tl[l]}
                    : makeTrap(group.cr[l], group.ci, limits.radius);
    if (trap.limit < 0.0) trap = realTrap(group.cr[l], group.ci, limits.radius);
    if (trapped(trap, group.zr[l], group.zi[l])) {
      out.store(group.first + l, limits.maxIterations, 0.0, 0.0);
      continue;
    }
    if (limits.maxIterations >= kOftenBelow) {
      // Near the cardioid's or the bulb's edge, where the orbit takes long
      // to reach its disc: a wider one, from the region kept in
      // second-order coordinates (under low limits such orbits run out
      // first, and it costs more than it saves: measured).
      trap = widerTrap(trap, group.cr[l], group.ci, limits.radius,
                       limits.maxIterations);
      if (trapped(trap, group.zr[l], group.zi[l])) {
        out.store(group.first + l, limits.maxIterations, 0.0, 0.0);
        continue;
      }
    }
    const std::size_t k = pending.size++;
    pending.zr[k] = group.zr[l];
    pending.zi[k] = group.zi[l];
    pending.cr[k] = group.cr[l];
    pending.ci[k] = group.ci;
    pending.tr[k] = trap.re;
    pending.ti[k] = trap.im;
    pending.tl[k] = trap.limit;
    pending.index[k] = group.first + l;
    pending.updates[k] = group.stop[l];
  }
  for (std::uint32_t band = group.band; band != 0; band &= band - 1) {
    const auto l = static_cast<std::size_t>(__builtin_ctz(band));
    double a = group.zr[l];
    double b = group.zi[l];
    if constexpr (!kStates)
      replayOrbit(group.cr[l], group.ci, group.stop[l], a, b);
    const std::int64_t c = finishOrbit(a, b, group.cr[l], group.ci, kNoTrap,
                                       group.stop[l], limits);
    out.store(group.first + l, c, a, b);
  }
}

/// One step of a group's lanes: each counts the tests it passes, up to the
/// one that stops it; any gets the lanes still alive.
//
// Counts alone let a stopped lane step on and keep the modulus of its
// stopping test in vs; with states a stopped lane is frozen.
template <int N, std::size_t V, bool kStates>
[[gnu::always_inline]] inline void stepGroup(
    typename Lanes<N>::D (&vzr)[V], typename Lanes<N>::D (&vzi)[V],
    const typename Lanes<N>::D (&vcr)[V], const typename Lanes<N>::D (&vci)[V],
    typename Lanes<N>::D (&vs)[V], typename Lanes<N>::M (&alive)[V],
    typename Lanes<N>::M (&vstop)[V], const typename Lanes<N>::D& low,
    typename Lanes<N>::M& any) {
  using D = typename Lanes<N>::D;
  using M = typename Lanes<N>::M;
  _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
    D s;
    D nextRe;
    D nextIm;
    orbitStep(vzr[v], vzi[v], vcr[v], vci[v], s, nextRe, nextIm);
    const M before = alive[v];
    alive[v] &= s < low;
    vstop[v] -= alive[v];
    if constexpr (kStates) {
      select(alive[v], nextRe, vzr[v], vzr[v]);
      select(alive[v], nextIm, vzi[v], vzi[v]);
    } else {
      select(before, s, vs[v], vs[v]);
      vzr[v] = nextRe;
      vzi[v] = nextIm;
    }
    any |= alive[v];
  }
}

/// The first pass over the next groups of L pixels of a row, each stepped
/// up to steps steps or until none of its lanes is going, while pending has
/// room for a group.
//
// Counts alone keep no lane's state where it stopped: every lane goes on
// stepping (a stopped lane's values are never read) and keeps only the s of
// its stopping test, to tell a sure escape from the band; with states each
// stopped lane is frozen instead.
template <int N, std::size_t V, bool kStates>
[[gnu::always_inline]] inline void firstSteps(PixelCursor& cursor,
                                              Pending& pending,
                                              std::int64_t steps,
                                              const Limits& limits,
                                              const Output<kStates>& out) {
  using D = typename Lanes<N>::D;
  using M = typename Lanes<N>::M;
  constexpr std::size_t L = std::size_t{N} * V;
  constexpr std::size_t W = N;
  static_assert(L <= kColumnPadding && L <= 32);
  const D low = D{} + limits.low;
  const D high = D{} + limits.high;
  M iota{};
  for (std::size_t k = 0; k < W; ++k) iota[k] = static_cast<std::int64_t>(k);
  Group<L> group;
  while (pending.size + L <= kPending && cursor.y <= cursor.lastRow) {
    D vzr[V], vzi[V], vcr[V], vci[V], vs[V];
    M alive[V], vstop[V], live[V], doneLanes[V];
    const std::int64_t n = takeGroup<N, V>(cursor, vcr, group.ci, group.first);
    // Every lane passes its first test, at z = 0 (low > 0), and its first
    // step from there folds to c + 0: the pass starts after it.
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      vci[v] = D{} + group.ci;
      orbitStep(D{}, D{}, vcr[v], vci[v], vs[v], vzr[v], vzi[v]);
      vstop[v] = M{} + 1;
      __builtin_memcpy(group.cr + v * W, &vcr[v], sizeof(D));
      live[v] = iota + static_cast<std::int64_t>(v * W) < n;
      alive[v] = live[v];
    }
    group.hasTrap = 0;
    const std::uint32_t done =
        mayBeInside(group.cr, n, group.ci)
            ? trapFirst<N, V>(group, vcr, vci, vzr, vzi, limits.radius, alive,
                              doneLanes)
            : 0;
    // Few pixels stop before their third test, and a stopped lane may step
    // on: no look until then. A group whose pixels are all done takes no
    // step (done == 0, most groups, is asked first: it needs no mask).
    if (done == 0 ||
        done != static_cast<std::uint32_t>((std::uint64_t{1} << n) - 1)) {
      std::int64_t j = 1;
      for (; j < std::min<std::int64_t>(3, steps); ++j) {
        M any = M{};
        stepGroup<N, V, kStates>(vzr, vzi, vcr, vci, vs, alive, vstop, low,
                                 any);
      }
      for (; j < steps; ++j) {
        M any = M{};
        stepGroup<N, V, kStates>(vzr, vzi, vcr, vci, vs, alive, vstop, low,
                                 any);
        if (laneBits(any) == 0) break;
      }
    }
    // A lane still alive passed all steps tests. One that stopped did so
    // surely outside the radius, or in the band (or at NaN).
    keepGroup<N, V, kStates>(group, vzr, vzi, vs, vstop, alive, live, doneLanes,
                             done, high, limits);
    storeGroup<N, V>(group, vstop, static_cast<std::size_t>(n), out);
    finishGroup(group, pending, limits, out);
  }
}

}  // namespace mandelbrot::kernel_detail
