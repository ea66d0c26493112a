#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "deep_view.hpp"
#include "perturbation.hpp"

namespace mandelbrot::deep_detail {

/// The pixels a view's first reference cannot vouch for, tried against a
/// second: the point of the middle pixel of their kCell x kCell block of
/// the view, its orbit made when a pixel of the block first asks for it
/// and kept for the others. Which reference a pixel gets depends on the
/// pixel alone, not on the ranges asked for, so every partition of the view
/// into ranges, threads or processes gets the same outcome. Thread-safe.
class CellReferences {
 public:
  /// Orbits at bits bits for the view's pixels under radius and
  /// maxIterations, one a side x side block, with no table (a block's
  /// pixels are few; the orbit's MPFR steps are the cost). The view must be
  /// valid.
  CellReferences(const DeepView& view, std::int64_t side, std::int64_t radius,
                 std::int64_t maxIterations, std::int64_t bits,
                 bool extendedAlways);
  ~CellReferences();
  CellReferences(const CellReferences&) = delete;
  CellReferences& operator=(const CellReferences&) = delete;

  /// Pixel (x, y) (x, y >= 0) against its block's reference: not vouched when
  /// that cannot vouch for it either. Throws std::bad_alloc when an orbit's
  /// memory cannot be had.
  PixelOutcome perturb(std::int64_t x, std::int64_t y, bool states) const;

  /// The second orbits made so far.
  std::int64_t made() const;

 private:
  struct Cell;
  struct Slot;
  std::shared_ptr<const Cell> make(std::int64_t column, std::int64_t row) const;
  std::shared_ptr<const Cell> cellOf(std::int64_t column,
                                     std::int64_t row) const;

  DeepView view_;
  std::int64_t side_;
  std::int64_t radius_;
  std::int64_t maxIterations_;
  std::int64_t bits_;
  bool extendedAlways_;
  bool enabled_;
  std::size_t cellBytes_;  // an orbit at most
  mutable std::mutex mutex_;
  mutable std::map<std::pair<std::int64_t, std::int64_t>, std::shared_ptr<Slot>>
      slots_;
  mutable std::size_t bytes_ = 0;  // held by the slots' cells
  mutable std::int64_t made_ = 0;
};

}  // namespace mandelbrot::deep_detail
