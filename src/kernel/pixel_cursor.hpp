#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "kernel.hpp"
#include "output.hpp"

namespace mandelbrot::kernel_detail {

// The pixels of a range, row by row, left to right, skipping the rows that
// are mirror images of rows already computed. Pixel i of the range (row
// major) has its count at counts[i] and, when kept, its state at states[i].
//
// Mirror symmetry: for height and rows up to 2^53 every row index and height
// / 2.0 are exact doubles, and the real value of height / 2 - (height - y) is
// the negation of height / 2 - y. Rounding to nearest is symmetric, so the
// offsets of rows y and height - y are exact negations, and so are their
// quotients by zoom; with a centre whose imaginary part is zero, adding it
// changes neither (up to a zero's sign). With c' = conj(c), the orbit
// z' = conj(z) holds step by step: re' = c.re + (re^2 - im^2) is unchanged,
// and the imaginary part c.im + (re*im + im*re) flips sign exactly, since
// every operation commutes with negation (up to a zero's sign, which the
// values above do not depend on). hypot ignores signs, so both rows get the
// same counts, and conjugate states.

/// A range's pixels, row by row, left to right, the mirrored rows skipped.
struct PixelCursor {
  std::int64_t height;
  double zoom;
  double centerRe;
  double centerIm;
  double halfWidth;
  double halfHeight;
  bool mirror;
  std::int64_t xBegin;
  std::int64_t xEnd;
  std::int64_t yBegin;
  std::int64_t lastRow;
  std::int64_t y;   // current row
  std::int64_t x;   // next column
  std::size_t row;  // index of the current row's first pixel
  double ci;
  // The real part of each column of the range, the same for every row, when
  // the range is narrow enough to keep them; padded with zeros for a
  // group's last lanes.
  const double* columns;
};

/// Whether row y is a copy of an earlier row of the range.
inline bool mirrored(const PixelCursor& cursor, std::int64_t y) {
  const std::int64_t m = cursor.height - y;
  return cursor.mirror && m >= cursor.yBegin && m < y;
}

/// The index of row y's first pixel in the range.
inline std::size_t rowIndex(const PixelCursor& cursor, std::int64_t y) {
  return static_cast<std::size_t>((y - cursor.yBegin) *
                                  (cursor.xEnd - cursor.xBegin));
}

/// Moves from row cursor.y, or the first after it that is no copy, to its
/// first pixel.
inline void enterRow(PixelCursor& cursor) {
  while (cursor.y <= cursor.lastRow && mirrored(cursor, cursor.y)) ++cursor.y;
  if (cursor.y > cursor.lastRow) return;
  cursor.row = rowIndex(cursor, cursor.y);
  cursor.ci = cursor.centerIm +
              (cursor.halfHeight - static_cast<double>(cursor.y)) / cursor.zoom;
  cursor.x = cursor.xBegin;
}

/// The cursor at the first pixel of range.
PixelCursor makePixelCursor(const Viewport& view, const PixelRange& range);

/// The real part of column x: getComplexValueForViewPixel's operations.
inline double columnRe(const PixelCursor& cursor, std::int64_t x) {
  return cursor.centerRe +
         (static_cast<double>(x) - cursor.halfWidth) / cursor.zoom;
}

/// The next pixel's index and point, or false when the range is done.
inline bool nextPixel(PixelCursor& cursor, std::size_t& index, double& cr,
                      double& ci) {
  if (cursor.y > cursor.lastRow) return false;
  index = cursor.row + static_cast<std::size_t>(cursor.x - cursor.xBegin);
  cr = columnRe(cursor, cursor.x);
  ci = cursor.ci;
  if (++cursor.x == cursor.xEnd) {
    ++cursor.y;
    enterRow(cursor);
  }
  return true;
}

/// Copies each mirrored row of the range from its original, states
/// conjugated.
template <bool kStates>
void copyMirroredRows(const PixelCursor& cursor, const Output<kStates>& out) {
  const auto width = static_cast<std::size_t>(cursor.xEnd - cursor.xBegin);
  for (std::int64_t y = cursor.yBegin; y <= cursor.lastRow; ++y) {
    if (!mirrored(cursor, y)) continue;
    const std::size_t from = rowIndex(cursor, cursor.height - y);
    const std::size_t to = rowIndex(cursor, y);
    std::copy_n(out.counts + from, width, out.counts + to);
    if constexpr (!kStates) continue;
    for (std::size_t i = 0; i < width; ++i) {
      const EscapeState s = out.states[from + i];
      out.states[to + i] = EscapeState{s.re, -s.im};
    }
  }
}

// Wide enough for a 4000-pixel row, whose every group would otherwise
// divide by the zoom again (32 KiB on the stack).
constexpr std::int64_t kCachedColumns = 4096;
constexpr std::size_t kColumnPadding = 32;  // at least a group's lanes

/// The real parts of a range's columns, when the range is narrow enough.
struct Columns {
  std::array<double, kCachedColumns + kColumnPadding> re;
};

/// Points the cursor at the range's columns in columns, when they fit.
void fillColumns(PixelCursor& cursor, Columns& columns);

}  // namespace mandelbrot::kernel_detail
