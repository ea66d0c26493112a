// Whether the kernel's cost follows the escaping pixels' steps rather than
// the limit: one thread, counts only. Each case is timed with each vector
// kernel (SSE2, 2 doubles a vector; AVX2, 4) in alternating rounds
// (medians); the escaping pixels' steps are the sum of their counts, the
// work no exact method skips. Prints each case, each kernel's time and
// their ratio, and the ratios of the fastest kernel: the default view at
// 50,000 and 500,000 over 570, the seahorse view at 1,000,000 over 10,000
// per escaping step, and the deep seahorse view per escaping step over the
// default view's.
//
//   interior_bench [rounds]        (default 5)
//   interior_bench --once CASE     one run of one case (by name) with the
//                                  fastest kernel, for callgrind
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel.hpp"

namespace {

using namespace mandelbrot;

struct Case {
  const char* name;
  Viewport view;
  std::int64_t maxIterations;
};

constexpr Viewport kDefault{};
constexpr Viewport kSeahorse{-0.7436, 0.1318, 20000.0, 800, 600};
constexpr Viewport kDeep{-0.7436, 0.1318, 10000.0, 4000, 3000};

constexpr Case kCases[] = {
    {"default 570", kDefault, 570},
    {"default 50000", kDefault, 50000},
    {"default 500000", kDefault, 500000},
    {"seahorse 10000", kSeahorse, 10000},
    {"seahorse 1000000", kSeahorse, 1000000},
    {"deep 5000", kDeep, 5000},
};
constexpr std::size_t kCaseCount = sizeof(kCases) / sizeof(kCases[0]);

constexpr RowKernel kKernels[] = {RowKernel::Sse2, RowKernel::Avx2};
constexpr const char* kKernelNames[] = {"sse2", "avx2"};
constexpr std::size_t kKernelCount = 2;

struct Result {
  std::vector<double> ms[kKernelCount];
  double escapingSteps = 0.0;
  std::int64_t atLimit = 0;
};

double runOnce(RowKernel kernel, const Case& c,
               std::vector<std::int64_t>& counts) {
  const PixelRange range{0, c.view.width, 0, c.view.height};
  const auto start = std::chrono::steady_clock::now();
  escapeCounts(kernel, c.view, 32, c.maxIterations, range, counts);
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One run of the named case, for instruction counts.
int runNamed(const char* name) {
  for (const Case& c : kCases) {
    if (std::strcmp(c.name, name) != 0) continue;
    const RowKernel kernel =
        rowKernelAvailable(RowKernel::Avx2) ? RowKernel::Avx2 : RowKernel::Sse2;
    std::vector<std::int64_t> counts(
        static_cast<std::size_t>(c.view.width * c.view.height));
    const double ms = runOnce(kernel, c, counts);
    double steps = 0.0;
    for (const std::int64_t n : counts) {
      if (n < c.maxIterations) steps += static_cast<double>(n);
    }
    std::printf("%s: %.2f ms, %.3f M escaping steps\n", c.name, ms,
                steps / 1e6);
    return 0;
  }
  std::fprintf(stderr, "interior_bench: %s: no such case\n", name);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--once") == 0) {
    return runNamed(argv[2]);
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) {
    std::fprintf(stderr, "interior_bench: rounds: not a positive count\n");
    return 2;
  }
  Result results[kCaseCount];
  std::vector<std::int64_t> counts;
  std::vector<std::int64_t> first;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < kCaseCount; ++k) {
      const Case& c = kCases[k];
      for (std::size_t v = 0; v < kKernelCount; ++v) {
        if (!rowKernelAvailable(kKernels[v])) continue;
        counts.assign(static_cast<std::size_t>(c.view.width * c.view.height),
                      -1);
        results[k].ms[v].push_back(runOnce(kKernels[v], c, counts));
        if (round > 0) continue;
        // Both kernels give the plain loop's counts: any difference is a bug.
        if (v > 0 && counts != first) {
          std::fprintf(stderr, "interior_bench: %s: the kernels differ\n",
                       c.name);
          return 1;
        }
        first = counts;
      }
      if (round > 0) continue;
      for (const std::int64_t n : first) {
        if (n < c.maxIterations) {
          results[k].escapingSteps += static_cast<double>(n);
        } else {
          ++results[k].atLimit;
        }
      }
    }
  }
  // The fastest kernel's figures give the targets' ratios.
  const std::size_t fast = rowKernelAvailable(RowKernel::Avx2) ? 1 : 0;
  double perStep[kCaseCount];
  std::printf("%-18s %10s %10s %9s %8s %9s %s\n", "case", "sse2 ms", "avx2 ms",
              "avx2/sse2", "M steps", "at limit", "ns per escaping step");
  for (std::size_t k = 0; k < kCaseCount; ++k) {
    double ms[kKernelCount] = {0.0, 0.0};
    for (std::size_t v = 0; v < kKernelCount; ++v) {
      if (!results[k].ms[v].empty()) ms[v] = median(results[k].ms[v]);
    }
    perStep[k] = ms[fast] * 1e6 / results[k].escapingSteps;
    std::printf("%-18s %10.2f %10.2f %9.2f %8.3f %9lld %.2f\n", kCases[k].name,
                ms[0], ms[1], ms[1] / ms[0], results[k].escapingSteps / 1e6,
                static_cast<long long>(results[k].atLimit), perStep[k]);
  }
  std::printf("ratios of the %s kernel:\n", kKernelNames[fast]);
  const auto wall = [&](std::size_t k) { return median(results[k].ms[fast]); };
  std::printf("default 50000 / 570:     %.2f (target 1.3)\n",
              wall(1) / wall(0));
  std::printf("default 500000 / 570:    %.2f (target 1.6)\n",
              wall(2) / wall(0));
  std::printf(
      "seahorse per escaping step, 1000000 / 10000: %.2f (target 1.2)\n",
      perStep[4] / perStep[3]);
  std::printf(
      "deep per escaping step / default 570's:      %.2f (target 1.5)\n",
      perStep[5] / perStep[0]);
  return 0;
}
