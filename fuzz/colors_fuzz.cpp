// Any three doubles to hsbToRgb, any counts to colorMap, any value and a
// bounded width to toHex: each must return, in range, without undefined
// behaviour.
#include <cstdint>

#include "colors.hpp"
#include "hsb.hpp"
#include "input.hpp"
#include "mandelbrot.hpp"

using fuzz::require;
using fuzz::take;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace mandelbrot;
  const auto hue = take<double>(data, size);
  const auto saturation = take<double>(data, size);
  const auto brightness = take<double>(data, size);
  const Color c = hsbToRgb(hue, saturation, brightness);
  require(c >= 0 && c <= 0xFFFFFF);
  const double folded = foldHue(hue);
  require(folded != folded || (folded >= 0.0 && folded < 360.0));

  const auto iterations = take<std::int64_t>(data, size);
  const auto maxIterations = take<std::int64_t>(data, size);
  const Color mapped = colorMap(iterations, maxIterations);
  require(mapped >= 0 && mapped <= 0xFFFFFF);

  const auto x = take<std::int64_t>(data, size);
  const auto len = take<std::uint8_t>(data, size);
  require(toHex(x, len).size() == len);
  require(toString(c).size() == 7);
  return 0;
}
