#include "deep_renderer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cell_references.hpp"
#include "deep_reference.hpp"
#include "perturbation.hpp"
#include "placement.hpp"
#include "real_axis.hpp"

namespace mandelbrot {

namespace {

using deep_detail::ExtFloat;

void checkArguments(const DeepView& view, std::int64_t radius,
                    std::int64_t maxIterations) {
  if (const auto error = deepViewError(view)) {
    throw std::invalid_argument(*error);
  }
  if (radius < 1 || maxIterations < 0) {
    throw std::invalid_argument("a radius below 1 or a negative limit");
  }
}

// Pixel i of a range, row after row.
std::pair<std::int64_t, std::int64_t> pixelOf(const PixelRange& range,
                                              std::size_t i) {
  const std::int64_t width = range.xEnd - range.xBegin;
  return {range.xBegin + static_cast<std::int64_t>(i) % width,
          range.yBegin + static_cast<std::int64_t>(i) / width};
}

// A batch's pixels against the first reference: the outcome of each (the
// real segment's too), and whether it had no delta at all.
struct Batch {
  explicit Batch(std::size_t size)
      : outcomes(size), found(size), skipped(size) {
    deltas.reserve(size);
    perturbed.reserve(size);
  }
  std::vector<deep_detail::PixelDelta> deltas;
  std::vector<deep_detail::PixelOutcome> outcomes;
  std::vector<std::size_t> perturbed;  // each delta's pixel
  std::vector<deep_detail::PixelOutcome> found;
  std::vector<char> skipped;  // no delta: straight to the definition
};

}  // namespace

std::int64_t deepPreparationSteps(const DeepView& view, std::int64_t radius,
                                  std::int64_t maxIterations) {
  checkArguments(view, radius, maxIterations);
  // The orbit's steps and the table's, one each a step of the orbit, which
  // stops at kMaxReferenceSteps whatever the limit.
  return 2 * std::min(maxIterations, deep_detail::kMaxReferenceSteps);
}

std::shared_ptr<const DeepReference> makeDeepReference(
    const DeepView& anchor, std::int64_t radius, std::int64_t maxIterations,
    std::int64_t bits, std::atomic<std::int64_t>* stepsDone) {
  checkArguments(anchor, radius, maxIterations);
  const std::int64_t precision = std::max(bits, deepPrecision(anchor) + 64);
  deep_detail::ReferenceOrbit orbit = deep_detail::computeReferenceOrbit(
      anchor.centerRe, anchor.centerIm, precision, radius, maxIterations,
      stepsDone);
  const std::int64_t referenceSteps = orbit.length() - 1;
  const std::int64_t tableSteps =
      std::max<std::int64_t>((orbit.length() - 2) / 16 * 16, 0);
  const ExtFloat reach = deep_detail::place(anchor, orbit).reach;
  deep_detail::BlaTable table(orbit, reach, stepsDone);
  if (stepsDone != nullptr) {
    // Both parts stop early when the orbit does; the total stays the same.
    *stepsDone += deepPreparationSteps(anchor, radius, maxIterations) -
                  referenceSteps - tableSteps;
  }
  return std::make_shared<const DeepReference>(
      DeepReference{std::move(orbit), std::move(table)});
}

std::vector<std::uint8_t> exportDeepReference(const DeepReference& reference) {
  std::vector<std::uint8_t> bytes =
      deep_detail::serializeOrbit(reference.orbit);
  const ExtFloat reach = reference.table.reach();
  const auto* p = reinterpret_cast<const std::uint8_t*>(&reach);
  bytes.insert(bytes.end(), p, p + sizeof reach);
  return bytes;
}

std::shared_ptr<const DeepReference> importDeepReference(
    const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < sizeof(ExtFloat)) {
    throw std::invalid_argument("not a reference orbit");
  }
  ExtFloat reach;
  std::memcpy(&reach, bytes.data() + bytes.size() - sizeof reach, sizeof reach);
  deep_detail::ReferenceOrbit orbit = deep_detail::deserializeOrbit(
      std::vector<std::uint8_t>(bytes.begin(), bytes.end() - sizeof reach));
  if (reach.m < 0.0 || !std::isfinite(reach.m)) {
    throw std::invalid_argument("not a reference orbit");
  }
  deep_detail::BlaTable table(orbit, reach, nullptr);
  return std::make_shared<const DeepReference>(
      DeepReference{std::move(orbit), std::move(table)});
}

struct DeepRenderer::Impl {
  DeepView view;
  std::int64_t radius;
  std::int64_t maxIterations;
  std::int64_t bits;
  std::int64_t preparation = 0;
  std::shared_ptr<const DeepReference> reference;
  deep_detail::Placement placement;
  deep_detail::Perturbation perturbation;
  // Second references, one a block of 32 pixels a side (of 16 or 64, more
  // pixels are left to the definition at the view of the explorer's
  // benchmark); null when not asked for.
  std::unique_ptr<deep_detail::CellReferences> cells;
  mutable std::atomic<std::int64_t> pixels{0};
  mutable std::atomic<std::int64_t> redone{0};
  mutable std::atomic<std::int64_t> byDefinition{0};

  std::int64_t references() const {
    return cells == nullptr ? 0 : cells->made();
  }

  // Pixels begin..end of the range against the first reference.
  void perturbBatch(const deep_detail::Perturbation& setup,
                    const PixelRange& range, std::size_t begin, std::size_t end,
                    Batch& batch) const {
    batch.deltas.clear();
    batch.perturbed.clear();
    for (std::size_t i = begin; i < end; ++i) {
      const auto [x, y] = pixelOf(range, i);
      batch.found[i - begin] = {};
      batch.skipped[i - begin] = 0;
      if (radius > 2 && 2 * y == view.height &&
          deep_detail::onRealSegment(view, x, y)) {
        batch.found[i - begin] = {true, maxIterations, {}};
      } else if (const auto pixel =
                     deep_detail::pixelDelta(view, placement, x, y)) {
        batch.deltas.push_back(*pixel);
        batch.perturbed.push_back(i - begin);
      } else {
        batch.skipped[i - begin] = 1;
      }
    }
    deep_detail::perturbPixels(setup, batch.deltas, batch.outcomes);
    for (std::size_t k = 0; k < batch.deltas.size(); ++k) {
      batch.found[batch.perturbed[k]] = batch.outcomes[k];
    }
  }
};

DeepRenderer::DeepRenderer(const DeepView& view, std::int64_t radius,
                           std::int64_t maxIterations,
                           std::atomic<std::int64_t>* stepsDone)
    : DeepRenderer(
          view, radius, maxIterations,
          makeDeepReference(view, radius, maxIterations, 0, stepsDone)) {
  impl_->preparation = deepPreparationSteps(view, radius, maxIterations);
}

DeepRenderer::DeepRenderer(const DeepView& view, std::int64_t radius,
                           std::int64_t maxIterations,
                           std::shared_ptr<const DeepReference> reference,
                           DeepOptions options) {
  checkArguments(view, radius, maxIterations);
  if (reference == nullptr) throw std::invalid_argument("no reference");
  impl_ = std::make_unique<Impl>();
  impl_->view = view;
  impl_->radius = radius;
  impl_->maxIterations = maxIterations;
  impl_->bits = deepPrecision(view);
  impl_->reference = std::move(reference);
  impl_->placement = deep_detail::place(view, impl_->reference->orbit);
  deep_detail::Perturbation& setup = impl_->perturbation;
  setup.orbit = &impl_->reference->orbit;
  // The table vouches for orbit points below its own radius only.
  const bool tableHolds = radius >= impl_->reference->orbit.radius;
  setup.table =
      options.bilinear && tableHolds ? &impl_->reference->table : nullptr;
  setup.radius = radius;
  setup.maxIterations = maxIterations;
  setup.extendedAlways = options.extendedAlways;
  setup.lanes = options.lanes;
  if (options.secondReferences) {
    impl_->cells = std::make_unique<deep_detail::CellReferences>(
        view, 32, radius, maxIterations, deepPrecision(view) + 64,
        options.extendedAlways);
  }
}

DeepRenderer::~DeepRenderer() = default;

void DeepRenderer::counts(const PixelRange& range,
                          std::span<std::int64_t> counts,
                          std::span<EscapeState> states) const {
  if (range.xBegin < 0 || range.yBegin < 0 || range.xEnd < range.xBegin ||
      range.yEnd < range.yBegin) {
    throw std::invalid_argument("a negative or reversed range");
  }
  const auto n = static_cast<std::size_t>((range.xEnd - range.xBegin) *
                                          (range.yEnd - range.yBegin));
  if (counts.size() < n || (!states.empty() && states.size() < n)) {
    throw std::invalid_argument("spans shorter than the range");
  }
  const Impl& impl = *impl_;
  // A count alone is vouched for without its state's tolerance.
  deep_detail::Perturbation setup = impl.perturbation;
  setup.states = !states.empty();
  std::int64_t redone = 0;
  std::int64_t byDefinition = 0;
  // The pixels go to the perturbation a batch at a time, row after row, so
  // that its lanes stay full; a batch's pixels and outcomes stay small.
  constexpr std::size_t kBatch = 256;
  Batch batch(kBatch);
  for (std::size_t begin = 0; begin < n; begin += kBatch) {
    const std::size_t end = std::min(n, begin + kBatch);
    impl.perturbBatch(setup, range, begin, end, batch);
    for (std::size_t i = begin; i < end; ++i) {
      const auto [x, y] = pixelOf(range, i);
      deep_detail::PixelOutcome outcome = batch.found[i - begin];
      if (batch.skipped[i - begin] != 0) {
        ++redone;
      } else if (!outcome.vouched) {
        ++redone;
        if (impl.cells != nullptr) {
          outcome = impl.cells->perturb(x, y, setup.states);
        }
      }
      if (outcome.vouched) {
        counts[i] = outcome.count;
        if (!states.empty()) states[i] = outcome.state;
      } else {
        ++byDefinition;
        // Such a pixel is often the view's very centre, typed as a short
        // decimal whose orbit repeats exactly: it ends at the first repeat,
        // not at the limit.
        counts[i] = deepPixelCount(impl.view, x, y, impl.radius,
                                   impl.maxIterations, impl.bits,
                                   states.empty() ? nullptr : &states[i], true);
      }
    }
  }
  impl_->pixels += static_cast<std::int64_t>(n);
  impl_->redone += redone;
  impl_->byDefinition += byDefinition;
}

std::int64_t DeepRenderer::preparationSteps() const {
  return impl_->preparation;
}

DeepStats DeepRenderer::stats() const {
  return {impl_->pixels.load(), impl_->redone.load(),
          impl_->byDefinition.load(), impl_->references()};
}

const DeepView& DeepRenderer::view() const { return impl_->view; }

std::shared_ptr<const DeepReference> DeepRenderer::reference() const {
  return impl_->reference;
}

}  // namespace mandelbrot
