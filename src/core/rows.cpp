// The fast rows that mandelbrot.hpp declares beside the definition: the
// kernel's counts coloured through a table, a chunk of rows at a time, with
// each row's mirror written beside it.
#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "checks.hpp"
#include "kernel.hpp"
#include "mandelbrot.hpp"

namespace mandelbrot {

namespace {

// The colours of counts. For 101 <= n < maxIterations, n / 100.0 rounds to
// at least 101 / 100.0 > 1, so colorMap gives hue 360 and brightness 1 as it
// does for 101: counts 0..101 and maxIterations cover every colour.
constexpr std::int64_t kFirstRed = 101;

// escaped[n] for the counts n below maxIterations, up to kFirstRed, and
// then the colour of the inside: a lookup needs no branch.
struct ColorTable {
  std::int64_t maxIterations;
  std::array<Color, kFirstRed + 2> colors;
};

// Filled at once: a lookup costs no test of whether the colour is known yet,
// and colorMap has no effect besides its result.
ColorTable makeColorTable(std::int64_t maxIterations) {
  ColorTable table{maxIterations, {}};
  for (std::int64_t n = 0; n <= kFirstRed && n < maxIterations; ++n) {
    table.colors[static_cast<std::size_t>(n)] = colorMap(n, maxIterations);
  }
  table.colors[kFirstRed + 1] = colorMap(maxIterations, maxIterations);
  return table;
}

inline Color colorOf(const ColorTable& table, std::int64_t count) {
  const std::int64_t k =
      count >= table.maxIterations ? kFirstRed + 1 : std::min(count, kFirstRed);
  return table.colors[static_cast<std::size_t>(k)];
}

// Counts are computed a chunk of pixels at a time, rows no wider than the
// kernel keeps the columns of.
constexpr std::int64_t kChunk = 16384;
constexpr std::int64_t kSliceColumns = 2048;

// Row height - y is row y mirrored (the kernel's mirrorsRows, for a centre
// of 0): within a band, the later of the two is a copy.
bool mirroredRow(std::int64_t height, std::int64_t yBegin, std::int64_t y) {
  const std::int64_t m = height - y;
  return mirrorsRows(Viewport{0.0, 0.0, 1.0, 1, height}) && y <= kMirrorRows &&
         m >= yBegin && m < y;
}

// The plain loop's checks, in its order. Rendering a pixel can fail only in
// generatePixel's first check, the same for every pixel, so checking it at
// the first pixel of each row ends the process exactly where the plain loop
// would.
void checkRows(const Image& image, std::int64_t width,
               std::int64_t maxIterations, std::int64_t yBegin,
               std::int64_t yEnd) {
  const std::int64_t lastRow = checkedSub(yEnd, 1);
  const auto rows = static_cast<std::int64_t>(image.size());
  for (std::int64_t y = yBegin; y <= lastRow; y = checkedAdd(y, 1)) {
    const std::int64_t lastColumn = checkedSub(width, 1);
    const auto& row = image[static_cast<std::size_t>(checkedIndex(y, rows))];
    const auto columns = static_cast<std::int64_t>(row.size());
    if (lastColumn >= 0) {
      // A pixel is computed before it is stored, so its check comes first.
      checkedSub(maxIterations, 1);
      checkedIndex(0, columns);
      if (lastColumn >= columns) checkedIndex(columns, columns);
    }
  }
}

}  // namespace

void generateRows(Image& image, std::int64_t width, std::int64_t height,
                  double zoom, std::int64_t radius, std::int64_t maxIterations,
                  std::int64_t yBegin, std::int64_t yEnd) {
  generateRowsWith(fastestRowKernel(), image, width, height, zoom, radius,
                   maxIterations, yBegin, yEnd);
}

void colorMapCounts(std::span<const std::int64_t> counts,
                    std::int64_t maxIterations, std::span<Color> colors) {
  if (counts.empty()) return;
  checkedIndex(static_cast<std::int64_t>(counts.size()) - 1,
               static_cast<std::int64_t>(colors.size()));
  const ColorTable table = makeColorTable(maxIterations);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // The kernel makes no negative count below the limit; any caller may.
    const std::int64_t n = counts[i];
    colors[i] = n < 0 && n < maxIterations ? colorMap(n, maxIterations)
                                           : colorOf(table, n);
  }
}

void generateRowsWith(RowKernel kernel, Image& image, std::int64_t width,
                      std::int64_t height, double zoom, std::int64_t radius,
                      std::int64_t maxIterations, std::int64_t yBegin,
                      std::int64_t yEnd) {
  checkRows(image, width, maxIterations, yBegin, yEnd);
  if (yBegin >= yEnd || width <= 0) return;
  const ColorTable table = makeColorTable(maxIterations);
  const Viewport view{0.0, 0.0, zoom, width, height};
  // Counts go through a buffer of a few rows (or a slice of one), so that a
  // band of any size needs only that much memory besides the image.
  const std::int64_t slice = std::min(width, kSliceColumns);
  const std::int64_t rowsPerChunk = std::max<std::int64_t>(1, kChunk / slice);
  std::vector<std::int64_t> counts;
  try {
    counts.resize(static_cast<std::size_t>(
        std::min(rowsPerChunk, yEnd - yBegin) * slice));
  } catch (const std::bad_alloc&) {
    outOfMemory();
  }
  for (std::int64_t y = yBegin; y < yEnd;) {
    // The rows that copy an earlier row of the band are skipped here.
    if (mirroredRow(height, yBegin, y)) {
      ++y;
      continue;
    }
    std::int64_t y1 = y + 1;
    while (y1 < yEnd && y1 - y < rowsPerChunk &&
           !mirroredRow(height, yBegin, y1)) {
      ++y1;
    }
    for (std::int64_t x = 0; x < width; x += slice) {
      const std::int64_t x1 = std::min(width, x + slice);
      const PixelRange range{x, x1, y, y1};
      escapeCounts(kernel, view, radius, maxIterations, range, counts);
      const std::size_t stride = static_cast<std::size_t>(x1 - x);
      for (std::int64_t r = y; r < y1; ++r) {
        const std::int64_t* from =
            counts.data() + static_cast<std::size_t>(r - y) * stride;
        Color* row = image[static_cast<std::size_t>(r)].data() + x;
        // A row's mirror image is written with it, while its counts are
        // at hand, rather than copied back from memory later.
        const std::int64_t m = height - r;
        if (m < yEnd && mirroredRow(height, yBegin, m)) {
          Color* mirror = image[static_cast<std::size_t>(m)].data() + x;
          for (std::size_t i = 0; i < stride; ++i) {
            mirror[i] = row[i] = colorOf(table, from[i]);
          }
        } else {
          for (std::size_t i = 0; i < stride; ++i) {
            row[i] = colorOf(table, from[i]);
          }
        }
      }
    }
    y = y1;
  }
}

}  // namespace mandelbrot
