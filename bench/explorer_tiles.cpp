// Where a screen of the explorer's deep tiles spends its time, server-side:
// the 24 tiles a 1280 x 800 page asks for at level 259 around the deep
// benchmark's place (5000 iterations, radius 32, states, as the smooth
// colouring asks), each on one thread, one after the other, split into the
// pixels against the anchor's reference, against their blocks' references
// and left to the definition. `explorer_tiles --definition` times the
// definition's pixels of the screen with deepPixelCount and with the plain
// loop, alternating, medians of 5, on every core.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cell_references.hpp"
#include "deep_reference.hpp"
#include "deep_tiles.hpp"
#include "deep_view.hpp"
#include "deep_view_plain.hpp"
#include "perturbation.hpp"
#include "placement.hpp"
#include "real_axis.hpp"

namespace {

using namespace mandelbrot;
using Clock = std::chrono::steady_clock;

const char* const kRe =
    "-0.7432918908524302029316243259725107571763485581207765818323304541609283"
    "4725747859771865325713319";
const char* const kIm =
    "0.13124055230879760477084590658147814307711415115858400673133394264412244"
    "858044638287048095470625";
constexpr std::int64_t kLevel = 259;
constexpr std::int64_t kRadius = 32;
constexpr std::int64_t kLimit = 5000;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Pixel {
  std::int64_t x, y;
};

struct TileFigures {
  std::int64_t column, row;
  double first = 0, second = 0, definition = 0;
  std::int64_t redone = 0, byDefinition = 0, orbits = 0;
  std::int64_t atLimit = 0, steps = 0;  // of the definition's pixels
};

// One tile as DeepRenderer::counts does it, each part timed.
TileFigures renderTile(const DeepView& view, const DeepReference& reference,
                       std::int64_t column, std::int64_t row, std::int64_t tier,
                       std::vector<Pixel>& left) {
  using namespace deep_detail;
  TileFigures figures{column, row};
  const PixelRange range = deepTileRange(column, row);
  const Placement placement = place(view, reference.orbit);
  Perturbation setup;
  setup.orbit = &reference.orbit;
  setup.table = &reference.table;
  setup.radius = kRadius;
  setup.maxIterations = kLimit;
  const CellReferences cells(view, 32, kRadius, kLimit,
                             deepPrecision(view) + 64, false);
  const CellReferences finer(view, tier > 0 ? tier : 32, kRadius, kLimit,
                             deepPrecision(view) + 64, false);
  const std::int64_t bits = deepPrecision(view);
  std::vector<Pixel> redone;
  auto start = Clock::now();
  // A row's pixels at once, as the renderer hands them to the lanes.
  std::vector<PixelDelta> deltas;
  std::vector<Pixel> at;
  std::vector<PixelOutcome> outcomes;
  for (std::int64_t y = range.yBegin; y < range.yEnd; ++y) {
    deltas.clear();
    at.clear();
    for (std::int64_t x = range.xBegin; x < range.xEnd; ++x) {
      if (2 * y == view.height && onRealSegment(view, x, y)) continue;
      if (const auto pixel = pixelDelta(view, placement, x, y)) {
        deltas.push_back(*pixel);
        at.push_back({x, y});
      } else {
        redone.push_back({x, y});
      }
    }
    outcomes.resize(deltas.size());
    perturbPixels(setup, deltas, outcomes);
    for (std::size_t i = 0; i < deltas.size(); ++i) {
      if (!outcomes[i].vouched) redone.push_back(at[i]);
    }
  }
  figures.first = since(start);
  figures.redone = static_cast<std::int64_t>(redone.size());
  start = Clock::now();
  std::vector<Pixel> mine;
  for (const Pixel& p : redone) {
    if (!cells.perturb(p.x, p.y, true).vouched &&
        (tier == 0 || !finer.perturb(p.x, p.y, true).vouched)) {
      mine.push_back(p);
    }
  }
  figures.second = since(start);
  figures.orbits = cells.made() + finer.made();
  figures.byDefinition = static_cast<std::int64_t>(mine.size());
  start = Clock::now();
  EscapeState state;
  for (const Pixel& p : mine) {
    const std::int64_t n =
        deepPixelCount(view, p.x, p.y, kRadius, kLimit, bits, &state);
    if (n == kLimit) ++figures.atLimit;
    figures.steps += n;
  }
  figures.definition = since(start);
  left.insert(left.end(), mine.begin(), mine.end());
  return figures;
}

// The pixels shared out to every core, as the tiles' bands are.
double onCores(const std::vector<Pixel>& pixels, unsigned cores,
               const std::function<void(const Pixel&)>& work) {
  const auto start = Clock::now();
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < cores; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < pixels.size();) work(pixels[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return since(start);
}

// On every core, and every 50th pixel on one thread, which the machine's
// other work disturbs less.
void timeDefinitions(const DeepView& view, const std::vector<Pixel>& left) {
  const std::int64_t bits = deepPrecision(view);
  std::vector<Pixel> some;
  for (std::size_t i = 0; i < left.size(); i += 50) some.push_back(left[i]);
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  for (const auto& [pixels, cores] :
       {std::pair{&left, all},
        std::pair{static_cast<const std::vector<Pixel>*>(&some), 1u}}) {
    std::vector<double> fast, plain;
    for (int run = 0; run < 5; ++run) {
      fast.push_back(onCores(*pixels, cores, [&](const Pixel& p) {
        EscapeState state;
        deepPixelCount(view, p.x, p.y, kRadius, kLimit, bits, &state);
      }));
      plain.push_back(onCores(*pixels, cores, [&](const Pixel& p) {
        EscapeState state;
        testing_deep::plainDeepPixelCount(view, p.x, p.y, kRadius, kLimit, bits,
                                          &state);
      }));
    }
    std::printf(
        "definition, %zu pixels on %u threads: deepPixelCount %.3f s, the "
        "plain loop %.3f s (medians of 5, alternating): %.2fx\n",
        pixels->size(), cores, median(fast), median(plain),
        median(plain) / median(fast));
  }
  bool same = true;
  for (const Pixel& p : left) {
    EscapeState a, b;
    same = same &&
           deepPixelCount(view, p.x, p.y, kRadius, kLimit, bits, &a) ==
               testing_deep::plainDeepPixelCount(view, p.x, p.y, kRadius,
                                                 kLimit, bits, &b) &&
           std::memcmp(&a, &b, sizeof a) == 0;
  }
  std::printf("%s\n",
              same ? "the same counts and states" : "COUNTS OR STATES DIFFER");
}

}  // namespace

int main(int argc, char** argv) {
  const bool definitions =
      argc > 1 && std::strcmp(argv[1], "--definition") == 0;
  // A second tier of blocks of this side under the 32 x 32 ones, if any.
  const std::int64_t tier =
      argc > 2 && std::strcmp(argv[1], "--tier") == 0 ? std::atoll(argv[2]) : 0;
  const DeepView view = deepLevelView(kRe, kIm, kLevel);
  DeepReferences references(std::int64_t{256} << 20);
  auto start = Clock::now();
  const auto renderer = references.renderer(kRe, kIm, kLevel, kRadius, kLimit);
  std::printf("reference and table: %.3f s\n", since(start));
  const DeepReference& reference = *renderer->reference();
  std::vector<Pixel> left;
  TileFigures sum{};
  double slowest = 0;
  for (std::int64_t row = -2; row < 2; ++row) {
    for (std::int64_t column = -3; column < 3; ++column) {
      const TileFigures t =
          renderTile(view, reference, column, row, tier, left);
      const double total = t.first + t.second + t.definition;
      slowest = std::max(slowest, total);
      std::printf(
          "tile %2lld %2lld: %.3f s: first %.3f s, %5lld redone; %2lld block "
          "orbits %.3f s; %5lld to the definition %.3f s\n",
          static_cast<long long>(t.column), static_cast<long long>(t.row),
          total, t.first, static_cast<long long>(t.redone),
          static_cast<long long>(t.orbits), t.second,
          static_cast<long long>(t.byDefinition), t.definition);
      sum.first += t.first;
      sum.second += t.second;
      sum.definition += t.definition;
      sum.redone += t.redone;
      sum.orbits += t.orbits;
      sum.byDefinition += t.byDefinition;
      sum.atLimit += t.atLimit;
      sum.steps += t.steps;
    }
  }
  std::printf(
      "24 tiles on one thread each: %.3f s in all (slowest %.3f s): first "
      "%.3f s, %lld redone; %lld block orbits %.3f s; %lld to the definition "
      "%.3f s\n",
      sum.first + sum.second + sum.definition, slowest, sum.first,
      static_cast<long long>(sum.redone), static_cast<long long>(sum.orbits),
      sum.second, static_cast<long long>(sum.byDefinition), sum.definition);
  std::printf("the definition's pixels: %lld at the limit, %lld steps in all\n",
              static_cast<long long>(sum.atLimit),
              static_cast<long long>(sum.steps));
  if (definitions) timeDefinitions(view, left);
  return 0;
}
