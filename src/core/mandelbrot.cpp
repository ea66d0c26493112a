#include "mandelbrot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "checks.hpp"
#include "hsb.hpp"
#include "kernel.hpp"

namespace mandelbrot {

namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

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

// Row height - y is row y mirrored, exactly, for heights and rows up to 2^53
// (the kernel's proof): within a band, the later of the two is a copy.
bool mirroredRow(std::int64_t height, std::int64_t yBegin, std::int64_t y) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  const std::int64_t m = height - y;
  return height <= kExact && y <= kExact && m >= yBegin && m < y;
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

Complex complex64(double re, double im) { return Complex{re, im}; }

Complex operator*(Complex a, Complex b) {
  return Complex{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

Complex operator+(Complex a, Complex b) {
  return Complex{a.re + b.re, a.im + b.im};
}

double abs(Complex a) { return std::hypot(a.re, a.im); }

Complex getComplexValueForPixel(std::int64_t x, std::int64_t y,
                                std::int64_t height, std::int64_t width,
                                double zoom) {
  return complex64(
      (static_cast<double>(x) - static_cast<double>(width) / 2.0) / zoom,
      (static_cast<double>(y) - static_cast<double>(height) / 2.0) / zoom);
}

Color colorMap(std::int64_t iterations, std::int64_t maxIterations) {
  const double ratio = static_cast<double>(iterations) / 100.0;
  const double hue = ratio <= 1.0 ? 360.0 * ratio : 360.0;
  const double brightness = iterations < maxIterations ? 1.0 : 0.0;
  return hsbToRgb(hue, 1.0, brightness);
}

Complex getComplexValueForViewPixel(const Viewport& view, std::int64_t x,
                                    std::int64_t y) {
  return complex64(view.centerRe + (static_cast<double>(x) -
                                    static_cast<double>(view.width) / 2.0) /
                                       view.zoom,
                   view.centerIm + (static_cast<double>(view.height) / 2.0 -
                                    static_cast<double>(y)) /
                                       view.zoom);
}

Orbit escapeOrbit(Complex c, std::int64_t radius, std::int64_t maxIterations) {
  const auto escape = static_cast<double>(radius);
  Complex z = complex64(0.0, 0.0);
  const std::int64_t last = checkedSub(maxIterations, 1);
  for (std::int64_t i = 0; i <= last; i = checkedAdd(i, 1)) {
    // The test comes before the update: i counts the updates made so far.
    if (abs(z) >= escape) return Orbit{i, z};
    z = c + z * z;
  }
  return Orbit{maxIterations, complex64(0.0, 0.0)};
}

Color generatePixel(std::int64_t x, std::int64_t y, std::int64_t height,
                    std::int64_t width, double zoom, std::int64_t radius,
                    std::int64_t maxIterations) {
  const Complex c = getComplexValueForPixel(x, y, height, width, zoom);
  return colorMap(escapeOrbit(c, radius, maxIterations).count, maxIterations);
}

Image newImage(std::int64_t width, std::int64_t height) {
  checkedRange(height, 0, kMaxInt);
  // Every row has the same width, so one check before the first row stands
  // for all of them; with no rows the width is never looked at.
  if (height > 0) checkedRange(width, 0, kMaxInt);
  Image image;
  // A count beyond max_size() (length_error) has no byte count that fits in
  // memory: it is as much out of memory as a failed allocation.
  try {
    image.reserve(static_cast<std::size_t>(height));
    for (std::int64_t y = 0; y < height; ++y) {
      image.emplace_back(static_cast<std::size_t>(width));
    }
  } catch (const std::bad_alloc&) {
    outOfMemory();
  } catch (const std::length_error&) {
    outOfMemory();
  }
  return image;
}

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

Image generateImage(std::int64_t width, std::int64_t height, double zoom,
                    std::int64_t radius, std::int64_t maxIterations) {
  Image image = newImage(width, height);
  generateRows(image, width, height, zoom, radius, maxIterations, 0, height);
  return image;
}

}  // namespace mandelbrot
