#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "threads.hpp"

namespace mandelbrot {

/// One stage of a render as the progress line counts it: the label before
/// the count ("reference orbit: ", or empty), the unit ("rows"), and the
/// total, when it is known.
struct ProgressStage {
  std::string label;
  std::string unit;
  std::optional<std::int64_t> total;
};

/// The progress line's text, without its carriage return: "mandelbrot-render:
/// 12 of 64 rows (18%), 3.1 s, about 13.8 s left", seconds being the time
/// the stage has taken; no percentage without a total, and no estimate
/// before the first unit, once all are done, or without a total.
std::string progressText(const ProgressStage& stage, std::int64_t done,
                         double seconds);

/// A progress line on standard error (a terminal), rewritten by a thread of
/// its own every 200 ms once the render has taken a second, for one stage
/// after another; each stage's line that was shown is completed and ended
/// when the next begins or finish is called.
class ProgressLine {
 public:
  /// Starts the thread when show is set, and shows nothing otherwise.
  /// Throws std::system_error when the thread cannot be started.
  explicit ProgressLine(bool show);
  /// Stops the thread, leaving a line that was not finished as it stands.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  /// Counts the stage from now on by done, which must outlive it.
  void begin(ProgressStage stage, const std::atomic<std::int64_t>* done);

  /// Completes and ends the last stage's line, if one was shown.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  void draw();
  void end();

  Clock::time_point start_ = Clock::now();
  Clock::time_point stageStart_ = start_;
  ProgressStage stage_;
  const std::atomic<std::int64_t>* done_ = nullptr;
  std::size_t shownLength_ = 0;  // of the stage's longest line; 0 if none
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::unique_ptr<Workers> thread_;
};

}  // namespace mandelbrot
