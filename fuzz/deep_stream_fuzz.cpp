// A random small deep view (decimal centre and zoom, zero spelled many ways
// on the axis), colouring, format and thread count: streamImage with the
// view's DeepRenderer must write each pixel's own orbit, the deep
// definition, whichever rows it mirrors.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coloring.hpp"
#include "deep_renderer.hpp"
#include "deep_view.hpp"
#include "image_stream.hpp"
#include "input.hpp"

using fuzz::require;
using fuzz::take;

namespace {

using namespace mandelbrot;

// A decimal from the bits: a sign, digits around a point, an exponent;
// zero now and then, in one of its spellings.
std::string decimal(std::uint32_t bits, int exponentBase, bool positive) {
  static const char* const zeros[] = {"0", "-0", "+0.000", ".0e-99", "0e5"};
  if (!positive && bits % 8 == 0) return zeros[(bits >> 3) % 5];
  std::string text = !positive && (bits & 0x10) != 0 ? "-" : "";
  const std::string digits = std::to_string(1 + (bits >> 5) % 99991);
  const std::size_t point = (bits >> 22) % (digits.size() + 1);
  text += digits.substr(0, point) + "." + digits.substr(point);
  if (text.back() == '.' && point == 0) text += "0";
  const int exponent = exponentBase + static_cast<int>((bits >> 26) % 16) - 8;
  return text + "e" + std::to_string(exponent);
}

std::string ppmOf(std::int64_t width, std::int64_t height,
                  const std::vector<std::uint8_t>& rgb) {
  return "P6\n" + std::to_string(width) + " " + std::to_string(height) +
         "\n255\n" + std::string(rgb.begin(), rgb.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const auto reBits = take<std::uint32_t>(data, size);
  const auto imBits = take<std::uint32_t>(data, size);
  const auto zoomBits = take<std::uint32_t>(data, size);
  const auto shape = take<std::uint16_t>(data, size);
  const auto heightBits = take<std::uint8_t>(data, size);
  const auto paletteBits = take<std::uint16_t>(data, size);
  DeepView view{decimal(reBits, -1, false), decimal(imBits, -1, false),
                decimal(zoomBits, 1 + (zoomBits & 7) * 4, true),
                1 + (shape & 0x3F), 1 + heightBits % 100};
  const Palette palette{static_cast<Coloring>(paletteBits % 3),
                        1 + (paletteBits >> 2) % 50,
                        1 + (paletteBits >> 8) % 40, (paletteBits >> 4) % 150};
  // Bands of 1024 pixels: 64 columns and 100 rows make up to 7 of them,
  // enough for whole bands below the axis to be copies.
  const auto format = static_cast<ImageFormat>(1 + (shape >> 6) % 2);
  const std::int64_t threads = 1 + (shape >> 7) % 4;
  require(!deepViewError(view).has_value());

  const std::int64_t bits = deepPrecision(view);
  std::vector<std::int64_t> counts;
  std::vector<std::uint8_t> rgb;
  for (std::int64_t y = 0; y < view.height; ++y) {
    for (std::int64_t x = 0; x < view.width; ++x) {
      EscapeState state;
      counts.push_back(deepPixelCount(view, x, y, palette.radius,
                                      palette.maxIterations, bits, &state));
      const Color color = colorOfEscape(palette, counts.back(), state);
      for (const int shift : {16, 8, 0}) {
        rgb.push_back(static_cast<std::uint8_t>((color >> shift) & 0xFF));
      }
    }
  }
  ImageJob job{
      {0.0, 0.0, 1.0, view.width, view.height}, palette, format, threads};
  job.deep = std::make_shared<const DeepRenderer>(view, palette.radius,
                                                  palette.maxIterations);
  std::string file;
  streamImage(job, [&](std::span<const std::uint8_t> bytes) {
    file.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  if (format == ImageFormat::Ppm) {
    require(file == ppmOf(view.width, view.height, rgb));
    return 0;
  }
  // NPY: the counts are the file's last 8 bytes a pixel, little-endian.
  require(file.size() >= 8 * counts.size());
  const std::size_t start = file.size() - 8 * counts.size();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::uint64_t value = 0;
    for (std::size_t b = 8; b-- > 0;) {
      value = value << 8 | static_cast<unsigned char>(file[start + 8 * i + b]);
    }
    require(static_cast<std::int64_t>(value) == counts[i]);
  }
  return 0;
}
