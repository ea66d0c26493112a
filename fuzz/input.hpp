// Reading a fuzzer's bytes as values, and failing loudly.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fuzz {

// The next sizeof(T) bytes as a T; missing bytes read as zero.
template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
  T value{};
  const std::size_t n = size < sizeof value ? size : sizeof value;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

inline void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace fuzz
