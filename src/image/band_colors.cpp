#include "band_colors.hpp"

#include <algorithm>
#include <cstring>

namespace mandelbrot::image_detail {

namespace {

// Counts below this (and below the limit) take their colour from a table
// made once per render; others are coloured one at a time.
constexpr std::int64_t kMaxTabledCount = 4096;

void putColor(Color c, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>((c >> 16) & 0xFF);
  out[1] = static_cast<std::uint8_t>((c >> 8) & 0xFF);
  out[2] = static_cast<std::uint8_t>(c & 0xFF);
}

}  // namespace

BandColors makeBandColors(const Palette& palette, std::int64_t pixels) {
  BandColors colors;
  colors.palette = palette;
  colors.tabled = !needsStates(palette.coloring);
  if (!colors.tabled) return colors;
  // A small image is not worth a long table.
  const std::int64_t size =
      std::min({std::clamp<std::int64_t>(pixels / 64, 256, kMaxTabledCount),
                std::max<std::int64_t>(palette.maxIterations, 0)});
  colors.tableSize = size;
  colors.table.resize(static_cast<std::size_t>(3 * size));
  for (std::int64_t k = 0; k < size; ++k) {
    putColor(colorOfEscape(palette, k, EscapeState{}),
             colors.table.data() + 3 * k);
  }
  return colors;
}

// colorPixels' colours: a count of the limit or more is black in every
// colouring, and the others read the count alone.
void colorBand(const BandColors& colors, std::span<const std::int64_t> counts,
               std::span<const EscapeState> states, std::uint8_t* rgb) {
  if (!colors.tabled) {
    colorPixels(colors.palette, counts, states,
                std::span<std::uint8_t>(rgb, 3 * counts.size()));
    return;
  }
  const std::int64_t limit = colors.palette.maxIterations;
  const std::uint8_t* table = colors.table.data();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::int64_t c = counts[i];
    std::uint8_t* out = rgb + 3 * i;
    if (c >= 0 && c < colors.tableSize) {
      std::memcpy(out, table + 3 * c, 3);
    } else if (c >= limit) {
      out[0] = out[1] = out[2] = 0;
    } else {
      putColor(colorOfEscape(colors.palette, c, EscapeState{}), out);
    }
  }
}

}  // namespace mandelbrot::image_detail
