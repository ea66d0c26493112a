// The program's render (800 x 600, zoom 150, radius 32, 570 iterations)
// through generateImage, through each kernel forced, and through the plain
// per-pixel loop; prints the plain loop's time over generateImage's and over
// generateRows' (the rows alone, into an image allocated once).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "driver.hpp"
#include "kernel.hpp"
#include "mandelbrot.hpp"

namespace {

using namespace mandelbrot;

constexpr RunParameters kRun;

// The plain loop's number of orbit steps for the run (hypot tests
// included), to report steps per second.
double plainSteps() {
  static const double steps = [] {
    double total = 0.0;
    for (std::int64_t y = 0; y < kRun.height; ++y) {
      for (std::int64_t x = 0; x < kRun.width; ++x) {
        const Complex c =
            getComplexValueForPixel(x, y, kRun.height, kRun.width, kRun.zoom);
        Complex z = complex64(0.0, 0.0);
        std::int64_t i = 0;
        while (i < kRun.maxIterations &&
               abs(z) < static_cast<double>(kRun.radius)) {
          z = c + z * z;
          ++i;
        }
        total += static_cast<double>(i);
      }
    }
    return total;
  }();
  return steps;
}

void countSteps(benchmark::State& state) {
  state.counters["steps/s"] = benchmark::Counter(
      plainSteps(), benchmark::Counter::kIsIterationInvariantRate);
}

void GenerateImage(benchmark::State& state) {
  for (auto _ : state) {
    Image image = generateImage(kRun.width, kRun.height, kRun.zoom, kRun.radius,
                                kRun.maxIterations);
    benchmark::DoNotOptimize(image[0][0]);
  }
  countSteps(state);
}
BENCHMARK(GenerateImage)->Unit(benchmark::kMillisecond);

// The rows alone, into an image allocated once: the kernel without the
// cost of fresh pages.
void GenerateRows(benchmark::State& state) {
  Image image = newImage(kRun.width, kRun.height);
  for (auto _ : state) {
    generateRows(image, kRun.width, kRun.height, kRun.zoom, kRun.radius,
                 kRun.maxIterations, 0, kRun.height);
    benchmark::DoNotOptimize(image[0][0]);
  }
  countSteps(state);
}
BENCHMARK(GenerateRows)->Unit(benchmark::kMillisecond);

void Kernel(benchmark::State& state, RowKernel kernel) {
  if (!rowKernelAvailable(kernel)) {
    state.SkipWithError("not available on this processor");
    return;
  }
  for (auto _ : state) {
    Image image = newImage(kRun.width, kRun.height);
    generateRowsWith(kernel, image, kRun.width, kRun.height, kRun.zoom,
                     kRun.radius, kRun.maxIterations, 0, kRun.height);
    benchmark::DoNotOptimize(image[0][0]);
  }
  countSteps(state);
}
BENCHMARK_CAPTURE(Kernel, avx2, RowKernel::Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Kernel, sse2, RowKernel::Sse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Kernel, scalar, RowKernel::Scalar)
    ->Unit(benchmark::kMillisecond);

// The kernel's counts for the run, without and with the states at escape
// that smooth colouring reads: keeping them must not slow the counts.
void EscapeCounts(benchmark::State& state, bool withStates) {
  const Viewport view{0.0, 0.0, kRun.zoom, kRun.width, kRun.height};
  const auto area = static_cast<std::size_t>(kRun.width * kRun.height);
  std::vector<std::int64_t> counts(area);
  std::vector<EscapeState> states(withStates ? area : 0);
  for (auto _ : state) {
    escapeCounts(fastestRowKernel(), view, kRun.radius, kRun.maxIterations,
                 {0, kRun.width, 0, kRun.height}, counts, states);
    benchmark::DoNotOptimize(counts[0]);
  }
  countSteps(state);
}
BENCHMARK_CAPTURE(EscapeCounts, counts, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EscapeCounts, states, true)->Unit(benchmark::kMillisecond);

// The counts generateRows asks the kernel for (the rows the mirror leaves,
// 0 to height / 2), into a buffer that stays warm: GenerateRows less this is
// the colour pass.
void CountsOnly(benchmark::State& state) {
  const Viewport view{0.0, 0.0, kRun.zoom, kRun.width, kRun.height};
  const std::int64_t rows = kRun.height / 2 + 1;
  std::vector<std::int64_t> counts(static_cast<std::size_t>(kRun.width * rows));
  for (auto _ : state) {
    escapeCounts(fastestRowKernel(), view, kRun.radius, kRun.maxIterations,
                 {0, kRun.width, 0, rows}, counts);
    benchmark::DoNotOptimize(counts[0]);
  }
  countSteps(state);
}
BENCHMARK(CountsOnly)->Unit(benchmark::kMillisecond);

// Every pixel of an image allocated once written with one value: the floor
// of the colour pass's stores.
void FillRows(benchmark::State& state) {
  Image image = newImage(kRun.width, kRun.height);
  Color value = 0;
  for (auto _ : state) {
    for (auto& row : image) std::fill(row.begin(), row.end(), value);
    benchmark::DoNotOptimize(image[0][0]);
    ++value;
  }
}
BENCHMARK(FillRows)->Unit(benchmark::kMillisecond);

void PlainLoop(benchmark::State& state) {
  for (auto _ : state) {
    Image image = newImage(kRun.width, kRun.height);
    for (std::int64_t y = 0; y < kRun.height; ++y) {
      auto& row = image[static_cast<std::size_t>(y)];
      for (std::int64_t x = 0; x < kRun.width; ++x) {
        row[static_cast<std::size_t>(x)] =
            generatePixel(x, y, kRun.height, kRun.width, kRun.zoom, kRun.radius,
                          kRun.maxIterations);
      }
    }
    benchmark::DoNotOptimize(image[0][0]);
  }
  countSteps(state);
}
BENCHMARK(PlainLoop)->Unit(benchmark::kMillisecond);

// Remembers each benchmark's real time per iteration, in nanoseconds.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;

  // With repetitions, the median stands for the benchmark.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const bool median =
          run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred ||
          (run.run_type == Run::RT_Aggregate && !median)) {
        continue;
      }
      const std::string name = run.run_name.str();
      if (medians.count(name) != 0 && !median) continue;
      if (median) medians[name] = true;
      times[name] = run.GetAdjustedRealTime() /
                    benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::map<std::string, bool> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto plain = reporter.times.find("PlainLoop");
  for (const char* fast : {"GenerateImage", "GenerateRows"}) {
    const auto it = reporter.times.find(fast);
    if (it == reporter.times.end() || plain == reporter.times.end()) continue;
    std::printf("plain loop %.3f ms, %s %.3f ms: %.1f times faster\n",
                plain->second / 1e6, fast, it->second / 1e6,
                plain->second / it->second);
  }
  return 0;
}
