#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "deep_complex.hpp"
#include "reference_orbit.hpp"

namespace mandelbrot::deep_detail {

/// Many steps of a pixel's delta from the reference at once: for every
/// true delta with |delta| <= radius and |dc| <= the table's reach, every
/// orbit point stepped over stays below the table's radius and
/// |delta' - (a delta + b dc)| <= mu |delta| + nu |dc| + kdd |delta|^2 +
/// kdc |delta| |dc| + kcc |dc|^2.
struct BlaStep {
  Cx<ExtFloat> a;
  Cx<ExtFloat> b;
  ExtFloat aAbs;    // at least |a|
  ExtFloat bAbs;    // at least |b|
  ExtFloat radius;  // zero: valid for no delta
  ExtFloat mu;
  ExtFloat nu;
  ExtFloat kdd;
  ExtFloat kdc;
  ExtFloat kcc;
  ExtFloat limit;  // no delta bound above it passes find's tolerance
};

/// A BlaStep in doubles for pixels whose deltas are doubles: a and b to
/// nearest, every bound rounded up and the radius down, so that whatever
/// holds for these holds for the step; the radius zero where a or b is too
/// large for a step in doubles.
struct BlaFastStep {
  Cx<double> a;
  Cx<double> b;
  double aAbs = 0.0;
  double bAbs = 0.0;
  double radius = 0.0;
  double limit = 0.0;
  double mu = 0.0;
  double nu = 0.0;
  double kdd = 0.0;
  double kdc = 0.0;
  double kcc = 0.0;
};

/// A step chosen for one pixel, and the bound on its neglected terms.
struct BlaChoice {
  const BlaStep* step = nullptr;  // null: none
  std::int64_t length = 0;
  ExtFloat remainder;
};

/// The same chosen in doubles; undecided where the doubles cannot tell, and
/// find is to be asked.
struct BlaFastChoice {
  const BlaFastStep* step = nullptr;  // null: none
  std::int64_t length = 0;
  double remainder = 0.0;
  bool undecided = false;
};

/// Below this a delta or dc bound is left to find: their squares and
/// products are then normal doubles.
constexpr double kFastFloor = 0x1p-500;

/// How large a step's neglected terms may be, relative to its linear part,
/// where the state at escape is wanted: near the roundings', so that the
/// carried bound stays within the state's tolerance.
constexpr double kBlaTolerance = 0x1p-40;

/// The same for a count alone, which needs only its escape decided: a
/// looser one lets steps run on further, leaving fewer plain ones.
constexpr double kBlaCountTolerance = 0x1p-24;

/// How far from the reference a single step's delta may be, relative to
/// |Z|: small enough that the bounds of 2^20 steps stay near their linear
/// parts, large enough that steps hold up to the count's tolerance.
constexpr double kBlaReach = 0x1p-20;

/// The bilinear steps of an orbit, 2^k iterations long for k >= kLowestLevel,
/// each starting at an index m with m - 1 a multiple of its length.
class BlaTable {
 public:
  static constexpr int kLowestLevel = 4;

  /// The steps of orbit for pixels with |dc| <= reach; stepsDone, when
  /// given, is advanced by one for each of the orbit's steps. Throws
  /// std::bad_alloc when the memory cannot be had.
  BlaTable(const ReferenceOrbit& orbit, ExtFloat reach,
           std::atomic<std::int64_t>* stepsDone);

  /// The longest step from index m, of at most maxLength iterations, valid
  /// for |delta| <= deltaBound and |dc| <= dcBound (at most the reach), whose
  /// neglected terms are below tolerance (at most kBlaCountTolerance)
  /// times its linear part; from index 1, the opening step where it is
  /// such a step.
  BlaChoice find(std::int64_t m, ExtFloat deltaBound, ExtFloat dcBound,
                 std::int64_t maxLength, double tolerance) const;

  /// find's step in doubles for bounds in doubles, its remainder bound
  /// rounded up, or a shorter one; undecided where a bound is below
  /// kFastFloor.
  BlaFastChoice findFast(std::int64_t m, double deltaBound, double dcBound,
                         std::int64_t maxLength, double tolerance) const;

  ExtFloat reach() const { return reach_; }

  /// The opening step's length for a tolerance: 0 where it has none.
  std::int64_t openingLength(double tolerance) const {
    return opening_[openingIndex(tolerance)].length;
  }

  /// zetaInDoubles of every index of the orbit, for the plain steps.
  const double* zetas() const { return zetas_.data(); }

  /// Bytes held.
  std::size_t memory() const;

 private:
  // One step from index 1 for every pixel: the table's steps it would take
  // one after another at the reach, merged, for each of the two tolerances
  // (kBlaCountTolerance, then kBlaTolerance). A pixel's first search, which
  // every pixel makes, then takes one step where it took several.
  struct Opening {
    BlaStep step;
    BlaFastStep fast;
    std::int64_t length = 0;
  };
  static std::size_t openingIndex(double tolerance) {
    return tolerance == kBlaCountTolerance ? 0 : 1;
  }
  void makeOpenings();
  BlaChoice findLevel(std::int64_t m, ExtFloat deltaBound, ExtFloat dcBound,
                      std::int64_t maxLength, double tolerance) const;

  ExtFloat reach_;
  Opening opening_[2];
  std::vector<std::vector<BlaStep>> levels_;  // [i]: kLowestLevel + i
  // levels_ in doubles, one after another: level i's from fastStart_[i],
  // fastCount_[i] of them.
  std::vector<BlaFastStep> fast_;
  std::vector<std::size_t> fastStart_;
  std::vector<std::size_t> fastCount_;
  std::vector<double> zetas_;
};

// A fast step's bound on its neglected terms. Above kFastFloor the squares
// and products are normal: each term is off by two roundings at most and an
// underflow of its last product, 2^-1075, which the raise by 2^-40 and the
// 2^-1070 cover.
inline double fastRemainder(const BlaFastStep& step, double deltaBound,
                            double dcBound) {
  return (step.mu * deltaBound + step.nu * dcBound +
          step.kdd * (deltaBound * deltaBound) +
          step.kdc * (deltaBound * dcBound) + step.kcc * (dcBound * dcBound)) *
             (1 + 0x1p-40) +
         0x1p-1070;
}

// Inline: it runs every 16 plain steps of every pixel in doubles.
inline BlaFastChoice BlaTable::findFast(std::int64_t m, double deltaBound,
                                        double dcBound, std::int64_t maxLength,
                                        double tolerance) const {
  BlaFastChoice choice;
  if (m < 1) return choice;
  if (!(deltaBound >= kFastFloor && dcBound >= kFastFloor)) {
    choice.undecided = true;
    return choice;
  }
  if (m == 1) {
    const Opening& opening = opening_[openingIndex(tolerance)];
    const BlaFastStep& step = opening.fast;
    if (opening.length > 0 && opening.length <= maxLength &&
        deltaBound <= step.radius && !(step.limit < deltaBound)) {
      const double remainder = fastRemainder(step, deltaBound, dcBound);
      const double linear = step.aAbs * deltaBound + step.bAbs * dcBound;
      if (!(tolerance * linear < remainder)) {
        return {&step, opening.length, remainder, false};
      }
    }
  }
  // find's two passes. The radius in doubles is at most the step's, so a
  // break on it loses at most a step.
  const BlaFastStep* steps = fast_.data();
  const std::size_t* start = fastStart_.data();
  const std::size_t* count = fastCount_.data();
  const std::size_t levelCount = fastCount_.size();
  std::size_t levels = 0;
  for (; levels < levelCount; ++levels) {
    const int shift = kLowestLevel + static_cast<int>(levels);
    const std::int64_t span = std::int64_t{1} << shift;
    if (((m - 1) & (span - 1)) != 0 || span > maxLength) break;
    const auto j = static_cast<std::size_t>((m - 1) >> shift);
    if (j >= count[levels]) break;
    const BlaFastStep& step = steps[start[levels] + j];
    if (!(deltaBound <= step.radius) || step.limit < deltaBound) break;
  }
  for (std::size_t level = levels; level-- > 0;) {
    const int shift = kLowestLevel + static_cast<int>(level);
    const BlaFastStep& step =
        steps[start[level] + static_cast<std::size_t>((m - 1) >> shift)];
    const double remainder = fastRemainder(step, deltaBound, dcBound);
    const double linear = step.aAbs * deltaBound + step.bAbs * dcBound;
    if (!(tolerance * linear < remainder)) {
      return {&step, std::int64_t{1} << shift, remainder, false};
    }
  }
  return choice;
}

}  // namespace mandelbrot::deep_detail
