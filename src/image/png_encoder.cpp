#include "png_encoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mandelbrot::image_detail {

namespace {

constexpr std::int64_t kMaxPngSize = 2147483647;  // 2^31 - 1

int zlibStrategy(PngStrategy strategy) {
  switch (strategy) {
    case PngStrategy::Filtered:
      return Z_FILTERED;
    case PngStrategy::Rle:
      return Z_RLE;
    case PngStrategy::HuffmanOnly:
      return Z_HUFFMAN_ONLY;
    case PngStrategy::Default:
      break;
  }
  return Z_DEFAULT_STRATEGY;
}

std::uint8_t filterCode(PngFilter filter) {
  switch (filter) {
    case PngFilter::Sub:
      return 1;
    case PngFilter::Up:
      return 2;
    case PngFilter::None:
      break;
  }
  return 0;
}

// PNG's filters on a band's rows of width pixels each; rgb holds `extra`
// pixels to the left of each row (the previous piece's last one), which
// Sub reads. A row that continues one begun by another piece has no filter
// byte of its own. Up has no row above the band's first, which takes Sub.
std::size_t filterBand(PngFilter chosen, const Band& band, std::size_t width,
                       std::size_t extra, const std::uint8_t* rgb,
                       std::uint8_t* out) {
  const std::size_t stride = 3 * (width + extra);
  const std::size_t n = 3 * width;
  const auto rows =
      static_cast<std::size_t>(band.range.yEnd - band.range.yBegin);
  std::uint8_t* const start = out;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* raw = rgb + r * stride + 3 * extra;
    const PngFilter filter =
        chosen == PngFilter::Up && r == 0 ? PngFilter::Sub : chosen;
    if (band.rowStart) *out++ = filterCode(filter);
    switch (filter) {
      case PngFilter::None:
        std::memcpy(out, raw, n);
        break;
      case PngFilter::Sub: {
        const std::size_t first = extra > 0 ? 0 : std::min<std::size_t>(3, n);
        std::memcpy(out, raw, first);
        for (std::size_t i = first; i < n; ++i) {
          out[i] = static_cast<std::uint8_t>(raw[i] - raw[i - 3]);
        }
        break;
      }
      case PngFilter::Up: {
        const std::uint8_t* above = raw - stride;
        for (std::size_t i = 0; i < n; ++i) {
          out[i] = static_cast<std::uint8_t>(raw[i] - above[i]);
        }
        break;
      }
    }
    out += n;
  }
  return static_cast<std::size_t>(out - start);
}

void putBigEndian(std::uint32_t value, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// Length, type and CRC around data already at out + 8; returns the
// chunk's size.
std::size_t frameChunk(const char* type, std::uint8_t* out, std::size_t size) {
  putBigEndian(static_cast<std::uint32_t>(size), out);
  std::memcpy(out + 4, type, 4);
  const uLong crc = crc32(0, out + 4, static_cast<uInt>(size + 4));
  putBigEndian(static_cast<std::uint32_t>(crc), out + 8 + size);
  return size + 12;
}

void appendChunk(std::vector<std::uint8_t>& out, const char* type,
                 std::span<const std::uint8_t> data) {
  const std::size_t at = out.size();
  out.resize(at + 12 + data.size());
  if (!data.empty()) std::memcpy(out.data() + at + 8, data.data(), data.size());
  frameChunk(type, out.data() + at, data.size());
}

// Latin-1's printable characters: ASCII's and those from the no-break
// space on. A control character (C0, DEL or C1) is not text a PNG reader
// has to accept.
bool printableLatin1(unsigned char c) {
  return (c >= 0x20 && c <= 0x7E) || c >= 0xA0;
}

// A keyword is also without the no-break space, and its spaces separate
// words: none leading, trailing or doubled.
bool validKeyword(std::string_view keyword) {
  if (keyword.empty() || keyword.size() > 79 || keyword.front() == ' ' ||
      keyword.back() == ' ' || keyword.find("  ") != std::string_view::npos) {
    return false;
  }
  return std::all_of(keyword.begin(), keyword.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return printableLatin1(u) && u != 0xA0;
  });
}

void checkText(const PngText& entry) {
  if (!validKeyword(entry.keyword)) {
    throw std::invalid_argument(
        "a PNG text's keyword is not 1 to 79 printable Latin-1 characters");
  }
  const std::string& text = entry.text;
  if (!std::all_of(text.begin(), text.end(), [](char c) {
        return printableLatin1(static_cast<unsigned char>(c));
      })) {
    throw std::invalid_argument("the PNG text of " + entry.keyword +
                                " is not printable Latin-1");
  }
  // A chunk's length is at most 2^31 - 1.
  if (text.size() >
      static_cast<std::size_t>(kMaxPngSize) - 1 - entry.keyword.size()) {
    throw std::invalid_argument("the PNG text of " + entry.keyword +
                                " does not fit in a chunk");
  }
}

}  // namespace

void checkPng(std::int64_t width, std::int64_t height,
              std::span<const PngText> texts) {
  if (width > kMaxPngSize || height > kMaxPngSize) {
    throw std::invalid_argument("a PNG is at most 2^31 - 1 pixels wide");
  }
  for (const PngText& entry : texts) checkText(entry);
}

std::vector<std::uint8_t> pngHeader(std::int64_t width, std::int64_t height,
                                    std::span<const PngText> texts) {
  std::vector<std::uint8_t> bytes = {0x89, 'P',  'N',  'G',
                                     '\r', '\n', 0x1A, '\n'};
  std::uint8_t ihdr[13] = {};
  putBigEndian(static_cast<std::uint32_t>(width), ihdr);
  putBigEndian(static_cast<std::uint32_t>(height), ihdr + 4);
  // 8 bits, RGB, deflate, adaptive filtering, no interlace.
  ihdr[8] = 8;
  ihdr[9] = 2;
  appendChunk(bytes, "IHDR", {ihdr, sizeof ihdr});
  // tEXt belongs before the first IDAT for a reader that stops at the
  // pixels to find it.
  for (const PngText& entry : texts) {
    std::vector<std::uint8_t> data(entry.keyword.begin(), entry.keyword.end());
    data.push_back(0);
    data.insert(data.end(), entry.text.begin(), entry.text.end());
    appendChunk(bytes, "tEXt", data);
  }
  // The zlib header: deflate with a 32 KiB window, no dictionary.
  const std::uint8_t zlibHeader[2] = {0x78, 0x01};
  appendChunk(bytes, "IDAT", zlibHeader);
  return bytes;
}

std::uint32_t combineAdler(std::uint32_t adler, const ZlibChecksum& part) {
  return static_cast<std::uint32_t>(
      adler32_combine(adler, part.adler, static_cast<z_off_t>(part.length)));
}

std::array<std::uint8_t, 28> pngTrailer(std::uint32_t adler) {
  std::array<std::uint8_t, 16 + 12> bytes = {};
  putBigEndian(adler, bytes.data() + 8);
  frameChunk("IDAT", bytes.data(), 4);
  frameChunk("IEND", bytes.data() + 16, 0);
  return bytes;
}

// A raw deflate stream (no zlib header or trailer), reset for every band:
// each band's compressed bytes refer to nothing before them, so bands
// compressed on different threads join into one valid stream when all but
// the last end on a byte boundary (a sync flush) without the final bit.
struct PngBandEncoder::Stream {
  z_stream z{};

  Stream(int level, int strategy) {
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Stream() { deflateEnd(&z); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::size_t compress(const std::uint8_t* in, std::size_t size,
                       std::uint8_t* out, std::size_t capacity, bool last) {
    deflateReset(&z);
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(capacity);
    const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool done =
        last ? status == Z_STREAM_END
             : status == Z_OK && z.avail_in == 0 && z.avail_out > 0;
    if (!done) throw std::runtime_error("the PNG encoder failed");
    return capacity - z.avail_out;
  }
};

PngBandEncoder::PngBandEncoder(const PngEncoding& encoding,
                               std::size_t filteredSize)
    : filter_(encoding.filter) {
  filtered_.allocate(filteredSize);
  stream_ =
      std::make_unique<Stream>(encoding.level, zlibStrategy(encoding.strategy));
}

PngBandEncoder::~PngBandEncoder() = default;

std::size_t PngBandEncoder::chunkBound() {
  // The sync flush takes a few bytes more than deflateBound counts.
  return 12 +
         deflateBound(&stream_->z, static_cast<uLong>(filtered_.capacity)) + 16;
}

std::size_t PngBandEncoder::encode(const Band& band, std::size_t extra,
                                   const std::uint8_t* rgb,
                                   std::span<std::uint8_t> out,
                                   ZlibChecksum& part) {
  const auto width =
      static_cast<std::size_t>(band.range.xEnd - band.range.xBegin);
  std::uint8_t* const filtered = filtered_.data.get();
  const std::size_t raw =
      filterBand(filter_, band, width, extra, rgb, filtered);
  const std::size_t compressed = stream_->compress(
      filtered, raw, out.data() + 8, out.size() - 12, band.last);
  part.adler = static_cast<std::uint32_t>(
      adler32(adler32(0, nullptr, 0), filtered, static_cast<uInt>(raw)));
  part.length = raw;
  return frameChunk("IDAT", out.data(), compressed);
}

}  // namespace mandelbrot::image_detail
