#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace mandelbrot {

/// The stack a render worker gets. The row kernels keep about 30 KB of
/// arrays on it; renders of every kind crashed with a 40 KiB stack and ran
/// with 48 KiB (glibc's thread data included), in the release build and
/// under AddressSanitizer alike. Ten times that leaves room for kernels that
/// grow, and 16 workers still take only 8 MiB of address space, against
/// 8 MiB each by default.
constexpr std::size_t kWorkerStackBytes = std::size_t{512} << 10;

/// Threads that each run work(index), index 0..count-1, on a stack of
/// stackBytes instead of the default 8 MiB, with an alternate stack for
/// signal handlers so that even an overflow of theirs is handled.
class Workers {
 public:
  /// Starts count threads. When one cannot be started, calls abandon (which
  /// must make the work of those already started return), joins them and
  /// throws std::system_error with the reason.
  Workers(std::int64_t count, std::size_t stackBytes,
          std::function<void(std::int64_t)> work,
          const std::function<void()>& abandon = {});
  /// Joins the threads still running.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  /// Waits for every thread to return.
  void join();

 private:
  struct Thread;
  std::function<void(std::int64_t)> work_;
  std::vector<std::unique_ptr<Thread>> threads_;
};

}  // namespace mandelbrot
