#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "deep_view.hpp"
#include "kernel.hpp"

namespace mandelbrot {

/// What a deep render has done so far, for --verbose and the benchmarks.
struct DeepStats {
  std::int64_t pixels = 0;  // counted
  std::int64_t redone =
      0;  // whose count the first reference could not vouch for
  std::int64_t byDefinition = 0;  // of them, counted by the definition
  std::int64_t references = 0;    // second references made for the others
};

/// A reference orbit and its table of bilinear steps, shared read-only by
/// the renderers of views near its point.
struct DeepReference;

/// How a renderer computes; the defaults are the fast ones, the others
/// exist so that tests reach every path where the definition is cheap.
struct DeepOptions {
  bool bilinear = true;          // skip iterations with the table
  bool extendedAlways = false;   // deltas in ExtFloat even where doubles do
  bool secondReferences = true;  // redo unvouched pixels against their block's
  bool lanes = true;  // four pixels' plain steps at once where AVX2 runs
};

/// A reference at anchor's centre for the views within anchor's extent of
/// it (other views get it too, with fewer steps skipped), computed at
/// max(bits, deepPrecision(anchor) + 64) bits up to maxIterations steps;
/// stepsDone as for DeepRenderer. Throws std::invalid_argument for an
/// invalid anchor, radius or limit, and std::bad_alloc.
std::shared_ptr<const DeepReference> makeDeepReference(
    const DeepView& anchor, std::int64_t radius, std::int64_t maxIterations,
    std::int64_t bits = 0, std::atomic<std::int64_t>* stepsDone = nullptr);

/// The steps a renderer's or makeDeepReference's preparation of view takes in
/// all (the reference orbit's limit and its table's), known before it
/// starts: stepsDone ends there. Throws std::invalid_argument as they do.
std::int64_t deepPreparationSteps(const DeepView& view, std::int64_t radius,
                                  std::int64_t maxIterations);

/// The reference as bytes, to be sent to processes of the same machine type.
std::vector<std::uint8_t> exportDeepReference(const DeepReference& reference);

/// The reference exportDeepReference wrote, its table built again. Throws
/// std::invalid_argument for other bytes.
std::shared_ptr<const DeepReference> importDeepReference(
    const std::vector<std::uint8_t>& bytes);

/// Escape counts of a deep view, each the one deepPixelCount gives at
/// deepPrecision(view) bits. Made once per view (the costly part is shared)
/// and then asked for ranges of pixels from any number of threads at once.
class DeepRenderer {
 public:
  /// Prepares the view's render under radius (>= 1) and maxIterations
  /// (>= 0); stepsDone, when given, is advanced as the preparation goes, up
  /// to deepPreparationSteps(view, radius, maxIterations). Throws
  /// std::invalid_argument for an invalid view and std::bad_alloc when the
  /// memory cannot be had.
  DeepRenderer(const DeepView& view, std::int64_t radius,
               std::int64_t maxIterations,
               std::atomic<std::int64_t>* stepsDone = nullptr);
  /// The same with a reference made for this or another view: any gives
  /// the same counts, and one made with this radius and at least this limit
  /// near this view gives them fast. Throws as the constructor above.
  DeepRenderer(const DeepView& view, std::int64_t radius,
               std::int64_t maxIterations,
               std::shared_ptr<const DeepReference> reference,
               DeepOptions options = {});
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

  /// The reference in use, to be shared with other renderers.
  std::shared_ptr<const DeepReference> reference() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mandelbrot
