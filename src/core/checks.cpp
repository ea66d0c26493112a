#include "checks.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <initializer_list>

namespace mandelbrot {

namespace {

// One call per report keeps it whole when stderr is shared. A failed write
// has nowhere left to be reported, so the process just ends.
void writeStderr(std::initializer_list<std::string_view> parts) {
  std::array<iovec, 8> pieces{};
  std::size_t count = 0;
  for (auto part : parts) {
    pieces[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  iovec* next = pieces.data();
  while (count > 0) {
    const ssize_t n = ::writev(STDERR_FILENO, next, static_cast<int>(count));
    if (n <= 0) return;
    auto written = static_cast<std::size_t>(n);
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
}

// A message built on the stack: reporting must not need the heap, which
// may be what ran out.
struct Message {
  std::array<char, 128> text{};
  std::size_t size = 0;

  Message& operator<<(std::string_view s) {
    const std::size_t n = std::min(s.size(), text.size() - size);
    std::copy_n(s.data(), n, text.data() + size);
    size += n;
    return *this;
  }
  Message& operator<<(std::int64_t value) {
    const auto end =
        std::to_chars(text.data() + size, text.data() + text.size(), value);
    if (end.ec == std::errc{}) {
      size = static_cast<std::size_t>(end.ptr - text.data());
    }
    return *this;
  }
  operator std::string_view() const { return {text.data(), size}; }
};

}  // namespace

void fatalError(std::string_view kind, std::string_view message) {
  writeStderr({"Error: unhandled exception: ", message, " [", kind, "]\n"});
  std::_Exit(1);
}

void outOfMemory() {
  writeStderr({"out of memory"});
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

std::optional<std::int64_t> exactProduct(std::int64_t a, std::int64_t b) {
  std::int64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

std::int64_t checkedMul(std::int64_t a, std::int64_t b) {
  const std::optional<std::int64_t> product = exactProduct(a, b);
  if (!product) fatalError("OverflowError", "over- or underflow");
  return *product;
}

std::int64_t checkedRange(std::int64_t value, std::int64_t low,
                          std::int64_t high) {
  if (value < low || value > high) {
    fatalError("RangeError", Message{} << "value out of range: " << value);
  }
  return value;
}

std::int64_t checkedIndex(std::int64_t i, std::int64_t length) {
  if (i < 0 || i >= length) {
    // length >= 0 for every sequence, so length - 1 cannot overflow.
    fatalError("IndexError", Message{} << "index out of bounds: (i: " << i
                                       << ") <= (n: " << length - 1 << ") ");
  }
  return i;
}

}  // namespace mandelbrot
