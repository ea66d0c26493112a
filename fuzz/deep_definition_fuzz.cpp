// deepPixelCount against the plain loop it must equal bit for bit: views
// from the shallow to 1e300 around points on the boundary, any radius,
// precisions from 2 bits up, limits below 2000; counts and states alike,
// with and without its stop at a repeat of the orbit.
#include <cstdint>
#include <cstring>
#include <string>

#include "deep_view.hpp"
#include "deep_view_plain.hpp"
#include "input.hpp"

namespace {

const char* const kAnchors[][2] = {
    {"0", "1"},
    {"-2", "0"},
    {"-0.743643887037158704752191506114774", "0.131825904205311970493718"},
    {"-0.10109636384562", "0.95628651080914"},
    {"0.25", "0"},
    {"-0.75", "0.1"},
};

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const auto anchor = fuzz::take<std::uint8_t>(data, size) % 6;
  const int exponent = fuzz::take<std::uint16_t>(data, size) % 300;
  const auto mantissa = 1 + fuzz::take<std::uint8_t>(data, size) % 9;
  const auto radii = fuzz::take<std::uint16_t>(data, size);
  const std::int64_t limit = fuzz::take<std::uint16_t>(data, size) % 2000;
  const auto extraBits = fuzz::take<std::uint8_t>(data, size);
  const auto x = fuzz::take<std::uint8_t>(data, size) % 16;
  const auto y = fuzz::take<std::uint8_t>(data, size) % 16;
  const bool stopAtRepeat = (fuzz::take<std::uint8_t>(data, size) & 1) != 0;
  mandelbrot::DeepView view;
  view.centerRe = kAnchors[anchor][0];
  view.centerIm = kAnchors[anchor][1];
  view.zoom = std::to_string(mantissa) + "e" + std::to_string(exponent);
  view.width = 16;
  view.height = 16;
  // Powers of two and their neighbours, where the bound on the norm is
  // tightest, and any radius up to 2^15.
  const std::int64_t radius =
      radii & 1 ? (std::int64_t{1} << (radii >> 1) % 16) + (radii >> 5) % 3 - 1
                : 1 + (radii >> 1);
  // From 2 bits, far below the view's own precision, to past it.
  const std::int64_t bits =
      extraBits & 1 ? 2 + extraBits / 2
                    : mandelbrot::deepPrecision(view) + extraBits / 2;
  if (radius < 1) return 0;
  mandelbrot::EscapeState fast, plain;
  const std::int64_t count = mandelbrot::deepPixelCount(
      view, x, y, radius, limit, bits, &fast, stopAtRepeat);
  fuzz::require(count == mandelbrot::testing_deep::plainDeepPixelCount(
                             view, x, y, radius, limit, bits, &plain));
  fuzz::require(sameBits(fast.re, plain.re) && sameBits(fast.im, plain.im));
  return 0;
}
