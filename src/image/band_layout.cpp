#include "band_layout.hpp"

#include <algorithm>

namespace mandelbrot::image_detail {

Layout makeLayout(std::int64_t width, std::int64_t height,
                  std::int64_t bandPixels) {
  Layout layout;
  layout.width = width;
  layout.height = height;
  if (width > kPieceColumns) {
    layout.pieces = (width - 1) / kPieceColumns + 1;
    // pieces <= width and width * height fits (checked by the caller).
    layout.bands = height * layout.pieces;
  } else {
    layout.rowsPerBand =
        std::clamp<std::int64_t>(bandPixels / width, 1, height);
    layout.bands = (height - 1) / layout.rowsPerBand + 1;
  }
  return layout;
}

Band bandAt(const Layout& layout, std::int64_t i) {
  Band band;
  band.index = i;
  band.last = i == layout.bands - 1;
  if (layout.pieces > 1) {
    const std::int64_t y = i / layout.pieces;
    const std::int64_t piece = i % layout.pieces;
    band.range.xBegin = piece * kPieceColumns;
    band.range.xEnd = std::min(layout.width, band.range.xBegin + kPieceColumns);
    band.range.yBegin = y;
    band.range.yEnd = y + 1;
    band.rowStart = piece == 0;
  } else {
    band.range.xEnd = layout.width;
    band.range.yBegin = i * layout.rowsPerBand;
    band.range.yEnd =
        std::min(layout.height, band.range.yBegin + layout.rowsPerBand);
  }
  return band;
}

}  // namespace mandelbrot::image_detail
