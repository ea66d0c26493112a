#include "deep_tiles.hpp"

#include <algorithm>
#include <vector>

#include "serve_limits.hpp"

namespace mandelbrot {

std::string powerOfTwoText(std::int64_t n) {
  // Little-endian decimal digits, doubled n times: a deep level's few
  // thousand digits at most.
  std::vector<char> digits{1};
  for (std::int64_t k = 0; k < n; ++k) {
    int carry = 0;
    for (char& d : digits) {
      const int v = 2 * d + carry;
      d = static_cast<char>(v % 10);
      carry = v / 10;
    }
    if (carry != 0) digits.push_back(static_cast<char>(carry));
  }
  std::string text;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    text += static_cast<char>('0' + *it);
  }
  return text;
}

DeepView deepLevelView(const std::string& re, const std::string& im,
                       std::int64_t level) {
  return DeepView{re, im, powerOfTwoText(6 + level), kDeepSide, kDeepSide};
}

PixelRange deepTileRange(std::int64_t column, std::int64_t row) {
  const std::int64_t x = kDeepSide / 2 + kTileSize * column;
  const std::int64_t y = kDeepSide / 2 + kTileSize * row;
  return PixelRange{x, x + kTileSize, y, y + kTileSize};
}

std::shared_ptr<const DeepRenderer> DeepRenderers::get(
    const DeepView& view, std::int64_t radius, std::int64_t maxIterations) {
  const std::string key =
      view.centerRe + ',' + view.centerIm + ',' + view.zoom + ',' +
      std::to_string(view.width) + 'x' + std::to_string(view.height) + ',' +
      std::to_string(radius) + ',' + std::to_string(maxIterations);
  std::promise<std::shared_ptr<const DeepRenderer>> made;
  std::shared_future<std::shared_ptr<const DeepRenderer>> renderer;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.key == key; });
    if (it != entries_.end()) {
      entries_.splice(entries_.begin(), entries_, it);
      renderer = it->renderer;
    } else {
      entries_.push_front(Entry{key, made.get_future().share()});
      if (entries_.size() > capacity_) entries_.pop_back();
    }
  }
  if (renderer.valid()) return renderer.get();
  try {
    auto prepared =
        std::make_shared<const DeepRenderer>(view, radius, maxIterations);
    made.set_value(prepared);
    return prepared;
  } catch (...) {
    // Those waiting get the same failure, and the next asks again.
    made.set_exception(std::current_exception());
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
    throw;
  }
}

std::size_t DeepRenderers::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace mandelbrot
