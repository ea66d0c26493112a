#include "colors.hpp"

#include <limits>
#include <new>
#include <stdexcept>

#include "checks.hpp"

namespace mandelbrot {

Color rgb(std::int64_t r, std::int64_t g, std::int64_t b) {
  return (r << 16) | (g << 8) | b;
}

std::string toHex(std::int64_t x, std::int64_t len) {
  checkedRange(len, 0, std::numeric_limits<std::int64_t>::max());
  std::string digits;
  try {
    digits.assign(static_cast<std::size_t>(len), '0');
  } catch (const std::bad_alloc&) {
    outOfMemory();
  } catch (const std::length_error&) {
    outOfMemory();
  }
  // Shifting as unsigned brings in zeros; a negative x then continues as
  // all ones, which pads it with F to any width.
  auto n = static_cast<std::uint64_t>(x);
  for (auto j = digits.size(); j-- > 0;) {
    digits[j] = "0123456789ABCDEF"[n & 15];
    n >>= 4;
    if (n == 0 && x < 0) n = ~std::uint64_t{0};
  }
  return digits;
}

std::string toString(Color c) {
  std::string text = toHex(c, 6);
  text.insert(text.begin(), '#');
  return text;
}

}  // namespace mandelbrot
