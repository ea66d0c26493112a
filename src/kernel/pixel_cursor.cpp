#include "pixel_cursor.hpp"

namespace mandelbrot::kernel_detail {

PixelCursor makePixelCursor(const Viewport& view, const PixelRange& range) {
  PixelCursor cursor{view.height,
                     view.zoom,
                     view.centerRe,
                     view.centerIm,
                     static_cast<double>(view.width) / 2.0,
                     static_cast<double>(view.height) / 2.0,
                     mirrorsRows(view) && range.yEnd <= kMirrorRows,
                     range.xBegin,
                     range.xEnd,
                     range.yBegin,
                     range.yEnd - 1,
                     range.yBegin,
                     range.xBegin,
                     0,
                     0.0,
                     nullptr};
  enterRow(cursor);
  return cursor;
}

void fillColumns(PixelCursor& cursor, Columns& columns) {
  const auto w = static_cast<std::size_t>(cursor.xEnd - cursor.xBegin);
  if (w > kCachedColumns) return;
  for (std::size_t i = 0; i < w; ++i) {
    columns.re[i] =
        columnRe(cursor, cursor.xBegin + static_cast<std::int64_t>(i));
  }
  std::fill_n(columns.re.begin() + static_cast<std::ptrdiff_t>(w),
              kColumnPadding, 0.0);
  cursor.columns = columns.re.data();
}

}  // namespace mandelbrot::kernel_detail
