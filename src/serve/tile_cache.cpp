#include "tile_cache.hpp"

namespace mandelbrot {

namespace {

// The file, its key twice (list and index) and the nodes around them.
std::int64_t costOf(const std::string& key, const std::string& png) {
  constexpr std::int64_t kNodeBytes = 160;
  return static_cast<std::int64_t>(png.size() + 2 * key.size()) + kNodeBytes;
}

}  // namespace

Png TileCache::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->png;
}

void TileCache::insert(const std::string& key, Png png) {
  const auto cost = costOf(key, *png);
  std::lock_guard lock(mutex_);
  if (cost > capacity_ || index_.count(key) != 0) return;
  entries_.push_front(Entry{key, std::move(png), cost});
  index_.emplace(key, entries_.begin());
  bytes_ += cost;
  while (bytes_ > capacity_) {
    bytes_ -= entries_.back().cost;
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
}

std::int64_t TileCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace mandelbrot
