#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tile_cache.hpp"

namespace mandelbrot {

/// One tile to render; whoever asked for it is called back, or waits, once
/// it is finished.
struct TileJob {
  std::function<Png()> render;
  std::chrono::steady_clock::time_point queued;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  Png png;              // null when given up or failed
  std::string failure;  // why the render failed; written before finish
  std::vector<std::function<void(const TileJob&)>> waiters;

  /// Sets the outcome, wakes whoever waits and calls every waiter, on the
  /// calling thread, outside the lock.
  void finish(Png result);
  /// Calls waiter with the finished job: at once when it is done already,
  /// otherwise from finish().
  void whenFinished(std::function<void(const TileJob&)> waiter);
  /// The outcome, once finished.
  Png wait();
};

/// A fixed set of threads taking the newest job first: when a user zooms
/// fast, the tiles of where they are now come before those they left. Jobs
/// that waited longer than maxWait seconds are given up; every job, done or
/// given up (null), goes to done once.
class RenderPool {
 public:
  RenderPool(std::int64_t threads, std::int64_t capacity, double maxWait,
             std::function<void(const std::shared_ptr<TileJob>&, Png)> done);
  ~RenderPool();

  /// Lets the jobs under way finish, gives up those waiting and takes no
  /// more; the destructor does it too.
  void stop();

  /// Queues the job; false, at once, when the queue is full.
  bool submit(const std::shared_ptr<TileJob>& job);

 private:
  std::vector<std::shared_ptr<TileJob>> takeExpired(
      std::chrono::steady_clock::time_point now);
  void work();

  std::size_t capacity_;
  double maxWait_;
  std::function<void(const std::shared_ptr<TileJob>&, Png)> done_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<TileJob>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mandelbrot
