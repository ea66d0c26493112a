// The tests' PNG reader on files put together here chunk by chunk: it gives
// back what they hold, and fails on the damage the other tests count on it
// to see, so that their comparisons of rows and texts can fail.
#include "png_reader.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mandelbrot::testing_png {
namespace {

using Rows = std::vector<std::vector<png_byte>>;

// 3 x 3 pixels, every byte different, so that a row or pixel out of place
// shows.
Rows sample() {
  Rows rows(3);
  for (std::size_t y = 0; y < 3; ++y) {
    for (std::size_t x = 0; x < 3; ++x) {
      for (std::size_t channel = 0; channel < 3; ++channel) {
        rows[y].push_back(static_cast<png_byte>(100 * channel + 10 * y + x));
      }
    }
  }
  return rows;
}

void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  put32(out, static_cast<std::uint32_t>(data.size()));
  out.append(type);
  out.append(data);
  // The checksum covers the type and the data, not the length.
  const uLong crc = crc32(crc32(0, nullptr, 0),
                          reinterpret_cast<const Bytef*>(out.data() + 4),
                          static_cast<uInt>(out.size() - 4));
  put32(out, static_cast<std::uint32_t>(crc));
  return out;
}

std::string deflate(std::string_view raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(raw.data()),
                     static_cast<uLong>(raw.size())),
            Z_OK);
  out.resize(size);
  return out;
}

// The rows as filtered scanlines (filter 0), in Adam7's seven passes when
// interlaced: a pass is every dx-th pixel from x0 of every dy-th row from
// y0, and a pass with no pixels has no scanlines at all.
std::string scanlines(const Rows& rows, bool interlaced) {
  struct Pass {
    std::size_t x0, y0, dx, dy;
  };
  const std::vector<Pass> passes =
      interlaced ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8},
                                     {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2},
                                     {0, 1, 1, 2}}
                 : std::vector<Pass>{{0, 0, 1, 1}};
  const std::size_t width = rows[0].size() / 3;
  std::string raw;
  for (const Pass& p : passes) {
    if (p.x0 >= width) continue;
    for (std::size_t y = p.y0; y < rows.size(); y += p.dy) {
      raw.push_back('\0');
      for (std::size_t x = p.x0; x < width; x += p.dx) {
        raw.append(rows[y].begin() + static_cast<std::ptrdiff_t>(3 * x),
                   rows[y].begin() + static_cast<std::ptrdiff_t>(3 * x + 3));
      }
    }
  }
  return raw;
}

std::string text(std::string_view key, std::string_view value) {
  return chunk("tEXt", std::string(key) + '\0' + std::string(value));
}

// An 8-bit RGB PNG of the rows, with the chunks given on either side of its
// one IDAT, which holds `raw` (the rows' own scanlines when empty).
std::string pngOf(const Rows& rows, bool interlaced, const std::string& before,
                  const std::string& after, const std::string& raw = "") {
  std::string header;
  put32(header, static_cast<std::uint32_t>(rows[0].size() / 3));
  put32(header, static_cast<std::uint32_t>(rows.size()));
  header += std::string{8, 2, 0, 0, static_cast<char>(interlaced ? 1 : 0)};
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + before +
         chunk("IDAT",
               deflate(raw.empty() ? scanlines(rows, interlaced) : raw)) +
         after + chunk("IEND", "");
}

const std::string kTexts = text("Zoom", "150") + text("Center", "-0.5,0");
const Entries kEntries = {{"Zoom", "150"}, {"Center", "-0.5,0"}};

TEST(PngReader, GivesTheHeaderRowsAndTextsOfAFile) {
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
    const std::string bytes = pngOf(sample(), interlaced, kTexts, "");
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("png-reader-test-" + std::to_string(getpid()) + ".png"))
            .string();
    std::ofstream(path, std::ios::binary) << bytes;
    const std::optional<Png> fromFile = readPngFile(path);
    std::filesystem::remove(path);
    const std::optional<Png> fromBytes = readPngBytes(bytes);
    ASSERT_TRUE(fromFile && fromBytes);
    for (const Png& png : {*fromFile, *fromBytes}) {
      EXPECT_EQ(
          static_cast<const Header&>(png),
          (Header{3, 3, 8, PNG_COLOR_TYPE_RGB,
                  interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, 9}));
      EXPECT_EQ(png.rows, sample());
      EXPECT_EQ(textsBeforePixels(png), kEntries);
    }
  }
}

TEST(PngReader, ReadsRowsAFewAtATime) {
  const std::string bytes = pngOf(sample(), false, "", kTexts);
  Reader reader(Reader::Bytes{bytes});
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_EQ(reader.passes(), 1);
  std::vector<png_byte> first(9);
  std::vector<png_byte> rest(18);
  EXPECT_TRUE(reader.readRows(first));
  EXPECT_TRUE(reader.readRows(rest));
  const Rows rows = sample();
  EXPECT_EQ(first, rows[0]);
  EXPECT_EQ(std::vector<png_byte>(rest.begin(), rest.begin() + 9), rows[1]);
  EXPECT_EQ(std::vector<png_byte>(rest.begin() + 9, rest.end()), rows[2]);
  EXPECT_TRUE(reader.textsBeforePixels().empty());
  EXPECT_TRUE(reader.finish()) << reader.error();
  EXPECT_EQ(reader.textsAfterPixels(), kEntries);
  // Less than a whole row is refused, and nothing more is read.
  Reader again(Reader::Bytes{bytes});
  std::vector<png_byte> fragment(4);
  EXPECT_FALSE(again.readRows(fragment));
  EXPECT_FALSE(again.finish());
}

TEST(PngReader, FailsATestWhoseTextsAreNotAllBeforeThePixelsAsTEXt) {
  std::string zText = std::string("Zoom") + '\0' + '\0' + deflate("150");
  struct Case {
    const char* what;
    std::string before;
    std::string after;
    const char* failure;
  };
  const Case cases[] = {
      {"a text after the pixels", text("Zoom", "150"), text("Center", "0,0"),
       "texts after the pixels"},
      {"a compressed text", chunk("zTXt", zText), "", "texts other than tEXt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = pngOf(sample(), false, c.before, c.after);
    Entries entries;
    EXPECT_NONFATAL_FAILURE(entries = textsBeforePixels(bytes), c.failure);
    EXPECT_EQ(entries, (Entries{{"Zoom", "150"}}));
  }
}

TEST(PngReader, FailsOnADamagedFile) {
  const std::string good = pngOf(sample(), false, kTexts, "");
  const std::size_t idat = good.find("IDAT");
  const std::size_t iend = good.find("IEND");
  const std::size_t firstText = good.find("tEXt");
  ASSERT_NE(idat, std::string::npos);
  std::size_t idatSize = 0;  // the big-endian length in front of the type
  for (std::size_t at = idat - 4; at < idat; ++at) {
    idatSize = idatSize << 8 | static_cast<unsigned char>(good[at]);
  }
  // One byte changed at the offset.
  auto flipped = [&](std::size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  Rows shortRows = sample();
  shortRows.pop_back();
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"not a PNG", "P6\n3 3\n255\n", "Not a PNG file"},
      // zlib's own checksum sees a change in the compressed pixels first.
      {"a pixel's byte changed", flipped(idat + 8),
       "IDAT: incorrect data check"},
      {"the pixels' checksum changed", flipped(idat + 4 + idatSize),
       "IDAT: CRC error"},
      {"a text's byte changed", flipped(firstText + 6), "tEXt: CRC error"},
      {"the end's checksum changed", flipped(iend + 4), "IEND: CRC error"},
      {"cut short in the pixels", good.substr(0, idat + 10),
       "the PNG ends early"},
      {"cut short before the end", good.substr(0, iend - 4),
       "the PNG ends early"},
      {"a row too few",
       pngOf(sample(), false, "", "", scanlines(shortRows, false)),
       "Not enough image data"},
      {"a row too many",
       pngOf(sample(), false, "", "",
             scanlines(sample(), false) + std::string(10, '\0')),
       "Too much image data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NONFATAL_FAILURE(readPngBytes(c.bytes), c.reason);
    Reader reader(Reader::Bytes{c.bytes});
    std::vector<png_byte> rows(reader.header().rowBytes * 3);
    if (reader.ok()) reader.readRows(rows);
    EXPECT_FALSE(reader.finish());
    EXPECT_NE(reader.error().find(c.reason), std::string::npos)
        << reader.error();
  }
  EXPECT_NONFATAL_FAILURE(readPngFile("/nonexistent/x.png"),
                          "cannot open '/nonexistent/x.png'");
}

}  // namespace
}  // namespace mandelbrot::testing_png
