#include "coloring.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "checks.hpp"
#include "hsb.hpp"
#include "mandelbrot.hpp"

namespace mandelbrot {

std::string_view coloringName(Coloring coloring) {
  return kColoringNames[static_cast<std::size_t>(coloring)];
}

std::string_view gradientName(Gradient gradient) {
  return kGradientNames[static_cast<std::size_t>(gradient)];
}

namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// A gradient: colours at positions 0..1 of a turn, the last the first
// again. No stop is black, and no colour between two stops is, so black
// stays the limit's alone.
struct Stop {
  double at;
  double r, g, b;
};
using Stops = std::span<const Stop>;

// Deep blue through white to gold and back: the smooth colouring's own.
constexpr std::array<Stop, 6> kStandard{{{0.0, 0.0, 7.0, 100.0},
                                         {0.16, 32.0, 107.0, 203.0},
                                         {0.42, 237.0, 255.0, 255.0},
                                         {0.6425, 255.0, 170.0, 0.0},
                                         {0.8575, 0.0, 2.0, 0.0},
                                         {1.0, 0.0, 7.0, 100.0}}};
constexpr std::array<Stop, 5> kFire{{{0.0, 40.0, 0.0, 8.0},
                                     {0.3, 200.0, 24.0, 0.0},
                                     {0.6, 255.0, 170.0, 20.0},
                                     {0.8, 255.0, 250.0, 200.0},
                                     {1.0, 40.0, 0.0, 8.0}}};
constexpr std::array<Stop, 5> kOcean{{{0.0, 2.0, 16.0, 48.0},
                                      {0.35, 0.0, 110.0, 160.0},
                                      {0.6, 120.0, 230.0, 220.0},
                                      {0.8, 250.0, 250.0, 235.0},
                                      {1.0, 2.0, 16.0, 48.0}}};
constexpr std::array<Stop, 3> kGrey{{{0.0, 24.0, 24.0, 24.0},
                                     {0.5, 250.0, 250.0, 250.0},
                                     {1.0, 24.0, 24.0, 24.0}}};

Stops stopsOf(Gradient gradient) {
  switch (gradient) {
    case Gradient::Standard:
      break;
    case Gradient::Fire:
      return kFire;
    case Gradient::Ocean:
      return kOcean;
    case Gradient::Grey:
      return kGrey;
  }
  return kStandard;
}

// A component in 0..255 from a value the gradient keeps within it; NaN
// cannot occur, but would give 0 rather than undefined behaviour.
std::int64_t component(double value) {
  if (!(value >= 0.0)) return 0;
  if (value >= 255.0) return 255;
  return static_cast<std::int64_t>(value);
}

Color gradientAt(Stops stops, double t) {
  std::size_t k = 1;
  while (k + 1 < stops.size() && t > stops[k].at) ++k;
  const Stop& a = stops[k - 1];
  const Stop& b = stops[k];
  const double f = (t - a.at) / (b.at - a.at);
  return rgb(component(a.r + (b.r - a.r) * f), component(a.g + (b.g - a.g) * f),
             component(a.b + (b.b - a.b) * f));
}

Color smoothColor(const Palette& palette, std::int64_t count,
                  EscapeState state) {
  const auto n = static_cast<double>(count);
  double mu = n;
  const double logRadius = std::log(static_cast<double>(palette.radius));
  if (logRadius > 0.0) {
    const double nu =
        n + 1.0 -
        std::log2(std::log(std::hypot(state.re, state.im)) / logRadius);
    if (std::isfinite(nu)) mu = nu;
  }
  // mu >= 0 away from rounding; the turn is taken in [0, 1) either way.
  // With no offset the sum is mu itself.
  const double turns = (mu + static_cast<double>(palette.offset)) /
                       static_cast<double>(palette.period);
  const double t = turns - std::floor(turns);
  return gradientAt(stopsOf(palette.gradient), t >= 0.0 && t < 1.0 ? t : 0.0);
}

// The count's place in its turn, 0..period-1, negative counts included.
std::int64_t phaseOf(const Palette& palette, std::int64_t count) {
  const std::int64_t r = count % palette.period;
  return r < 0 ? r + palette.period : r;
}

// Both phases are below the period, so their sum cannot overflow, as
// count + offset could.
Color cyclicColor(const Palette& palette, std::int64_t count) {
  std::int64_t phase =
      phaseOf(palette, count) + phaseOf(palette, palette.offset);
  if (phase >= palette.period) phase -= palette.period;
  const double t =
      static_cast<double>(phase) / static_cast<double>(palette.period);
  if (palette.gradient != Gradient::Standard) {
    return gradientAt(stopsOf(palette.gradient), t);
  }
  return hsbToRgb(
      360.0 * static_cast<double>(phase) / static_cast<double>(palette.period),
      1.0, 1.0);
}

void putColor(Color c, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>((c >> 16) & 0xFF);
  out[1] = static_cast<std::uint8_t>((c >> 8) & 0xFF);
  out[2] = static_cast<std::uint8_t>(c & 0xFF);
}

// Counts below this (and below the limit) take their colour from a table
// made once per render; others are coloured one at a time.
constexpr std::int64_t kMaxTabledCount = 4096;

// The cyclic colours of one turn are computed once when a turn is short
// enough to keep and to pay for itself.
constexpr std::int64_t kTabledPeriod = 4096;

}  // namespace

bool needsStates(Coloring coloring) { return coloring == Coloring::Smooth; }

Color colorOfEscape(const Palette& palette, std::int64_t count,
                    EscapeState state) {
  checkedRange(palette.period, 1, kMaxInt);
  checkedRange(palette.offset, 0, kMaxInt);
  switch (palette.coloring) {
    case Coloring::Classic:
      return colorMap(count, palette.maxIterations);
    case Coloring::Cyclic:
      if (count >= palette.maxIterations) return rgb(0, 0, 0);
      return cyclicColor(palette, count);
    case Coloring::Smooth:
      if (count >= palette.maxIterations) return rgb(0, 0, 0);
      return smoothColor(palette, count, state);
  }
  return rgb(0, 0, 0);
}

void colorPixels(const Palette& palette, std::span<const std::int64_t> counts,
                 std::span<const EscapeState> states,
                 std::span<std::uint8_t> rgbBytes) {
  checkedRange(palette.period, 1, kMaxInt);
  checkedRange(palette.offset, 0, kMaxInt);
  const auto n = static_cast<std::int64_t>(counts.size());
  if (n == 0) return;
  checkedIndex(3 * n - 1, static_cast<std::int64_t>(rgbBytes.size()));
  if (needsStates(palette.coloring)) {
    checkedIndex(n - 1, static_cast<std::int64_t>(states.size()));
  }
  std::uint8_t* out = rgbBytes.data();
  if (palette.coloring == Coloring::Classic) {
    // colorMap's own table, a block at a time.
    std::array<Color, 1024> block;
    for (std::size_t i = 0; i < counts.size(); i += block.size()) {
      const auto part =
          counts.subspan(i, std::min(block.size(), counts.size() - i));
      colorMapCounts(part, palette.maxIterations, block);
      for (std::size_t k = 0; k < part.size(); ++k)
        putColor(block[k], out + 3 * (i + k));
    }
    return;
  }
  if (palette.coloring == Coloring::Cyclic &&
      palette.period <= std::min(kTabledPeriod, n / 4)) {
    std::array<Color, kTabledPeriod> turn;
    for (std::int64_t k = 0; k < palette.period; ++k) {
      turn[static_cast<std::size_t>(k)] = cyclicColor(palette, k);
    }
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const std::int64_t c = counts[i];
      putColor(c >= palette.maxIterations
                   ? rgb(0, 0, 0)
                   : turn[static_cast<std::size_t>(phaseOf(palette, c))],
               out + 3 * i);
    }
    return;
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const EscapeState s = states.empty() ? EscapeState{} : states[i];
    putColor(colorOfEscape(palette, counts[i], s), out + 3 * i);
  }
}

CountColors makeCountColors(const Palette& palette, std::int64_t pixels) {
  CountColors colors;
  colors.palette = palette;
  if (needsStates(palette.coloring)) return colors;
  // A small image is not worth a long table.
  const std::int64_t size =
      std::min({std::clamp<std::int64_t>(pixels / 64, 256, kMaxTabledCount),
                std::max<std::int64_t>(palette.maxIterations, 0)});
  colors.table.resize(static_cast<std::size_t>(3 * size));
  for (std::int64_t k = 0; k < size; ++k) {
    putColor(colorOfEscape(palette, k, EscapeState{}),
             colors.table.data() + 3 * k);
  }
  return colors;
}

// colorPixels' colours: a count of the limit or more is black in every
// colouring, and the others read the count alone.
void colorCounts(const CountColors& colors,
                 std::span<const std::int64_t> counts,
                 std::span<const EscapeState> states, std::uint8_t* rgb) {
  if (needsStates(colors.palette.coloring)) {
    colorPixels(colors.palette, counts, states,
                std::span<std::uint8_t>(rgb, 3 * counts.size()));
    return;
  }
  const std::int64_t limit = colors.palette.maxIterations;
  const std::uint8_t* table = colors.table.data();
  const auto tableSize = static_cast<std::int64_t>(colors.table.size() / 3);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::int64_t c = counts[i];
    std::uint8_t* out = rgb + 3 * i;
    if (c >= 0 && c < tableSize) {
      std::memcpy(out, table + 3 * c, 3);
    } else if (c >= limit) {
      out[0] = out[1] = out[2] = 0;
    } else {
      putColor(colorOfEscape(colors.palette, c, EscapeState{}), out);
    }
  }
}

}  // namespace mandelbrot
