#include "progress.hpp"

#include <cstdio>

#include "command_line.hpp"

namespace mandelbrot {

namespace {

std::string formatted(const char* format, double value) {
  char text[64];
  const int length = std::snprintf(text, sizeof text, format, value);
  return length > 0 ? std::string(text) : std::string();
}

}  // namespace

std::string progressText(const ProgressStage& stage, std::int64_t done,
                         double seconds) {
  std::string text = "mandelbrot-render: " + stage.label + std::to_string(done);
  const std::int64_t total = stage.total.value_or(0);
  if (stage.total) text += " of " + std::to_string(total);
  text += " " + stage.unit;
  if (stage.total && total > 0) {
    // done <= total, so the percentage is in 0..100 and converts exactly.
    const auto percent = static_cast<int>(100.0 * static_cast<double>(done) /
                                          static_cast<double>(total));
    text += " (" + std::to_string(percent) + "%)";
  }
  text += formatted(", %.1f s", seconds);
  if (stage.total && done > 0 && done < total) {
    // The units to come at the pace of those done.
    const double left =
        seconds * static_cast<double>(total - done) / static_cast<double>(done);
    text += formatted(", about %.1f s left", left);
  }
  return text;
}

ProgressLine::ProgressLine(bool show) {
  if (!show) return;
  thread_ = std::make_unique<Workers>(1, kWorkerStackBytes, [&](std::int64_t) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(200));
      if (!stop_ && Clock::now() - start_ >= std::chrono::seconds(1)) draw();
    }
  });
}

ProgressLine::~ProgressLine() {
  if (!thread_) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_->join();
}

void ProgressLine::begin(ProgressStage stage,
                         const std::atomic<std::int64_t>* done) {
  const std::lock_guard<std::mutex> lock(mutex_);
  end();
  stage_ = std::move(stage);
  done_ = done;
  stageStart_ = Clock::now();
}

void ProgressLine::finish() {
  const std::lock_guard<std::mutex> lock(mutex_);
  end();
  done_ = nullptr;
}

// With the mutex held. A shorter line than the one before it is padded
// with blanks, which cover what the carriage return leaves of the other.
void ProgressLine::draw() {
  if (done_ == nullptr) return;
  const double seconds =
      std::chrono::duration<double>(Clock::now() - stageStart_).count();
  std::string text = progressText(stage_, done_->load(), seconds);
  if (text.size() < shownLength_) text.append(shownLength_ - text.size(), ' ');
  shownLength_ = text.size();
  writeStandardError("\r" + text);
}

// With the mutex held.
void ProgressLine::end() {
  if (shownLength_ == 0) return;
  draw();
  writeStandardError("\n");
  shownLength_ = 0;
}

}  // namespace mandelbrot
