// A random frame between two random keyframes: FrameBlender's rows must be
// blendPixel's pixels to within 1 in each channel, and on a keyframe
// (scale 1, weight 0) its own middle pixel for pixel. Sizes reach the
// single pixel and odd sides; scales and ratios the whole of 1 to 2.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "frame_blend.hpp"
#include "input.hpp"

using fuzz::require;
using fuzz::take;

namespace {

using namespace mandelbrot;

// A value in [lo, hi] from 16 bits, both ends reachable.
double between(std::uint16_t bits, double lo, double hi) {
  return lo + (hi - lo) * (static_cast<double>(bits) / 65535.0);
}

RgbImage keyframe(std::int64_t width, std::int64_t height,
                  const std::uint8_t*& data, std::size_t& size) {
  RgbImage image{width + 2 * kKeyframeMargin, height + 2 * kKeyframeMargin, {}};
  // Bytes of the input, then a pattern once they run out.
  for (std::int64_t i = 0; i < image.width * image.height * 3; ++i) {
    image.rgb.push_back(size > 0 ? take<std::uint8_t>(data, size)
                                 : static_cast<std::uint8_t>(i * 37));
  }
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::int64_t width = 1 + take<std::uint8_t>(data, size) % 40;
  const std::int64_t height = 1 + take<std::uint8_t>(data, size) % 30;
  const auto mode = take<std::uint8_t>(data, size);
  const double ratio = between(take<std::uint16_t>(data, size), 1.0, 2.0);
  double scale = between(take<std::uint16_t>(data, size), 1.0, ratio);
  double weight = between(take<std::uint16_t>(data, size), 0.0, 1.0);
  if (mode % 4 == 0) {
    scale = 1.0;
    weight = 0.0;
  }
  const bool withHigh = mode % 4 != 1;
  const RgbImage low = keyframe(width, height, data, size);
  const RgbImage high = keyframe(width, height, data, size);
  const FrameBlend blend{&low, withHigh ? &high : nullptr, scale, ratio,
                         weight};
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width * height * 3));
  FrameBlender(blend, width, height).rows(0, height, rgb.data());
  for (std::int64_t y = 0; y < height; ++y) {
    for (std::int64_t x = 0; x < width; ++x) {
      const auto want = blendPixel(blend, width, height, x, y);
      const auto at = static_cast<std::size_t>((y * width + x) * 3);
      for (std::size_t k = 0; k < 3; ++k) {
        require(std::abs(int{rgb[at + k]} - int{want[k]}) <= 1);
        if (scale == 1.0 && weight == 0.0) {
          const auto from = static_cast<std::size_t>(
              ((y + kKeyframeMargin) * low.width + x + kKeyframeMargin) * 3);
          require(rgb[at + k] == low.rgb[from + k]);
        }
      }
    }
  }
  return 0;
}
