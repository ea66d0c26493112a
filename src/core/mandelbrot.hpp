// The plain escape-time loop that defines every colour (mandelbrot.cpp), and
// the fast rows that reproduce it (rows.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "colors.hpp"
#include "kernel.hpp"

namespace mandelbrot {

/// A point of the complex plane.
struct Complex {
  double re;
  double im;
};

/// Height rows of width colours, indexed [y][x].
using Image = std::vector<std::vector<Color>>;

Complex complex64(double re, double im);
Complex operator*(Complex a, Complex b);
Complex operator+(Complex a, Complex b);
/// hypot(a.re, a.im).
double abs(Complex a);

/// The point of pixel (x, y): ((x - width / 2) / zoom, (y - height / 2) /
/// zoom).
Complex getComplexValueForPixel(std::int64_t x, std::int64_t y,
                                std::int64_t height, std::int64_t width,
                                double zoom);

/// The point of pixel (x, y) of a view: (centerRe + (x - width / 2) / zoom,
/// centerIm + (height / 2 - y) / zoom), so the imaginary axis points up.
Complex getComplexValueForViewPixel(const Viewport& view, std::int64_t x,
                                    std::int64_t y);

/// An orbit's escape count and its state when the escape was seen.
struct Orbit {
  std::int64_t count;
  Complex state;  // (0, 0) when count is maxIterations
};

/// The plain escape-time loop of generatePixel for the point c. Ends the
/// process with OverflowError when maxIterations - 1 overflows.
Orbit escapeOrbit(Complex c, std::int64_t radius, std::int64_t maxIterations);

/// The colour of an escape count: hue sweeps the circle over counts 0..100,
/// black for a count of maxIterations or more.
Color colorMap(std::int64_t iterations, std::int64_t maxIterations);

/// The colour of pixel (x, y) by the plain escape-time loop. Ends the process
/// with OverflowError when maxIterations - 1 overflows.
Color generatePixel(std::int64_t x, std::int64_t y, std::int64_t height,
                    std::int64_t width, double zoom, std::int64_t radius,
                    std::int64_t maxIterations);

/// Height zero-filled rows of width colours. Ends the process with RangeError
/// for a negative height, or a negative width when height > 0, and with
/// "out of memory" when the rows cannot be had.
Image newImage(std::int64_t width, std::int64_t height);

/// newImage(width, height) with every pixel rendered by generateRows.
Image generateImage(std::int64_t width, std::int64_t height, double zoom,
                    std::int64_t radius, std::int64_t maxIterations);

// The fast rows (rows.cpp): generatePixel's colours from the kernel's counts.

/// Stores generatePixel's colour into rows yBegin..yEnd-1 of an image made by
/// newImage(width, height). Touches no other row, so disjoint bands may be
/// rendered from different threads. Ends the process with IndexError for a
/// row or column the image does not have, OverflowError as generatePixel.
void generateRows(Image& image, std::int64_t width, std::int64_t height,
                  double zoom, std::int64_t radius, std::int64_t maxIterations,
                  std::int64_t yBegin, std::int64_t yEnd);

/// generateRows computed by the given kernel, which must be available. Ends
/// the process exactly where and as generateRows does.
void generateRowsWith(RowKernel kernel, Image& image, std::int64_t width,
                      std::int64_t height, double zoom, std::int64_t radius,
                      std::int64_t maxIterations, std::int64_t yBegin,
                      std::int64_t yEnd);

/// colorMap of each count, into colors (at least as long as counts).
void colorMapCounts(std::span<const std::int64_t> counts,
                    std::int64_t maxIterations, std::span<Color> colors);

}  // namespace mandelbrot
