#include "lanes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "cycle.hpp"
#include "first_pass.hpp"
#include "scalar.hpp"
#include "simd.hpp"
#include "step.hpp"
#include "vector_traps.hpp"

namespace mandelbrot::kernel_detail {

namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// The lanes' own copy of each pixel's data, one array per field so that a
// vector loads V * N lanes of a field at once.
template <std::size_t L>
struct LaneData {
  alignas(32) double zr[L];
  alignas(32) double zi[L];
  alignas(32) double cr[L];
  alignas(32) double ci[L];
  alignas(32) double sr[L];  // saved state, for cycles
  alignas(32) double si[L];
  alignas(32) double tr[L];  // trap
  alignas(32) double ti[L];
  alignas(32) double tl[L];
  alignas(32) std::int64_t live[L];
  // All ones: the pixel has no trap of its own, and its trap slot holds a
  // candidate, its state at g = since (disabled with a negative limit).
  alignas(32) std::int64_t guess[L];
  alignas(32) std::int64_t since[L];
  std::size_t index[L];
  std::int64_t start[L];  // g when the lane's pixel had made 0 updates
};

template <std::size_t L>
void clearLane(LaneData<L>& d, std::size_t l) {
  d.cr[l] = d.ci[l] = d.zr[l] = d.zi[l] = 0.0;
  d.tr[l] = d.ti[l] = 0.0;
  d.tl[l] = -1.0;
  d.live[l] = 0;
  d.guess[l] = 0;
}

// A pixel without a trap of its own (a negative limit) gets candidates,
// from the next refresh on: its state now is what the next test would
// compare it with.
template <std::size_t L>
void armLane(LaneData<L>& d, std::size_t l) {
  d.guess[l] = d.tl[l] < 0.0 ? -1 : 0;
}

// Moves the newest pending pixel into lane l, which has made g steps.
template <std::size_t L>
void fillLane(LaneData<L>& d, std::size_t l, Pending& p, std::int64_t g) {
  const std::size_t k = --p.size;
  d.zr[l] = p.zr[k];
  d.zi[l] = p.zi[k];
  d.cr[l] = p.cr[k];
  d.ci[l] = p.ci[k];
  d.index[l] = p.index[k];
  d.tr[l] = p.tr[k];
  d.ti[l] = p.ti[k];
  d.tl[l] = p.tl[k];
  d.sr[l] = kNaN;
  d.si[l] = kNaN;
  d.start[l] = g - p.made[k];
  d.live[l] = -1;
}

constexpr std::int64_t kGoesOn = -1;

// The count of a lane whose test stopped it after g steps, short of its
// last one, or kGoesOn for a candidate that failed: it is disabled until
// the next refresh, so the same step does not stop the lane again.
template <std::size_t L>
std::int64_t laneCount(LaneData<L>& d, std::size_t l, std::int64_t g,
                       const Limits& limits) {
  const std::int64_t i = g - d.start[l];
  const double a = d.zr[l];
  const double b = d.zi[l];
  const double s = a * a + b * b;
  if (s < limits.low) {
    // Trapped, cycling, or near its candidate.
    if (!d.guess[l] || (a == d.sr[l] && b == d.si[l])) {
      return limits.maxIterations;
    }
    if (cycleCertified<kLongestGuess>(a, b, d.cr[l], d.ci[l], g - d.since[l],
                                      limits.radius)) {
      return limits.maxIterations;
    }
    d.tl[l] = -1.0;
    return kGoesOn;
  }
  if (s >= limits.high) return i;
  const Trap trap = d.guess[l] ? kNoTrap : Trap{d.tr[l], d.ti[l], d.tl[l]};
  return finishOrbit(d.zr[l], d.zi[l], d.cr[l], d.ci[l], trap, i, limits);
}

// Every lane without a trap of its own takes its state, after g steps, as
// its candidate. The trap slots stay in memory while the lanes step, so
// that the test reads them from there.
template <int N, std::size_t V>
[[gnu::always_inline]] inline void refreshCandidates(
    LaneData<std::size_t{N} * V>& d, const typename Lanes<N>::D (&vzr)[V],
    const typename Lanes<N>::D (&vzi)[V], std::int64_t g) {
  using D = typename Lanes<N>::D;
  using M = typename Lanes<N>::M;
  constexpr std::size_t W = N;
  const M now = M{} + g;
  const D limit = D{} + kCandidate;
  _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
    M guess;
    M since;
    __builtin_memcpy(&guess, d.guess + v * W, sizeof(M));
    __builtin_memcpy(&since, d.since + v * W, sizeof(M));
    D tr, ti, tl;
    __builtin_memcpy(&tr, d.tr + v * W, sizeof(D));
    __builtin_memcpy(&ti, d.ti + v * W, sizeof(D));
    __builtin_memcpy(&tl, d.tl + v * W, sizeof(D));
    tr = guess ? vzr[v] : tr;
    ti = guess ? vzi[v] : ti;
    tl = guess ? limit : tl;
    since = guess ? now : since;
    __builtin_memcpy(d.tr + v * W, &tr, sizeof(D));
    __builtin_memcpy(d.ti + v * W, &ti, sizeof(D));
    __builtin_memcpy(d.tl + v * W, &tl, sizeof(D));
    __builtin_memcpy(d.since + v * W, &since, sizeof(M));
  }
}

// Steps the live lanes from g until one of them has an event (its test
// fails, it cycles, it is trapped or back near its candidate) or g reaches end;
// returns the lanes with an event, none when end was reached.
template <int N, std::size_t V>
[[gnu::always_inline]] inline std::uint32_t stepLanes(
    LaneData<std::size_t{N} * V>& d, std::int64_t& g, std::int64_t end,
    std::int64_t& saveIn, const Limits& limits) {
  using D = typename Lanes<N>::D;
  using M = typename Lanes<N>::M;
  constexpr std::size_t W = N;
  const D low = D{} + limits.low;
  D vzr[V], vzi[V], vcr[V], vci[V], vsr[V], vsi[V];
  M vlive[V];
  _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
    __builtin_memcpy(&vzr[v], d.zr + v * W, sizeof(D));
    __builtin_memcpy(&vzi[v], d.zi + v * W, sizeof(D));
    __builtin_memcpy(&vcr[v], d.cr + v * W, sizeof(D));
    __builtin_memcpy(&vci[v], d.ci + v * W, sizeof(D));
    __builtin_memcpy(&vsr[v], d.sr + v * W, sizeof(D));
    __builtin_memcpy(&vsi[v], d.si + v * W, sizeof(D));
    __builtin_memcpy(&vlive[v], d.live + v * W, sizeof(M));
  }
  std::uint32_t events = 0;
  // One step of every lane; true when a lane has an event. The trap and the
  // cycle are looked at only when full is.
  const auto step = [&](auto full) __attribute__((always_inline)) {
    constexpr unsigned kAll = (1u << W) - 1;
    D nzr[V], nzi[V];
    M keep[V];  // the lanes without an event
    M all = ~M{};
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      const D a = vzr[v];
      const D b = vzi[v];
      D s;
      orbitStep(a, b, vcr[v], vci[v], s, nzr[v], nzi[v]);
      // An empty lane (z = c = 0) never fails the escape test, 0 < low.
      keep[v] = s < low;
      if constexpr (decltype(full)::value) {
        D tr, ti, tl;
        __builtin_memcpy(&tr, d.tr + v * W, sizeof(D));
        __builtin_memcpy(&ti, d.ti + v * W, sizeof(D));
        __builtin_memcpy(&tl, d.tl + v * W, sizeof(D));
        const D dr = a - tr;
        const D di = b - ti;
        M m = (a == vsr[v]) & (b == vsi[v]);
        m |= dr * dr + di * di <= tl;
        // An empty lane stays at its saved state: only live lanes count.
        keep[v] &= ~(m & vlive[v]);
      }
      all &= keep[v];
    }
    if (laneBits(all) != kAll) {
      _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
        events |= (~laneBits(keep[v]) & kAll) << (v * W);
      }
      return true;
    }
    if constexpr (decltype(full)::value) {
      if (--saveIn % kRefreshPeriod == 0) {
        if (saveIn == 0) {
          saveIn = kSavePeriod / kTestPeriod;
          _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
            vsr[v] = vzr[v];
            vsi[v] = vzi[v];
          }
        }
        refreshCandidates<N, V>(d, vzr, vzi, g);
      }
    }
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      vzr[v] = nzr[v];
      vzi[v] = nzi[v];
    }
    ++g;
    return false;
  };
  static_assert(kTestPeriod == 3);
  while (g < end) {
    if (step(std::true_type{})) break;
    if (g == end || step(std::false_type{})) break;
    if (g == end || step(std::false_type{})) break;
  }
  _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
    __builtin_memcpy(d.zr + v * W, &vzr[v], sizeof(D));
    __builtin_memcpy(d.zi + v * W, &vzi[v], sizeof(D));
    __builtin_memcpy(d.sr + v * W, &vsr[v], sizeof(D));
    __builtin_memcpy(d.si + v * W, &vsi[v], sizeof(D));
  }
  return events;
}

// A lane that leaves is refilled at once, without looking at the others;
// end, the step where the oldest lane runs out of iterations, is lowered
// for each lane that comes in and recomputed only when it is reached, so it
// is never beyond any live lane's last step.
template <int N, std::size_t V, std::size_t FV, bool kStates>
[[gnu::always_inline]] inline void renderLanes(Queue& q, const Limits& limits,
                                               const Output<kStates>& out) {
  constexpr std::size_t L = std::size_t{N} * V;
  static_assert(L <= 32);
  const std::int64_t steps = std::min(kFirstSteps, limits.maxIterations);
  Pending pending;
  pending.size = 0;
  LaneData<L> d;
  std::int64_t g = 0;  // steps taken by the vectors
  std::int64_t end = kMaxInt;
  // Full steps until the lanes save their states; candidates are refreshed
  // every kRefreshPeriod of them.
  std::int64_t saveIn = 1;
  std::size_t liveCount = 0;
  std::uint32_t freeLanes =
      L == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << L) - 1;
  // Lowers end to the last step of the lane's pixel, unless that is beyond
  // any step the vectors can count to.
  const auto lowerEnd = [&](std::size_t l) {
    std::int64_t e;
    if (!__builtin_add_overflow(d.start[l], limits.maxIterations, &e)) {
      end = std::min(end, e);
    }
  };
  const auto leave = [&](std::size_t l, std::int64_t count) {
    out.store(d.index[l], count, d.zr[l], d.zi[l]);
    d.live[l] = 0;
    --liveCount;
    freeLanes |= std::uint32_t{1} << l;
  };

  for (;;) {
    for (; freeLanes != 0; freeLanes &= freeLanes - 1) {
      const auto l = static_cast<std::size_t>(__builtin_ctz(freeLanes));
      if (pending.size == 0) {
        firstSteps<N, FV, kStates>(q, pending, steps, limits, out);
      }
      if (pending.size == 0) {
        clearLane(d, l);
        continue;
      }
      fillLane(d, l, pending, g);
      armLane(d, l);
      ++liveCount;
      lowerEnd(l);
    }
    if (liveCount == 0) break;
    std::uint32_t events = stepLanes<N, V>(d, g, end, saveIn, limits);
    if (events != 0) {
      // Every live lane is short of its last step here: end has not been
      // reached.
      for (; events != 0; events &= events - 1) {
        const auto l = static_cast<std::size_t>(__builtin_ctz(events));
        const std::int64_t count = laneCount(d, l, g, limits);
        if (count != kGoesOn) leave(l, count);
      }
      continue;
    }
    // g == end: the lanes at their last step are done.
    end = kMaxInt;
    for (std::size_t l = 0; l < L; ++l) {
      if (!d.live[l]) continue;
      if (g - d.start[l] == limits.maxIterations) {
        leave(l, limits.maxIterations);
        continue;
      }
      lowerEnd(l);
    }
  }
}

}  // namespace

#if defined(__x86_64__)
template <bool kStates>
void renderSse2(Queue& q, const Limits& limits, const Output<kStates>& out) {
  renderLanes<2, 4, 8>(q, limits, out);
}

// Flattened, so that the AVX2 test of the lanes is inlined too. The first
// pass takes 8 pixels, not 16: fewer steps of lanes already stopped, and
// faster here (measured) although 256-bit steps run at half rate.
template <bool kStates>
__attribute__((target("avx2"), flatten)) void renderAvx2(
    Queue& q, const Limits& limits, const Output<kStates>& out) {
  renderLanes<4, 2, 2>(q, limits, out);
}
#endif

#if defined(__x86_64__)
template void renderSse2(Queue& q, const Limits& limits,
                         const Output<false>& out);
template void renderSse2(Queue& q, const Limits& limits,
                         const Output<true>& out);
template void renderAvx2(Queue& q, const Limits& limits,
                         const Output<false>& out);
template void renderAvx2(Queue& q, const Limits& limits,
                         const Output<true>& out);

Trap sse2Trap(double cr, double ci, double radius) {
  return vectorTrap<2>(cr, ci, radius);
}

__attribute__((target("avx2"))) Trap avx2Trap(double cr, double ci,
                                              double radius) {
  return vectorTrap<4>(cr, ci, radius);
}
#endif

}  // namespace mandelbrot::kernel_detail
