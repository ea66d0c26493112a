// The progress line's text at each stage of a render.
#include "progress.hpp"

#include <gtest/gtest.h>

#include <string>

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
      {"nothing done: no estimate",
       rows,
       0,
       1.24,
       "mandelbrot-render: 0 of 64 rows (0%), 1.2 s"},
      {"a quarter in a second: three more",
       rows,
       16,
       1.0,
       "mandelbrot-render: 16 of 64 rows (25%), 1.0 s, about 3.0 s left"},
      {"almost done",
       rows,
       63,
       6.3,
       "mandelbrot-render: 63 of 64 rows (98%), 6.3 s, about 0.1 s left"},
      {"all done: no estimate",
       rows,
       64,
       4.0,
       "mandelbrot-render: 64 of 64 rows (100%), 4.0 s"},
      {"no total: the count and the time",
       orbit,
       1200,
       2.5,
       "mandelbrot-render: reference orbit: 1200 steps, 2.5 s"},
      {"the orbit's steps of a known total",
       steps,
       300,
       1.5,
       "mandelbrot-render: reference orbit: 300 of 1200 steps (25%), 1.5 s, "
       "about 4.5 s left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(progressText(c.stage, c.done, c.seconds), c.text);
  }
}

}  // namespace
}  // namespace mandelbrot
