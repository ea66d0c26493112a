#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace mandelbrot {

/// A tile's PNG file, shared by the cache and the answers that send it.
using Png = std::shared_ptr<const std::string>;

// Least recently used tiles go first once the bytes exceed the capacity.
class TileCache {
 public:
  explicit TileCache(std::int64_t capacity) : capacity_(capacity) {}

  Png find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->png;
  }

  void insert(const std::string& key, Png png) {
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

  std::int64_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  struct Entry {
    std::string key;
    Png png;
    std::int64_t cost;
  };

  // The file, its key twice (list and index) and the nodes around them.
  static std::int64_t costOf(const std::string& key, const std::string& png) {
    constexpr std::int64_t kNodeBytes = 160;
    return static_cast<std::int64_t>(png.size() + 2 * key.size()) + kNodeBytes;
  }

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::int64_t capacity_;
  std::int64_t bytes_ = 0;
};

}  // namespace mandelbrot
