#include "bla_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <thread>

namespace mandelbrot::deep_detail {

namespace {

// Multiplied into every bound, it covers the bound's own roundings; its
// inverse shrinks every radius for the same reason.
const ExtFloat kUp{0.5 + 0x1p-41, 1};
const ExtFloat kDown{0.5 - 0x1p-41, 0};
const ExtFloat kProductRounding = toExt(8 * kUnit);

ExtFloat minOf(ExtFloat a, ExtFloat b) { return b < a ? b : a; }

// One step z -> z^2 + c at index k as delta -> 2 Z_k delta + dc + delta^2:
// exactly that, with A_k for Z_k, which adds 2 |Z_k - A_k| |delta|.
BlaStep singleStep(const ReferenceOrbit& orbit, std::int64_t k, double radius) {
  const Cx<ExtFloat> z = extendedAt(orbit, k);
  BlaStep step;
  step.a = {twice(z.re), twice(z.im)};
  step.b = {toExt(1.0), ExtFloat{}};
  step.aAbs = modulusUp(step.a);
  step.bAbs = toExt(1.0);
  step.kdd = toExt(1.0);
  const double size = toDoubleUp(modulusUp(z));
  // Every z_k of a pixel stays below the radius: |Z_k| + r < radius (the
  // gap dwarfs zeta).
  if (size < radius * (1 - 0x1p-30)) {
    const ExtFloat gap = toExt((radius - size) * (1 - 0x1p-50));
    step.radius = minOf(step.aAbs * toExt(kBlaReach), gap);
  }
  const std::int32_t errorExponent =
      orbit.errorExponents[static_cast<std::size_t>(k)];
  ExtFloat zeta = toExt(kUnit) * norm1(z) + toExt(0x1p-1073);
  if (errorExponent != kExact) zeta = zeta + powerOfTwo(errorExponent);
  step.mu = twice(zeta) * kUp;
  return step;
}

// first, then second: delta_mid = a1 delta + b1 dc + E1 with |delta_mid| <=
// alpha |delta| + beta |dc| (first's quadratic terms bounded on its radius),
// which must stay within second's radius; then delta' = a2 delta_mid + b2 dc
// + E2, so E = a2 E1 + E2 plus the products' roundings, E2's terms
// expanded in |delta| and |dc| through alpha and beta.
// Above this delta bound no dc within the reach lets the step through:
// kdd delta^2 alone is at most the tolerance t times |a| delta + |b| reach
// there, so delta <= (t|a| + sqrt(t^2 |a|^2 + 4 kdd t |b| reach)) / 2 kdd,
// here raised well past its few roundings.
ExtFloat deltaLimit(const BlaStep& step, ExtFloat reach) {
  if (step.kdd.m == 0.0) return toExt(HUGE_VAL);
  // The loosest tolerance find is asked for: none past it passes a tighter.
  const ExtFloat t = toExt(kBlaCountTolerance);
  const ExtFloat linear = t * step.aAbs;
  const ExtFloat root =
      sqrt(linear * linear + toExt(4.0) * step.kdd * t * step.bAbs * reach);
  return (linear + root) / twice(step.kdd) * toExt(1 + 0x1p-30);
}

BlaStep merged(const BlaStep& first, const BlaStep& second, ExtFloat reach) {
  BlaStep step;
  step.a = second.a * first.a;
  step.b = second.a * first.b + second.b;
  step.aAbs = modulusUp(step.a);
  step.bAbs = modulusUp(step.b);
  const ExtFloat alpha =
      (first.aAbs + first.mu + first.kdd * first.radius + first.kdc * reach) *
      kUp;
  const ExtFloat beta = (first.bAbs + first.nu + first.kcc * reach) * kUp;
  const ExtFloat a2 = second.aAbs;
  step.mu =
      (kProductRounding * a2 * first.aAbs + a2 * first.mu + second.mu * alpha) *
      kUp;
  step.nu = (kProductRounding * (a2 * first.bAbs + second.bAbs) +
             a2 * first.nu + second.mu * beta + second.nu) *
            kUp;
  step.kdd = (a2 * first.kdd + second.kdd * alpha * alpha) * kUp;
  step.kdc =
      (a2 * first.kdc + twice(second.kdd * alpha * beta) + second.kdc * alpha) *
      kUp;
  step.kcc = (a2 * first.kcc + second.kdd * beta * beta + second.kdc * beta +
              second.kcc) *
             kUp;
  step.limit = deltaLimit(step, reach);
  if (first.radius.m == 0.0 || second.radius.m == 0.0) return step;
  const ExtFloat fromDc = beta * reach * kUp;
  if (!(fromDc < second.radius)) return step;
  const ExtFloat room = (second.radius - fromDc) / alpha * kDown;
  step.radius = minOf(first.radius, room);
  return step;
}

// The step in doubles, bounds rounded up and the radius down.
BlaFastStep fastOf(const BlaStep& step) {
  BlaFastStep fast;
  fast.a = toDouble(step.a);
  fast.b = toDouble(step.b);
  fast.aAbs = toDoubleUp(step.aAbs);
  fast.bAbs = toDoubleUp(step.bAbs);
  fast.radius = toDoubleDown(step.radius);
  fast.limit = toDouble(step.limit);
  fast.mu = toDoubleUp(step.mu);
  fast.nu = toDoubleUp(step.nu);
  fast.kdd = toDoubleUp(step.kdd);
  fast.kdc = toDoubleUp(step.kdc);
  fast.kcc = toDoubleUp(step.kcc);
  // A step in doubles keeps its products far from overflow. Past 2^500 the
  // radius, about 2^-20 |2Z|^2 / |a|, is below kFastFloor anyway unless the
  // escape radius is above about 2^10.
  if (!(fast.aAbs < 0x1p500 && fast.bAbs < 0x1p500)) fast.radius = 0.0;
  return fast;
}

}  // namespace

BlaTable::BlaTable(const ReferenceOrbit& orbit, ExtFloat reach,
                   std::atomic<std::int64_t>* stepsDone)
    : reach_(reach) {
  const std::int64_t span = std::int64_t{1} << kLowestLevel;
  const auto radius = static_cast<double>(orbit.radius);
  // A step from m to m + span needs Z_m..Z_{m+span}; m starts at 1.
  const std::int64_t count =
      std::max<std::int64_t>((orbit.length() - 2) / span, 0);
  std::vector<BlaStep> lowest(static_cast<std::size_t>(count));
  // Each level half the one below while that has two: the copy in doubles
  // is laid out before any is made.
  for (auto size = static_cast<std::size_t>(count);; size /= 2) {
    fastStart_.push_back(fast_.size());
    fastCount_.push_back(size);
    fast_.resize(fast_.size() + size);
    if (size < 2) break;
  }
  zetas_.resize(static_cast<std::size_t>(orbit.length()));
  // The lowest level is nearly all the work, and its steps are apart: on
  // every core, each thread a stride of them, with their copies in doubles
  // and the zetas of the indices they start.
  const auto fill = [&](std::int64_t first, std::int64_t stride) {
    for (std::int64_t j = first; j < count; j += stride) {
      const std::int64_t m = 1 + j * span;
      BlaStep step = singleStep(orbit, m, radius);
      for (std::int64_t k = m + 1; k < m + span; ++k) {
        step = merged(step, singleStep(orbit, k, radius), reach);
      }
      lowest[static_cast<std::size_t>(j)] = step;
      fast_[static_cast<std::size_t>(j)] = fastOf(step);
      for (std::int64_t k = m; k < m + span; ++k) {
        zetas_[static_cast<std::size_t>(k)] = zetaInDoubles(orbit, k);
      }
      if (stepsDone != nullptr) *stepsDone += span;
    }
  };
  const std::int64_t threads = std::clamp<std::int64_t>(
      count / 4096, 1, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  std::int64_t started = 1;
  try {
    for (; started < threads; ++started) {
      pool.emplace_back(fill, started, threads);
    }
  } catch (const std::system_error&) {
    // Fewer threads: this one takes the strides that found none.
  }
  for (std::int64_t t = started; t < threads; ++t) fill(t, threads);
  fill(0, threads);
  for (std::thread& thread : pool) thread.join();
  // The zetas no lowest step starts at: 0 and the orbit's tail.
  zetas_[0] = zetaInDoubles(orbit, 0);
  for (std::int64_t m = 1 + count * span; m < orbit.length(); ++m) {
    zetas_[static_cast<std::size_t>(m)] = zetaInDoubles(orbit, m);
  }
  levels_.push_back(std::move(lowest));
  while (levels_.back().size() >= 2) {
    const std::vector<BlaStep>& below = levels_.back();
    std::vector<BlaStep> level;
    level.reserve(below.size() / 2);
    BlaFastStep* fast = fast_.data() + fastStart_[levels_.size()];
    for (std::size_t j = 0; j + 1 < below.size(); j += 2) {
      level.push_back(merged(below[j], below[j + 1], reach));
      fast[j / 2] = fastOf(level.back());
    }
    levels_.push_back(std::move(level));
  }
  makeOpenings();
}

// The steps a pixel at the reach would take from index 1, one after another,
// merged while the whole holds for every pixel within the reach.
void BlaTable::makeOpenings() {
  for (const double tolerance : {kBlaCountTolerance, kBlaTolerance}) {
    Opening& opening = opening_[openingIndex(tolerance)];
    const ExtFloat share = toExt(tolerance);
    ExtFloat bound = reach_;  // delta = dc at index 1
    for (std::int64_t m = 1;;) {
      const BlaChoice next = findLevel(m, bound, reach_, INT64_MAX, tolerance);
      if (next.step == nullptr) break;
      const BlaStep whole = opening.length == 0
                                ? *next.step
                                : merged(opening.step, *next.step, reach_);
      const ExtFloat remainder =
          (whole.mu * reach_ + whole.nu * reach_ + whole.kdd * reach_ * reach_ +
           whole.kdc * reach_ * reach_ + whole.kcc * reach_ * reach_) *
          kUp;
      if (whole.radius.m == 0.0 || whole.radius < reach_ ||
          whole.limit < reach_ ||
          share * (whole.aAbs * reach_ + whole.bAbs * reach_) < remainder) {
        break;
      }
      opening.step = whole;
      opening.length += next.length;
      m += next.length;
      // Where the worst pixel's delta may be next, with room for its own
      // bound's roundings.
      bound = (next.step->aAbs * bound + next.step->bAbs * reach_ +
               next.remainder) *
              toExt(1 + 0x1p-20);
    }
    if (opening.length > 0) opening.fast = fastOf(opening.step);
  }
}

BlaChoice BlaTable::find(std::int64_t m, ExtFloat deltaBound, ExtFloat dcBound,
                         std::int64_t maxLength, double tolerance) const {
  if (m == 1) {
    const Opening& opening = opening_[openingIndex(tolerance)];
    const BlaStep& step = opening.step;
    if (opening.length > 0 && opening.length <= maxLength &&
        !(step.radius < deltaBound) && !(step.limit < deltaBound)) {
      const ExtFloat remainder =
          (step.mu * deltaBound + step.nu * dcBound +
           step.kdd * deltaBound * deltaBound +
           step.kdc * deltaBound * dcBound + step.kcc * dcBound * dcBound) *
          kUp;
      const ExtFloat linear = step.aAbs * deltaBound + step.bAbs * dcBound;
      if (!(toExt(tolerance) * linear < remainder)) {
        return {&step, opening.length, remainder};
      }
    }
  }
  return findLevel(m, deltaBound, dcBound, maxLength, tolerance);
}

BlaChoice BlaTable::findLevel(std::int64_t m, ExtFloat deltaBound,
                              ExtFloat dcBound, std::int64_t maxLength,
                              double tolerance) const {
  BlaChoice choice;
  if (m < 1) return choice;
  // A longer step from m begins with the shorter one, so its radius and
  // limit are no larger: the first that fails ends the search. Past the
  // longest whose radius and limit hold, the tolerance, the costly test,
  // is tried from the longest down.
  std::size_t levels = 0;
  for (; levels < levels_.size(); ++levels) {
    const int shift = kLowestLevel + static_cast<int>(levels);
    const std::int64_t span = std::int64_t{1} << shift;
    // Masks and shifts: a division here costs as much as a plain step.
    if (((m - 1) & (span - 1)) != 0 || span > maxLength) break;
    const auto j = static_cast<std::size_t>((m - 1) >> shift);
    if (j >= levels_[levels].size()) break;
    const BlaStep& step = levels_[levels][j];
    if (step.radius.m == 0.0 || step.radius < deltaBound) break;
    if (step.limit < deltaBound) break;
  }
  if (levels == 0) return choice;
  const ExtFloat share = toExt(tolerance);
  const ExtFloat dd = deltaBound * deltaBound;
  const ExtFloat dc = deltaBound * dcBound;
  const ExtFloat cc = dcBound * dcBound;
  for (std::size_t level = levels; level-- > 0;) {
    const int shift = kLowestLevel + static_cast<int>(level);
    const BlaStep& step =
        levels_[level][static_cast<std::size_t>((m - 1) >> shift)];
    const ExtFloat remainder = (step.mu * deltaBound + step.nu * dcBound +
                                step.kdd * dd + step.kdc * dc + step.kcc * cc) *
                               kUp;
    const ExtFloat linear = step.aAbs * deltaBound + step.bAbs * dcBound;
    if (!(share * linear < remainder)) {
      return {&step, std::int64_t{1} << shift, remainder};
    }
  }
  return choice;
}

std::size_t BlaTable::memory() const {
  std::size_t bytes = 0;
  for (const auto& level : levels_) bytes += level.capacity() * sizeof(BlaStep);
  bytes += fast_.capacity() * sizeof(BlaFastStep) +
           zetas_.capacity() * sizeof(double);
  return bytes;
}

}  // namespace mandelbrot::deep_detail
