// mandelbrot-render past the doubles, as a user runs it: when it goes deep,
// the counts it writes against each pixel's own orbit, its progress and its
// memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "deep_cases.hpp"
#include "deep_renderer.hpp"
#include "deep_view.hpp"
#include "mandelbrot.hpp"
#include "png_reader.hpp"
#include "render_program.hpp"

namespace mandelbrot {
namespace {

using namespace process;
using namespace render_program;
using namespace std::chrono_literals;

// The counts of an NPY file of the given size, or nothing when it is not
// one: its last width * height int64s, little-endian.
std::optional<std::vector<std::int64_t>> npyCounts(const std::string& file,
                                                   std::int64_t width,
                                                   std::int64_t height) {
  const std::string shape = "'shape': (" + std::to_string(height) + ", " +
                            std::to_string(width) + ")";
  const auto n = static_cast<std::size_t>(width * height);
  if (!file.starts_with("\x93NUMPY") || file.find(shape) == std::string::npos ||
      file.size() < 8 * n) {
    return std::nullopt;
  }
  const std::string data = file.substr(file.size() - 8 * n);
  std::vector<std::int64_t> counts(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t bits = 0;
    for (std::size_t b = 8; b-- > 0;) {
      bits = bits << 8 | static_cast<unsigned char>(data[8 * i + b]);
    }
    counts[i] = static_cast<std::int64_t>(bits);
  }
  return counts;
}

// Each pixel's own orbit at the view's precision: the deep definition.
std::vector<std::int64_t> deepCounts(const DeepView& view, std::int64_t radius,
                                     std::int64_t maxIterations) {
  const std::int64_t bits = deepPrecision(view);
  std::vector<std::int64_t> counts;
  for (std::int64_t y = 0; y < view.height; ++y) {
    for (std::int64_t x = 0; x < view.width; ++x) {
      counts.push_back(
          deepPixelCount(view, x, y, radius, maxIterations, bits, nullptr));
    }
  }
  return counts;
}

// The plain loop in doubles, for the same view.
std::vector<std::int64_t> doubleCounts(const Viewport& view,
                                       std::int64_t radius,
                                       std::int64_t maxIterations) {
  std::vector<std::int64_t> counts;
  for (std::int64_t y = 0; y < view.height; ++y) {
    for (std::int64_t x = 0; x < view.width; ++x) {
      counts.push_back(escapeOrbit(getComplexValueForViewPixel(view, x, y),
                                   radius, maxIterations)
                           .count);
    }
  }
  return counts;
}

struct View {
  std::string re;
  std::string im;
  std::string zoom;
};

// Writes the view's counts as NPY with --verbose and the extra arguments;
// the result, and the counts when there is a file.
Result renderCounts(const View& v, std::int64_t maxIterations,
                    const std::vector<std::string>& extra,
                    std::optional<std::vector<std::int64_t>>& counts,
                    std::int64_t width = 40, std::int64_t height = 30) {
  Scratch folder;
  std::vector<std::string> args = {kRender,
                                   "-w",
                                   std::to_string(width),
                                   "-H",
                                   std::to_string(height),
                                   "-c",
                                   v.re + "," + v.im,
                                   "-z",
                                   v.zoom,
                                   "-i",
                                   std::to_string(maxIterations),
                                   "--verbose",
                                   "-o",
                                   folder / "counts.npy"};
  args.insert(args.end(), extra.begin(), extra.end());
  const Result r = run(args);
  counts = npyCounts(readFile(folder / "counts.npy"), width, height);
  return r;
}

// What --verbose says after a deep render at bits of so many pixels, or
// with bits 0 after one in doubles.
std::regex verboseLine(std::int64_t bits, std::int64_t pixels) {
  if (bits == 0) {
    return std::regex(
        "mandelbrot-render: rendered in doubles: " + std::to_string(pixels) +
        " pixels in [0-9]+\\.[0-9]{2} s\n");
  }
  return std::regex(
      "mandelbrot-render: rendered deep at " + std::to_string(bits) +
      " bits: reference orbit of [0-9]+ steps in [0-9]+\\.[0-9]{2}"
      " s, " +
      std::to_string(pixels) +
      " pixels counted in [0-9]+\\.[0-9]{2} s, [0-9]+ redone \\([0-9]+ by "
      "the definition\\)\n");
}

TEST(MandelbrotRender, GoesDeepWhereTheDoublesCannotRenderTheView) {
  struct Case {
    const char* what;
    View view;
    bool deep;
  };
  const Case cases[] = {
      {"pixels 1e-15 apart, doubles 1.1e-16", {"-0.75", "0.1", "1e15"}, false},
      {"pixels closer than the doubles", {"-0.75", "0.1", "1e16"}, true},
      {"coarser doubles at 1.5", {"1.5", "0", "5e15"}, true},
      {"the same zoom, finer doubles at 0.75", {"0.75", "0", "5e15"}, false},
      {"a zoom beyond the doubles", {"-0.75", "0.1", "1e1000"}, true},
      {"a zoom that a double reads as zero", {"0", "0", "1e-400"}, true},
      {"a centre beyond the doubles", {"1e400", "0", "150"}, true},
      {"an offset no double holds",
       {"-1.7490234375" + std::string(390, '0') + "17", "0", "3e400"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DeepView deep{c.view.re, c.view.im, c.view.zoom, 40, 30};
    std::optional<std::vector<std::int64_t>> counts;
    const Result r = renderCounts(c.view, 60, {}, counts);
    EXPECT_EQ(r.status, 0);
    const std::int64_t bits = c.deep ? deepPrecision(deep) : 0;
    EXPECT_TRUE(std::regex_match(r.err, verboseLine(bits, 40 * 30))) << r.err;
    ASSERT_TRUE(counts.has_value());
    if (c.deep) {
      EXPECT_TRUE(*counts == deepCounts(deep, 32, 60));
    } else {
      const Viewport view{std::stod(c.view.re), std::stod(c.view.im),
                          std::stod(c.view.zoom), 40, 30};
      EXPECT_TRUE(*counts == doubleCounts(view, 32, 60));
    }
  }
}

TEST(MandelbrotRender, CountsEachPixelsOwnOrbitWithDeepAtAnyZoom) {
  // At zoom 33000 the doubles tell the pixels apart, but the rounding of a
  // few thousand steps has drifted some orbits from their points' own.
  const View view{"-0.7436", "0.1318", "33000"};
  const DeepView deep{view.re, view.im, view.zoom, 32, 24};
  std::optional<std::vector<std::int64_t>> inDoubles;
  const Result plain = renderCounts(view, 3000, {}, inDoubles, 32, 24);
  std::optional<std::vector<std::int64_t>> own;
  const Result forced = renderCounts(view, 3000, {"--deep"}, own, 32, 24);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(forced.status, 0);
  EXPECT_TRUE(std::regex_match(plain.err, verboseLine(0, 32 * 24)))
      << plain.err;
  EXPECT_TRUE(
      std::regex_match(forced.err, verboseLine(deepPrecision(deep), 32 * 24)))
      << forced.err;
  ASSERT_TRUE(inDoubles && own);
  EXPECT_TRUE(*inDoubles ==
              doubleCounts({-0.7436, 0.1318, 33000.0, 32, 24}, 32, 3000));
  EXPECT_TRUE(*own == deepCounts(deep, 32, 3000));
  EXPECT_FALSE(*own == *inDoubles);
}

TEST(MandelbrotRender, AntiAliasesADeepViewFromItsExactSubpixels) {
  // Each pixel is the mean, rounded half up, of its N x N sub-pixels, which
  // are the pixels of the view N times as deep and N w + N - 1 by
  // N h + N - 1 pixels, each its own orbit's.
  const std::string center =
      "-0.7766105925997018565640395025529947493281703214,"
      "0.1346089616750281660567372702330578095411874962";
  const std::vector<std::string> colours = {"-i",     "3000",     "--coloring",
                                            "smooth", "--period", "32"};
  for (const int n : {2, 3}) {
    SCOPED_TRACE(n);
    Scratch folder;
    const auto render = [&](const std::string& zoom, int width, int height,
                            const std::vector<std::string>& extra,
                            const std::string& name) {
      std::vector<std::string> args = {kRender,
                                       "-c",
                                       center,
                                       "-z",
                                       zoom,
                                       "-w",
                                       std::to_string(width),
                                       "-H",
                                       std::to_string(height),
                                       "-o",
                                       folder / name};
      args.insert(args.end(), colours.begin(), colours.end());
      args.insert(args.end(), extra.begin(), extra.end());
      const Result r = run(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      return testing_png::readPngFile(folder / name);
    };
    const int w = 21, h = 12;
    const auto sampled =
        render("1e20", w, h, {"--samples", std::to_string(n)}, "sampled.png");
    const auto fine = render(std::to_string(n) + "e20", n * w + n - 1,
                             n * h + n - 1, {}, "fine.png");
    ASSERT_TRUE(sampled && fine);
    ASSERT_EQ(sampled->rows.size(), static_cast<std::size_t>(h));
    std::int64_t apart = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int k = 0; k < 3; ++k) {
          int sum = 0;
          for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
              sum += fine->rows[static_cast<std::size_t>(n * y + j)]
                               [static_cast<std::size_t>(3 * (n * x + i) + k)];
            }
          }
          const int mean = (sum + n * n / 2) / (n * n);
          if (sampled->rows[static_cast<std::size_t>(y)]
                           [static_cast<std::size_t>(3 * x + k)] != mean) {
            ++apart;
          }
        }
      }
    }
    EXPECT_EQ(apart, 0);
  }
}

TEST(MandelbrotRender, ShowsTheProgressOfADeepRender) {
  const std::optional<Terminal> terminal = openTerminal();
  if (!terminal) GTEST_SKIP() << "no pseudo-terminal here";
  // Pixels 2 apart: every row but the last lies 2 or more above the real
  // axis and escapes at once. The last is the axis, where 1/4 (pixel 480)
  // creeps up to 1/2 for ever and never repeats. The centre escapes at
  // once, so the reference orbit is soon done.
  Scratch folder;
  Child child = start(
      {kRender, "-c", "64.25,62", "-w", "1024", "-H", "64", "-z", "0.5", "-i",
       "9223372036854775807", "--deep", "-t", "2", "-o", folder / "out.png"},
      {.terminal = terminal->slave.c_str()});
  // Up to the rows' first estimate: the reference orbit's line may have one
  // of its own.
  std::string shown = readTerminal(terminal->master, 60s, " rows");
  if (shown.find(" left", shown.find(" rows")) == std::string::npos) {
    shown += readTerminal(terminal->master, 60s, " left");
  }
  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  const Result r = finish(child);
  close(terminal->master);
  // The reference orbit's line, if it took a second, is ended before the
  // rows' (the terminal makes its line feed \r\n); a shorter line is padded
  // to cover the one before it.
  EXPECT_TRUE(std::regex_match(
      shown,
      std::regex("((\rmandelbrot-render: reference orbit: [0-9]+ of "
                 "16777216 steps \\([0-9]+%\\), [0-9]+\\.[0-9] "
                 "s(, about [0-9]+\\.[0-9] s left)? *)+\r?\n)?"
                 "(\rmandelbrot-render: [0-9]+ of 64 rows \\([0-9]+%\\), "
                 "[0-9]+\\.[0-9] s *)*"
                 "\rmandelbrot-render: 63 of 64 rows \\(98%\\), [0-9]+\\.[0-9] "
                 "s, about [0-9]+\\.[0-9] s left")))
      << shown;
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_TRUE(folder.names().empty());
}

// An orbit that neither escapes nor loses its accuracy, at 3400 bits: its
// preparation takes seconds, and its line tells how far it has come.
TEST(MandelbrotRender, ShowsTheShareOfTheReferenceOrbitDone) {
  const std::optional<Terminal> terminal = openTerminal();
  if (!terminal) GTEST_SKIP() << "no pseudo-terminal here";
  const std::int64_t limit = 3000000;
  const DeepView view{deep_cases::kSeahorseNucleusRe,
                      deep_cases::kSeahorseNucleusIm, "1e1000", 64, 48};
  Scratch folder;
  Child child =
      start({kRender, "-c", std::string(view.centerRe) + "," + view.centerIm,
             "-z", view.zoom, "-w", "64", "-H", "48", "-i",
             std::to_string(limit), "-o", folder / "out.png"},
            {.terminal = terminal->slave.c_str()});
  const std::string shown = readTerminal(terminal->master, 60s, " left");
  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  const Result r = finish(child);
  close(terminal->master);
  EXPECT_TRUE(std::regex_match(
      shown, std::regex("(\rmandelbrot-render: reference orbit: [0-9]+ of " +
                        std::to_string(deepPreparationSteps(view, 2, limit)) +
                        " steps \\([0-9]+%\\), [0-9]+\\.[0-9] s, about "
                        "[0-9]+\\.[0-9] s left *)+")))
      << shown;
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_TRUE(folder.names().empty());
}

TEST(MandelbrotRender, ReportsExhaustedMemoryOfADeepRender) {
  if (builtWithAddressSanitizer()) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool fits;
  };
  // A band for each of 1024 threads, about 1.2 GiB; a small render's bands,
  // a few MiB.
  const Case cases[] = {
      {"1024 threads' bands",
       {"-w", "65536", "-H", "2048", "-t", "1024", "-z", "1e30"},
       false},
      {"a small render", {"-w", "64", "-H", "48", "-z", "1e30"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    const rlim_t bytes = rlim_t{128} << 20;
    std::vector<std::string> args = {kRender, "-c", "-1.25,0.01", "-i", "50"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", folder / "deep.png"});
    const Result r = run(args, {.limits = {{RLIMIT_AS, bytes, bytes}}});
    EXPECT_EQ(r.err, c.fits ? "" : "out of memory");
    EXPECT_EQ(r.status, c.fits ? 0 : 1);
    EXPECT_EQ(folder.names(), c.fits ? std::vector<std::string>{"deep.png"}
                                     : std::vector<std::string>{});
  }
}

// The numbers of a view at the deepest zoom are the largest blocks the render
// asks for, so the lowest limits it can start under run out in MPFR's own
// allocations: each must end as any running out of memory does. The limits
// are found, not fixed, since the libraries' sizes vary between builds.
TEST(MandelbrotRender, RunningOutOfMemoryInTheDeepNumbersIsOneLine) {
  if (builtWithAddressSanitizer()) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
  }
  Scratch folder;
  const std::vector<std::string> args = {
      kRender, "-c", "-1.25,0.01", "-z", "1e100000",
      "-w",    "16", "-H",         "16", "-i",
      "20",    "-t", "1",          "-o", folder / "deep.png"};
  const auto runUnder = [&](rlim_t kib) {
    return run(args, {.limits = {{RLIMIT_AS, kib << 10, kib << 10}}});
  };
  // The least limit, to 64 KiB, under which the render completes.
  rlim_t fails = 1024;
  rlim_t fits = 256 << 10;
  ASSERT_EQ(runUnder(fits).status, 0);
  while (fits - fails > 64) {
    const rlim_t middle = fails + (fits - fails) / 2;
    (runUnder(middle).status == 0 ? fits : fails) = middle;
  }
  std::remove((folder / "deep.png").c_str());
  int outOfMemory = 0;
  for (rlim_t kib = fits - 64; kib + 64 * 24 > fits; kib -= 64) {
    SCOPED_TRACE(kib);
    const Result r = runUnder(kib);
    if (r.status == 127) break;  // too little for the loader to start it
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err == "out of memory" ||
                r.err.starts_with("mandelbrot-render: "))
        << r.err;
    outOfMemory += r.err == "out of memory";
    EXPECT_EQ(folder.names(), std::vector<std::string>{});
  }
  EXPECT_GT(outOfMemory, 0);
}

}  // namespace
}  // namespace mandelbrot
