#include "lanes.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "cycle.hpp"
#include "cycle_disc.hpp"
#include "cycle_region.hpp"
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
  // candidate, its state when the vectors had taken since steps (disabled
  // with a negative limit).
  alignas(32) std::int64_t guess[L];
  alignas(32) std::int64_t since[L];
  alignas(32) std::int64_t span[L];  // steps the candidate is kept for
  std::size_t index[L];
  std::int64_t start[L];  // the vectors' steps when the pixel had made none
};

template <std::size_t L>
void clearLane(LaneData<L>& lanes, std::size_t l) {
  lanes.cr[l] = lanes.ci[l] = lanes.zr[l] = lanes.zi[l] = 0.0;
  lanes.tr[l] = lanes.ti[l] = 0.0;
  lanes.tl[l] = -1.0;
  lanes.live[l] = 0;
  lanes.guess[l] = 0;
  lanes.since[l] = 0;
  lanes.span[l] = 0;
}

// A pixel without a trap of its own (a negative limit) gets candidates,
// from the next refresh on: its state now is what the next test would
// compare it with.
template <std::size_t L>
void armLane(LaneData<L>& lanes, std::size_t l) {
  lanes.guess[l] = lanes.tl[l] < 0.0 ? -1 : 0;
  lanes.since[l] = 0;
  lanes.span[l] = 0;
}

// Moves the newest pending pixel into lane l, after vectorSteps steps of the
// vectors.
template <std::size_t L>
void fillLane(LaneData<L>& lanes, std::size_t l, Pending& pending,
              std::int64_t vectorSteps) {
  const std::size_t k = --pending.size;
  lanes.zr[l] = pending.zr[k];
  lanes.zi[l] = pending.zi[k];
  lanes.cr[l] = pending.cr[k];
  lanes.ci[l] = pending.ci[k];
  lanes.index[l] = pending.index[k];
  lanes.tr[l] = pending.tr[k];
  lanes.ti[l] = pending.ti[k];
  lanes.tl[l] = pending.tl[k];
  lanes.sr[l] = kNaN;
  lanes.si[l] = kNaN;
  lanes.start[l] = vectorSteps - pending.updates[k];
  lanes.live[l] = -1;
}

constexpr std::int64_t kGoesOn = -1;

// Steps still to go below which a lane's candidate is proved by
// cycleCertified alone, not by a disc around its cycle's point.
constexpr std::int64_t kWorthACycleTrap = 2048;

// Out of line, so that the rare proof does not crowd the flattened lanes'
// registers.
// Steps still to go above which a lane's narrow disc is widened by the
// cycle's region: its passes over the period cost more than the steps they
// save where fewer are left (measured: 4 % more instructions at a limit of
// 50,000 with no bound, 5 % fewer at 500,000).
constexpr std::int64_t kWorthARegion = std::int64_t{1} << 16;

[[gnu::noinline]] Trap laneCycleTrap(double zr, double zi, double cr, double ci,
                                     std::int64_t period, double radius,
                                     bool region) {
  return region ? widerCycleTrap<kLongestGuess>(zr, zi, cr, ci, period, radius)
                : cycleTrap<kLongestGuess>(zr, zi, cr, ci, period, radius);
}

[[gnu::noinline]] bool laneCycleCertified(double zr, double zi, double cr,
                                          double ci, std::int64_t period,
                                          double radius) {
  return cycleCertified<kLongestGuess>(zr, zi, cr, ci, period, radius);
}

// The count of a lane whose test stopped it after vectorSteps steps of the
// vectors, short of its last one, or kGoesOn for a lane near its candidate
// that goes on: with the disc cycleTrap proved as its trap from then on, or,
// when none closes, with its candidate disabled until the next refresh, so
// the same step does not stop the lane again.
template <std::size_t L>
std::int64_t laneCount(LaneData<L>& lanes, std::size_t l,
                       std::int64_t vectorSteps, const Limits& limits) {
  const std::int64_t i = vectorSteps - lanes.start[l];
  const double a = lanes.zr[l];
  const double b = lanes.zi[l];
  const double s = a * a + b * b;
  if (s < limits.low) {
    // Trapped, cycling, or near its candidate.
    if (!lanes.guess[l] || (a == lanes.sr[l] && b == lanes.si[l])) {
      return limits.maxIterations;
    }
    const std::int64_t period = vectorSteps - lanes.since[l];
    // Newton's method and the discs cost about what a lane's few hundred
    // steps do: near its limit an orbit is cheaper to run out.
    const std::int64_t left = limits.maxIterations - i;
    const Trap t = left > kWorthACycleTrap
                       ? laneCycleTrap(a, b, lanes.cr[l], lanes.ci[l], period,
                                       limits.radius, left > kWorthARegion)
                       : kNoTrap;
    if (trapped(t, a, b)) return limits.maxIterations;
    if (t.limit >= 0.0) {
      lanes.tr[l] = t.re;
      lanes.ti[l] = t.im;
      lanes.tl[l] = t.limit;
      lanes.guess[l] = 0;
      return kGoesOn;
    }
    if (laneCycleCertified(a, b, lanes.cr[l], lanes.ci[l], period,
                           limits.radius)) {
      return limits.maxIterations;
    }
    lanes.tl[l] = -1.0;
    return kGoesOn;
  }
  if (s >= limits.high) return i;
  const Trap trap =
      lanes.guess[l] ? kNoTrap : Trap{lanes.tr[l], lanes.ti[l], lanes.tl[l]};
  return finishOrbit(lanes.zr[l], lanes.zi[l], lanes.cr[l], lanes.ci[l], trap,
                     i, limits);
}

// Every lane without a trap of its own whose candidate has been kept for its
// span takes its state, after vectorSteps steps of the vectors, as its
// candidate, for a longer span. The trap slots stay in memory while the
// lanes step, so that the test reads them from there.
template <int N, std::size_t V, std::size_t L>
[[gnu::always_inline]] inline void refreshCandidates(
    LaneData<L>& lanes, const typename Lanes<N>::D (&vzr)[V],
    const typename Lanes<N>::D (&vzi)[V], std::int64_t vectorSteps) {
  using D = typename Lanes<N>::D;
  using M = typename Lanes<N>::M;
  constexpr std::size_t W = N;
  const M now = M{} + vectorSteps;
  const D limit = D{} + kCandidate;
  const M longest = M{} + kLongestSpan;
  _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
    M guess;
    M since;
    M span;
    __builtin_memcpy(&guess, lanes.guess + v * W, sizeof(M));
    __builtin_memcpy(&since, lanes.since + v * W, sizeof(M));
    __builtin_memcpy(&span, lanes.span + v * W, sizeof(M));
    guess &= now - since >= span;
    const M longer = span + span + kFirstSpan;
    span = guess ? (longer < longest ? longer : longest) : span;
    D tr, ti, tl;
    __builtin_memcpy(&tr, lanes.tr + v * W, sizeof(D));
    __builtin_memcpy(&ti, lanes.ti + v * W, sizeof(D));
    __builtin_memcpy(&tl, lanes.tl + v * W, sizeof(D));
    tr = guess ? vzr[v] : tr;
    ti = guess ? vzi[v] : ti;
    tl = guess ? limit : tl;
    since = guess ? now : since;
    __builtin_memcpy(lanes.tr + v * W, &tr, sizeof(D));
    __builtin_memcpy(lanes.ti + v * W, &ti, sizeof(D));
    __builtin_memcpy(lanes.tl + v * W, &tl, sizeof(D));
    __builtin_memcpy(lanes.since + v * W, &since, sizeof(M));
    __builtin_memcpy(lanes.span + v * W, &span, sizeof(M));
  }
}

// The lanes of vector v whose state (a, b) equals their saved state (sr, si)
// or lies in their trap slot's disc.
template <int N, std::size_t V, std::size_t L>
[[gnu::always_inline]] inline void trappedOrRepeated(
    const LaneData<L>& lanes, std::size_t v, const typename Lanes<N>::D& a,
    const typename Lanes<N>::D& b, const typename Lanes<N>::D& sr,
    const typename Lanes<N>::D& si, typename Lanes<N>::M& hit) {
  using D = typename Lanes<N>::D;
  constexpr std::size_t W = N;
  D tr, ti, tl;
  __builtin_memcpy(&tr, lanes.tr + v * W, sizeof(D));
  __builtin_memcpy(&ti, lanes.ti + v * W, sizeof(D));
  __builtin_memcpy(&tl, lanes.tl + v * W, sizeof(D));
  const D dr = a - tr;
  const D di = b - ti;
  hit = ((a == sr) & (b == si)) | (dr * dr + di * di <= tl);
}

// Counts a full step towards the next save of the states (sr, si); every
// kRefreshPeriod-th full step also refreshes the candidates.
template <int N, std::size_t V, std::int64_t kTest, std::size_t L>
[[gnu::always_inline]] inline void saveAndRefresh(
    LaneData<L>& lanes, const typename Lanes<N>::D (&vzr)[V],
    const typename Lanes<N>::D (&vzi)[V], typename Lanes<N>::D (&vsr)[V],
    typename Lanes<N>::D (&vsi)[V], std::int64_t& saveIn,
    std::int64_t vectorSteps) {
  if (--saveIn % kRefreshPeriod != 0) return;
  if (saveIn == 0) {
    saveIn = kSavePeriod / kTest;
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      vsr[v] = vzr[v];
      vsi[v] = vzi[v];
    }
  }
  refreshCandidates<N, V>(lanes, vzr, vzi, vectorSteps);
}

// Steps the live lanes until one of them has an event (its test fails, it
// cycles, it is trapped or back near its candidate) or the vectors' steps
// reach end; returns the lanes with an event, none when end was reached.
template <int N, std::size_t V, std::int64_t kTest, std::size_t L>
[[gnu::always_inline]] inline std::uint32_t stepLanes(LaneData<L>& lanes,
                                                      std::int64_t& vectorSteps,
                                                      std::int64_t end,
                                                      std::int64_t& saveIn,
                                                      const Limits& limits) {
  using D = typename Lanes<N>::D;
  using M = typename Lanes<N>::M;
  constexpr std::size_t W = N;
  const D low = D{} + limits.low;
  D vzr[V], vzi[V], vcr[V], vci[V], vsr[V], vsi[V];
  M vlive[V];
  loadVectors<N>(lanes.zr, vzr);
  loadVectors<N>(lanes.zi, vzi);
  loadVectors<N>(lanes.cr, vcr);
  loadVectors<N>(lanes.ci, vci);
  loadVectors<N>(lanes.sr, vsr);
  loadVectors<N>(lanes.si, vsi);
  loadVectors<N>(lanes.live, vlive);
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
        M hit;
        trappedOrRepeated<N, V>(lanes, v, a, b, vsr[v], vsi[v], hit);
        // An empty lane stays at its saved state: only live lanes count.
        keep[v] &= ~(hit & vlive[v]);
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
      saveAndRefresh<N, V, kTest>(lanes, vzr, vzi, vsr, vsi, saveIn,
                                  vectorSteps);
    }
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      vzr[v] = nzr[v];
      vzi[v] = nzi[v];
    }
    ++vectorSteps;
    return false;
  };
  // A full step, then kTest - 1 others, each unless end is reached or an
  // event stops the lanes.
  const auto rest = [&]<std::size_t... k>(std::index_sequence<k...>)
      __attribute__((always_inline)) {
    return (((void)k, vectorSteps == end || step(std::false_type{})) || ...);
  };
  while (vectorSteps < end) {
    if (step(std::true_type{})) break;
    if (rest(std::make_index_sequence<std::size_t{kTest} - 1>{})) break;
  }
  storeVectors<N>(vzr, lanes.zr);
  storeVectors<N>(vzi, lanes.zi);
  storeVectors<N>(vsr, lanes.sr);
  storeVectors<N>(vsi, lanes.si);
  return events;
}

// Moves lane `from`'s pixel to the empty lane `to`, and empties `from`.
template <std::size_t L>
void moveLane(LaneData<L>& lanes, std::size_t from, std::size_t to) {
  lanes.zr[to] = lanes.zr[from];
  lanes.zi[to] = lanes.zi[from];
  lanes.cr[to] = lanes.cr[from];
  lanes.ci[to] = lanes.ci[from];
  lanes.sr[to] = lanes.sr[from];
  lanes.si[to] = lanes.si[from];
  lanes.tr[to] = lanes.tr[from];
  lanes.ti[to] = lanes.ti[from];
  lanes.tl[to] = lanes.tl[from];
  lanes.live[to] = lanes.live[from];
  lanes.guess[to] = lanes.guess[from];
  lanes.since[to] = lanes.since[from];
  lanes.span[to] = lanes.span[from];
  lanes.index[to] = lanes.index[from];
  lanes.start[to] = lanes.start[from];
  clearLane(lanes, from);
}

// Moves the live lanes to the lowest ones; returns how many vectors of N
// lanes they fill.
template <int N, std::size_t L>
std::size_t packLanes(LaneData<L>& lanes) {
  std::size_t to = 0;
  for (std::size_t l = 0; l < L; ++l) {
    if (!lanes.live[l]) continue;
    if (l != to) moveLane(lanes, l, to);
    ++to;
  }
  return (to + N - 1) / N;
}

// stepLanes on the first `active` of V vectors, the others empty.
template <int N, std::size_t V, std::int64_t kTest, std::size_t L>
[[gnu::always_inline]] inline std::uint32_t stepActive(
    std::size_t active, LaneData<L>& lanes, std::int64_t& vectorSteps,
    std::int64_t end, std::int64_t& saveIn, const Limits& limits) {
  if constexpr (V > 1) {
    if (active < V) {
      return stepActive<N, V - 1, kTest>(active, lanes, vectorSteps, end,
                                         saveIn, limits);
    }
  }
  return stepLanes<N, V, kTest>(lanes, vectorSteps, end, saveIn, limits);
}

// A lane that leaves is refilled at once, without looking at the others;
// end, the step where the oldest lane runs out of iterations, is lowered
// for each lane that comes in and recomputed only when it is reached, so it
// is never beyond any live lane's last step.
template <int N, std::size_t V, std::size_t FirstPassVectors,
          std::int64_t kTest, bool kStates>
[[gnu::always_inline]] inline void renderLanes(PixelCursor& cursor,
                                               const Limits& limits,
                                               const Output<kStates>& out) {
  constexpr std::size_t L = std::size_t{N} * V;
  constexpr std::size_t W = N;
  static_assert(L <= 32);
  const std::int64_t firstPassSteps =
      std::min(kFirstSteps, limits.maxIterations);
  Pending pending;
  pending.size = 0;
  LaneData<L> lanes;
  std::int64_t vectorSteps = 0;  // steps taken by the vectors
  std::int64_t end = kMaxInt;
  // Full steps until the lanes save their states; candidates are refreshed
  // every kRefreshPeriod of them.
  std::int64_t saveIn = 1;
  std::size_t liveCount = 0;
  std::size_t active = V;  // vectors that step
  std::uint32_t freeLanes =
      L == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << L) - 1;
  // Lowers end to the last step of the lane's pixel, unless that is beyond
  // any step the vectors can count to.
  const auto lowerEnd = [&](std::size_t l) {
    std::int64_t e;
    if (!__builtin_add_overflow(lanes.start[l], limits.maxIterations, &e)) {
      end = std::min(end, e);
    }
  };
  const auto leave = [&](std::size_t l, std::int64_t count) {
    out.store(lanes.index[l], count, lanes.zr[l], lanes.zi[l]);
    lanes.live[l] = 0;
    --liveCount;
    freeLanes |= std::uint32_t{1} << l;
  };

  for (;;) {
    for (; freeLanes != 0; freeLanes &= freeLanes - 1) {
      const auto l = static_cast<std::size_t>(__builtin_ctz(freeLanes));
      if (pending.size == 0) {
        firstSteps<N, FirstPassVectors, kStates>(cursor, pending,
                                                 firstPassSteps, limits, out);
      }
      if (pending.size == 0) {
        clearLane(lanes, l);
        continue;
      }
      fillLane(lanes, l, pending, vectorSteps);
      armLane(lanes, l);
      ++liveCount;
      lowerEnd(l);
    }
    if (liveCount == 0) break;
    // Once no pixel is left to come, the lanes still going are packed into
    // as few vectors as hold them, and only those step: a few long orbits
    // at a range's end do not pay for empty vectors.
    if (pending.size == 0 && cursor.y > cursor.lastRow &&
        (liveCount - 1) / W + 1 < active) {
      active = packLanes<N>(lanes);
    }
    std::uint32_t events = stepActive<N, V, kTest>(active, lanes, vectorSteps,
                                                   end, saveIn, limits);
    if (events != 0) {
      // Every live lane is short of its last step here: end has not been
      // reached.
      for (; events != 0; events &= events - 1) {
        const auto l = static_cast<std::size_t>(__builtin_ctz(events));
        const std::int64_t count = laneCount(lanes, l, vectorSteps, limits);
        if (count != kGoesOn) leave(l, count);
      }
      continue;
    }
    // vectorSteps == end: the lanes at their last step are done.
    end = kMaxInt;
    for (std::size_t l = 0; l < L; ++l) {
      if (!lanes.live[l]) continue;
      if (vectorSteps - lanes.start[l] == limits.maxIterations) {
        leave(l, limits.maxIterations);
        continue;
      }
      lowerEnd(l);
    }
  }
}

}  // namespace

#if defined(__x86_64__)
// Each test period has a function of its own: two instances of the lanes'
// loop in one function crowd each other's registers (measured: the views
// with long orbits a sixth slower).
template <std::int64_t kTest, bool kStates>
[[gnu::noinline]] void renderSse2With(PixelCursor& cursor, const Limits& limits,
                                      const Output<kStates>& out) {
  renderLanes<2, 4, 8, kTest>(cursor, limits, out);
}

template <bool kStates>
void renderSse2(PixelCursor& cursor, const Limits& limits,
                const Output<kStates>& out) {
  if (limits.maxIterations < kOftenBelow) {
    renderSse2With<kShortTestPeriod>(cursor, limits, out);
  } else {
    renderSse2With<kTestPeriod>(cursor, limits, out);
  }
}

// Flattened, so that the AVX2 test of the lanes is inlined too. The first
// pass takes 8 pixels, not 16: fewer steps of lanes already stopped, and
// faster here (measured) although 256-bit steps run at half rate. The lanes
// step three vectors: each step waits on its own product and two sums, and
// with two the vectors' chains leave the units idle (measured: 5 to 12 %
// off the views with long orbits, though a few long orbits left alone at
// the end of a range cost more).
template <std::int64_t kTest, bool kStates>
__attribute__((target("avx2"), flatten, noinline)) void renderAvx2With(
    PixelCursor& cursor, const Limits& limits, const Output<kStates>& out) {
  renderLanes<4, 3, 2, kTest>(cursor, limits, out);
}

template <bool kStates>
void renderAvx2(PixelCursor& cursor, const Limits& limits,
                const Output<kStates>& out) {
  if (limits.maxIterations < kOftenBelow) {
    renderAvx2With<kShortTestPeriod>(cursor, limits, out);
  } else {
    renderAvx2With<kTestPeriod>(cursor, limits, out);
  }
}
#endif

#if defined(__x86_64__)
template void renderSse2(PixelCursor& cursor, const Limits& limits,
                         const Output<false>& out);
template void renderSse2(PixelCursor& cursor, const Limits& limits,
                         const Output<true>& out);
template void renderAvx2(PixelCursor& cursor, const Limits& limits,
                         const Output<false>& out);
template void renderAvx2(PixelCursor& cursor, const Limits& limits,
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
