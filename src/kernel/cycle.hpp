#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "step.hpp"

namespace mandelbrot::kernel_detail {

// Cycles. F and every decision of the loop (hypot of the components, the
// trap) depend only on the values of re and im: a zero's sign changes no
// product's magnitude and no sum's value. So if the state equals, as a
// value, one seen earlier in the same orbit, the orbit repeats the states in
// between forever; they all passed the test, so the count is
// maxIterations. NaN never equals anything, so a NaN state is never taken
// for a cycle. A state is saved every kSavePeriod steps, which finds every
// cycle of at most that length.
constexpr std::int64_t kSavePeriod = 9 * 64;

// The lanes look for traps and cycles only every kTestPeriod steps (the
// escape test runs at every step). Either is a proof that the orbit never
// escapes whenever it is seen, so seeing it later gives the same count: an
// orbit in a trap disc stays in the trap's discs, and an exact cycle goes
// on repeating. The period is odd, so that an orbit drawn to the period-2
// cycle is looked at near each of its two points in turn. States are saved
// on test steps, kSavePeriod steps apart while no lane stops, so a cycle of
// length p <= 64 is still seen (9p steps after a save): an orbit that
// settles on one never runs on to a limit near 2^63. Every ninth step, not
// every third, under limits from kOftenBelow up: the look costs more than a
// step, and an orbit that enters a trap or repeats is seen at most eight
// steps later, a few of the hundreds such orbits take to get there. Under
// lower limits the lanes' orbits end within a few hundred steps, and
// looking every third step pays (measured: the fixed program's run).
constexpr std::int64_t kTestPeriod = 9;
constexpr std::int64_t kShortTestPeriod = 3;
constexpr std::int64_t kOftenBelow = 2048;

// Traps found from the orbit. An orbit drawn to an attracting cycle of any
// period comes back close to where it was; from its exact state z_0 and a
// candidate period P, discs D_j = D(z_j, rho_j) around the rounded orbit
// z_0..z_P (the loop's own operations) can prove that it never escapes.
//
// One rounded step errs little. For |w| <= W, each product, difference and
// sum errs by at most u = 2^-53 of its size, or 2^-1075 where it
// underflows; doubling is exact. Summing the errors of both parts gives at
// most 5.02 u W^2 + u (|cr| + |ci|) + 9 * 2^-1075, so
//   delta(W) = 2^-49 (W^2 + |cr| + |ci|) + 2^-1000
// bounds it with room to spare. For w in D_j, F~(w) - z_{j+1} is
// (F~(w) - F(w)) + (F(w) - F(z_j)) + (F(z_j) - F~(z_j)), where
// |F(w) - F(z_j)| = |w - z_j| |w + z_j| <= rho_j (2 |z_j| + rho_j), so with
// W_j >= |z_j| + rho_j,
//   rho_{j+1} >= rho_j (2 |z_j| + rho_j) + 2 delta(W_j)
// makes F~ map D_j into D_{j+1}. Discs are kept within |w| <= 4. If also |z_P -
// z_0| + rho_P <= rho_0, D_P lies in D_0, so every later state lies in one of
// D_0..D_{P-1}. When each of those also has W_j < R (1 - 2^-40), hypot (within
// one ulp) stays below R there: the orbit never escapes and its count is
// maxIterations.
//
// Every bound is a sum and product of non-negative terms, a dozen roundings
// at most, each losing at most u of its size (plus 2^-1075 in underflow,
// far below the 2^-1000 each step adds); a final factor 1 + 2^-40 restores
// an upper bound. A failed check costs time, never exactness: the lane
// goes on as before.
constexpr double kRoom = 1.0 + 0x1p-40;

/// An upper bound of |re + i im|.
//
// The rounded sum of squares errs by under 3u of its size plus 3 * 2^-1075
// (squares that underflow), so its root errs by under 2u relative plus
// 2^-536 absolute; the factor and the 2^-530 (added with at most u of
// rounding) cover both.
inline double modulusAbove(double re, double im) {
  return std::sqrt(re * re + im * im) * kRoom + 0x1p-530;
}

constexpr double kWidest = 4.0;

/// A bound of one rounded step's error for |w| <= w and c: 2 delta(w),
/// rounded up.
inline double stepError(double w, double cSum) {
  return 2.0 * (0x1p-49 * (w * w + cSum) + 0x1p-1000) * kRoom;
}

/// Whether discs of radius rho0 around states with bounds m[0..p) of their
/// moduli, the orbit's end within d of its start, close: each maps into the
/// next, the last lies in the first, and all stay below limit.
//
// Each step's delta is taken at its own W_j (the proof above holds for any
// W_j >= |z_j| + rho_j), far tighter than delta(4) where the cycle is small.
inline bool chainCloses(const double* m, std::size_t p, double d, double rho0,
                        double cSum, double limit) {
  double rho = rho0;
  for (std::size_t j = 0; j < p; ++j) {
    const double w = (m[j] + rho) * kRoom;
    if (!(w < limit)) return false;  // NaN and infinity too
    rho = (rho * (2.0 * m[j] + rho) + stepError(w, cSum)) * kRoom;
  }
  return (d + rho) * kRoom <= rho0;
}

/// Bounds m[0..p) of the moduli of the rounded orbit from (zr, zi), the
/// product lambda of the 2 m[j], the spread of the rounding errors alone,
/// and a bound of the orbit's end's distance from its start, returned.
inline double boundOrbit(double zr, double zi, double cr, double ci,
                         std::size_t p, double* m, double& lambda,
                         double& spread) {
  const double error = stepError(kWidest, std::fabs(cr) + std::fabs(ci));
  lambda = 1.0;
  spread = 0.0;
  double ar = zr;
  double ai = zi;
  for (std::size_t j = 0; j < p; ++j) {
    m[j] = modulusAbove(ar, ai);
    lambda *= 2.0 * m[j];
    spread = 2.0 * m[j] * spread + error;
    double modulus;
    orbitStep(ar, ai, cr, ci, modulus, ar, ai);
  }
  return modulusAbove(ar - zr, ai - zi);
}

// Whether the rounded orbit from (zr, zi) provably never escapes, shown by
// discs around its next `period` states. rho_0 comes from a first pass:
// with lambda the product of 2 |z_j| and e the spread of the rounding
// errors alone (the recurrence with rho = 0), the linearised recurrence
// gives rho_P ~ lambda rho_0 + e, and rho_0 = 2 (d + e) / (1 - lambda)
// leaves half of it as room for the rho^2 terms. Only chainCloses is a
// proof; the first pass only guesses well.

/// Whether discs around the next period states of the orbit from (zr, zi)
/// prove it never escapes; false for a period outside 1..kMaxPeriod.
template <std::int64_t kMaxPeriod>
bool cycleCertified(double zr, double zi, double cr, double ci,
                    std::int64_t period, double radius) {
  if (period <= 0 || period > kMaxPeriod) {
    return false;
  }
  const auto p = static_cast<std::size_t>(period);
  double m[static_cast<std::size_t>(kMaxPeriod)];  // bounds of |z_j|
  double lambda;
  double spread;
  const double d = boundOrbit(zr, zi, cr, ci, p, m, lambda, spread);
  if (!(lambda < 1.0)) return false;  // NaN too
  const double rho0 = 2.0 * (d + spread) / (1.0 - lambda);
  const double limit = std::min(radius * (1.0 - 0x1p-40), kWidest);
  return chainCloses(m, p, d, rho0, std::fabs(cr) + std::fabs(ci), limit);
}

// Lanes without a trap of their own put candidates in their trap slot: at
// a kRefreshPeriod-th test step it becomes the lane's state, with the
// squared distance kCandidate. When a test finds the lane back that close,
// the steps since then are a candidate period for cycleTrap. The test is
// there anyway, so candidates cost nothing in the steps. A candidate is
// kept for a span of steps that grows as s -> 2 s + kFirstSpan, up to
// kLongestSpan (Brent's search for a cycle, in steps), so that long periods
// are seen as well as short ones soon.
constexpr double kCandidate = 0x1p-26;
constexpr std::int64_t kRefreshPeriod = 8;
static_assert(kSavePeriod / kTestPeriod % kRefreshPeriod == 0);
static_assert(kSavePeriod / kShortTestPeriod % kRefreshPeriod == 0);
// Test steps are at most kTestPeriod steps apart, refreshes at most
// kFirstSpan steps.
constexpr std::int64_t kFirstSpan = kTestPeriod * kRefreshPeriod;
constexpr std::int64_t kLongestSpan = 31 * kFirstSpan;
// No candidate is older.
constexpr std::int64_t kLongestGuess = kLongestSpan + kFirstSpan;

}  // namespace mandelbrot::kernel_detail
