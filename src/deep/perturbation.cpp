#include "perturbation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <type_traits>

#include "plain_bound.hpp"
#include "plain_lanes.hpp"

namespace mandelbrot::deep_detail {

namespace {

// The bound of a pixel's orbit, in the notation of docs/deep.md: the
// reference's true orbit Z_m is within zeta_m of the stored A_m, the pixel's
// true delta z_n - Z_m within e_n of the computed one, and the true dc
// within the pixel's error of the computed one. One step from
// delta_true = delta + d, Z_m = A_m + a gives
//   d' = 2 (A_m + delta) d + d^2 + 2 a (delta + d) + (dc error) - rounding,
// so e' = (2 |A_m + delta| + e) e + 2 zeta (|delta| + e) + dc error +
// rounding bound, raised by kSlack (plain_bound.hpp).

// Plain doubles for deltas from here up, ExtFloat below kDown: the gap
// keeps a delta near the edge from switching at every step.
constexpr double kUp = 0x1p-900;
constexpr double kDown = 0x1p-950;

// The error of rounding z to doubles for the escape test.
double conversionError(const Cx<double>& z) {
  return kUnit * (std::fabs(z.re) + std::fabs(z.im)) + 0x1p-1073;
}

// |Z_m - A_m| for A_m in full: its rounding and the MPFR orbit's distance to
// the true one.
ExtFloat zetaExtended(const ReferenceOrbit& orbit, std::int64_t m,
                      const Cx<ExtFloat>& a) {
  const std::int32_t k = orbit.errorExponents[static_cast<std::size_t>(m)];
  const ExtFloat rounding = toExt(kUnit) * norm1(a);
  return k == kExact ? rounding : rounding + powerOfTwo(k);
}

// Where a pixel is: z_n = Z_m + delta within error.
template <typename R>
struct Position {
  std::int64_t n = 0;
  std::int64_t m = 0;
  Cx<R> delta;
  R error{};
};

// The pixel's dc, in the type of the loop.
template <typename R>
struct Delta {
  Cx<R> dc;
  R error{};
  R size{};  // |dc|_1
};

enum class Stop { kEscaped, kLimit, kUnvouched, kSwitch, kStretch };

struct Run {
  const Perturbation& setup;
  const PixelDelta& pixel;
  ExtFloat dcBound;  // |dc|_1 + its error
  double dcFast;     // the same as a double, rounded up
  bool bla;          // whether that is within the table's reach
  double tolerance;  // the table's, for a count or a count and its state
};

// The bilinear step in doubles: the table's bound plus the coefficients'
// own rounding to doubles (kUnit each, within the 10 units) and their
// subnormal half-steps.
[[gnu::always_inline]] inline void stepInDoubles(const BlaFastChoice& choice,
                                                 const Delta<double>& dc,
                                                 Position<double>& p) {
  const BlaFastStep& step = *choice.step;
  const double size = norm1(p.delta);
  const Cx<double> next = step.a * p.delta + step.b * dc.dc;
  p.error = (step.aAbs * p.error + step.bAbs * dc.error + choice.remainder +
             10 * kUnit * (step.aAbs * size + step.bAbs * dc.size) +
             0x1p-1070 * (size + dc.size)) *
                kSlack +
            kUnderflowFloor;
  p.delta = next;
  p.n += choice.length;
  p.m += choice.length;
}

// The bilinear step from p, if one is valid: delta' = a delta + b dc, its
// bound from the table's, in doubles where the table's doubles decide it,
// else in ExtFloat and the result back in R.
template <typename R>
[[gnu::always_inline]] inline bool tryTable(const Run& run, const Delta<R>& dc,
                                            Position<R>& p) {
  const BlaTable& table = *run.setup.table;
  const std::int64_t room = run.setup.maxIterations - p.n;
  if constexpr (std::is_same_v<R, double>) {
    const BlaFastChoice fast = table.findFast(p.m, norm1(p.delta) + p.error,
                                              run.dcFast, room, run.tolerance);
    if (!fast.undecided) {
      if (fast.step == nullptr) return false;
      stepInDoubles(fast, dc, p);
      return true;
    }
  }
  const BlaChoice choice = table.find(p.m, toExt(norm1(p.delta) + p.error),
                                      run.dcBound, room, run.tolerance);
  if (choice.step == nullptr) return false;
  const BlaStep& step = *choice.step;
  const Cx<ExtFloat> delta = toExt(p.delta);
  const ExtFloat error = toExt(p.error);
  const ExtFloat size = norm1(delta);
  const ExtFloat dcSize = norm1(run.pixel.dc);
  const Cx<ExtFloat> next = step.a * delta + step.b * run.pixel.dc;
  const ExtFloat bound =
      (step.aAbs * error + step.bAbs * run.pixel.error + choice.remainder +
       toExt(8 * kUnit) * (step.aAbs * size + step.bAbs * dcSize)) *
      toExt(kSlack);
  if constexpr (std::is_same_v<R, double>) {
    p.delta = toDouble(next);
    p.error = toDoubleUp(bound) + conversionError(p.delta);
  } else {
    p.delta = next;
    p.error = bound;
  }
  p.n += choice.length;
  p.m += choice.length;
  return true;
}

template <typename R>
bool shouldSwitch(const Run& run, const Cx<R>& delta) {
  if constexpr (std::is_same_v<R, double>) {
    // Not fmax, a call on every step.
    const double re = std::fabs(delta.re), im = std::fabs(delta.im);
    return re < kDown && im < kDown && (re != 0.0 || im != 0.0);
  } else {
    if (run.setup.extendedAlways) return false;
    return std::fmax(std::fabs(toDouble(delta.re)),
                     std::fabs(toDouble(delta.im))) >= kUp;
  }
}

// A pixel's run while its delta is an ExtFloat.
Stop iterateExtended(const Run& run, const Delta<ExtFloat>& dc,
                     Position<ExtFloat>& p, EscapeState& state) {
  const ReferenceOrbit& orbit = *run.setup.orbit;
  const auto radius = static_cast<double>(run.setup.radius);
  const std::int64_t last = orbit.length() - 1;
  for (;;) {
    if (shouldSwitch(run, p.delta)) return Stop::kSwitch;
    const bool aligned =
        ((p.m - 1) & ((std::int64_t{1} << BlaTable::kLowestLevel) - 1)) == 0;
    Cx<ExtFloat> a = extendedAt(orbit, p.m);
    const Cx<ExtFloat> z = a + p.delta;
    const Cx<double> zd = toDouble(z);
    const double zdNorm = zd.re * zd.re + zd.im * zd.im;
    const double s = std::sqrt(zdNorm);
    ExtFloat zeta = zetaExtended(orbit, p.m, a);
    // |z_true - zd|, with the roundings of z, its square and root.
    const double near = conversionError(zd);
    const double slack =
        (toDoubleUp(zeta) + toDoubleUp(p.error) + 4 * kUnit * s + near) *
        kSlack;
    if ((s - slack) * kShrink >= radius) {
      // The state is for colour only, but it too must be near the truth.
      if (run.setup.states && slack > kStateTolerance * s) {
        return Stop::kUnvouched;
      }
      state = {zd.re, zd.im};
      return Stop::kEscaped;
    }
    if (!((s + slack) * kSlack < radius)) return Stop::kUnvouched;
    if (p.n + 1 == run.setup.maxIterations) return Stop::kLimit;
    if (run.bla && aligned && tryTable(run, dc, p)) {
      if (p.n == run.setup.maxIterations) return Stop::kLimit;
      continue;
    }
    // Rebasing is exact: delta becomes z itself against Z_0 = 0.
    const ExtFloat zNorm = z.re * z.re + z.im * z.im;
    const ExtFloat deltaNorm =
        p.delta.re * p.delta.re + p.delta.im * p.delta.im;
    if (p.m == last || zNorm <= deltaNorm) {
      p.error = (p.error + zeta + toExt(kUnit) * norm1(z)) * toExt(kSlack);
      p.delta = z;
      p.m = 0;
      a = {};
      zeta = zetaExtended(orbit, 0, a);
    }
    // delta' = (2 A + delta) delta + dc.
    const Cx<ExtFloat> t{twice(a.re) + p.delta.re, twice(a.im) + p.delta.im};
    const ExtFloat size = norm1(p.delta);
    const ExtFloat rounding = toExt(8 * kUnit) * (norm1(t) * size + dc.size);
    // Below 2^-1000 zd's squares lose their relative bound to underflow,
    // and s may be far below |z|: there the 1-norm bounds it.
    const ExtFloat grow =
        zdNorm >= 0x1p-1000
            ? toExt((s * (1 + 4 * kUnit) + near + 0x1p-1000) * kSlack)
            : (norm1(z) * toExt(1 + 4 * kUnit) + toExt(near + 0x1p-1000)) *
                  toExt(kSlack);
    p.error = ((twice(grow) + p.error) * p.error +
               twice(zeta) * (size + p.error) + dc.error + rounding) *
              toExt(kSlack);
    p.delta = t * p.delta + dc.dc;
    ++p.n;
    ++p.m;
  }
}

// What a plain step in doubles needs of z_n = A_m + delta.
struct Here {
  double ar, ai, zeta, zr, zi, zNorm, s;
};

// A pixel's run in doubles, its position in locals (members here) so that
// the plain steps, where most of its time goes, make no calls and no
// stores.
class DoublesRun {
 public:
  DoublesRun(const Run& run, const Delta<double>& dc, const Position<double>& p)
      : run_(run),
        dc_(dc),
        orbit_(*run.setup.orbit),
        values_(orbit_.values.data()),
        // The table keeps the orbit's zeta in doubles; without it they are
        // computed as it computes them.
        zetas_(run.setup.table != nullptr ? run.setup.table->zetas() : nullptr),
        radius_(static_cast<double>(run.setup.radius)),
        dcFixed_(dc.error + 8 * kUnit * dc.size),
        n(p.n),
        m(p.m),
        dr(p.delta.re),
        di(p.delta.im),
        e(p.error) {}

  Position<double> position() const { return {n, m, {dr, di}, e}; }
  void moveTo(const Position<double>& p) {
    n = p.n;
    m = p.m;
    dr = p.delta.re;
    di = p.delta.im;
    e = p.error;
  }

  // The escape decisions at z_n: false where they end the pixel's run,
  // with why (and the state of an escape).
  bool decide(Here& h, Stop& why, EscapeState& state) const {
    h.ar = values_[2 * m];
    h.ai = values_[2 * m + 1];
    h.zeta = zetas_ != nullptr ? zetas_[m] : zetaInDoubles(orbit_, m);
    h.zr = h.ar + dr;
    h.zi = h.ai + di;
    h.zNorm = h.zr * h.zr + h.zi * h.zi;
    h.s = std::sqrt(h.zNorm);
    // |z_true - z|, with the roundings of z, its square and root; zeta and
    // e are never negative (or NaN, which fails every test). Going on is
    // the common case, and decided first.
    const double slack = (h.zeta + e + 4 * kUnit * h.s) * kSlack;
    if ((h.s + slack) * kSlack < radius_) return true;
    why = Stop::kUnvouched;
    if (!((h.s - slack) * kShrink >= radius_)) return false;
    if (run_.setup.states && slack > kStateTolerance * h.s) return false;
    state = {h.zr, h.zi};
    why = Stop::kEscaped;
    return false;
  }

  // The step to z_{n+1}, rebasing first where due; true when it rebased.
  bool advance(Here& h, bool due) {
    // Rebasing is exact: delta becomes z itself against Z_0 = 0.
    // |delta|^2 is at most size^2, so only a size^2 from |z|^2 up needs it.
    double size = std::fabs(dr) + std::fabs(di);
    const bool rebase =
        due || (size * size >= h.zNorm && h.zNorm <= dr * dr + di * di);
    if (rebase) {
      e = (e + h.zeta + kUnit * (std::fabs(h.zr) + std::fabs(h.zi))) * kSlack +
          kUnderflowFloor;
      dr = h.zr;
      di = h.zi;
      m = 0;
      h.ar = 0.0;
      h.ai = 0.0;
      h.zeta = zetas_ != nullptr ? zetas_[0] : zetaInDoubles(orbit_, 0);
      size = std::fabs(dr) + std::fabs(di);
    }
    // delta' = (2 A + delta) delta + dc. The bound as docs/deep.md gives
    // it, regrouped as (2w + 2 zeta + e) e kSlack + (the terms without e)
    // kSlack + floor, so that few operations wait for the last e: 2w = 2 (s
    // (1 + 4u) + 2^-1000) kSlack, and the pixel's dc error with the
    // rounding of adding dc. Each is a rounding or two more than the plain
    // form, which kSlack covers.
    const double tr = 2.0 * h.ar + dr, ti = 2.0 * h.ai + di;
    const double twoZeta = 2.0 * h.zeta;
    const double grow = h.s * kGrow + kGrowFloor + twoZeta;
    const double fixed =
        (twoZeta * size + 8 * kUnit * ((std::fabs(tr) + std::fabs(ti)) * size) +
         dcFixed_) *
            kSlack +
        kUnderflowFloor;
    e = (grow + e) * (e * kSlack) + fixed;
    const double nr = tr * dr - ti * di + dc_.dc.re;
    di = tr * di + ti * dr + dc_.dc.im;
    dr = nr;
    ++n;
    ++m;
    return rebase;
  }

 private:
  const Run& run_;
  const Delta<double>& dc_;
  const ReferenceOrbit& orbit_;
  const double* values_;
  const double* zetas_;
  double radius_;
  double dcFixed_;

 public:
  std::int64_t n, m;
  double dr, di, e;
};

// The plain steps left before the next check: the table's try at an
// aligned index, the limit or the orbit's end.
std::int64_t plainLeft(std::int64_t n, std::int64_t m, std::int64_t limit,
                       std::int64_t last) {
  const std::int64_t mask = (std::int64_t{1} << BlaTable::kLowestLevel) - 1;
  const std::int64_t aligned = (1 - m) & mask;
  const std::int64_t end = std::min(limit - 1 - n, last - m);
  return aligned < end ? aligned : end;
}

// iterateExtended in doubles: the same steps and bounds. Between tries of the
// table only every 16 steps, the delta is not checked for kDown: below it
// a delta loses precision, not its bound. Up to the next such try, the
// limit or the orbit's end, the steps are plain ones and none of those is
// checked for. With kHandOff, the run stops with kStretch where plain steps
// are next, for the lanes to take them; inside says it stands where the
// lanes stopped and the next step is its own.
template <bool kHandOff>
Stop iterateDoubles(const Run& run, const Delta<double>& dc,
                    Position<double>& p, EscapeState& state,
                    bool inside = false) {
  const std::int64_t last = run.setup.orbit->length() - 1;
  const std::int64_t limit = run.setup.maxIterations;
  const std::int64_t mask = (std::int64_t{1} << BlaTable::kLowestLevel) - 1;
  DoublesRun at(run, dc, p);
  Stop why = Stop::kUnvouched;
  const auto stop = [&](Stop reason) {
    p = at.position();
    return reason;
  };
  for (;;) {
    Here h;
    bool decided = true;
    std::int64_t left = plainLeft(at.n, at.m, limit, last);
    if constexpr (kHandOff) {
      if (left > 0 && !inside) return stop(Stop::kStretch);
      inside = false;
    }
    for (; left > 0; --left) {
      decided = at.decide(h, why, state);
      if (!decided || at.advance(h, false)) break;  // a rebase: now m = 1
    }
    if (!decided) return stop(why);
    const bool aligned = ((at.m - 1) & mask) == 0;
    if (aligned && shouldSwitch(run, Cx<double>{at.dr, at.di})) {
      return stop(Stop::kSwitch);
    }
    if (!at.decide(h, why, state)) return stop(why);
    if (at.n + 1 == limit) return stop(Stop::kLimit);
    if (run.bla && aligned) {
      p = at.position();
      if (tryTable(run, dc, p)) {
        if (p.n == limit) return Stop::kLimit;
        at.moveTo(p);
        continue;
      }
    }
    at.advance(h, at.m == last);
  }
}

// One pixel's run, which can stop where plain steps in doubles are next
// and go on from there.
struct PixelRun {
  PixelRun(const Perturbation& setup, const PixelDelta& pixel);

  ExtFloat dcSize;
  ExtFloat dcBound;  // |dc|_1 + its error
  Run run;
  Delta<ExtFloat> dcExt;
  Delta<double> dcDouble;
  Position<ExtFloat> wide;
  Position<double> narrow;
  bool extended;
  PixelOutcome outcome;
};

PixelRun::PixelRun(const Perturbation& setup, const PixelDelta& pixel)
    : dcSize(norm1(pixel.dc)),
      dcBound(dcSize + pixel.error),
      run{setup,
          pixel,
          dcBound,
          toDoubleUp(dcBound),
          setup.table != nullptr && dcBound <= setup.table->reach(),
          setup.states ? kBlaTolerance : kBlaCountTolerance},
      dcExt{pixel.dc, pixel.error, dcSize} {
  dcDouble.dc = toDouble(pixel.dc);
  dcDouble.size = norm1(dcDouble.dc);
  dcDouble.error = toDoubleUp(pixel.error) + conversionError(dcDouble.dc);
  // z_0 = 0 goes on under every radius, and z_1 = c is Z_1 + dc exactly:
  // the pixel starts there, its bound dc's.
  if (setup.maxIterations > 1 && setup.orbit->length() > 1) {
    wide = {1, 1, pixel.dc, pixel.error};
    narrow = {1, 1, dcDouble.dc, dcDouble.error};
  }
  extended = setup.extendedAlways || std::fmax(std::fabs(dcDouble.dc.re),
                                               std::fabs(dcDouble.dc.im)) < kUp;
}

// Runs the pixel until its outcome is known (true) or, with kHandOff, until
// plain steps in doubles are next (false); inside as for iterateDoubles.
template <bool kHandOff>
bool runPixel(PixelRun& px, bool inside = false) {
  const Perturbation& setup = px.run.setup;
  for (;;) {
    Stop stop;
    if (px.extended) {
      stop = iterateExtended(px.run, px.dcExt, px.wide, px.outcome.state);
    } else {
      stop = iterateDoubles<kHandOff>(px.run, px.dcDouble, px.narrow,
                                      px.outcome.state, inside);
    }
    inside = false;
    const std::int64_t n = px.extended ? px.wide.n : px.narrow.n;
    switch (stop) {
      case Stop::kEscaped:
        px.outcome = {true, n, px.outcome.state};
        return true;
      case Stop::kLimit:
        px.outcome = {true, setup.maxIterations, {}};
        return true;
      case Stop::kUnvouched:
        px.outcome = {};
        return true;
      case Stop::kStretch:
        return false;
      case Stop::kSwitch:
        break;
    }
    if (px.extended) {
      px.narrow.n = px.wide.n;
      px.narrow.m = px.wide.m;
      px.narrow.delta = toDouble(px.wide.delta);
      px.narrow.error =
          toDoubleUp(px.wide.error) + conversionError(px.narrow.delta);
    } else {
      px.wide.n = px.narrow.n;
      px.wide.m = px.narrow.m;
      px.wide.delta = toExt(px.narrow.delta);
      px.wide.error = toExt(px.narrow.error);
    }
    px.extended = !px.extended;
  }
}

}  // namespace

// Flattened: its setup and run inlined, as they were before the lanes.
[[gnu::flatten]] PixelOutcome perturbPixel(const Perturbation& setup,
                                           const PixelDelta& pixel) {
  if (setup.maxIterations == 0) return {true, 0, {}};
  PixelRun px(setup, pixel);
  runPixel<false>(px);
  return px.outcome;
}

namespace {

// Four pixels in the lanes, each resumed alone for what is not a plain step
// and refilled from the next pixel when done.
class LaneRunner {
 public:
  LaneRunner(const Perturbation& setup, std::span<const PixelDelta> pixels,
             std::span<PixelOutcome> outcomes)
      : setup_(setup),
        pixels_(pixels),
        outcomes_(outcomes),
        orbit_{setup.orbit->values.data(), setup.table->zetas(),
               static_cast<double>(setup.radius)},
        last_(setup.orbit->length() - 1) {}

  void run() {
    for (int lane = 0; lane < 4; ++lane) {
      if (!fill(lane)) return drain();
    }
    for (;;) {
      std::int64_t steps = left_[0];
      for (int lane = 1; lane < 4; ++lane) steps = std::min(steps, left_[lane]);
      const LaneSteps done = plainSteps(orbit_, lanes_, steps);
      for (int lane = 0; lane < 4; ++lane) {
        left_[lane] -= done.steps;
        runs_[lane]->narrow.n += done.steps;
      }
      for (int lane = 0; lane < 4; ++lane) {
        const bool stopped = (done.stopped >> lane & 1) != 0;
        if (left_[lane] > 0 && !stopped) continue;
        if (!stopped && checkedInLanes(lane)) continue;
        unload(lane);
        if (!runPixel<true>(*runs_[lane], stopped)) {
          load(lane);
        } else {
          finish(lane);
          if (!fill(lane)) return drain();
        }
      }
    }
  }

 private:
  // iterateDoubles's checks at the end of a stretch, where they find
  // nothing to do: then its next step is a plain one too, and the lane
  // takes it with the stretch after. The table's search has no effects, so
  // it may come before the escape test that the lanes make at that step.
  bool checkedInLanes(int lane) {
    const Run& run = runs_[lane]->run;
    const std::int64_t n = runs_[lane]->narrow.n;
    const std::int64_t m = lanes_.m[lane];
    const std::int64_t mask = (std::int64_t{1} << BlaTable::kLowestLevel) - 1;
    if (((m - 1) & mask) != 0 || m == last_ || n + 1 == setup_.maxIterations) {
      return false;
    }
    const Cx<double> delta{lanes_.dr[lane], lanes_.di[lane]};
    if (shouldSwitch(run, delta)) return false;
    if (run.bla) {
      const BlaFastChoice fast =
          setup_.table->findFast(m, norm1(delta) + lanes_.e[lane], run.dcFast,
                                 setup_.maxIterations - n, run.tolerance);
      if (fast.undecided || fast.step != nullptr) return false;
    }
    left_[lane] = 1 + plainLeft(n + 1, m + 1, setup_.maxIterations, last_);
    return true;
  }

  // The next pixels into the lane until one has plain steps next; false
  // when none is left.
  bool fill(int lane) {
    for (; next_ < pixels_.size(); ++next_) {
      index_[lane] = next_;
      runs_[lane].emplace(setup_, pixels_[next_]);
      if (!runPixel<true>(*runs_[lane])) {
        ++next_;
        load(lane);
        return true;
      }
      finish(lane);
    }
    runs_[lane].reset();
    return false;
  }

  void load(int lane) {
    const PixelRun& px = *runs_[lane];
    const Position<double>& p = px.narrow;
    lanes_.dr[lane] = p.delta.re;
    lanes_.di[lane] = p.delta.im;
    lanes_.e[lane] = p.error;
    lanes_.m[lane] = p.m;
    lanes_.dcRe[lane] = px.dcDouble.dc.re;
    lanes_.dcIm[lane] = px.dcDouble.dc.im;
    lanes_.dcFixed[lane] = px.dcDouble.error + 8 * kUnit * px.dcDouble.size;
    left_[lane] = plainLeft(p.n, p.m, setup_.maxIterations, last_);
  }

  void unload(int lane) {
    Position<double>& p = runs_[lane]->narrow;
    p.delta = {lanes_.dr[lane], lanes_.di[lane]};
    p.error = lanes_.e[lane];
    p.m = lanes_.m[lane];
  }

  void finish(int lane) { outcomes_[index_[lane]] = runs_[lane]->outcome; }

  // Fewer than four pixels left: each goes on alone.
  void drain() {
    for (int lane = 0; lane < 4; ++lane) {
      if (!runs_[lane]) continue;
      unload(lane);
      runPixel<false>(*runs_[lane]);
      finish(lane);
      runs_[lane].reset();
    }
  }

  const Perturbation& setup_;
  std::span<const PixelDelta> pixels_;
  std::span<PixelOutcome> outcomes_;
  PlainOrbit orbit_;
  std::int64_t last_;
  PlainLanes lanes_;
  std::optional<PixelRun> runs_[4];
  std::size_t index_[4] = {};
  std::int64_t left_[4] = {};
  std::size_t next_ = 0;
};

}  // namespace

void perturbPixels(const Perturbation& setup,
                   std::span<const PixelDelta> pixels,
                   std::span<PixelOutcome> outcomes) {
  // The lanes read the orbit's zeta from the table's copy.
  static const bool lanes = havePlainLanes();
  if (!setup.lanes || !lanes || setup.table == nullptr ||
      setup.maxIterations == 0) {
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      outcomes[i] = perturbPixel(setup, pixels[i]);
    }
    return;
  }
  LaneRunner(setup, pixels, outcomes).run();
}

}  // namespace mandelbrot::deep_detail
