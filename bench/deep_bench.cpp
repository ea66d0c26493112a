// The deep engine's figures, each a ratio from one run: the engine against
// the MPFR definition loop, the bilinear table against perturbation alone,
// the pixels redone, the reference orbit's cost and the memory of a large
// render's preparation (`deep_bench --memory`, in a process of its own so
// that its peak is its own); `deep_bench --table` times the table alone,
// `deep_bench --second` the second references alone, `deep_bench --lanes`
// four pixels at once against one,
// `deep_bench --profile` runs a small case for callgrind.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "deep_cases.hpp"
#include "deep_reference.hpp"
#include "deep_renderer.hpp"
#include "deep_view.hpp"

namespace {

using mandelbrot::DeepOptions;
using mandelbrot::DeepRenderer;
using mandelbrot::DeepView;
using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

unsigned threadCount() {
  return std::max(1u, std::thread::hardware_concurrency());
}

// Rows handed out one at a time to every thread, as the band pipeline does.
void onThreads(std::int64_t rows,
               const std::function<void(std::int64_t)>& row) {
  std::atomic<std::int64_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threadCount(); ++t) {
    pool.emplace_back([&] {
      for (std::int64_t y; (y = next++) < rows;) row(y);
    });
  }
  for (std::thread& thread : pool) thread.join();
}

// The whole render: the renderer's preparation and every row.
double engineSeconds(const DeepView& view, std::int64_t radius,
                     std::int64_t limit, DeepOptions options,
                     mandelbrot::DeepStats* stats = nullptr) {
  return seconds([&] {
    const DeepRenderer renderer(
        view, radius, limit, mandelbrot::makeDeepReference(view, radius, limit),
        options);
    onThreads(view.height, [&](std::int64_t y) {
      std::vector<std::int64_t> counts(static_cast<std::size_t>(view.width));
      renderer.counts({0, view.width, y, y + 1}, counts, {});
    });
    if (stats != nullptr) *stats = renderer.stats();
  });
}

// The definition's loop at p bits on `sample` evenly spread rows, scaled to
// the whole image.
double definitionSeconds(const DeepView& view, std::int64_t radius,
                         std::int64_t limit, std::int64_t sample) {
  const std::int64_t bits = mandelbrot::deepPrecision(view);
  const double taken = seconds([&] {
    onThreads(sample, [&](std::int64_t i) {
      const std::int64_t y = (2 * i + 1) * view.height / (2 * sample);
      for (std::int64_t x = 0; x < view.width; ++x) {
        mandelbrot::deepPixelCount(view, x, y, radius, limit, bits);
      }
    });
  });
  return taken * static_cast<double>(view.height) / static_cast<double>(sample);
}

void engineAgainstDefinition() {
  const DeepView view{"0", "1", "1e100", 640, 360};
  const std::int64_t sample = 24;
  std::vector<double> engine, definition;
  mandelbrot::DeepStats stats;
  for (int run = 0; run < 3; ++run) {
    engine.push_back(engineSeconds(view, 2, 4000, {}, &stats));
    definition.push_back(definitionSeconds(view, 2, 4000, sample));
  }
  std::printf(
      "(a) zoom 1e100 at i, 640 x 360, 4000 iterations, %u threads: engine "
      "%.4f s (%lld pixels redone, %lld by the definition), MPFR definition "
      "at p bits %.2f s (timed on %lld of 360 rows, scaled), ratio %.0f "
      "(target >= 300)\n",
      threadCount(), median(engine), static_cast<long long>(stats.redone),
      static_cast<long long>(stats.byDefinition), median(definition),
      static_cast<long long>(sample), median(definition) / median(engine));
}

// (a)'s view at a quarter of its size, on this thread alone: small enough
// for callgrind (`deep_bench --profile`, and `--profile alone` for one
// pixel at a time).
void profileCase(bool alone) {
  const DeepView view{"0", "1", "1e100", 160, 90};
  DeepOptions options;
  options.lanes = !alone;
  const DeepRenderer renderer(
      view, 2, 4000, mandelbrot::makeDeepReference(view, 2, 4000), options);
  std::vector<std::int64_t> counts(static_cast<std::size_t>(view.width));
  std::int64_t sum = 0;
  for (std::int64_t y = 0; y < view.height; ++y) {
    renderer.counts({0, view.width, y, y + 1}, counts, {});
    for (const std::int64_t count : counts) sum += count;
  }
  std::printf("(a) at 160 x 90 on one thread: %lld iterations, %lld redone\n",
              static_cast<long long>(sum),
              static_cast<long long>(renderer.stats().redone));
}

// Rows of a view against a reference made beforehand: the counts, and the
// states too when asked (as smooth and cyclic colourings ask).
double renderSeconds(
    const DeepView& view, std::int64_t radius, std::int64_t limit,
    const std::shared_ptr<const mandelbrot::DeepReference>& ref,
    DeepOptions options, mandelbrot::DeepStats* stats, bool states = false) {
  const DeepRenderer renderer(view, radius, limit, ref, options);
  const double taken = seconds([&] {
    onThreads(view.height, [&](std::int64_t y) {
      const auto n = static_cast<std::size_t>(view.width);
      std::vector<std::int64_t> counts(n);
      std::vector<mandelbrot::EscapeState> escapes(states ? n : 0);
      renderer.counts({0, view.width, y, y + 1}, counts, escapes);
    });
  });
  *stats = renderer.stats();
  return taken;
}

// The table's gain is bounded by the mini-brot's period: within each
// period delta grows back to |Z|, and the last steps before it does are
// plain ones. Both are shown: a long period and a short one. The orbit is
// the same for both sides and made once; the table's own construction is
// counted on its side.
void tableAgainstPerturbation() {
  const struct {
    const char* name;
    DeepView view;
    std::int64_t radius;  // above 2 at the tip, where the orbit nears 2
  } cases[] = {
      {"the period-28942 mini-brot (inside it)",
       {mandelbrot::deep_cases::kSeahorse28942Re,
        mandelbrot::deep_cases::kSeahorse28942Im, "2e50", 64, 36},
       2},
      {"the period-42 mini-brot nearest -2 (a few pixels across)",
       {mandelbrot::deep_cases::kTip42, "0", "1e50", 64, 36},
       4},
  };
  for (const auto& c : cases) {
    const std::int64_t radius = c.radius, limit = 1000000;
    std::shared_ptr<const mandelbrot::DeepReference> ref;
    const double made = seconds(
        [&] { ref = mandelbrot::makeDeepReference(c.view, radius, limit); });
    std::vector<double> table, with, without;
    mandelbrot::DeepStats stats, plainStats;
    for (int run = 0; run < 3; ++run) {
      table.push_back(seconds([&] {
        const mandelbrot::deep_detail::BlaTable again(
            ref->orbit, ref->table.reach(), nullptr);
      }));
      with.push_back(renderSeconds(c.view, radius, limit, ref, {}, &stats));
      without.push_back(renderSeconds(c.view, radius, limit, ref,
                                      {false, false}, &plainStats));
    }
    const double bilinear = median(table) + median(with);
    std::printf(
        "(b) zoom %s at %s, 64 x 36, 1,000,000 iterations, %u threads: "
        "bilinear %.3f s (table %.3f s), perturbation alone %.3f s, ratio "
        "%.1f (target >= 10); %lld and %lld redone; the orbit and table "
        "took %.2f s\n",
        c.view.zoom.c_str(), c.name, threadCount(), bilinear, median(table),
        median(without), median(without) / bilinear,
        static_cast<long long>(stats.redone),
        static_cast<long long>(plainStats.redone), made);
  }
}

// The pixels the first reference leaves, redone against their blocks'
// references or all by the definition: the explorer's deep benchmark view
// (docs/performance.md), at a quarter of its pixels.
void secondReferences() {
  // 2^265 pixels a unit: the tiles of level 259.
  const DeepView view{
      "-0.743291890852430202931624325972510757176348558120776581832"
      "33045416092834725747859771865325713319",
      "0.1312405523087976047708459065814781430771141511585840067313"
      "3394264412244858044638287048095470625",
      "592855496895058920568683443244482088208742321488079687882022"
      "83012051522375647232",
      640, 400};
  // The radius of mandelbrot-render and the explorer.
  const std::int64_t radius = 32, limit = 5000;
  const auto ref = mandelbrot::makeDeepReference(view, radius, limit);
  DeepOptions alone;
  alone.secondReferences = false;
  std::vector<double> with, without;
  mandelbrot::DeepStats stats, aloneStats;
  for (int run = 0; run < 5; ++run) {
    with.push_back(renderSeconds(view, radius, limit, ref, {}, &stats, true));
    without.push_back(
        renderSeconds(view, radius, limit, ref, alone, &aloneStats, true));
  }
  std::printf(
      "(e) the explorer's level-259 view, 640 x 400, 5000 iterations, %u "
      "threads, counts and states: %lld pixels redone; against their blocks' "
      "references %.3f s "
      "(%lld orbits, %lld left to the definition), by the definition alone "
      "%.3f s: ratio %.2f\n",
      threadCount(), static_cast<long long>(stats.redone), median(with),
      static_cast<long long>(stats.references),
      static_cast<long long>(stats.byDefinition), median(without),
      median(without) / median(with));
}

void redoneOnTheTestViews() {
  std::printf("(c) pixels redone and ill-conditioned on the tests' views:\n");
  for (const auto& c : mandelbrot::deep_cases::kCases) {
    const DeepView& view = c.view;
    const std::int64_t bits = mandelbrot::deepPrecision(view);
    std::atomic<std::int64_t> ill{0}, wrong{0};
    const DeepRenderer renderer(view, c.radius, c.limit);
    onThreads(view.height, [&](std::int64_t y) {
      std::vector<std::int64_t> counts(static_cast<std::size_t>(view.width));
      renderer.counts({0, view.width, y, y + 1}, counts, {});
      for (std::int64_t x = 0; x < view.width; ++x) {
        const std::int64_t p =
            mandelbrot::deepPixelCount(view, x, y, c.radius, c.limit, bits);
        const std::int64_t q =
            mandelbrot::deepPixelCount(view, x, y, c.radius, c.limit, 2 * bits);
        if (p != q) {
          ++ill;
        } else if (counts[static_cast<std::size_t>(x)] != p) {
          ++wrong;
        }
      }
    });
    std::printf(
        "    %-26s %5lld pixels: %4lld redone, %4lld ill-conditioned, %lld "
        "wrong\n",
        c.name, static_cast<long long>(renderer.stats().pixels),
        static_cast<long long>(renderer.stats().redone),
        static_cast<long long>(ill.load()),
        static_cast<long long>(wrong.load()));
  }
}

// At the seahorse's mini-brot of period 998, whose orbit neither escapes
// nor loses its accuracy: every step is a full-precision one.
void referenceCost() {
  std::printf(
      "(d) the reference orbit's cost per iteration, at the period-998 "
      "nucleus:\n");
  for (const char* zoom : {"1e100", "1e1000", "1e5000"}) {
    const DeepView view{mandelbrot::deep_cases::kSeahorseNucleusRe,
                        mandelbrot::deep_cases::kSeahorseNucleusIm, zoom, 1920,
                        1080};
    const std::int64_t bits = mandelbrot::deepPrecision(view) + 64;
    std::vector<double> times;
    std::int64_t steps = 0;
    for (int run = 0; run < 3; ++run) {
      times.push_back(seconds([&] {
        steps = mandelbrot::deep_detail::computeReferenceOrbit(
                    view.centerRe, view.centerIm, bits, 2, 20000, nullptr)
                    .length() -
                1;
      }));
    }
    std::printf("    zoom %-7s %6lld bits: %7.0f ns per iteration (%lld)\n",
                zoom, static_cast<long long>(bits),
                median(times) * 1e9 / static_cast<double>(steps),
                static_cast<long long>(steps));
  }
}

// The preparation of a 1920 x 1080 view at 1e1000 with a limit of
// 10,000,000, alone (the render itself, every pixel inside the mini-brot,
// would take days here): the orbit runs to the limit.
void memory() {
  const DeepView view{mandelbrot::deep_cases::kSeahorseNucleusRe,
                      mandelbrot::deep_cases::kSeahorseNucleusIm, "1e1000",
                      1920, 1080};
  std::shared_ptr<const mandelbrot::DeepReference> reference;
  const double taken = seconds(
      [&] { reference = mandelbrot::makeDeepReference(view, 2, 10000000); });
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto& orbit = reference->orbit;
  const double orbitBytes = static_cast<double>(
      orbit.values.capacity() * sizeof(double) +
      orbit.errorExponents.capacity() * sizeof(std::int32_t));
  std::printf(
      "(d) 1920 x 1080 at 1e1000 at the period-998 nucleus, limit "
      "10,000,000, reference and table alone: %.1f s for %lld steps, orbit "
      "%.0f MiB, table %.0f MiB, peak resident %.0f MiB\n",
      taken, static_cast<long long>(orbit.length() - 1), orbitBytes / 1048576.0,
      static_cast<double>(reference->table.memory()) / 1048576.0,
      static_cast<double>(usage.ru_maxrss) / 1024.0);
}

// Where (a)'s engine time goes, medians of seven runs of each part: the
// reference orbit (MPFR, on one thread), its table, the threads' start
// and rows with no pixels, and the pixels against the reference made once.
void phases() {
  const DeepView view{"0", "1", "1e100", 640, 360};
  const std::int64_t radius = 2, limit = 4000;
  const std::int64_t bits = mandelbrot::deepPrecision(view) + 64;
  std::vector<double> orbit, table, dispatch, pixels, whole;
  mandelbrot::deep_detail::ReferenceOrbit made;
  const auto ref = mandelbrot::makeDeepReference(view, radius, limit);
  for (int run = 0; run < 7; ++run) {
    orbit.push_back(seconds([&] {
      made = mandelbrot::deep_detail::computeReferenceOrbit(
          view.centerRe, view.centerIm, bits, radius, limit, nullptr);
    }));
    table.push_back(seconds([&] {
      const mandelbrot::deep_detail::BlaTable again(made, ref->table.reach(),
                                                    nullptr);
    }));
    dispatch.push_back(seconds([&] {
      onThreads(view.height, [&](std::int64_t) {
        std::vector<std::int64_t> counts(static_cast<std::size_t>(view.width));
      });
    }));
    mandelbrot::DeepStats stats;
    pixels.push_back(renderSeconds(view, radius, limit, ref, {}, &stats));
    whole.push_back(engineSeconds(view, radius, limit, {}));
  }
  std::printf(
      "(a)'s parts, %u threads, medians of 7: whole %.2f ms; orbit %.2f ms "
      "(%lld steps), table %.2f ms, threads and rows %.2f ms, pixels %.2f ms\n",
      threadCount(), median(whole) * 1e3, median(orbit) * 1e3,
      static_cast<long long>(made.length() - 1), median(table) * 1e3,
      median(dispatch) * 1e3, median(pixels) * 1e3);
}

// (a)'s pixels with four in the lanes against one at a time, alternating,
// medians of nine: on every thread, and on one thread a row at a time.
void lanesAgainstOnePixel() {
  const DeepView view{"0", "1", "1e100", 640, 360};
  const std::int64_t radius = 2, limit = 4000;
  const auto ref = mandelbrot::makeDeepReference(view, radius, limit);
  DeepOptions alone;
  alone.lanes = false;
  std::vector<double> lanes, single, lanesOne, singleOne;
  mandelbrot::DeepStats stats;
  const auto oneThread = [&](DeepOptions options) {
    const DeepRenderer renderer(view, radius, limit, ref, options);
    std::vector<std::int64_t> counts(static_cast<std::size_t>(view.width));
    return seconds([&] {
      for (std::int64_t y = 0; y < view.height; y += 4) {
        renderer.counts({0, view.width, y, y + 1}, counts, {});
      }
    });
  };
  for (int run = 0; run < 9; ++run) {
    lanes.push_back(renderSeconds(view, radius, limit, ref, {}, &stats));
    single.push_back(renderSeconds(view, radius, limit, ref, alone, &stats));
    lanesOne.push_back(oneThread({}));
    singleOne.push_back(oneThread(alone));
  }
  std::printf(
      "(a)'s pixels, medians of 9 alternating: %u threads %.2f ms in lanes "
      "against %.2f ms one at a time (%.2fx); one thread, every fourth row, "
      "%.2f ms against %.2f ms (%.2fx)\n",
      threadCount(), median(lanes) * 1e3, median(single) * 1e3,
      median(single) / median(lanes), median(lanesOne) * 1e3,
      median(singleOne) * 1e3, median(singleOne) / median(lanesOne));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) {
    memory();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--profile") == 0) {
    profileCase(argc > 2 && std::strcmp(argv[2], "alone") == 0);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--ratio") == 0) {
    engineAgainstDefinition();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--phases") == 0) {
    phases();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--lanes") == 0) {
    lanesAgainstOnePixel();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--table") == 0) {
    tableAgainstPerturbation();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--second") == 0) {
    secondReferences();
    return 0;
  }
  engineAgainstDefinition();
  tableAgainstPerturbation();
  redoneOnTheTestViews();
  secondReferences();
  referenceCost();
  return 0;
}
