#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kernel.hpp"

namespace mandelbrot {

/// A view at any depth: pixel (x, y) is the point
/// c = centerRe + (x - width / 2) / zoom + i (centerIm + (height / 2 - y) /
/// zoom), the texts read as the decimals they are (rounded only to the
/// precision a computation asks for), so the imaginary axis points up.
struct DeepView {
  std::string centerRe = "0";  // [+-]digits[.digits][e[+-]digits]
  std::string centerIm = "0";
  std::string zoom = "150";  // pixels per unit: a positive decimal
  std::int64_t width = 800;
  std::int64_t height = 600;
};

/// The largest decimal exponent a deep view's texts may have, either way.
constexpr std::int64_t kMaxDecimalExponent = 100000;

/// Whether text is a decimal a deep view takes: an optional sign, digits
/// with at most one point and at least one digit, and an optional exponent
/// (e or E, an optional sign, digits) whose value, with the digits', puts
/// the number within 10^-kMaxDecimalExponent..10^kMaxDecimalExponent or at
/// zero.
bool isDeepDecimal(const std::string& text);

/// Why the view cannot be rendered, in a few words ("the zoom is not a
/// positive decimal", ...), or nothing when it can.
std::optional<std::string> deepViewError(const DeepView& view);

/// The bits that tell the view's neighbouring pixels apart: enough that
/// every pixel's coordinates, rounded to that many bits, keep neighbours
/// distinct. The view must be valid (deepViewError gives nothing).
std::int64_t neighbourBits(const DeepView& view);

/// The precision of the definition: 64 + neighbourBits(view).
std::int64_t deepPrecision(const DeepView& view);

/// The view's samples x samples sub-pixels as a deep view: the same centre,
/// the zoom samples times the view's (to more digits than the sub-pixels
/// need), and samples w + samples - 1 by samples h + samples - 1 pixels, so
/// that sub-pixel (i, j) of pixel (x, y), at x + (2i + 1) / (2 samples) -
/// 1/2 and likewise in y, is pixel (samples x + i, samples y + j). The view
/// must be valid; samples 1 gives the view itself.
DeepView deepSampleView(const DeepView& view, std::int64_t samples);

/// A point as decimals a deep view takes.
struct DeepPoint {
  std::string re;
  std::string im;
};

/// Pixel (x, y)'s c, computed as deepPixelCount computes it at `bits` bits
/// (2 or more), written with digits enough to read back at `bits` bits as
/// those very values. The view must be valid.
DeepPoint deepPixelPoint(const DeepView& view, std::int64_t x, std::int64_t y,
                         std::int64_t bits);

/// The count of pixel (x, y) by its own orbit, the definition of every deep
/// render: c computed from the view's texts and z_{i+1} = z_i^2 + c from
/// z_0 = 0, each operation rounded to nearest at `bits` bits (2 or more), the
/// count the first i with |z_i| >= radius, else maxIterations. A non-null
/// state gets z at that count, rounded to doubles ((0, 0) at the limit). The
/// view must be valid; radius >= 1 and maxIterations >= 0. With
/// stopAtRepeat, the same count sooner where the rounded orbit comes back to
/// a value it had: from there it repeats, and never escapes.
std::int64_t deepPixelCount(const DeepView& view, std::int64_t x,
                            std::int64_t y, std::int64_t radius,
                            std::int64_t maxIterations, std::int64_t bits,
                            EscapeState* state = nullptr,
                            bool stopAtRepeat = false);

}  // namespace mandelbrot
