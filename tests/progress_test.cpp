// The progress line's text at each stage of a render.
#include "progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace mandelbrot {
namespace {

TEST(ProgressText, CountsTheStageAndEstimatesTheTimeLeft) {
  const ProgressStage rows{"", "rows", 64};
  const ProgressStage orbit{"reference orbit: ", "steps", std::nullopt};
  const ProgressStage steps{"reference orbit: ", "steps", 1200};
  const struct {
    const char* what;
    ProgressStage stage;
    std::int64_t done;
    double seconds;
    std::string text;
  } cases[] = {
      {"nothing done: no estimate", rows, 0, 1.24,
       "mandelbrot-render: 0 of 64 rows (0%), 1.2 s"},
      {"a quarter in a second: three more", rows, 16, 1.0,
       "mandelbrot-render: 16 of 64 rows (25%), 1.0 s, about 3.0 s left"},
      {"almost done", rows, 63, 6.3,
       "mandelbrot-render: 63 of 64 rows (98%), 6.3 s, about 0.1 s left"},
      {"all done: no estimate", rows, 64, 4.0,
       "mandelbrot-render: 64 of 64 rows (100%), 4.0 s"},
      {"no total: the count and the time", orbit, 1200, 2.5,
       "mandelbrot-render: reference orbit: 1200 steps, 2.5 s"},
      {"the orbit's steps of a known total", steps, 300, 1.5,
       "mandelbrot-render: reference orbit: 300 of 1200 steps (25%), 1.5 s, "
       "about 4.5 s left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(progressText(c.stage, c.done, c.seconds), c.text);
  }
}

// Standard error into a pipe while it lives, and what came through.
class CapturedStandardError {
 public:
  CapturedStandardError() {
    EXPECT_EQ(pipe2(pipe_, O_NONBLOCK), 0);
    saved_ = dup(STDERR_FILENO);
    dup2(pipe_[1], STDERR_FILENO);
  }
  ~CapturedStandardError() {
    dup2(saved_, STDERR_FILENO);
    for (const int fd : {saved_, pipe_[0], pipe_[1]}) close(fd);
  }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;

  std::string text() const {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

// The pieces of a line between its carriage returns.
std::vector<std::string> drawn(const std::string& line) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while ((at = line.find('\r', at)) != std::string::npos) {
    const std::size_t next = line.find('\r', at + 1);
    pieces.push_back(line.substr(at + 1, next - at - 1));
    at = next;
  }
  return pieces;
}

TEST(ProgressLine, EndsEachStagesLineAndCoversAShorterOne) {
  CapturedStandardError captured;
  std::atomic<std::int64_t> steps{5};
  std::atomic<std::int64_t> rows{1};
  {
    ProgressLine progress(true);
    progress.begin({"reference orbit: ", "steps", std::nullopt}, &steps);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    // One row of 1000 in a moment: a long estimate, then a short one.
    progress.begin({"", "rows", 1000}, &rows);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rows = 999;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rows = 1000;
    progress.finish();
  }
  const std::string text = captured.text();
  const std::size_t end = text.find('\n');
  ASSERT_NE(end, std::string::npos) << text;
  ASSERT_EQ(text.back(), '\n') << text;
  const std::vector<std::string> orbit = drawn(text.substr(0, end));
  const std::vector<std::string> lines =
      drawn(text.substr(end + 1, text.size() - end - 2));
  ASSERT_FALSE(orbit.empty()) << text;
  for (const std::string& piece : orbit) {
    EXPECT_TRUE(std::regex_match(
        piece, std::regex("mandelbrot-render: reference orbit: 5 steps, "
                          "[0-9]+\\.[0-9] s")))
        << piece;
  }
  ASSERT_GE(lines.size(), 3u) << text;
  EXPECT_TRUE(lines.front().starts_with("mandelbrot-render: 1 of 1000 rows"))
      << lines.front();
  EXPECT_TRUE(
      lines.back().starts_with("mandelbrot-render: 1000 of 1000 rows (100%), "))
      << lines.back();
  // Each piece covers the one before it: a shorter text is padded.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_GE(lines[i].size(), lines[i - 1].size()) << lines[i];
  }
}

TEST(ProgressLine, ShowsNothingWhenNotAsked) {
  CapturedStandardError captured;
  std::atomic<std::int64_t> rows{3};
  {
    ProgressLine progress(false);
    progress.begin({"", "rows", 10}, &rows);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    progress.finish();
  }
  EXPECT_EQ(captured.text(), "");
}

}  // namespace
}  // namespace mandelbrot
