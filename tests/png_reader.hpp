// PNGs read back with libpng, from a file or from bytes: the header, the rows
// as stored, and the text entries on either side of the pixels. Stricter
// than a viewer: a bad checksum in any chunk, and any warning, is a failure.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mandelbrot::testing_png {

using Entries = std::vector<std::pair<std::string, std::string>>;

/// The image header's fields as libpng gives them.
struct Header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colorType = 0;
  int interlace = 0;
  std::size_t rowBytes = 0;
  bool operator==(const Header&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Header& h) {
  return out << h.width << "x" << h.height << ", depth " << h.bitDepth
             << ", colour type " << h.colorType << ", interlace " << h.interlace
             << ", " << h.rowBytes << " bytes a row";
}

/// A whole PNG: its rows (every pass of an interlaced one put together) and
/// its texts before the first IDAT and after the last.
struct Png : Header {
  std::vector<std::vector<png_byte>> rows;
  Entries textsBeforePixels;
  Entries textsAfterPixels;
  bool allTextsUncompressed = true;  // every entry a tEXt, none zTXt or iTXt
};

/// libpng reading one PNG a few rows at a time; after any error or warning
/// of libpng it reads no more, and ok() is false and error() says why.
class Reader {
 public:
  struct File {
    std::string path;
  };
  struct Bytes {
    std::string_view bytes;  // kept by the caller while the reader lives
  };

  /// Reads the file up to its first pixels.
  explicit Reader(const File& file) {
    file_ = std::fopen(file.path.c_str(), "rb");
    if (file_ == nullptr) {
      fail("cannot open '" + file.path + "': " + std::strerror(errno));
      return;
    }
    start();
  }
  /// Reads the bytes up to their first pixels.
  explicit Reader(Bytes bytes) : bytes_(bytes.bytes) { start(); }
  ~Reader() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, &info_, &end_);
    if (file_ != nullptr) std::fclose(file_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }
  const Header& header() const { return header_; }
  /// How many times every row is read: 7 for an interlaced image, else 1.
  int passes() const { return passes_; }

  /// Reads the next rows of the current pass into out, a whole number of
  /// rows of header().rowBytes each; false once the reading has failed.
  bool readRows(std::span<png_byte> out) {
    if (header_.rowBytes == 0 || out.size() % header_.rowBytes != 0) {
      fail("a buffer of less than a whole number of rows");
    }
    return guarded([&] {
      for (std::size_t at = 0; at < out.size(); at += header_.rowBytes) {
        png_read_row(png_, out.data() + at, nullptr);
      }
    });
  }

  /// Reads what follows the last row, the texts after the pixels among it.
  bool finish() {
    return guarded([&] {
      png_read_end(png_, end_);
      collect(end_, after_);
    });
  }

  const Entries& textsBeforePixels() const { return before_; }
  const Entries& textsAfterPixels() const { return after_; }
  bool allTextsUncompressed() const { return uncompressed_; }

 private:
  void start() {
    png_ =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, this, onError, onWarning);
    if (png_ == nullptr) {
      fail("libpng cannot make a reader");
      return;
    }
    info_ = png_create_info_struct(png_);
    end_ = png_create_info_struct(png_);
    if (info_ == nullptr || end_ == nullptr) {
      fail("libpng cannot make a reader");
      return;
    }
    if (file_ != nullptr) {
      png_init_io(png_, file_);
    } else {
      png_set_read_fn(png_, this, readBytes);
    }
    // The tests read images far beyond libpng's default of a million
    // pixels a side; a damaged ancillary chunk is not to be skipped quietly.
    png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_crc_action(png_, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_set_benign_errors(png_, 0);
    guarded([&] {
      png_read_info(png_, info_);
      passes_ = png_set_interlace_handling(png_);
      png_read_update_info(png_, info_);
      header_ = {png_get_image_width(png_, info_),
                 png_get_image_height(png_, info_),
                 png_get_bit_depth(png_, info_),
                 png_get_color_type(png_, info_),
                 png_get_interlace_type(png_, info_),
                 png_get_rowbytes(png_, info_)};
      collect(info_, before_);
    });
  }

  // libpng reports an error by a longjmp to the last setjmp; only C frames
  // and this one's trivial locals lie between, so nothing is left undone.
  template <typename Step>
  bool guarded(Step&& step) {
    if (failed_) return false;
    if (setjmp(png_jmpbuf(png_)) != 0) return false;
    step();
    return !failed_;
  }

  void fail(const std::string& why) {
    if (!failed_) error_ = why;
    failed_ = true;
  }

  static void onError(png_structp png, png_const_charp message) {
    static_cast<Reader*>(png_get_error_ptr(png))->fail(message);
    png_longjmp(png, 1);
  }

  // A warning leaves libpng to go on with the step in hand; the reader
  // fails after it.
  static void onWarning(png_structp png, png_const_charp message) {
    static_cast<Reader*>(png_get_error_ptr(png))
        ->fail(std::string("warning: ") + message);
  }

  static void readBytes(png_structp png, png_bytep out, png_size_t size) {
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    if (reader->bytes_.size() - reader->at_ < size) {
      png_error(png, "the PNG ends early");
    }
    std::memcpy(out, reader->bytes_.data() + reader->at_, size);
    reader->at_ += size;
  }

  void collect(png_infop info, Entries& into) {
    png_textp entries = nullptr;
    const int count = png_get_text(png_, info, &entries, nullptr);
    for (int i = 0; i < count; ++i) {
      into.emplace_back(entries[i].key,
                        std::string(entries[i].text, entries[i].text_length));
      uncompressed_ =
          uncompressed_ && entries[i].compression == PNG_TEXT_COMPRESSION_NONE;
    }
  }

  std::FILE* file_ = nullptr;
  std::string_view bytes_;
  std::size_t at_ = 0;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  png_infop end_ = nullptr;
  bool failed_ = false;
  std::string error_;
  Header header_;
  int passes_ = 1;
  Entries before_;
  Entries after_;
  bool uncompressed_ = true;
};

/// The whole PNG the reader has opened; nullopt, the test failed with
/// libpng's reason, when it cannot be read without an error or a warning.
inline std::optional<Png> readPng(Reader& reader, const std::string& name) {
  Png png;
  if (reader.ok()) {
    static_cast<Header&>(png) = reader.header();
    png.rows.assign(png.height, std::vector<png_byte>(png.rowBytes));
  }
  for (int pass = 0; pass < reader.passes(); ++pass) {
    for (auto& row : png.rows) {
      if (!reader.readRows(row)) break;
    }
  }
  if (!reader.finish()) {
    ADD_FAILURE() << "libpng cannot read " << name << ": " << reader.error();
    return std::nullopt;
  }
  png.textsBeforePixels = reader.textsBeforePixels();
  png.textsAfterPixels = reader.textsAfterPixels();
  png.allTextsUncompressed = reader.allTextsUncompressed();
  return png;
}

/// The whole PNG in the file, as readPng gives it.
inline std::optional<Png> readPngFile(const std::string& path) {
  Reader reader(Reader::File{path});
  return readPng(reader, "'" + path + "'");
}

/// The whole PNG held in bytes, as readPng gives it.
inline std::optional<Png> readPngBytes(std::string_view bytes) {
  Reader reader(Reader::Bytes{bytes});
  return readPng(reader, "the PNG in memory");
}

/// The entries of a PNG that must carry them all before its pixels, as
/// tEXt; a PNG that does otherwise fails the test.
inline Entries textsBeforePixels(const Png& png) {
  EXPECT_TRUE(png.textsAfterPixels.empty()) << "texts after the pixels";
  EXPECT_TRUE(png.allTextsUncompressed) << "texts other than tEXt";
  return png.textsBeforePixels;
}

/// As above, for the PNG held in bytes, which libpng must read whole.
inline Entries textsBeforePixels(std::string_view bytes) {
  const std::optional<Png> png = readPngBytes(bytes);
  if (!png) return {};
  return textsBeforePixels(*png);
}

}  // namespace mandelbrot::testing_png
