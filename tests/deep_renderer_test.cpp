#include "deep_renderer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "deep_cases.hpp"
#include "deep_view.hpp"

namespace mandelbrot {
namespace {

using deep_cases::DeepCase;

// The definition at p and 2p bits for every pixel, on a few threads: the
// oracle is by far the slowest part of these tests.
struct Oracle {
  std::vector<std::int64_t> counts;   // at p bits
  std::vector<std::int64_t> doubled;  // at 2p bits
  std::vector<EscapeState> states;    // at p bits
  std::vector<EscapeState> doubledStates;
};

Oracle oracleOf(const DeepCase& c) {
  const DeepView& view = c.view;
  const auto n = static_cast<std::size_t>(view.width * view.height);
  Oracle oracle{std::vector<std::int64_t>(n), std::vector<std::int64_t>(n),
                std::vector<EscapeState>(n), std::vector<EscapeState>(n)};
  const std::int64_t bits = deepPrecision(view);
  const unsigned threads =
      std::clamp(std::thread::hardware_concurrency(), 1u, 6u);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::size_t i = t; i < n; i += threads) {
        const auto x = static_cast<std::int64_t>(i) % view.width;
        const auto y = static_cast<std::int64_t>(i) / view.width;
        oracle.counts[i] = deepPixelCount(view, x, y, c.radius, c.limit, bits,
                                          &oracle.states[i]);
        oracle.doubled[i] = deepPixelCount(view, x, y, c.radius, c.limit,
                                           2 * bits, &oracle.doubledStates[i]);
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  return oracle;
}

// Every pixel whose count the definition gives alike at p and 2p bits must
// have that count; a state must be near the definition's where the
// definition's own are near each other.
void expectDefinitionsCounts(const DeepCase& c, const Oracle& oracle,
                             const DeepRenderer& renderer) {
  const DeepView& view = c.view;
  const auto n = static_cast<std::size_t>(view.width * view.height);
  std::vector<std::int64_t> counts(n);
  std::vector<EscapeState> states(n);
  renderer.counts({0, view.width, 0, view.height}, counts, states);
  std::int64_t wrong = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (oracle.counts[i] != oracle.doubled[i]) continue;
    if (counts[i] != oracle.counts[i]) {
      if (++wrong <= 5) {
        ADD_FAILURE() << "pixel " << i % static_cast<std::size_t>(view.width)
                      << "," << i / static_cast<std::size_t>(view.width) << ": "
                      << counts[i] << " instead of " << oracle.counts[i];
      }
      continue;
    }
    const EscapeState& want = oracle.doubledStates[i];
    const double size = std::max(1.0, std::hypot(want.re, want.im));
    if (std::hypot(oracle.states[i].re - want.re,
                   oracle.states[i].im - want.im) > 1e-12 * size) {
      continue;
    }
    // Within the renderer's tolerance of the true z, which is within
    // 1e-12 of the definition's.
    const double tolerance = (0x1p-10 + 2e-12) * size;
    EXPECT_NEAR(states[i].re, want.re, tolerance) << "pixel " << i;
    EXPECT_NEAR(states[i].im, want.im, tolerance) << "pixel " << i;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace

namespace deep_cases {
// Named in the test's output rather than dumped as bytes.
void PrintTo(const DeepCase& c, std::ostream* out) { *out << c.name; }
}  // namespace deep_cases

namespace {

class DeepRendererMatches : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepRendererMatches, EveryWellConditionedPixel) {
  const DeepCase& c = GetParam();
  const Oracle oracle = oracleOf(c);
  const struct {
    const char* name;
    DeepOptions options;
  } variants[] = {
      {"default", {}},
      {"no table", {false, false}},
      {"extended", {true, true}},
      {"extended, no table", {false, true}},
  };
  const auto reference = makeDeepReference(c.view, c.radius, c.limit);
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.name);
    const DeepRenderer renderer(c.view, c.radius, c.limit, reference,
                                variant.options);
    expectDefinitionsCounts(c, oracle, renderer);
    std::printf("[ %s, %s: %lld of %lld pixels redone ]\n", c.name,
                variant.name, static_cast<long long>(renderer.stats().redone),
                static_cast<long long>(renderer.stats().pixels));
  }
}

INSTANTIATE_TEST_SUITE_P(Views, DeepRendererMatches,
                         ::testing::ValuesIn(deep_cases::kCases),
                         [](const auto& param) {
                           std::string name = param.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace mandelbrot
