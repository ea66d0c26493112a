#include "checks.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace mandelbrot {

namespace {

// One write per report keeps it whole when stderr is shared; a failed write
// has nowhere left to be reported, so the process just ends.
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void fatalError(std::string_view kind, std::string_view message) {
  std::string report = "Error: unhandled exception: ";
  report += message;
  report += " [";
  report += kind;
  report += "]\n";
  writeStderr(report);
  std::_Exit(1);
}

void outOfMemory() {
  writeStderr("out of memory");
  std::_Exit(1);
}

std::int64_t checkedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    fatalError("OverflowError", "over- or underflow");
  }
  return sum;
}

std::int64_t checkedSub(std::int64_t a, std::int64_t b) {
  std::int64_t difference;
  if (__builtin_sub_overflow(a, b, &difference)) {
    fatalError("OverflowError", "over- or underflow");
  }
  return difference;
}

std::int64_t checkedRange(std::int64_t value, std::int64_t low,
                          std::int64_t high) {
  if (value < low || value > high) {
    fatalError("RangeError", "value out of range: " + std::to_string(value));
  }
  return value;
}

std::int64_t checkedIndex(std::int64_t i, std::int64_t length) {
  if (i < 0 || i >= length) {
    // length >= 0 for every sequence, so length - 1 cannot overflow.
    fatalError("IndexError", "index out of bounds: (i: " + std::to_string(i) +
                                 ") <= (n: " + std::to_string(length - 1) +
                                 ") ");
  }
  return i;
}

}  // namespace mandelbrot
