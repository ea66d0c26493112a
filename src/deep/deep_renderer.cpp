#include "deep_renderer.hpp"

#include <mpfr.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "deep_reference.hpp"
#include "mpfr_number.hpp"
#include "perturbation.hpp"
#include "real_axis.hpp"

namespace mandelbrot {

namespace {

using deep_detail::Cx;
using deep_detail::ExtFloat;
using deep_detail::kUnit;
using deep_detail::MpfrNumber;

ExtFloat extOf(mpfr_srcptr x) {
  long e = 0;
  const double m = mpfr_get_d_2exp(&e, x, MPFR_RNDN);
  return m == 0.0 ? ExtFloat{} : ExtFloat{m, e};
}

void setDecimal(mpfr_ptr out, const std::string& text) {
  if (mpfr_set_str(out, text.c_str(), 10, MPFR_RNDN) != 0) {
    throw std::invalid_argument("not a decimal: " + text);
  }
}

void checkArguments(const DeepView& view, std::int64_t radius,
                    std::int64_t maxIterations) {
  if (const auto error = deepViewError(view)) {
    throw std::invalid_argument(*error);
  }
  if (radius < 1 || maxIterations < 0) {
    throw std::invalid_argument("a radius below 1 or a negative limit");
  }
}

// Where a view's pixels are from a reference's point C: pixel (x, y) is
// C + offset + (x - width / 2, height / 2 - y) * scale, offset within
// offsetError.
struct Placement {
  Cx<ExtFloat> offset;
  ExtFloat offsetError;
  ExtFloat scale;  // 1 / zoom, within 2^-126 and a rounding to ExtFloat
  ExtFloat reach;  // at least |dc|_1 + its error for every pixel of the view
};

Placement place(const DeepView& view, const deep_detail::ReferenceOrbit& ref) {
  const std::int64_t bits = std::max(ref.bits, deepPrecision(view)) + 64;
  MpfrNumber center(bits), point(bits), offset(bits), zoom(128), scale(128);
  Placement placed;
  ExtFloat textSize;
  const std::string* texts[2][2] = {{&view.centerRe, &ref.re},
                                    {&view.centerIm, &ref.im}};
  ExtFloat* parts[2] = {&placed.offset.re, &placed.offset.im};
  for (int i = 0; i < 2; ++i) {
    setDecimal(center.get(), *texts[i][0]);
    // C is the orbit's decimal at its bits, exactly; here it is exact too.
    MpfrNumber refPoint(ref.bits);
    setDecimal(refPoint.get(), *texts[i][1]);
    mpfr_set(point.get(), refPoint.get(), MPFR_RNDN);
    mpfr_sub(offset.get(), center.get(), point.get(), MPFR_RNDN);
    *parts[i] = extOf(offset.get());
    textSize = textSize + deep_detail::abs(extOf(center.get())) +
               deep_detail::abs(*parts[i]);
  }
  // The centre's rounding and the subtraction's, each within 2^-bits of
  // its result (doubled for the rounding to ExtFloat of the sizes).
  placed.offsetError = textSize * deep_detail::powerOfTwo(2 - bits);
  setDecimal(zoom.get(), view.zoom);
  mpfr_ui_div(scale.get(), 1, zoom.get(), MPFR_RNDN);
  placed.scale = extOf(scale.get());
  const double halfSpan =
      (static_cast<double>(view.width) + static_cast<double>(view.height)) *
          0.5 +
      2;
  placed.reach =
      (deep_detail::toExt(halfSpan) * placed.scale + norm1(placed.offset)) *
          deep_detail::toExt(1 + 0x1p-30) +
      placed.offsetError;
  return placed;
}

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
  const ExtFloat reach = place(anchor, orbit).reach;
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
  Placement placement;
  deep_detail::Perturbation perturbation;
  mutable std::atomic<std::int64_t> pixels{0};
  mutable std::atomic<std::int64_t> redone{0};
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
  impl_->placement = place(view, impl_->reference->orbit);
  deep_detail::Perturbation& setup = impl_->perturbation;
  setup.orbit = &impl_->reference->orbit;
  // The table vouches for orbit points below its own radius only.
  const bool tableHolds = radius >= impl_->reference->orbit.radius;
  setup.table =
      options.bilinear && tableHolds ? &impl_->reference->table : nullptr;
  setup.radius = radius;
  setup.maxIterations = maxIterations;
  setup.extendedAlways = options.extendedAlways;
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
  const Placement& placed = impl.placement;
  std::int64_t redone = 0;
  std::size_t i = 0;
  for (std::int64_t y = range.yBegin; y < range.yEnd; ++y) {
    const bool onAxis = 2 * y == impl.view.height;
    for (std::int64_t x = range.xBegin; x < range.xEnd; ++x, ++i) {
      // Offsets from the centre in half-pixels, exact in doubles below
      // 2^53; beyond that the pixel is left to the definition.
      const std::int64_t twiceX = 2 * x - impl.view.width;
      const std::int64_t twiceY = impl.view.height - 2 * y;
      deep_detail::PixelOutcome outcome;
      if (impl.radius > 2 && onAxis &&
          deep_detail::onRealSegment(impl.view, x, y)) {
        outcome = {true, impl.maxIterations, {}};
      } else if (std::max(std::abs(twiceX), std::abs(twiceY)) <
                 (std::int64_t{1} << 53)) {
        const Cx<ExtFloat> step{
            deep_detail::toExt(0.5 * static_cast<double>(twiceX)) *
                placed.scale,
            deep_detail::toExt(0.5 * static_cast<double>(twiceY)) *
                placed.scale};
        deep_detail::PixelDelta pixel;
        pixel.dc = placed.offset + step;
        // The scale's error, the product's and the sum's roundings.
        pixel.error = (deep_detail::toExt(4 * kUnit) *
                           (norm1(step) + norm1(placed.offset)) +
                       placed.offsetError) *
                      deep_detail::toExt(1 + 0x1p-40);
        outcome = deep_detail::perturbPixel(impl.perturbation, pixel);
      }
      if (outcome.vouched) {
        counts[i] = outcome.count;
        if (!states.empty()) states[i] = outcome.state;
      } else {
        ++redone;
        counts[i] =
            deepPixelCount(impl.view, x, y, impl.radius, impl.maxIterations,
                           impl.bits, states.empty() ? nullptr : &states[i]);
      }
    }
  }
  impl_->pixels += static_cast<std::int64_t>(n);
  impl_->redone += redone;
}

std::int64_t DeepRenderer::preparationSteps() const {
  return impl_->preparation;
}

DeepStats DeepRenderer::stats() const {
  return {impl_->pixels.load(), impl_->redone.load()};
}

const DeepView& DeepRenderer::view() const { return impl_->view; }

std::shared_ptr<const DeepReference> DeepRenderer::reference() const {
  return impl_->reference;
}

}  // namespace mandelbrot
