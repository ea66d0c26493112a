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

/// Tiles by key, bounded in bytes: the least recently used go first once
/// the bytes exceed the capacity. Safe to share between threads.
class TileCache {
 public:
  explicit TileCache(std::int64_t capacity) : capacity_(capacity) {}

  /// The tile of key, now the most recently used; null when not held.
  Png find(const std::string& key);

  /// Keeps png under key, unless the key is held or png alone exceeds the
  /// capacity, and lets the oldest go until the bytes fit.
  void insert(const std::string& key, Png png);

  /// The bytes held now, the overhead of the entries included.
  std::int64_t bytes() const;

 private:
  struct Entry {
    std::string key;
    Png png;
    std::int64_t cost;
  };

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::int64_t capacity_;
  std::int64_t bytes_ = 0;
};

}  // namespace mandelbrot
