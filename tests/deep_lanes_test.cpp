#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "deep_cases.hpp"
#include "deep_reference.hpp"
#include "deep_renderer.hpp"
#include "lanes_runs.hpp"
#include "perturbation.hpp"
#include "placement.hpp"
#include "plain_bound.hpp"
#include "plain_lanes.hpp"

namespace mandelbrot::deep_detail {
namespace {

// The one-pixel plain step as perturbation.cpp's DoublesRun writes it: the
// escape test's going on, the rebase test, and the step.
struct PlainStep {
  double dr, di, e;
  std::int64_t m;
  bool goesOn = true, rebases = false;
};

PlainStep stepAlone(const PlainOrbit& orbit, PlainStep p, double dcRe,
                    double dcIm, double dcFixed) {
  const double ar = orbit.values[2 * p.m], ai = orbit.values[2 * p.m + 1];
  const double zeta = orbit.zetas[p.m];
  const double zr = ar + p.dr, zi = ai + p.di;
  const double zNorm = zr * zr + zi * zi;
  const double s = std::sqrt(zNorm);
  const double slack = (zeta + p.e + 4 * kUnit * s) * kSlack;
  p.goesOn = (s + slack) * kSlack < orbit.radius;
  const double size = std::fabs(p.dr) + std::fabs(p.di);
  p.rebases = size * size >= zNorm && zNorm <= p.dr * p.dr + p.di * p.di;
  if (!p.goesOn || p.rebases) return p;
  const double tr = 2.0 * ar + p.dr, ti = 2.0 * ai + p.di;
  const double twoZeta = 2.0 * zeta;
  const double grow = s * kGrow + kGrowFloor + twoZeta;
  const double fixed =
      (twoZeta * size + 8 * kUnit * ((std::fabs(tr) + std::fabs(ti)) * size) +
       dcFixed) *
          kSlack +
      kUnderflowFloor;
  p.e = (grow + p.e) * (p.e * kSlack) + fixed;
  const double nr = tr * p.dr - ti * p.di + dcRe;
  p.di = tr * p.di + ti * p.dr + dcIm;
  p.dr = nr;
  ++p.m;
  return p;
}

// Four lanes drawn at many scales of delta and bound against the one-pixel
// step: the same bits after every step, and a stop exactly before the
// first step where some lane would not go on (along i's orbit, where deltas
// double) or would rebase (along the period-3 nucleus', whose Z_3 is
// nearly 0).
TEST(PlainSteps, RoundAsTheOnePixelStep) {
  if (!havePlainLanes()) GTEST_SKIP() << "no AVX2 here";
  const DeepView anchors[] = {
      {"0", "1", "1e30", 8, 8},
      {"-1.754877666246692760049508896358528691894606617772793", "0", "1e30", 8,
       8}};
  for (const DeepView& anchor : anchors) {
    SCOPED_TRACE(anchor.centerRe);
    const auto reference = makeDeepReference(anchor, 2, 400);
    const PlainOrbit orbit{reference->orbit.values.data(),
                           reference->table.zetas(), 2.0};
    std::mt19937_64 draw(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // Far enough from the orbit's end for every step.
    ASSERT_GT(reference->orbit.length(), 100);
    std::uniform_int_distribution<int> scale(-60, -8);
    std::uniform_int_distribution<std::int64_t> start(
        1, reference->orbit.length() - 66);
    for (int trial = 0; trial < 1000; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      PlainLanes lanes;
      PlainStep alone[4];
      for (int k = 0; k < 4; ++k) {
        const double size = std::ldexp(1.0, scale(draw));
        alone[k] = {unit(draw) * size, unit(draw) * size,
                    std::ldexp(std::fabs(unit(draw)), scale(draw)) * size,
                    start(draw)};
        lanes.dr[k] = alone[k].dr;
        lanes.di[k] = alone[k].di;
        lanes.e[k] = alone[k].e;
        lanes.m[k] = alone[k].m;
        lanes.dcRe[k] = unit(draw) * 0x1p-70;
        lanes.dcIm[k] = unit(draw) * 0x1p-70;
        lanes.dcFixed[k] = std::ldexp(1.0, scale(draw) - 60);
      }
      const std::int64_t wanted = start(draw) % 40;
      const LaneSteps done = plainSteps(orbit, lanes, wanted);
      std::int64_t steps = 0;
      unsigned stopped = 0;
      for (; steps < wanted; ++steps) {
        PlainStep next[4];
        for (int k = 0; k < 4; ++k) {
          next[k] = stepAlone(orbit, alone[k], lanes.dcRe[k], lanes.dcIm[k],
                              lanes.dcFixed[k]);
          if (!next[k].goesOn || next[k].rebases) stopped |= 1u << k;
        }
        if (stopped != 0) break;
        std::copy(next, next + 4, alone);
      }
      EXPECT_EQ(done.steps, steps);
      EXPECT_EQ(done.stopped, stopped);
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(lanes.dr[k]),
                  std::bit_cast<std::uint64_t>(alone[k].dr));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(lanes.di[k]),
                  std::bit_cast<std::uint64_t>(alone[k].di));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(lanes.e[k]),
                  std::bit_cast<std::uint64_t>(alone[k].e));
        EXPECT_EQ(lanes.m[k], alone[k].m);
      }
      if (HasFailure()) return;  // one broken trial says enough
    }
  }
}

// A view and the reference its pixels are perturbed against.
struct LaneCase {
  const char* what;
  DeepView view;
  DeepView anchor;
  std::int64_t radius;
  std::int64_t limit;
};

// Between them the views reach every way a lane leaves the lanes: its
// escape, its bound growing past the escape test (unvouched), a rebase,
// the limit inside a stretch and at its end, the orbit's end, a switch
// from ExtFloat to doubles and back, the table's steps taken again after
// plain ones, and pixels done before any plain step.
const LaneCase kLaneCases[] = {
    {"escapes at i",
     {"0", "1", "1e100", 24, 16},
     {"0", "1", "1e100", 24, 16},
     2,
     2000},
    {"the limit amid the escapes at i",
     {"0", "1", "1e100", 24, 16},
     {"0", "1", "1e100", 24, 16},
     2,
     262},
    // The orbit of 0 vouches for little this deep.
    {"unvouched against the orbit of 0",
     {"0", "1", "1e16", 24, 16},
     {"0", "0", "1", 4, 4},
     2,
     2000},
    // 1.001 i escapes long before the pixels near i: they rebase at the
    // orbit's end.
    {"the orbit's end before the pixels'",
     {"0", "1", "1e16", 24, 16},
     {"0", "1.001", "1e16", 24, 16},
     2,
     2000},
    {"rebases and the limit inside the mini-brot of 998",
     {deep_cases::kSeahorseNucleusRe, deep_cases::kSeahorseNucleusIm, "2e16",
      16, 12},
     {deep_cases::kSeahorseNucleusRe, deep_cases::kSeahorseNucleusIm, "2e16",
      16, 12},
     2,
     30000},
    {"the real mini-brot of 42",
     {deep_cases::kTip42, "0", "1e51", 24, 16},
     {deep_cases::kTip42, "0", "1e51", 24, 16},
     4,
     3000},
    {"ExtFloat first at i",
     {"0", "1", "3e300", 16, 12},
     {"0", "1", "3e300", 16, 12},
     2,
     3000},
    // Pixels at a centre that escapes, some of them later than it.
    {"the orbit's end within a stretch",
     {"0", "1.001", "1e3", 24, 16},
     {"0", "1.001", "1e3", 24, 16},
     2,
     2000},
    // Deltas grow into doubles within each period and rebase near its
    // nucleus to |z|^2 + dc, below kDown again.
    {"ExtFloat, doubles and ExtFloat again inside the mini-brot of 830",
     {deep_cases::kTip830, "0", "1e1150", 12, 8},
     {deep_cases::kTip830, "0", "1e1150", 12, 8},
     4,
     2500},
    {"ExtFloat and back at the mini-brot of 830",
     {deep_cases::kTip830, "0", "3e1000", 12, 8},
     {deep_cases::kTip830, "0", "3e1000", 12, 8},
     4,
     2500},
};

// The first pixel whose outcome in the lanes is not its outcome alone, as
// a failure; false then, so that a broken case reports once.
bool sameOutcomes(const std::vector<PixelOutcome>& lanes,
                  const std::vector<PixelOutcome>& alone) {
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const PixelOutcome& a = lanes[i];
    const PixelOutcome& b = alone[i];
    if (!testing_lanes::sameOutcome(a, b)) {
      ADD_FAILURE() << "pixel " << i << ": in the lanes " << a.vouched << " "
                    << a.count << " (" << a.state.re << ", " << a.state.im
                    << "), alone " << b.vouched << " " << b.count << " ("
                    << b.state.re << ", " << b.state.im << ")";
      return false;
    }
  }
  return true;
}

// Four pixels at once must give each pixel the outcome it gets alone, bit
// for bit: whole views, and runs of one to five pixels, fewer than the
// lanes or a few more.
TEST(PerturbPixels, GiveEachPixelItsOutcomeAlone) {
  if (!havePlainLanes()) GTEST_SKIP() << "no AVX2 here";
  for (const LaneCase& c : kLaneCases) {
    const auto reference = makeDeepReference(c.anchor, c.radius, c.limit);
    const Placement placed = place(c.view, reference->orbit);
    std::vector<PixelDelta> pixels;
    for (std::int64_t y = 0; y < c.view.height; ++y) {
      for (std::int64_t x = 0; x < c.view.width; ++x) {
        if (const auto pixel = pixelDelta(c.view, placed, x, y)) {
          pixels.push_back(*pixel);
        }
      }
    }
    ASSERT_GE(pixels.size(), 8u) << c.what;
    for (const bool states : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (states ? ", states" : ", counts"));
      const Perturbation setup =
          testing_lanes::setupAgainst(*reference, c.radius, c.limit, states);
      for (const std::size_t run :
           {pixels.size(), std::size_t{1}, std::size_t{2}, std::size_t{3},
            std::size_t{5}}) {
        SCOPED_TRACE("runs of " + std::to_string(run));
        std::vector<PixelOutcome> lanes, alone;
        testing_lanes::outcomesInRuns(setup, pixels, run, lanes, alone);
        sameOutcomes(lanes, alone);
      }
    }
  }
}

// Orbits of no point, made so that a delta does what the views' rarely do:
// Z_m is `low` up to m = `from`, `mid` up to `to`, `low` again after.
struct OrbitCase {
  const char* what;
  std::int64_t length;  // indices 0 .. length - 1
  double low, mid;
  std::int64_t from, to;
  std::int64_t limit;
  int dcExponent;     // pixel k's dc is about k 2^dcExponent
  int reachExponent;  // the table's reach: below every dc, no steps
};

const OrbitCase kOrbitCases[] = {
    // A delta from 2^-1060 doubles into doubles, then shrinks below kDown,
    // where ExtFloat keeps what subnormal doubles lose, and grows again.
    {"the switch back to ExtFloat at a stretch's end", 1501, 1.0, 0x1p-10, 170,
     260, 1500, -1060, -1100},
    // Index 177 is the orbit's last and aligned: a rebase is due there.
    {"the orbit's end at a stretch's end", 178, 1.0, 1.0, 0, 0, 400, -880,
     -1100},
    // Without rebases n = m, so the limit 258 falls at the aligned 257.
    {"the limit at a stretch's end", 401, 1.0, 1.0, 0, 0, 258, -880, -1100},
};

ReferenceOrbit madeOrbit(const OrbitCase& c) {
  ReferenceOrbit orbit;
  orbit.bits = 128;
  orbit.radius = 2;
  orbit.maxIterations = c.limit;
  for (std::int64_t m = 0; m < c.length; ++m) {
    const double z = m == 0 ? 0.0 : m > c.from && m <= c.to ? c.mid : c.low;
    orbit.values.push_back(z);
    orbit.values.push_back(0.0);
    orbit.errorExponents.push_back(m == 0 ? kExact : -200);
  }
  return orbit;
}

// Each pixel's outcome alone where the lanes meet those events.
TEST(PerturbPixels, MeetWhatTheViewsRarelyDoAsAlone) {
  if (!havePlainLanes()) GTEST_SKIP() << "no AVX2 here";
  for (const OrbitCase& c : kOrbitCases) {
    const ReferenceOrbit orbit = madeOrbit(c);
    const BlaTable table(orbit, powerOfTwo(c.reachExponent), nullptr);
    Perturbation setup;
    setup.orbit = &orbit;
    setup.table = &table;
    setup.radius = 2;
    setup.maxIterations = c.limit;
    std::vector<PixelDelta> pixels;
    for (int k = 1; k <= 11; ++k) {
      const ExtFloat size = powerOfTwo(c.dcExponent);
      pixels.push_back(
          {{size * toExt(k), size * toExt(0.5)}, size * toExt(0x1p-50)});
    }
    for (const bool states : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (states ? ", states" : ", counts"));
      setup.states = states;
      std::vector<PixelOutcome> lanes, alone;
      testing_lanes::outcomesInRuns(setup, pixels, pixels.size(), lanes, alone);
      sameOutcomes(lanes, alone);
    }
  }
}

// The renderer with the lanes and without: the same counts, states and
// pixels redone, on the tests' views.
TEST(DeepRenderer, GivesTheSamePixelsWithLanesAndWithout) {
  for (const deep_cases::DeepCase& c : deep_cases::kCases) {
    for (const bool states : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (states ? ", states" : ", counts"));
      const auto reference = makeDeepReference(c.view, c.radius, c.limit);
      DeepOptions alone;
      alone.lanes = false;
      const DeepRenderer withLanes(c.view, c.radius, c.limit, reference);
      const DeepRenderer without(c.view, c.radius, c.limit, reference, alone);
      const auto n = static_cast<std::size_t>(c.view.width * c.view.height);
      std::vector<std::int64_t> counts(n), expected(n);
      std::vector<EscapeState> escapes(states ? n : 0),
          expectedEscapes(states ? n : 0);
      const PixelRange range{0, c.view.width, 0, c.view.height};
      withLanes.counts(range, counts, escapes);
      without.counts(range, expected, expectedEscapes);
      EXPECT_EQ(counts, expected);
      for (std::size_t i = 0; i < escapes.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(escapes[i].re) !=
                std::bit_cast<std::uint64_t>(expectedEscapes[i].re) ||
            std::bit_cast<std::uint64_t>(escapes[i].im) !=
                std::bit_cast<std::uint64_t>(expectedEscapes[i].im)) {
          ADD_FAILURE() << "the state of pixel " << i;
          break;
        }
      }
      EXPECT_EQ(withLanes.stats().redone, without.stats().redone);
      EXPECT_EQ(withLanes.stats().byDefinition, without.stats().byDefinition);
    }
  }
}

}  // namespace
}  // namespace mandelbrot::deep_detail
