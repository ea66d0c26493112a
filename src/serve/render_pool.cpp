#include "render_pool.hpp"

#include <exception>

namespace mandelbrot {

void TileJob::finish(Png result) {
  std::vector<std::function<void(const TileJob&)>> waiting;
  {
    std::lock_guard lock(mutex);
    png = std::move(result);
    done = true;
    waiting.swap(waiters);
    finished.notify_all();
  }
  // Outside the lock: once done is set nothing writes the outcome again.
  for (const auto& waiter : waiting) waiter(*this);
}

void TileJob::whenFinished(std::function<void(const TileJob&)> waiter) {
  {
    std::lock_guard lock(mutex);
    if (!done) {
      waiters.push_back(std::move(waiter));
      return;
    }
  }
  waiter(*this);
}

Png TileJob::wait() {
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
  return png;
}

RenderPool::RenderPool(
    std::int64_t threads, std::int64_t capacity, double maxWait,
    std::function<void(const std::shared_ptr<TileJob>&, Png)> done)
    : capacity_(static_cast<std::size_t>(capacity)),
      maxWait_(maxWait),
      done_(std::move(done)) {
  for (std::int64_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { work(); });
  }
}

RenderPool::~RenderPool() { stop(); }

void RenderPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  std::deque<std::shared_ptr<TileJob>> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(jobs_);
  }
  for (const auto& job : waiting) done_(job, nullptr);
}

bool RenderPool::submit(const std::shared_ptr<TileJob>& job) {
  std::vector<std::shared_ptr<TileJob>> expired;
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    expired = takeExpired(now);
    if (jobs_.size() < capacity_ && !stopping_) {
      job->queued = now;
      jobs_.push_back(job);
      queued = true;
    }
  }
  if (queued) ready_.notify_one();
  for (const auto& old : expired) done_(old, nullptr);
  return queued;
}

// The oldest jobs, at the front, that have waited too long: with the newest
// taken first they would otherwise wait for as long as a flood lasts.
std::vector<std::shared_ptr<TileJob>> RenderPool::takeExpired(
    std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<TileJob>> expired;
  while (!jobs_.empty() &&
         std::chrono::duration<double>(now - jobs_.front()->queued).count() >
             maxWait_) {
    expired.push_back(std::move(jobs_.front()));
    jobs_.pop_front();
  }
  return expired;
}

void RenderPool::work() {
  for (;;) {
    std::shared_ptr<TileJob> job;
    std::vector<std::shared_ptr<TileJob>> expired;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      expired = takeExpired(std::chrono::steady_clock::now());
      if (!jobs_.empty()) {
        job = std::move(jobs_.back());
        jobs_.pop_back();
      }
    }
    for (const auto& old : expired) done_(old, nullptr);
    if (!job) continue;
    Png png;
    try {
      png = job->render();
    } catch (const std::exception& error) {
      // Not the queue's fault: the client is told why, not "busy".
      job->failure = error.what();
      png = nullptr;
    }
    done_(job, std::move(png));
  }
}

}  // namespace mandelbrot
