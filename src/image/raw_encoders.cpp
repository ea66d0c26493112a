#include "raw_encoders.hpp"

#include <bit>
#include <cstring>

namespace mandelbrot::image_detail {

std::string ppmHeader(std::int64_t width, std::int64_t height) {
  return "P6\n" + std::to_string(width) + " " + std::to_string(height) +
         "\n255\n";
}

std::string npyHeader(std::int64_t width, std::int64_t height) {
  std::string dict = "{'descr': '<i8', 'fortran_order': False, 'shape': (" +
                     std::to_string(height) + ", " + std::to_string(width) +
                     "), }";
  // Magic, version 1.0, a 2-byte length, then the dictionary padded with
  // spaces and ended by a line feed to a multiple of 64 bytes.
  const std::size_t unpadded = 10 + dict.size() + 1;
  dict.append((64 - unpadded % 64) % 64, ' ');
  dict += '\n';
  std::string header("\x93NUMPY\x01\x00", 8);
  header += static_cast<char>(dict.size() & 0xFF);
  header += static_cast<char>(dict.size() >> 8);
  return header + dict;
}

void putNpyCounts(std::span<const std::int64_t> counts, std::uint8_t* out) {
  // '<i8': the counts' own bytes on a little-endian machine.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, counts.data(), 8 * counts.size());
  } else {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      auto v = static_cast<std::uint64_t>(counts[i]);
      for (std::size_t k = 0; k < 8; ++k, v >>= 8) {
        out[8 * i + k] = static_cast<std::uint8_t>(v);
      }
    }
  }
}

}  // namespace mandelbrot::image_detail
