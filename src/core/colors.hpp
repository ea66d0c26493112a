#pragma once

#include <cstdint>
#include <string>

namespace mandelbrot {

/// Packed RGB, 0xRRGGBB; the zero value is black.
using Color = std::int64_t;

/// Packs components that the caller has already brought into 0..255.
Color rgb(std::int64_t r, std::int64_t g, std::int64_t b);

/// The low 4 * len bits of x as len upper-case hexadecimal digits; a negative
/// x is padded with "F". Ends the process with RangeError for a negative len.
std::string toHex(std::int64_t x, std::int64_t len);

/// "#RRGGBB".
std::string toString(Color c);

}  // namespace mandelbrot
