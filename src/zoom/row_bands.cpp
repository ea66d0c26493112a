/*
 * Shares out bands of rows through one atomic counter, from which each worker takes its next band
 * when free, so slow bands do not hold up the rest.
 */
#include "row_bands.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "threads.hpp"

namespace mandelbrot {

void forEachBand(
    std::int64_t threads, std::int64_t rows, std::int64_t band,
    const std::function<void(std::int64_t, std::int64_t, std::int64_t)>& work) {
  // Rounded up: 100 rows in bands of 32 make 4, the last being 96..100. band must be above 0.
  const std::int64_t bands = (rows + band - 1) / band;
  std::atomic<std::int64_t> next{0};
  std::mutex mutex;
  std::exception_ptr failure;
  const auto run = [&](std::int64_t worker) {
    for (std::int64_t k = next++; k < bands; k = next++) {
      try {
        work(k * band, std::min(rows, (k + 1) * band), worker);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::current_exception();
        // Bands already begun still finish.
        next = bands;
      }
    }
  };
  if (threads <= 1 || bands <= 1) {
    run(0);
  } else {
    Workers workers(std::min(threads, bands), kWorkerStackBytes, run,
                    [&] { next = bands; });
    workers.join();
  }
  // Rethrown only after the join, when no worker uses these locals.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace mandelbrot
