#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "band_layout.hpp"
#include "buffer.hpp"
#include "image_stream.hpp"

namespace mandelbrot::image_detail {

/// Throws std::invalid_argument, with the reason, for a width or height
/// above 2^31 - 1 or a text that is not as PngText says or does not fit in a
/// chunk.
void checkPng(std::int64_t width, std::int64_t height,
              std::span<const PngText> texts);

/// The file up to its pixels: the signature, the IHDR of 8-bit RGB, a tEXt
/// chunk per text in order, and an IDAT of the zlib header alone. Throws
/// std::bad_alloc when the memory cannot be had.
std::vector<std::uint8_t> pngHeader(std::int64_t width, std::int64_t height,
                                    std::span<const PngText> texts);

/// The Adler-32 of the bytes summed by adler followed by those of part.
std::uint32_t combineAdler(std::uint32_t adler, const ZlibChecksum& part);

/// The file after its pixels: an IDAT of the zlib trailer for the Adler-32
/// of all bands, and IEND.
std::array<std::uint8_t, 28> pngTrailer(std::uint32_t adler);

/// One worker's filter and deflater, reused from band to band: each band
/// becomes one IDAT chunk of a deflate stripe that refers to nothing before
/// it, so that stripes made on different threads join, in order, into the
/// image's zlib stream.
class PngBandEncoder {
 public:
  /// Room for bands of up to filteredSize bytes once filtered (rows and
  /// their filter bytes); throws std::bad_alloc when the memory cannot be
  /// had.
  PngBandEncoder(const PngEncoding& encoding, std::size_t filteredSize);
  ~PngBandEncoder();
  PngBandEncoder(const PngBandEncoder&) = delete;
  PngBandEncoder& operator=(const PngBandEncoder&) = delete;

  /// The most bytes encode writes for a band, chunk framing included.
  std::size_t chunkBound();

  /// Filters the band's rows of rgb, which holds `extra` pixels left of
  /// each row (the previous piece's last), compresses them into one IDAT
  /// chunk at the start of out and returns its size; part gets the sum of
  /// the filtered rows. Throws std::runtime_error when zlib fails.
  std::size_t encode(const Band& band, std::size_t extra,
                     const std::uint8_t* rgb, std::span<std::uint8_t> out,
                     ZlibChecksum& part);

 private:
  struct Stream;
  PngFilter filter_;
  Buffer<std::uint8_t> filtered_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace mandelbrot::image_detail
