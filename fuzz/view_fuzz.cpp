// A random view, range and palette: every available kernel must give the
// plain loop's count and state at escape for every pixel of the range, and
// the batch colouring the colour of each pixel alone. The inputs reach the
// rows wider than the kernel keeps columns of, limits near 2^63 (on views
// whose orbits all escape, so the plain loop ends), and long limits on
// orbits that cycle or fall into a trap.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "coloring.hpp"
#include "input.hpp"
#include "kernel.hpp"
#include "mandelbrot.hpp"

using fuzz::require;
using fuzz::take;

namespace {

using namespace mandelbrot;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A double in [lo, hi) from 16 bits.
double between(std::uint16_t bits, double lo, double hi) {
  return lo + (hi - lo) * (static_cast<double>(bits) / 65536.0);
}

struct Draw {
  Viewport view;
  std::int64_t radius = 32;
  std::int64_t maxIterations = 0;
};

Draw drawView(const std::uint8_t*& data, std::size_t& size) {
  Draw d;
  const auto mode = take<std::uint8_t>(data, size) % 8;
  const auto w = take<std::uint8_t>(data, size);
  const auto h = take<std::uint8_t>(data, size);
  const auto re = take<std::uint16_t>(data, size);
  const auto im = take<std::uint16_t>(data, size);
  const auto scale = take<std::uint16_t>(data, size);
  const auto radiusBits = take<std::uint8_t>(data, size);
  const auto limitBits = take<std::uint16_t>(data, size);
  d.view.zoom = std::ldexp(1.0 + scale / 65536.0, (scale >> 10) % 48 - 2);
  d.radius = radiusBits % 40 - 2;
  switch (mode) {
    case 0:  // wider than the kept columns
      d.view.width = 4088 + w % 64;
      d.view.height = 1 + h % 2;
      d.view.centerRe = between(re, -2.0, 0.5);
      d.view.centerIm = h % 3 == 0 ? 0.0 : between(im, -1.0, 1.0);
      d.maxIterations = limitBits % 64;
      return d;
    case 1:  // near 2^63, right of the cusp and close to the real axis,
             // where the cardioid does not reach: everything escapes
      d.view.width = 1 + w % 8;
      d.view.height = 1 + h % 8;
      d.view.centerRe = between(re, 0.27, 0.4);
      d.view.centerIm = between(im, -1e-4, 1e-4);
      d.view.zoom = std::ldexp(1.0, 17 + scale % 20);
      d.radius = 2 + radiusBits % 30;
      d.maxIterations = kMax - limitBits;
      return d;
    case 2: {  // long limits inside the cardioid, the bulbs and beyond:
               // components of periods 3, 4, 5 and 7 too, and their edges
      static constexpr double kCentres[][2] = {
          {-0.122, 0.745},   {-0.1, 0.0},       {-1.0, 0.0},
          {-1.755, 0.0},     {0.28, 0.53},      {-0.75, 0.05},
          {-1.3107, 0.0},    {-0.5043, 0.5628}, {0.3795, 0.3349},
          {-0.6224, 0.4249}, {-1.9537, 0.0},    {0.2894, 0.489}};
      const auto& c = kCentres[re % 12];
      d.view.width = 1 + w % 6;
      d.view.height = 1 + h % 4;
      d.view.centerRe = c[0];
      d.view.centerIm = c[1];
      d.view.zoom = std::ldexp(1.0, 6 + scale % 30);
      d.maxIterations = 2000 + limitBits % 8000;
      return d;
    }
    case 3: {  // any bits: NaN, infinities, huge and tiny
      d.view.width = w % 9;
      d.view.height = h % 9;
      d.view.centerRe = take<double>(data, size);
      d.view.centerIm = take<double>(data, size);
      d.view.zoom = take<double>(data, size);
      d.maxIterations = limitBits % 120 - 10;
      return d;
    }
    default:  // small views anywhere near the set
      d.view.width = w % 25;
      d.view.height = h % 25;
      d.view.centerRe = between(re, -2.2, 0.8);
      d.view.centerIm = im % 4 == 0 ? 0.0 : between(im, -1.3, 1.3);
      d.maxIterations = limitBits % 1100 - 20;
      return d;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const Draw d = drawView(data, size);
  const auto rangeBits = take<std::uint32_t>(data, size);
  const auto paletteBits = take<std::uint16_t>(data, size);
  const std::int64_t w = d.view.width;
  const std::int64_t h = d.view.height;
  PixelRange r;
  r.xBegin = w == 0 ? 0 : (rangeBits & 0xFFF) % w;
  r.xEnd =
      w == 0 ? 0 : r.xBegin + ((rangeBits >> 12) & 0xFFF) % (w - r.xBegin + 1);
  r.yBegin = h == 0 ? 0 : ((rangeBits >> 24) & 0xF) % h;
  r.yEnd = h == 0 ? 0 : r.yBegin + (rangeBits >> 28) % (h - r.yBegin + 1);
  const auto width = static_cast<std::size_t>(r.xEnd - r.xBegin);
  const std::size_t area = width * static_cast<std::size_t>(r.yEnd - r.yBegin);

  std::vector<Orbit> plain;
  plain.reserve(area);
  for (std::int64_t y = r.yBegin; y < r.yEnd; ++y) {
    for (std::int64_t x = r.xBegin; x < r.xEnd; ++x) {
      plain.push_back(escapeOrbit(getComplexValueForViewPixel(d.view, x, y),
                                  d.radius, d.maxIterations));
    }
  }
  std::vector<std::int64_t> counts(area);
  std::vector<EscapeState> states(area);
  for (RowKernel kernel :
       {RowKernel::Scalar, RowKernel::Sse2, RowKernel::Avx2}) {
    if (!rowKernelAvailable(kernel)) continue;
    escapeCounts(kernel, d.view, d.radius, d.maxIterations, r, counts, states);
    for (std::size_t i = 0; i < area; ++i) {
      require(counts[i] == plain[i].count);
      // A zero's sign is the only freedom a state has.
      require(states[i].re == plain[i].state.re ||
              (std::isnan(states[i].re) && std::isnan(plain[i].state.re)));
      require(states[i].im == plain[i].state.im ||
              (std::isnan(states[i].im) && std::isnan(plain[i].state.im)));
    }
    std::vector<std::int64_t> alone(area);
    escapeCounts(kernel, d.view, d.radius, d.maxIterations, r, alone);
    require(alone == counts);
  }
  const Palette palette{static_cast<Coloring>(paletteBits % 3),
                        1 + (paletteBits >> 2) % 300,
                        d.radius,
                        d.maxIterations,
                        static_cast<std::int64_t>((paletteBits >> 11) % 1000),
                        static_cast<Gradient>((paletteBits >> 21) % 4)};
  std::vector<std::uint8_t> bytes(3 * area);
  colorPixels(palette, counts, states, bytes);
  for (std::size_t i = 0; i < area; ++i) {
    const Color c = colorOfEscape(palette, counts[i], states[i]);
    require(bytes[3 * i] == ((c >> 16) & 0xFF) &&
            bytes[3 * i + 1] == ((c >> 8) & 0xFF) &&
            bytes[3 * i + 2] == (c & 0xFF));
  }
  return 0;
}
