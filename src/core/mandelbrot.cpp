#include "mandelbrot.hpp"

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

Image generateImage(std::int64_t width, std::int64_t height, double zoom,
                    std::int64_t radius, std::int64_t maxIterations) {
  Image image = newImage(width, height);
  generateRows(image, width, height, zoom, radius, maxIterations, 0, height);
  return image;
}

}  // namespace mandelbrot
