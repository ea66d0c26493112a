#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "deep_complex.hpp"
#include "reference_orbit.hpp"

namespace mandelbrot::deep_detail {

/// Many steps of a pixel's delta from the reference at once: for every
/// true delta with |delta| <= radius and |dc| <= the table's reach,
/// |delta' - (a delta + b dc)| <= mu |delta| + nu |dc|, and every orbit
/// point stepped over stays below the table's radius.
struct BlaStep {
  Cx<ExtFloat> a;
  Cx<ExtFloat> b;
  ExtFloat radius;  // zero: valid for no delta
  ExtFloat mu;
  ExtFloat nu;
  ExtFloat aAbs;  // at least |a| and |b|
  ExtFloat bAbs;
};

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
  /// for every |delta| <= deltaBound, with its length; null if there is
  /// none.
  const BlaStep* find(std::int64_t m, ExtFloat deltaBound,
                      std::int64_t maxLength, std::int64_t* length) const;

  ExtFloat reach() const { return reach_; }

  /// Bytes held.
  std::size_t memory() const;

 private:
  ExtFloat reach_;
  std::vector<std::vector<BlaStep>> levels_;  // [i]: kLowestLevel + i
};

/// Twice how far a step may be from linear, relative to its size: small,
/// so that the neglected term stays near the roundings'.
constexpr double kBlaTolerance = 0x1p-48;

}  // namespace mandelbrot::deep_detail
