#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "deep_view.hpp"
#include "kernel.hpp"

namespace mandelbrot {

/// What a deep render has done so far, for --verbose and the benchmarks.
struct DeepStats {
  std::int64_t pixels = 0;  // counted
  std::int64_t redone = 0;  // whose count the fast path could not vouch for
};

/// Escape counts of a deep view, each the one deepPixelCount gives at
/// deepPrecision(view) bits. Made once per view (the costly part is shared)
/// and then asked for ranges of pixels from any number of threads at once.
class DeepRenderer {
 public:
  /// Prepares the view's render under radius (>= 1) and maxIterations
  /// (>= 0); stepsDone, when given, is advanced as the preparation goes, up
  /// to preparationSteps(). Throws std::invalid_argument for an invalid view
  /// and std::bad_alloc when the memory cannot be had.
  DeepRenderer(const DeepView& view, std::int64_t radius,
               std::int64_t maxIterations,
               std::atomic<std::int64_t>* stepsDone = nullptr);
  ~DeepRenderer();
  DeepRenderer(const DeepRenderer&) = delete;
  DeepRenderer& operator=(const DeepRenderer&) = delete;

  /// The count of every pixel of range, row by row, into counts, and when
  /// states is not empty each pixel's state at its count. The range may
  /// reach beyond the view. Throws std::invalid_argument for a reversed or
  /// negative range or spans shorter than it.
  void counts(const PixelRange& range, std::span<std::int64_t> counts,
              std::span<EscapeState> states) const;

  /// The steps the constructor's preparation takes in all.
  std::int64_t preparationSteps() const;

  /// What the calls so far have done.
  DeepStats stats() const;

  const DeepView& view() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mandelbrot
