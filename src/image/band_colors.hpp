#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "coloring.hpp"
#include "kernel.hpp"

namespace mandelbrot::image_detail {

/// How one render's bands get their colours: for the colourings that read
/// only the count, from a table of the small counts' colours made once.
struct BandColors {
  Palette palette;
  bool tabled = false;
  std::int64_t tableSize = 0;
  std::vector<std::uint8_t> table;  // 3 bytes per count
};

/// The colours for a render of `pixels` pixels, which sets how long a table
/// pays. Ends the process as colorOfEscape does for a palette it rejects.
BandColors makeBandColors(const Palette& palette, std::int64_t pixels);

/// colorPixels of the counts and states (read only where the colouring
/// needs them) into rgb, 3 bytes per pixel.
void colorBand(const BandColors& colors, std::span<const std::int64_t> counts,
               std::span<const EscapeState> states, std::uint8_t* rgb);

}  // namespace mandelbrot::image_detail
