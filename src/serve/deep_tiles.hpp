#pragma once

#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "deep_renderer.hpp"
#include "deep_view.hpp"
#include "kernel.hpp"

namespace mandelbrot {

/// The side of the view a deep level's tiles are ranges of, centred on its
/// anchor: tiles reach 2^31 tiles either way of it, and no range is
/// negative.
constexpr std::int64_t kDeepSide = std::int64_t{1} << 40;

/// 2^n as a decimal integer, for n >= 0.
std::string powerOfTwoText(std::int64_t n);

/// The view of a deep level: centred on the anchor re, im, 2^(6 + level)
/// pixels per unit, kDeepSide a side, so that pixel (x, y) of tile (column,
/// row) is anchor + ((256 column + x) - i (256 row + y)) 2^-(6 + level).
DeepView deepLevelView(const std::string& re, const std::string& im,
                       std::int64_t level);

/// The pixels of tile (column, row) in deepLevelView's view.
PixelRange deepTileRange(std::int64_t column, std::int64_t row);

/// Deep renderers by view and limit, so that the tiles of one anchor and
/// level share what a renderer prepares once; the least recently used go
/// once more than capacity are held. A renderer asked for while another
/// thread prepares it is waited for. Safe to share between threads.
class DeepRenderers {
 public:
  explicit DeepRenderers(std::size_t capacity) : capacity_(capacity) {}

  /// The renderer of the view under radius and maxIterations, prepared on
  /// this thread when no other holds or prepares it. Throws what the
  /// renderer's constructor throws.
  std::shared_ptr<const DeepRenderer> get(const DeepView& view,
                                          std::int64_t radius,
                                          std::int64_t maxIterations);

  /// Renderers held or being prepared now.
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::shared_future<std::shared_ptr<const DeepRenderer>> renderer;
  };
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::size_t capacity_;
};

}  // namespace mandelbrot
