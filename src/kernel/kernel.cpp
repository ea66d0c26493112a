#include "kernel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include "checks.hpp"

namespace mandelbrot {

namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// The escape test without hypot.
//
// Let s = fl(fl(re*re) + fl(im*im)) and T = re^2 + im^2 exactly. Without
// overflow, s = T(1 + d) with |d| < 3u (u = 2^-53), plus at most 2^-1073
// from squares that underflow. glibc's hypot is within one ulp, so
// h = hypot(re, im) = sqrt(T)(1 + e) with |e| < 2u. Let R = (double)radius,
// an integer >= 1, so R*R >= 1 and the underflow term is below any margin.
// With B = 2^-40, far above those errors:
//   s >= fl(R*R)(1 + B)  =>  T > R^2 (1 + B/2)  =>  h >= R,
//   s <  fl(R*R)(1 - B)  =>  T < R^2 (1 - B/2)  =>  h <  R.
// When a square overflows, s is +inf, and then max(|re|, |im|) > 2^511, far
// beyond R <= 2^63, so hypot's answer is "escaped" too. NaN in s (a NaN
// component, or inf - inf) fails both comparisons and falls to the band,
// where hypot itself decides. So outside the band the comparison of s is
// hypot's decision, and inside it hypot is called.
constexpr double kBand = 0x1p-40;

struct Limits {
  double radius;               // (double)radius, >= 1
  double low;                  // below: surely inside the radius
  double high;                 // at or above: surely outside
  std::int64_t maxIterations;  // >= 1
};

Limits makeLimits(std::int64_t radius, std::int64_t maxIterations) {
  const auto r = static_cast<double>(radius);
  const double square = r * r;
  return Limits{r, square * (1.0 - kBand), square * (1.0 + kBand),
                maxIterations};
}

// ---------------------------------------------------------------------------
// Traps: a disc around an attracting cycle that the rounded iteration can
// never leave, and in which every point is far inside the radius. An orbit
// that enters it never escapes: its count is maxIterations.
//
// Main cardioid. Let a be a computed fixed point (a^2 + c = a up to a
// residual e), m = |2a| rounded, and r = 7/8 (1 - m) - 2^-40 >= 2^-20 (the
// 2^-40 absorbs the rounding of m). For w in D(a, r): F(w) - a =
// (w - a)(w + a) + e with |w + a| <= r + m + 2^-52 <= 1 - (1 - m) / 8, so
// |F(w) - a| <= r - r (1 - m) / 8 + |e|. Every w there has |w| <= 7/8 and
// |c| <= 1, so one rounded step errs by less than 2^-49; with |e| < 2^-47
// the sum stays below r - r (1 - m) / 8 + 2^-46 < r, since
// r (1 - m) / 8 >= 2^-43. And |w| <= 7/8 < 1 <= R, so no test in the disc
// succeeds.
//
// Period-2 bulb. With b1, b2 the computed 2-cycle (b1^2 + c = b2 and
// b2^2 + c = b1 up to residuals below 2^-47) and bounds B1 >= |b1|,
// B2 >= |b2|: D(b1, r1) maps into D(b2, r2) when r1 (r1 + 2 B1) + 2^-44 <=
// r2, and back when r2 (r2 + 2 B2) + 2^-44 <= r1 (the 2^-44 covers the
// residual and a step's rounding, below 2^-48 for |w| <= 2, |c| <= 2). Both
// inequalities are checked, with room for their own rounding, as are
// B + r <= 2 and B + r < R.
//
// The loop asks for |z - centre|^2 <= (7/8 r)^2: rounding in that test is
// far below the factor 7/8, so z is then inside the disc.
struct Trap {
  double re;
  double im;
  double limit;  // squared distance; negative: no trap
};

constexpr Trap kNoTrap{0.0, 0.0, -1.0};

constexpr double kInside = 0.765625;  // (7/8)^2

// sqrt(re + i im), principal branch; any rounding is fine since every
// result is checked through its residual.
void squareRoot(double re, double im, double& sr, double& si) {
  const double m = std::sqrt(re * re + im * im);
  if (re >= 0.0) {
    sr = std::sqrt((m + re) * 0.5);
    si = im / (2.0 * sr);
  } else {
    si = std::copysign(std::sqrt((m - re) * 0.5), im);
    sr = im / (2.0 * si);
  }
}

double norm(double re, double im) { return std::sqrt(re * re + im * im); }

Trap makeTrap(double cr, double ci, double radius) {
  if (!(cr * cr + ci * ci <= 4.0)) return kNoTrap;
  const double y2 = ci * ci;
  const double dx = cr - 0.25;
  const double q = dx * dx + y2;
  if (q * (q + dx) < 0.25 * y2) {
    // alpha = (1 - sqrt(1 - 4c)) / 2
    double sr;
    double si;
    squareRoot(1.0 - 4.0 * cr, -4.0 * ci, sr, si);
    const double ar = (1.0 - sr) * 0.5;
    const double ai = -si * 0.5;
    const double er = (ar * ar - ai * ai) + cr - ar;
    const double ei = 2.0 * ar * ai + ci - ai;
    const double m = 2.0 * norm(ar, ai);
    const double r = (1.0 - m) * 0.875 - 0x1p-40;
    if (!(cr * cr + ci * ci <= 1.0 && er * er + ei * ei <= 0x1p-96 &&
          r >= 0x1p-20)) {
      return kNoTrap;
    }
    return Trap{ar, ai, kInside * r * r};
  }
  const double bx = cr + 1.0;
  if (bx * bx + y2 < 0.0625) {
    // b = (-1 +- sqrt(-3 - 4c)) / 2
    double sr;
    double si;
    squareRoot(-3.0 - 4.0 * cr, -4.0 * ci, sr, si);
    const double b1r = (sr - 1.0) * 0.5;
    const double b1i = si * 0.5;
    const double b2r = (-sr - 1.0) * 0.5;
    const double b2i = -si * 0.5;
    const double e1r = (b1r * b1r - b1i * b1i) + cr - b2r;
    const double e1i = 2.0 * b1r * b1i + ci - b2i;
    const double e2r = (b2r * b2r - b2i * b2i) + cr - b1r;
    const double e2i = 2.0 * b2r * b2i + ci - b1i;
    if (!(e1r * e1r + e1i * e1i <= 0x1p-94 &&
          e2r * e2r + e2i * e2i <= 0x1p-94)) {
      return kNoTrap;
    }
    const double B1 = norm(b1r, b1i) + 0x1p-40;
    const double B2 = norm(b2r, b2i) + 0x1p-40;
    const double lambda = 4.0 * B1 * B2;
    if (!(lambda < 1.0)) return kNoTrap;
    // The widest of a few discs that passes.
    for (const double share : {0.5, 0.125}) {
      const double r1 = share * (1.0 - lambda) / (1.0 + B1 + B2);
      const double r2 = r1 * (r1 + 2.0 * B1) + 0x1p-44;
      const double back = r2 * (r2 + 2.0 * B2) + 0x1p-44;
      const double room = 1.0 - 0x1p-30;
      if (r1 >= 0x1p-20 && back <= r1 * room && B1 + r1 <= 2.0 &&
          B2 + r2 <= 2.0 && B1 + r1 < radius * room &&
          B2 + r2 < radius * room) {
        return Trap{b1r, b1i, kInside * r1 * r1};
      }
    }
    return kNoTrap;
  }
  return kNoTrap;
}

inline bool trapped(const Trap& trap, double zr, double zi) {
  const double dr = zr - trap.re;
  const double di = zi - trap.im;
  return dr * dr + di * di <= trap.limit;
}

// ---------------------------------------------------------------------------
// Cycles. F and every decision of the loop (hypot of the components, the
// trap) depend only on the values of re and im: a zero's sign changes no
// product's magnitude and no sum's value. So if the state equals, as a
// value, one seen earlier in the same orbit, the orbit repeats the states in
// between forever; they all passed the test, so the count is
// maxIterations. NaN never equals anything, so a NaN state is never taken
// for a cycle. A state is saved every kSavePeriod steps, which finds every
// cycle of at most that length.
constexpr std::int64_t kSavePeriod = 3 * 64;

// The lanes look for traps and cycles only every kTestPeriod steps (the
// escape test runs at every step). Either is a proof that the orbit never
// escapes whenever it is seen, so seeing it later gives the same count: an
// orbit in a trap disc stays in the trap's discs, and an exact cycle goes
// on repeating. The period is odd, so that an orbit drawn to the period-2
// cycle is looked at near each of its two points in turn. States are saved
// on test steps, kSavePeriod steps apart while no lane stops, so a cycle of
// length p <= 63 is still seen (3p steps after a save): an orbit that
// settles on one never runs on to a limit near 2^63.
constexpr std::int64_t kTestPeriod = 3;

// ---------------------------------------------------------------------------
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
// makes F~ map D_j into D_{j+1}. Discs are kept within |w| <= 4, so that
// one delta(4) serves every step. If also |z_P - z_0| + rho_P <= rho_0,
// D_P lies in D_0, so every later state lies in one of D_0..D_{P-1}. When
// each of those also has W_j < R (1 - 2^-40), hypot (within one ulp) stays
// below R there: the orbit never escapes and its count is maxIterations.
//
// Every bound is a sum and product of non-negative terms, a dozen roundings
// at most, each losing at most u of its size (plus 2^-1075 in underflow,
// far below the 2^-1000 each step adds); a final factor 1 + 2^-40 restores
// an upper bound. A failed check costs time, never exactness: the lane
// goes on as before.
constexpr double kRoom = 1.0 + 0x1p-40;

// An upper bound of |re + i im|. The rounded sum of squares errs by under
// 3u of its size plus 3 * 2^-1075 (squares that underflow), so its root errs
// by under 2u relative plus 2^-536 absolute; the factor and the 2^-530
// (added with at most u of rounding) cover both.
inline double modulusAbove(double re, double im) {
  return std::sqrt(re * re + im * im) * kRoom + 0x1p-530;
}

constexpr double kWidest = 4.0;

// The loop's own step.
inline void roundedStep(double& re, double& im, double cr, double ci) {
  const double nr = cr + (re * re - im * im);
  const double ni = ci + (re * im + re * im);
  re = nr;
  im = ni;
}

// Whether the rounded orbit from (zr, zi) provably never escapes, shown by
// discs around its next `period` states. rho_0 comes from a first pass:
// with lambda the product of 2 |z_j| and e the spread of the rounding
// errors alone (the recurrence with rho = 0), the linearised recurrence
// gives rho_P ~ lambda rho_0 + e, and rho_0 = 2 (d + e) / (1 - lambda)
// leaves half of it as room for the rho^2 terms. Only the second pass is a
// proof; the first only guesses well.
template <std::int64_t kMaxPeriod>
bool cycleCertified(double zr, double zi, double cr, double ci,
                    std::int64_t period, double radius) {
  if (period <= 0 || period > kMaxPeriod) {
    return false;
  }
  const auto p = static_cast<std::size_t>(period);
  const double cSum = std::fabs(cr) + std::fabs(ci);
  // 2 delta(kWidest)
  const double error =
      2.0 * (0x1p-49 * (kWidest * kWidest + cSum) + 0x1p-1000) * kRoom;
  double m[static_cast<std::size_t>(kMaxPeriod)];  // bounds of |z_j|
  double lambda = 1.0;
  double spread = 0.0;
  double ar = zr;
  double ai = zi;
  for (std::size_t j = 0; j < p; ++j) {
    m[j] = modulusAbove(ar, ai);
    lambda *= 2.0 * m[j];
    spread = 2.0 * m[j] * spread + error;
    roundedStep(ar, ai, cr, ci);
  }
  if (!(lambda < 1.0)) return false;  // NaN too
  const double d = modulusAbove(ar - zr, ai - zi);
  const double rho0 = 2.0 * (d + spread) / (1.0 - lambda);
  const double limit = std::min(radius * (1.0 - 0x1p-40), kWidest);
  double rho = rho0;
  for (std::size_t j = 0; j < p; ++j) {
    const double w = (m[j] + rho) * kRoom;
    if (!(w < limit)) return false;  // NaN and infinity too
    rho = (rho * (2.0 * m[j] + rho) + error) * kRoom;
  }
  return (d + rho) * kRoom <= rho0;
}

// Lanes without a trap of their own put candidates in their trap slot: at
// every kRefreshPeriod-th test step it becomes the lane's state, with the
// squared distance kCandidate. When a test finds the lane back that close,
// the steps since then are a candidate period for cycleCertified. The test
// is there anyway, so candidates cost nothing in the steps.
constexpr double kCandidate = 0x1p-26;
constexpr std::int64_t kRefreshPeriod = 8;
static_assert(kSavePeriod / kTestPeriod % kRefreshPeriod == 0);
// Test steps are at most kTestPeriod steps apart, so no candidate is older.
constexpr std::int64_t kLongestGuess = kTestPeriod * kRefreshPeriod;

// ---------------------------------------------------------------------------
// The pixels of a range, row by row, left to right, skipping the rows that
// are mirror images of rows already computed. Pixel i of the range (row
// major) has its count at counts[i] and, when kept, its state at states[i].
//
// Mirror symmetry: for height and rows up to 2^53 every row index and height
// / 2.0 are exact doubles, and the real value of height / 2 - (height - y) is
// the negation of height / 2 - y. Rounding to nearest is symmetric, so the
// offsets of rows y and height - y are exact negations, and so are their
// quotients by zoom; with a centre whose imaginary part is zero, adding it
// changes neither (up to a zero's sign). With c' = conj(c), the orbit
// z' = conj(z) holds step by step: re' = c.re + (re^2 - im^2) is unchanged,
// and the imaginary part c.im + (re*im + im*re) flips sign exactly, since
// every operation commutes with negation (up to a zero's sign, which the
// values above do not depend on). hypot ignores signs, so both rows get the
// same counts, and conjugate states.
struct Queue {
  std::int64_t height;
  double zoom;
  double centerRe;
  double centerIm;
  double halfWidth;
  double halfHeight;
  bool mirror;
  std::int64_t xBegin;
  std::int64_t xEnd;
  std::int64_t yBegin;
  std::int64_t lastRow;
  std::int64_t y;   // current row
  std::int64_t x;   // next column
  std::size_t row;  // index of the current row's first pixel
  double ci;
  // The real part of each column of the range, the same for every row, when
  // the range is narrow enough to keep them; padded with zeros for a
  // group's last lanes.
  const double* columns;
};

constexpr std::int64_t kExact = std::int64_t{1} << 53;

bool mirrored(const Queue& q, std::int64_t y) {
  const std::int64_t m = q.height - y;
  return q.mirror && m >= q.yBegin && m < y;
}

std::size_t rowIndex(const Queue& q, std::int64_t y) {
  return static_cast<std::size_t>((y - q.yBegin) * (q.xEnd - q.xBegin));
}

void enterRow(Queue& q) {
  while (q.y <= q.lastRow && mirrored(q, q.y)) ++q.y;
  if (q.y > q.lastRow) return;
  q.row = rowIndex(q, q.y);
  q.ci = q.centerIm + (q.halfHeight - static_cast<double>(q.y)) / q.zoom;
  q.x = q.xBegin;
}

Queue makeQueue(const Viewport& view, const PixelRange& range) {
  Queue q{view.height,
          view.zoom,
          view.centerRe,
          view.centerIm,
          static_cast<double>(view.width) / 2.0,
          static_cast<double>(view.height) / 2.0,
          view.height <= kExact && range.yEnd <= kExact && view.centerIm == 0.0,
          range.xBegin,
          range.xEnd,
          range.yBegin,
          range.yEnd - 1,
          range.yBegin,
          range.xBegin,
          0,
          0.0,
          nullptr};
  enterRow(q);
  return q;
}

// The point of getComplexValueForViewPixel, from the same operations.
double columnRe(const Queue& q, std::int64_t x) {
  return q.centerRe + (static_cast<double>(x) - q.halfWidth) / q.zoom;
}

bool nextPixel(Queue& q, std::size_t& index, double& cr, double& ci) {
  if (q.y > q.lastRow) return false;
  index = q.row + static_cast<std::size_t>(q.x - q.xBegin);
  cr = columnRe(q, q.x);
  ci = q.ci;
  if (++q.x == q.xEnd) {
    ++q.y;
    enterRow(q);
  }
  return true;
}

// Where a pixel's count and state go. The states are a compile-time choice,
// so that counts alone pay nothing for them.
template <bool kStates>
struct Output {
  std::int64_t* counts;
  EscapeState* states;  // used only with kStates
  std::int64_t maxIterations;

  void store(std::size_t i, std::int64_t count, double zr, double zi) const {
    counts[i] = count;
    if constexpr (kStates) {
      states[i] = count < maxIterations ? EscapeState{zr, zi} : EscapeState{};
    }
  }
};

template <bool kStates>
void copyMirroredRows(const Queue& q, const Output<kStates>& out) {
  const auto width = static_cast<std::size_t>(q.xEnd - q.xBegin);
  for (std::int64_t y = q.yBegin; y <= q.lastRow; ++y) {
    if (!mirrored(q, y)) continue;
    const std::size_t from = rowIndex(q, q.height - y);
    const std::size_t to = rowIndex(q, y);
    std::copy_n(out.counts + from, width, out.counts + to);
    if constexpr (!kStates) continue;
    for (std::size_t i = 0; i < width; ++i) {
      const EscapeState s = out.states[from + i];
      out.states[to + i] = EscapeState{s.re, -s.im};
    }
  }
}

// ---------------------------------------------------------------------------
// One orbit, from state z after i updates, to its count; z is left at the
// state where the count was decided. With kGuess and without a trap of its
// own, it takes candidates as the lanes do, its state every kLongestGuess
// steps (the lanes hand it only orbits in the band, about to escape).
template <bool kGuess = false>
std::int64_t finishOrbit(double& zr, double& zi, double cr, double ci,
                         const Trap& trap, std::int64_t i,
                         const Limits& limits) {
  double sr = kNaN;
  double si = kNaN;
  double gr = kNaN;  // candidate, from step since
  double gi = kNaN;
  double gl = -1.0;
  std::int64_t since = i;
  for (; i < limits.maxIterations; ++i) {
    const double zr2 = zr * zr;
    const double zi2 = zi * zi;
    const double zri = zr * zi;
    const double s = zr2 + zi2;
    if (!(s < limits.low)) {
      if (s >= limits.high) return i;
      if (std::hypot(zr, zi) >= limits.radius) return i;
      // A NaN component makes both components NaN after the next step,
      // and hypot(NaN, NaN) is NaN, which never reaches the radius.
      if (std::isnan(zr) || std::isnan(zi)) return limits.maxIterations;
    }
    if (zr == sr && zi == si) return limits.maxIterations;
    if (trapped(trap, zr, zi)) return limits.maxIterations;
    if (kGuess && trapped(Trap{gr, gi, gl}, zr, zi)) {
      if (cycleCertified<kLongestGuess>(zr, zi, cr, ci, i - since,
                                        limits.radius)) {
        return limits.maxIterations;
      }
      gl = -1.0;
    }
    if (kGuess && trap.limit < 0.0 && i % kLongestGuess == 0) {
      gr = zr;
      gi = zi;
      gl = kCandidate;
      since = i;
    }
    const double nr = cr + (zr2 - zi2);
    const double ni = ci + (zri + zri);
    if (i % kSavePeriod == 0) {
      sr = zr;
      si = zi;
    }
    zr = nr;
    zi = ni;
  }
  return limits.maxIterations;
}

template <bool kStates>
void renderScalar(Queue& q, const Limits& limits, const Output<kStates>& out) {
  std::size_t index;
  double cr;
  double ci;
  while (nextPixel(q, index, cr, ci)) {
    const Trap trap = makeTrap(cr, ci, limits.radius);
    double zr = 0.0;
    double zi = 0.0;
    const std::int64_t count =
        finishOrbit<true>(zr, zi, cr, ci, trap, 0, limits);
    out.store(index, count, zr, zi);
  }
}

// ---------------------------------------------------------------------------
// Vector lanes: N doubles per vector, V vectors stepped together to hide the
// latency of each step. Every lane computes exactly the operations of
// finishOrbit (2 * (re * im) is written re * im + re * im, and a*b = b*a),
// so its states are the plain loop's states bit for bit; a lane leaves the
// vectors only when its count is known or when its state falls in the band
// (or is NaN), where finishOrbit takes over from the same state.
template <int N>
struct Lanes {
  typedef double D __attribute__((vector_size(8 * N)));
  typedef std::int64_t M __attribute__((vector_size(8 * N)));
};

#if defined(__x86_64__)
// The lanes whose mask is set, one bit per lane. A mask is all ones or all
// zeros, so its sign bit says which.
typedef double Double2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline unsigned laneBits(const Lanes<2>::M& m) {
  return static_cast<unsigned>(
      __builtin_ia32_movmskpd(reinterpret_cast<Double2>(m)));
}

__attribute__((target("avx2"))) inline unsigned laneBits(const Lanes<4>::M& m) {
  return static_cast<unsigned>(
      __builtin_ia32_movmskpd256(reinterpret_cast<Double4>(m)));
}
#endif

// Most pixels escape within a few steps. They are stepped in vectors with
// the pixels of a fixed group side by side; only the pixels still going
// after the first pass are kept, with their state, for the lanes that
// refill one pixel at a time.
constexpr std::int64_t kFirstSteps = 24;
constexpr std::int64_t kCachedColumns = 2048;
constexpr std::size_t kColumnPadding = 32;  // at least a group's lanes
constexpr std::size_t kPending = 256;

struct Pending {
  std::array<double, kPending> zr;
  std::array<double, kPending> zi;
  std::array<double, kPending> cr;
  std::array<double, kPending> ci;
  std::array<double, kPending> tr;  // the pixel's trap
  std::array<double, kPending> ti;
  std::array<double, kPending> tl;
  std::array<std::size_t, kPending> index;
  std::array<std::int64_t, kPending> made;  // updates made so far
  std::size_t size;
};

// The next up to L pixels of one row: their count, the real parts of their
// points (divided by zoom together when the columns are not kept), and the
// index of the first.
template <int N, std::size_t V>
[[gnu::always_inline]] inline std::int64_t takeGroup(
    Queue& q, typename Lanes<N>::D (&vcr)[V], double& rowCi,
    std::size_t& first) {
  using D = typename Lanes<N>::D;
  constexpr std::size_t L = std::size_t{N} * V;
  constexpr std::size_t W = N;
  const std::int64_t x0 = q.x;
  const std::int64_t n = std::min(static_cast<std::int64_t>(L), q.xEnd - x0);
  rowCi = q.ci;
  first = q.row + static_cast<std::size_t>(x0 - q.xBegin);
  if (q.columns != nullptr) {
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      __builtin_memcpy(&vcr[v], q.columns + (x0 - q.xBegin) + v * W, sizeof(D));
    }
  } else {
    alignas(32) double offset[L];
    for (std::size_t l = 0; l < L; ++l) {
      const auto x = x0 + static_cast<std::int64_t>(l);
      offset[l] = static_cast<std::int64_t>(l) < n
                      ? static_cast<double>(x) - q.halfWidth
                      : 0.0;
    }
    const D zoom = D{} + q.zoom;
    const D centre = D{} + q.centerRe;
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      __builtin_memcpy(&vcr[v], offset + v * W, sizeof(D));
      vcr[v] = centre + vcr[v] / zoom;
    }
  }
  q.x += n;
  if (q.x == q.xEnd) {
    ++q.y;
    enterRow(q);
  }
  return n;
}

// A lane mask's choice between two vectors: r = a where the mask is set, b
// elsewhere.
[[gnu::always_inline]] inline void select(const Lanes<2>::M& m,
                                          const Lanes<2>::D& a,
                                          const Lanes<2>::D& b,
                                          Lanes<2>::D& r) {
  using M = Lanes<2>::M;
  r = reinterpret_cast<Lanes<2>::D>((reinterpret_cast<M>(a) & m) |
                                    (reinterpret_cast<M>(b) & ~m));
}

#if defined(__x86_64__)
// One instruction: the blend reads each mask's sign bit.
__attribute__((target("avx2"))) inline void select(const Lanes<4>::M& m,
                                                   const Lanes<4>::D& a,
                                                   const Lanes<4>::D& b,
                                                   Lanes<4>::D& r) {
  r = __builtin_ia32_blendvpd256(b, a, reinterpret_cast<Double4>(m));
}
#endif

#if defined(__x86_64__)
// Square roots of each lane, correctly rounded as std::sqrt.
[[gnu::always_inline]] inline void root(const Lanes<2>::D& x, Lanes<2>::D& r) {
  r = __builtin_ia32_sqrtpd(x);
}

__attribute__((target("avx2"))) inline void root(const Lanes<4>::D& x,
                                                 Lanes<4>::D& r) {
  r = __builtin_ia32_sqrtpd256(x);
}
#endif

// sqrt(re + i im) of each lane, for a positive real part: squareRoot's own
// operations there.
template <int N>
[[gnu::always_inline]] inline void rightRoot(const typename Lanes<N>::D& re,
                                             const typename Lanes<N>::D& im,
                                             typename Lanes<N>::D& sr,
                                             typename Lanes<N>::D& si) {
  typename Lanes<N>::D m;
  root(re * re + im * im, m);
  root((m + re) * 0.5, sr);
  si = im / (2.0 * sr);
}

// The lanes that makeTrap takes to the cardioid, by its own operations.
template <int N>
[[gnu::always_inline]] inline void inCardioid(const typename Lanes<N>::D& cr,
                                              const typename Lanes<N>::D& ci,
                                              typename Lanes<N>::M& card) {
  const auto y2 = ci * ci;
  const auto dx = cr - 0.25;
  const auto q = dx * dx + y2;
  card = (cr * cr + ci * ci <= 4.0) & (q * (q + dx) < 0.25 * y2);
}

// The traps of a vector of pixels in the cardioid, by makeTrap's own
// operations there: 1 - 4c has a positive real part in the cardioid, so its
// root needs no other branch, and any lane outside fails the same checks.
template <int N>
[[gnu::always_inline]] inline void cardioidTraps(const typename Lanes<N>::D& cr,
                                                 const typename Lanes<N>::D& ci,
                                                 typename Lanes<N>::D& tr,
                                                 typename Lanes<N>::D& ti,
                                                 typename Lanes<N>::D& tl) {
  using D = typename Lanes<N>::D;
  D sr;
  D si;
  rightRoot<N>(1.0 - 4.0 * cr, -4.0 * ci, sr, si);
  tr = (1.0 - sr) * 0.5;
  ti = -si * 0.5;
  const D er = (tr * tr - ti * ti) + cr - tr;
  const D ei = 2.0 * tr * ti + ci - ti;
  D norm;
  root(tr * tr + ti * ti, norm);
  const D r = (1.0 - 2.0 * norm) * 0.875 - 0x1p-40;
  const auto ok = (cr * cr + ci * ci <= 1.0) & (er * er + ei * ei <= 0x1p-96) &
                  (r >= 0x1p-20);
  select(ok, kInside * r * r, D{} - 1.0, tl);
}

// The lanes that makeTrap takes to the period-2 bulb, by its own operations
// (those it does not take to the cardioid).
template <int N>
[[gnu::always_inline]] inline void inBulb(const typename Lanes<N>::D& cr,
                                          const typename Lanes<N>::D& ci,
                                          typename Lanes<N>::M& bulb) {
  const auto bx = cr + 1.0;
  bulb = (cr * cr + ci * ci <= 4.0) & (bx * bx + ci * ci < 0.0625);
}

// The traps of a vector of pixels in the bulb, by makeTrap's own operations
// there: -3 - 4c has a positive real part in the bulb, and any lane outside
// fails the same checks.
template <int N>
[[gnu::always_inline]] inline void bulbTraps(const typename Lanes<N>::D& cr,
                                             const typename Lanes<N>::D& ci,
                                             double radius,
                                             typename Lanes<N>::D& tr,
                                             typename Lanes<N>::D& ti,
                                             typename Lanes<N>::D& tl) {
  using D = typename Lanes<N>::D;
  using M = typename Lanes<N>::M;
  D sr;
  D si;
  rightRoot<N>(-3.0 - 4.0 * cr, -4.0 * ci, sr, si);
  tr = (sr - 1.0) * 0.5;
  ti = si * 0.5;
  const D b2r = (-sr - 1.0) * 0.5;
  const D b2i = -si * 0.5;
  const D e1r = (tr * tr - ti * ti) + cr - b2r;
  const D e1i = 2.0 * tr * ti + ci - b2i;
  const D e2r = (b2r * b2r - b2i * b2i) + cr - tr;
  const D e2i = 2.0 * b2r * b2i + ci - ti;
  D B1;
  D B2;
  root(tr * tr + ti * ti, B1);
  root(b2r * b2r + b2i * b2i, B2);
  B1 = B1 + 0x1p-40;
  B2 = B2 + 0x1p-40;
  const D lambda = 4.0 * B1 * B2;
  const M ok = (e1r * e1r + e1i * e1i <= 0x1p-94) &
               (e2r * e2r + e2i * e2i <= 0x1p-94) & (lambda < 1.0);
  // The widest of a few discs that passes: the narrow one first, so that
  // the wide one takes its place where it passes too.
  tl = D{} - 1.0;
  for (const double share : {0.125, 0.5}) {
    const D r1 = share * (1.0 - lambda) / (1.0 + B1 + B2);
    const D r2 = r1 * (r1 + 2.0 * B1) + 0x1p-44;
    const D back = r2 * (r2 + 2.0 * B2) + 0x1p-44;
    const double room = 1.0 - 0x1p-30;
    const M fits = ok & (r1 >= 0x1p-20) & (back <= r1 * room) &
                   (B1 + r1 <= 2.0) & (B2 + r2 <= 2.0) &
                   (B1 + r1 < radius * room) & (B2 + r2 < radius * room);
    select(fits, kInside * r1 * r1, tl, tl);
  }
}

// The state after a given number of steps, by the lanes' own operations:
// for a lane that stopped in the band, whose state the first pass did not
// keep.
void replayOrbit(double cr, double ci, std::int64_t steps, double& zr,
                 double& zi) {
  double a = 0.0;
  double b = 0.0;
  for (std::int64_t j = 0; j < steps; ++j) {
    const double a2 = a * a;
    const double b2 = b * b;
    const double ab = a * b;
    a = cr + (a2 - b2);
    b = ci + (ab + ab);
  }
  zr = a;
  zi = b;
}

// A group's lanes after the first pass.
template <std::size_t L>
struct Group {
  alignas(32) double zr[L];
  alignas(32) double zi[L];
  alignas(32) double cr[L];
  alignas(32) std::int64_t stop[L];  // tests passed
  alignas(32) double tr[L];          // the trap, for card lanes
  alignas(32) double ti[L];
  alignas(32) double tl[L];
  double ci;
  std::size_t first;    // index of the first lane's pixel
  std::uint32_t going;  // lanes that passed every test
  std::uint32_t band;   // lanes that stopped in the band, or at NaN
  std::uint32_t card;   // lanes with their trap in tr, ti, tl
};

// Whether a group of a row may have pixels that the cardioid's or the
// bulb's test takes (they lie within -1.25 <= re <= 0.375, |im| <= 0.65):
// only those groups build traps before their first step. A group missed
// here would only be slower: its pixels still going get makeTrap's trap.
bool mayBeInside(const double* cr, std::int64_t n, double ci) {
  if (!(std::abs(ci) <= 0.66)) return false;
  const double a = cr[0];
  const double b = cr[n - 1];
  return (a >= -1.26 || b >= -1.26) && (a <= 0.38 || b <= 0.38);
}

// The cardioid's and the bulb's traps of the vectors with a live lane in
// them, for a vector at once, and the lanes whose first state z1 is in its
// trap already: those never escape, so they take no step at all. They are
// taken out of alive, and returned.
template <int N, std::size_t V>
[[gnu::always_inline]] inline std::uint32_t trapFirst(
    Group<std::size_t{N} * V>& g, const typename Lanes<N>::D (&vcr)[V],
    const typename Lanes<N>::D (&vci)[V], const typename Lanes<N>::D (&vzr)[V],
    const typename Lanes<N>::D (&vzi)[V], double radius,
    typename Lanes<N>::M (&alive)[V], typename Lanes<N>::M (&done)[V]) {
  using D = typename Lanes<N>::D;
  constexpr std::size_t W = N;
  std::uint32_t lanes = 0;
  _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
    done[v] = typename Lanes<N>::M{};
    typename Lanes<N>::M card;
    typename Lanes<N>::M bulb;
    inCardioid<N>(vcr[v], vci[v], card);
    inBulb<N>(vcr[v], vci[v], bulb);
    bulb &= ~card;
    D tr, ti, tl;
    if (laneBits(card & alive[v]) != 0) {
      cardioidTraps<N>(vcr[v], vci[v], tr, ti, tl);
    } else if (laneBits(bulb & alive[v]) != 0) {
      bulbTraps<N>(vcr[v], vci[v], radius, tr, ti, tl);
      card = bulb;
    } else {
      continue;
    }
    g.card |= laneBits(card) << (v * W);
    __builtin_memcpy(g.tr + v * W, &tr, sizeof(D));
    __builtin_memcpy(g.ti + v * W, &ti, sizeof(D));
    __builtin_memcpy(g.tl + v * W, &tl, sizeof(D));
    const D dr = vzr[v] - tr;
    const D di = vzi[v] - ti;
    done[v] = card & alive[v] & (dr * dr + di * di <= tl);
    alive[v] &= ~done[v];
    lanes |= laneBits(done[v]) << (v * W);
  }
  return lanes;
}

// Keeps a group's lanes in g after its first pass: their states and counts
// (the limit for those done at z1), and which of them go on or stopped in
// the band.
template <int N, std::size_t V, bool kStates>
[[gnu::always_inline]] inline void keepGroup(
    Group<std::size_t{N} * V>& g, const typename Lanes<N>::D (&vzr)[V],
    const typename Lanes<N>::D (&vzi)[V], typename Lanes<N>::D (&vs)[V],
    typename Lanes<N>::M (&vstop)[V], const typename Lanes<N>::M (&alive)[V],
    const typename Lanes<N>::M (&live)[V],
    const typename Lanes<N>::M (&doneLanes)[V], std::uint32_t done,
    const Limits& limits) {
  using D = typename Lanes<N>::D;
  using M = typename Lanes<N>::M;
  constexpr std::size_t W = N;
  const D high = D{} + limits.high;
  if (done != 0) {
    const M limit = M{} + limits.maxIterations;
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      vstop[v] = (limit & doneLanes[v]) | (vstop[v] & ~doneLanes[v]);
    }
  }
  g.going = 0;
  g.band = 0;
  _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
    __builtin_memcpy(g.zr + v * W, &vzr[v], sizeof(D));
    __builtin_memcpy(g.zi + v * W, &vzi[v], sizeof(D));
    __builtin_memcpy(g.stop + v * W, &vstop[v], sizeof(M));
    if constexpr (kStates) vs[v] = vzr[v] * vzr[v] + vzi[v] * vzi[v];
    g.going |= laneBits(alive[v]) << (v * W);
    g.band |= laneBits(live[v] & ~alive[v] & ~(vs[v] >= high)) << (v * W);
  }
  g.band &= ~done;
}

// Every pixel of a group gets the count its lane stopped at (a pixel still
// going is overwritten later).
template <int N, std::size_t V, bool kStates>
[[gnu::always_inline]] inline void storeGroup(
    const Group<std::size_t{N} * V>& g, const typename Lanes<N>::M (&vstop)[V],
    std::size_t count, const Output<kStates>& out) {
  constexpr std::size_t W = N;
  if (!kStates && count == std::size_t{N} * V) {
    // A whole group's counts go out as vectors, with no call.
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      __builtin_memcpy(out.counts + g.first + v * W, &vstop[v],
                       sizeof(vstop[v]));
    }
  } else {
    for (std::size_t l = 0; l < count; ++l) {
      out.store(g.first + l, g.stop[l], g.zr[l], g.zi[l]);
    }
  }
}

// The few pixels of a group still going or stopped in the band, one by one.
// Every pixel already has the count its lane stopped at (a pixel still
// going is overwritten later, and nothing reads the counts before the range
// is done).
template <std::size_t L, bool kStates>
void finishGroup(const Group<L>& g, Pending& p, const Limits& limits,
                 const Output<kStates>& out) {
  for (std::uint32_t going = g.going; going != 0; going &= going - 1) {
    const auto l = static_cast<std::size_t>(__builtin_ctz(going));
    // A lane that passed maxIterations tests already has its count.
    if (g.stop[l] == limits.maxIterations) continue;
    // A pixel whose state is already in its trap is done here (the trap is
    // a proof at any step); the others take their trap to the lanes.
    const Trap trap = g.card >> l & 1 ? Trap{g.tr[l], g.ti[l], g.tl[l]}
                                      : makeTrap(g.cr[l], g.ci, limits.radius);
    if (trapped(trap, g.zr[l], g.zi[l])) {
      out.store(g.first + l, limits.maxIterations, 0.0, 0.0);
      continue;
    }
    const std::size_t k = p.size++;
    p.zr[k] = g.zr[l];
    p.zi[k] = g.zi[l];
    p.cr[k] = g.cr[l];
    p.ci[k] = g.ci;
    p.tr[k] = trap.re;
    p.ti[k] = trap.im;
    p.tl[k] = trap.limit;
    p.index[k] = g.first + l;
    p.made[k] = g.stop[l];
  }
  for (std::uint32_t band = g.band; band != 0; band &= band - 1) {
    const auto l = static_cast<std::size_t>(__builtin_ctz(band));
    double a = g.zr[l];
    double b = g.zi[l];
    if constexpr (!kStates) replayOrbit(g.cr[l], g.ci, g.stop[l], a, b);
    const std::int64_t c =
        finishOrbit(a, b, g.cr[l], g.ci, kNoTrap, g.stop[l], limits);
    out.store(g.first + l, c, a, b);
  }
}

// The first pass over groups of L pixels of a row, up to steps steps, until
// no lane is going. Counts alone keep no lane's state where it stopped:
// every lane goes on stepping (a stopped lane's values are never read) and
// keeps only the s of its stopping test, to tell a sure escape from the
// band; with states each stopped lane is frozen instead.
template <int N, std::size_t V, bool kStates>
[[gnu::always_inline]] inline void firstSteps(Queue& q, Pending& p,
                                              std::int64_t steps,
                                              const Limits& limits,
                                              const Output<kStates>& out) {
  using D = typename Lanes<N>::D;
  using M = typename Lanes<N>::M;
  constexpr std::size_t L = std::size_t{N} * V;
  constexpr std::size_t W = N;
  static_assert(L <= kColumnPadding && L <= 32);
  const D low = D{} + limits.low;
  M iota;
  for (std::size_t k = 0; k < W; ++k) iota[k] = static_cast<std::int64_t>(k);
  Group<L> g;
  while (p.size + L <= kPending && q.y <= q.lastRow) {
    D vzr[V], vzi[V], vcr[V], vci[V], vs[V];
    M alive[V], vstop[V], live[V], doneLanes[V];
    const std::int64_t n = takeGroup<N, V>(q, vcr, g.ci, g.first);
    // Every lane passes its first test, at z = 0 (low > 0), and its first
    // step, c + (0 * 0 - 0 * 0), is c + 0: the pass starts from there.
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      vci[v] = D{} + g.ci;
      vzr[v] = vcr[v] + D{};
      vzi[v] = vci[v] + D{};
      vs[v] = D{};
      vstop[v] = M{} + 1;
      __builtin_memcpy(g.cr + v * W, &vcr[v], sizeof(D));
      live[v] = iota + static_cast<std::int64_t>(v * W) < n;
      alive[v] = live[v];
    }
    g.card = 0;
    const std::uint32_t done =
        mayBeInside(g.cr, n, g.ci)
            ? trapFirst<N, V>(g, vcr, vci, vzr, vzi, limits.radius, alive,
                              doneLanes)
            : 0;
    const auto stepAll = [&](M & any) __attribute__((always_inline)) {
      _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
        const D a = vzr[v];
        const D b = vzi[v];
        const D a2 = a * a;
        const D b2 = b * b;
        const D ab = a * b;
        const D s = a2 + b2;
        const M before = alive[v];
        // Each lane counts the tests it passes, up to the one that stops it.
        alive[v] &= s < low;
        vstop[v] -= alive[v];
        if constexpr (kStates) {
          select(alive[v], vcr[v] + (a2 - b2), a, vzr[v]);
          select(alive[v], vci[v] + (ab + ab), b, vzi[v]);
        } else {
          select(before, s, vs[v], vs[v]);
          vzr[v] = vcr[v] + (a2 - b2);
          vzi[v] = vci[v] + (ab + ab);
        }
        any |= alive[v];
      }
    };
    // Few pixels stop before their third test, and a stopped lane may step
    // on: no look until then. A group whose pixels are all done takes no
    // step (done == 0, most groups, is asked first: it needs no mask).
    if (done == 0 ||
        done != static_cast<std::uint32_t>((std::uint64_t{1} << n) - 1)) {
      std::int64_t j = 1;
      for (; j < std::min<std::int64_t>(3, steps); ++j) {
        M any = M{};
        stepAll(any);
      }
      for (; j < steps; ++j) {
        M any = M{};
        stepAll(any);
        if (laneBits(any) == 0) break;
      }
    }
    // A lane still alive passed all steps tests. One that stopped did so
    // surely outside the radius, or in the band (or at NaN).
    keepGroup<N, V, kStates>(g, vzr, vzi, vs, vstop, alive, live, doneLanes,
                             done, limits);
    storeGroup<N, V>(g, vstop, static_cast<std::size_t>(n), out);
    finishGroup(g, p, limits, out);
  }
}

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
      const D a2 = a * a;
      const D b2 = b * b;
      const D ab = a * b;
      const D s = a2 + b2;
      nzr[v] = vcr[v] + (a2 - b2);
      nzi[v] = vci[v] + (ab + ab);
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
// One pixel's trap as the vector kernels build it.
template <int N>
[[gnu::always_inline]] inline Trap vectorTrap(double cr, double ci,
                                              double radius) {
  using D = typename Lanes<N>::D;
  typename Lanes<N>::M card;
  typename Lanes<N>::M bulb;
  D tr, ti, tl;
  inCardioid<N>(D{} + cr, D{} + ci, card);
  inBulb<N>(D{} + cr, D{} + ci, bulb);
  if (card[0] != 0) {
    cardioidTraps<N>(D{} + cr, D{} + ci, tr, ti, tl);
  } else if (bulb[0] != 0) {
    bulbTraps<N>(D{} + cr, D{} + ci, radius, tr, ti, tl);
  } else {
    return makeTrap(cr, ci, radius);
  }
  return Trap{tr[0], ti[0], tl[0]};
}

__attribute__((target("avx2"))) Trap avx2Trap(double cr, double ci,
                                              double radius) {
  return vectorTrap<4>(cr, ci, radius);
}
#endif

// The column cache, when the range is narrow enough.
struct Columns {
  std::array<double, kCachedColumns + kColumnPadding> re;
};

void fillColumns(Queue& q, Columns& columns) {
  const auto w = static_cast<std::size_t>(q.xEnd - q.xBegin);
  if (w > kCachedColumns) return;
  for (std::size_t i = 0; i < w; ++i) {
    columns.re[i] = columnRe(q, q.xBegin + static_cast<std::int64_t>(i));
  }
  std::fill_n(columns.re.begin() + static_cast<std::ptrdiff_t>(w),
              kColumnPadding, 0.0);
  q.columns = columns.re.data();
}

// The checks of the arguments; returns the range's pixel count.
std::size_t checkArguments(std::int64_t maxIterations, const PixelRange& range,
                           std::span<std::int64_t> counts,
                           std::span<EscapeState> states) {
  checkedRange(range.xBegin, 0, kMaxInt);
  checkedRange(range.xEnd, range.xBegin, kMaxInt);
  checkedRange(range.yBegin, 0, kMaxInt);
  checkedRange(range.yEnd, range.yBegin, kMaxInt);
  std::int64_t area;
  if (__builtin_mul_overflow(range.xEnd - range.xBegin,
                             range.yEnd - range.yBegin, &area)) {
    fatalError("OverflowError", "over- or underflow");
  }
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
  Queue q = makeQueue(view, range);
  Columns columns;
  fillColumns(q, columns);
  switch (kernel) {
#if defined(__x86_64__)
    case RowKernel::Avx2:
      renderAvx2(q, limits, out);
      break;
    case RowKernel::Sse2:
      renderSse2(q, limits, out);
      break;
#endif
    default:
      renderScalar(q, limits, out);
      break;
  }
  copyMirroredRows(makeQueue(view, range), out);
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
      t = vectorTrap<2>(cr, ci, r);
      break;
#endif
    default:
      t = makeTrap(cr, ci, r);
      break;
  }
  if (!(t.limit >= 0.0)) return TrapDisc{};
  return TrapDisc{t.re, t.im, t.limit, std::sqrt(t.limit / kInside)};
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
