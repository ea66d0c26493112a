#include "deep_renderer.hpp"

#include <stdexcept>

namespace mandelbrot {

struct DeepRenderer::Impl {
  DeepView view;
  std::int64_t radius;
  std::int64_t maxIterations;
  std::int64_t bits;
  mutable std::atomic<std::int64_t> pixels{0};
};

DeepRenderer::DeepRenderer(const DeepView& view, std::int64_t radius,
                           std::int64_t maxIterations,
                           std::atomic<std::int64_t>* /*stepsDone*/) {
  if (const auto error = deepViewError(view)) {
    throw std::invalid_argument(*error);
  }
  if (radius < 1 || maxIterations < 0) {
    throw std::invalid_argument("a radius below 1 or a negative limit");
  }
  impl_ = std::make_unique<Impl>();
  impl_->view = view;
  impl_->radius = radius;
  impl_->maxIterations = maxIterations;
  impl_->bits = deepPrecision(view);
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
  std::size_t i = 0;
  for (std::int64_t y = range.yBegin; y < range.yEnd; ++y) {
    for (std::int64_t x = range.xBegin; x < range.xEnd; ++x, ++i) {
      counts[i] =
          deepPixelCount(impl_->view, x, y, impl_->radius, impl_->maxIterations,
                         impl_->bits, states.empty() ? nullptr : &states[i]);
    }
  }
  impl_->pixels += static_cast<std::int64_t>(n);
}

std::int64_t DeepRenderer::preparationSteps() const { return 0; }

DeepStats DeepRenderer::stats() const { return {impl_->pixels.load(), 0}; }

const DeepView& DeepRenderer::view() const { return impl_->view; }

}  // namespace mandelbrot
