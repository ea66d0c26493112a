// A random small geometry (any zoom bits, any radius, a bounded iteration
// limit, any band of rows): generateImage and every available kernel must
// give generatePixel's colour for every pixel they render. Now and then the
// geometry is instead one row wider than the kernels keep columns for, or a
// tiny image with a limit up to 2^63 - 1 whose orbits all end soon, or a
// zoom where some state of an orbit lies at the radius.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "input.hpp"
#include "kernel.hpp"
#include "mandelbrot.hpp"
#include "oracle.hpp"

using fuzz::require;
using fuzz::take;

namespace {

using namespace mandelbrot;

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

struct Geometry {
  std::int64_t width, height;
  double zoom;
  std::int64_t radius, maxIterations;
};

// The plain loop's colour: generatePixel's, when the limit is small or the
// orbit escapes soon. For a larger limit, the limit's colour where the
// orbit comes back to a state it had (as a value) or has a NaN part, since
// it then never escapes: a repeat repeats forever, and after a NaN part
// both parts are NaN, whose hypot is NaN. False where none of these happens
// soon, or the repeat is longer than 16 states (the kernels are sure to see
// repeats of up to 64, comparing every ninth state with one saved 576 steps
// apart; 16 is well within that): they would rightly run to the limit.
bool plainColour(const Geometry& g, std::int64_t x, std::int64_t y,
                 Color& colour) {
  constexpr std::int64_t kBudget = 2048;
  if (g.maxIterations <= kBudget) {
    colour = generatePixel(x, y, g.height, g.width, g.zoom, g.radius,
                           g.maxIterations);
    return true;
  }
  using testing_oracle::Fate;
  const Complex c = getComplexValueForPixel(x, y, g.height, g.width, g.zoom);
  const testing_oracle::OrbitEnd end =
      testing_oracle::plainOrbitEnd(c, g.radius, kBudget);
  switch (end.fate) {
    case Fate::kEscapes:
      colour = generatePixel(x, y, g.height, g.width, g.zoom, g.radius,
                             g.maxIterations);
      return true;
    case Fate::kRepeats:
      if (end.period > 16) return false;
      colour = colorMap(g.maxIterations, g.maxIterations);
      return true;
    case Fate::kTurnsNaN:
      colour = colorMap(g.maxIterations, g.maxIterations);
      return true;
    case Fate::kUnknown:
      break;
  }
  return false;
}

// A zoom where pixel (x, y)'s colour changes between lo and hi, down to
// adjacent doubles, then moved by nudge doubles: there some state of its
// orbit lies within a few ulps of the radius, often close enough for the
// kernels to hand it to hypot, which random zooms almost never do.
double zoomAtTheRadius(Geometry g, std::int64_t x, std::int64_t y, double lo,
                       double hi, int nudge) {
  auto colour = [&](double zoom) {
    return generatePixel(x, y, g.height, g.width, zoom, g.radius,
                         g.maxIterations);
  };
  const Color atLo = colour(lo);
  if (atLo == colour(hi)) return lo;
  for (int i = 0; i < 200 && std::nextafter(lo, hi) != hi; ++i) {
    const double mid = lo + (hi - lo) / 2.0;
    (colour(mid) == atLo ? lo : hi) = mid;
  }
  for (; nudge > 0; --nudge) lo = std::nextafter(lo, hi);
  for (; nudge < 0; ++nudge) lo = std::nextafter(lo, -hi);
  return lo;
}

bool sameMagnitude(double a, double b) {
  return std::bit_cast<std::uint64_t>(std::abs(a)) ==
         std::bit_cast<std::uint64_t>(std::abs(b));
}

// The kernel itself on a row wider than the columns it keeps (generateRows
// hands it slices no wider): counts and escape states against escapeOrbit.
void checkWideRow(const Geometry& g) {
  const Viewport view{0.0, 0.0, g.zoom, g.width, 1};
  const auto width = static_cast<std::size_t>(g.width);
  std::vector<std::int64_t> counts(width);
  std::vector<EscapeState> states(width);
  for (RowKernel kernel :
       {RowKernel::Scalar, RowKernel::Sse2, RowKernel::Avx2}) {
    if (!rowKernelAvailable(kernel)) continue;
    escapeCounts(kernel, view, g.radius, g.maxIterations, {0, g.width, 0, 1},
                 counts, states);
    for (std::size_t x = 0; x < width; ++x) {
      const Orbit plain = escapeOrbit(
          getComplexValueForViewPixel(view, static_cast<std::int64_t>(x), 0),
          g.radius, g.maxIterations);
      require(counts[x] == plain.count &&
              sameMagnitude(states[x].re, plain.state.re) &&
              sameMagnitude(states[x].im, plain.state.im));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const auto widthBits = take<std::uint8_t>(data, size);
  const auto heightBits = take<std::uint8_t>(data, size);
  const auto zoom = take<double>(data, size);
  const auto radiusBits = take<std::int64_t>(data, size);
  const auto limitBits = take<std::uint16_t>(data, size);
  const auto bandBits = take<std::uint16_t>(data, size);
  const auto shape = take<std::uint8_t>(data, size);
  const auto pixelBits = take<std::uint16_t>(data, size);
  const auto nudge = take<std::int8_t>(data, size);
  // Mostly small radii, where orbits are long; sometimes any 64-bit value.
  const std::int64_t radius =
      (radiusBits & 1) != 0 ? radiusBits : (radiusBits >> 1) % 40 - 2;
  Geometry g{widthBits % 25, heightBits % 25, zoom, radius,
             limitBits % 1100 - 20};
  if (shape % 16 == 1) {
    // One row wider than the columns the kernel keeps, with a small limit.
    g.width = 4097 + widthBits % 52;
    g.height = 1;
    g.maxIterations = limitBits % 80 - 4;
  } else if (shape % 16 == 2) {
    // A tiny image and a limit from 2^63 - 1 down, or any above 1100; the
    // zoom mostly where the set fills a good part of it.
    g.width = widthBits % 13;
    g.height = heightBits % 15;
    if ((shape & 0x10) == 0) {
      g.zoom = std::copysign(
          std::ldexp(1.0 + static_cast<double>(pixelBits & 0xFF) / 256.0,
                     (pixelBits >> 8) % 5),
          zoom);
    }
    g.maxIterations = (limitBits & 1) != 0
                          ? kMaxInt - (limitBits >> 1)
                          : std::int64_t{1100} << (limitBits >> 1) % 53;
  } else if (shape % 16 == 3) {
    // A small image with one pixel's orbit at the radius, seen in the first
    // steps or after them.
    g.width = 1 + widthBits % 40;
    g.height = 1 + heightBits % 3;
    g.radius = 2 + ((radiusBits >> 1) & 0xFF) % 11;
    g.maxIterations = 17 + limitBits % 200;
    const double lo =
        std::ldexp(1.0 + static_cast<double>((radiusBits >> 8) & 0xFF) / 256.0,
                   (limitBits >> 8) % 12 - 4);
    g.zoom = zoomAtTheRadius(g, (pixelBits & 0xFF) % g.width,
                             (pixelBits >> 8) % g.height,
                             std::signbit(zoom) ? -lo : lo,
                             std::signbit(zoom) ? -2.0 * lo : 2.0 * lo, nudge);
  }
  const std::int64_t yBegin = g.height == 0 ? 0 : (bandBits & 0xFF) % g.height;
  const std::int64_t yEnd =
      g.height == 0 ? 0 : yBegin + (bandBits >> 8) % (g.height - yBegin + 1);

  Image plain = newImage(g.width, g.height);
  for (std::int64_t y = 0; y < g.height; ++y) {
    for (std::int64_t x = 0; x < g.width; ++x) {
      // An orbit that does not end soon is left out: the kernels would
      // rightly spend its limit on it.
      if (!plainColour(g, x, y,
                       plain[static_cast<std::size_t>(y)]
                            [static_cast<std::size_t>(x)])) {
        return 0;
      }
    }
  }
  require(generateImage(g.width, g.height, g.zoom, g.radius, g.maxIterations) ==
          plain);
  for (RowKernel kernel :
       {RowKernel::Scalar, RowKernel::Sse2, RowKernel::Avx2}) {
    if (!rowKernelAvailable(kernel)) continue;
    Image band = newImage(g.width, g.height);
    generateRowsWith(kernel, band, g.width, g.height, g.zoom, g.radius,
                     g.maxIterations, yBegin, yEnd);
    for (std::int64_t y = 0; y < g.height; ++y) {
      const bool inBand = y >= yBegin && y < yEnd;
      require(band[static_cast<std::size_t>(y)] ==
              (inBand ? plain[static_cast<std::size_t>(y)]
                      : std::vector<Color>(static_cast<std::size_t>(g.width))));
    }
  }
  if (shape % 16 == 1) checkWideRow(g);
  return 0;
}
