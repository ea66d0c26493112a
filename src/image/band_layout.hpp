#pragma once

#include <cstdint>

#include "kernel.hpp"

namespace mandelbrot::image_detail {

/// The most columns of a band: a row wider than this is cut into pieces of
/// this many columns, one band each.
constexpr std::int64_t kPieceColumns = std::int64_t{1} << 16;

/// A band of about this many pixels is rendered, coloured and encoded by one
/// worker in one go: large enough that the kernel's and zlib's costs per call
/// vanish, small enough that a band per thread and a window of encoded bands
/// stay a few MiB. kPieceColumns is as large, so that any width has bounded
/// bands and a single row spreads over the threads.
constexpr std::int64_t kBandPixels = std::int64_t{1} << 16;

/// A deep pixel costs a thousand double ones and more: bands of a row or a
/// few spread even a small deep image over the threads, and the costs per
/// band stay small beside their pixels'.
constexpr std::int64_t kDeepBandPixels = std::int64_t{1} << 10;

/// How an image is cut into bands. Band i covers rows
/// [i * rowsPerBand, ...) when rows are whole (pieces == 1), or piece
/// i % pieces of row i / pieces when they are cut.
struct Layout {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t pieces = 1;
  std::int64_t rowsPerBand = 1;
  std::int64_t bands = 0;
};

/// One band of a layout: its number and pixels, whether it holds the first
/// columns of its rows, and whether it is the image's last.
struct Band {
  std::int64_t index = 0;
  PixelRange range;
  bool rowStart = true;
  bool last = false;
};

/// The cut of an image of at least one pixel whose width * height fits in
/// 64 bits into bands of about bandPixels pixels (1 or more; a band holds at
/// least a row or a piece). It depends only on its arguments, so the file is
/// the same for every thread count.
Layout makeLayout(std::int64_t width, std::int64_t height,
                  std::int64_t bandPixels);

/// Band i of the layout, for 0 <= i < layout.bands.
Band bandAt(const Layout& layout, std::int64_t i);

}  // namespace mandelbrot::image_detail
