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

/// What a reference is made for: the iterations it reaches and the levels
/// whose tiles it serves at full speed (their precision and their reach).
struct DeepReferenceSpan {
  std::int64_t maxIterations = 0;
  std::int64_t shallowest = 0;
  std::int64_t finest = 0;
};

/// The span a reference made for a tile of level and maxIterations gets:
/// levels 16 either way (a frame of the page stays within them) and the
/// iterations rounded up to an eighth of their power of two, so that the
/// neighbouring levels' limits, which follow the depth, fall within it too.
DeepReferenceSpan deepReferenceSpan(std::int64_t level,
                                    std::int64_t maxIterations);

/// One reference orbit per anchor and radius, shared by the tiles of every
/// level and limit it covers; one that does not cover a tile is replaced by
/// one that covers both. The least recently used go once their bytes (the
/// orbit and its table) exceed the capacity. A reference asked for while
/// another thread makes it is waited for. Safe to share between threads.
class DeepReferences {
 public:
  explicit DeepReferences(std::int64_t capacityBytes)
      : capacity_(capacityBytes) {}

  /// The renderer of tile level's view around the anchor re, im, over the
  /// anchor's reference, made on this thread when none held or being made
  /// covers it. Throws what makeDeepReference and DeepRenderer throw.
  std::unique_ptr<const DeepRenderer> renderer(const std::string& re,
                                               const std::string& im,
                                               std::int64_t level,
                                               std::int64_t radius,
                                               std::int64_t maxIterations);

  /// References made so far, the failed ones included.
  std::int64_t made() const;
  /// The bytes of the references held now.
  std::int64_t bytes() const;

 private:
  using Reference = std::shared_ptr<const DeepReference>;
  struct Entry {
    std::string key;
    DeepReferenceSpan span;
    std::shared_future<Reference> reference;
    std::uint64_t id = 0;
    std::int64_t bytes = 0;  // once made
  };
  Reference get(const std::string& key, const std::string& re,
                const std::string& im, std::int64_t radius, std::int64_t level,
                std::int64_t maxIterations);
  // Counts a made reference's bytes, or lets it go when they alone exceed
  // the capacity, and lets the oldest go until the rest fit.
  void keep(std::uint64_t id, std::int64_t bytes);

  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::int64_t capacity_;
  std::int64_t bytes_ = 0;
  std::uint64_t made_ = 0;
};

}  // namespace mandelbrot
