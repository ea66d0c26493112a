#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace mandelbrot::image_detail {

/// A binary PPM's header for width x height pixels, maxval 255; the rows
/// that follow are the colours' bytes as they are.
std::string ppmHeader(std::int64_t width, std::int64_t height);

/// An NPY version 1.0 header for an int64 little-endian array of shape
/// (height, width) in C order, padded so that the data starts at a multiple
/// of 64 bytes.
std::string npyHeader(std::int64_t width, std::int64_t height);

/// The counts as NPY's '<i8' data, 8 bytes each, into out.
void putNpyCounts(std::span<const std::int64_t> counts, std::uint8_t* out);

}  // namespace mandelbrot::image_detail
