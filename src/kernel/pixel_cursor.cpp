#include "pixel_cursor.hpp"

namespace mandelbrot::kernel_detail {

Queue makeQueue(const Viewport& view, const PixelRange& range) {
  Queue q{view.height,
          view.zoom,
          view.centerRe,
          view.centerIm,
          static_cast<double>(view.width) / 2.0,
          static_cast<double>(view.height) / 2.0,
          view.height <= kExact && range.yEnd <= kExact && view.centerIm == 0.0,
          range.xBegin,
          range.xEnd,
          range.yBegin,
          range.yEnd - 1,
          range.yBegin,
          range.xBegin,
          0,
          0.0,
          nullptr};
  enterRow(q);
  return q;
}

void fillColumns(Queue& q, Columns& columns) {
  const auto w = static_cast<std::size_t>(q.xEnd - q.xBegin);
  if (w > kCachedColumns) return;
  for (std::size_t i = 0; i < w; ++i) {
    columns.re[i] = columnRe(q, q.xBegin + static_cast<std::int64_t>(i));
  }
  std::fill_n(columns.re.begin() + static_cast<std::ptrdiff_t>(w),
              kColumnPadding, 0.0);
  q.columns = columns.re.data();
}

}  // namespace mandelbrot::kernel_detail
