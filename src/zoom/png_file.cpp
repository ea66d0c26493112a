/*
 * Turns images into PNG bytes and back with libpng, and moves those bytes to and from files.
 * Writing encodes the whole image in memory first, and only then does writeWhole put it on disk
 * under a temporary name and rename it. Reading loads the whole file, then decodes it against the
 * size the caller expects. libpng reaches the memory buffers through callbacks, and its errors
 * return by longjmp to encodeRows or decodeRows, which free its structures and return false.
 */
#include "png_file.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "output_file.hpp"

namespace mandelbrot {

namespace {

// libpng reports its errors by longjmp to the setjmp of the function that
// called it: in the two functions below, every object with a destructor is
// made before the setjmp, so that the jump skips none of them.

struct WriteTarget {
  std::vector<std::uint8_t>* bytes;
  // Once set it stays set: appendBytes drops all later data, and encodePng returns false although
  // libpng itself saw no error.
  bool failed;
};

void appendBytes(png_structp png, png_bytep data, png_size_t size) {
  auto* target = static_cast<WriteTarget*>(png_get_io_ptr(png));
  // An exception must not cross libpng's C frames.
  try {
    if (!target->failed)
      target->bytes->insert(target->bytes->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    target->failed = true;
  }
}

// The bytes go to a vector, so there is nothing to flush. The function is given so that libpng
// does not use its default, which flushes a C FILE.
void noFlush(png_structp) {}

// An error handler must not return to libpng. The jump makes the setjmp in encodeRows or
// decodeRows return 1, which leads to their cleanup branch.
[[noreturn]] void jumpOut(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

// Warnings are dropped instead of printed to stderr, and the work goes on.
void quiet(png_structp, png_const_charp) {}

// Between setjmp and the calls that may jump to it only plain values
// live, so that no destructor is skipped and nothing is clobbered.
bool encodeRows(const RgbImage& image, png_text* entries, int textCount,
                png_bytep* rows, WriteTarget* target) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, jumpOut, quiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 when first called and 1 after jumpOut, so this branch serves both a failed
  // allocation and any later libpng error. The destroy call accepts a null info.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, target, appendBytes, noFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Set before png_write_info, so the entries are written ahead of the pixels.
  png_set_text(png, info, entries, textCount);
  // Level 1 and the Up filter: the files are read back by this program,
  // and their time matters more than their size.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool encodePng(const RgbImage& image, const std::vector<PngText>& texts,
               std::vector<std::uint8_t>& bytes) {
  std::vector<png_text> entries(texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) {
    entries[k].compression = PNG_TEXT_COMPRESSION_NONE;
    // libpng's fields are not const, but it only reads these strings while writing. The entries
    // point into texts, which must stay unchanged until encodeRows returns.
    entries[k].key = const_cast<char*>(texts[k].keyword.c_str());
    entries[k].text = const_cast<char*>(texts[k].text.c_str());
    entries[k].text_length = texts[k].text.size();
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    // Rows are packed without padding: in an image 4 pixels wide, row 2 starts at byte 2 * 4 * 3 =
    // 24. rgb must therefore hold width * height * 3 bytes.
    rows[y] = const_cast<png_bytep>(image.rgb.data()) +
              y * static_cast<std::size_t>(image.width) * 3;
  }
  WriteTarget target{&bytes, false};
  // encodeRows must run before the flag is read, as it is the call that may set it.
  return encodeRows(image, entries.data(), static_cast<int>(entries.size()),
                    rows.data(), &target) &&
         !target.failed;
}

struct ReadSource {
  const std::string* bytes;
  std::size_t at;
};

void takeBytes(png_structp png, png_bytep out, png_size_t size) {
  auto* source = static_cast<ReadSource*>(png_get_io_ptr(png));
  // at never exceeds the size, so the subtraction cannot wrap. With 10 bytes in all and at 8, a
  // request for 4 finds only 2 and png_error jumps out before anything is copied.
  if (source->bytes->size() - source->at < size) png_error(png, "truncated");
  std::memcpy(out, source->bytes->data() + source->at, size);
  source->at += size;
}

// The image's memory, and a pointer to each of its rows.
bool allocate(png_uint_32 width, png_uint_32 height, RgbImage& image,
              std::vector<png_bytep>& rows) {
  try {
    image.width = width;
    image.height = height;
    const auto rowBytes = static_cast<std::size_t>(width) * 3;
    // A 1920 x 1080 image has rows of 5760 bytes and takes 6220800 in all. The row pointers are
    // taken only after this resize, which may move the memory.
    image.rgb.resize(rowBytes * height);
    rows.resize(height);
    for (std::size_t y = 0; y < rows.size(); ++y) {
      rows[y] = image.rgb.data() + y * rowBytes;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool listTexts(png_textp entries, int count, std::vector<PngText>& texts) {
  try {
    texts.clear();
    for (int k = 0; k < count; ++k) {
      // The text is copied by its length, the keyword up to its null. Copies are needed because
      // the entries belong to libpng's info and go when decodeRows destroys it.
      texts.push_back({entries[k].key,
                       std::string(entries[k].text, entries[k].text_length)});
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// As encodeRows: plain values alone between setjmp and libpng's calls.
// The image's size is checked and its memory had by `size`, called once
// the header is read.
bool decodeRows(ReadSource* source, RgbImage* image,
                std::vector<png_bytep>* rows, std::vector<PngText>* texts) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, jumpOut, quiet);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, source, takeBytes);
  png_read_info(png, info);
  // The tests run left to right, so allocate is reached only when the header has the wanted format
  // and size. 8-bit RGB without interlacing is also what makes each row exactly the width * 3
  // bytes that allocate provides.
  if (png_get_bit_depth(png, info) != 8 ||
      png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB ||
      png_get_interlace_type(png, info) != PNG_INTERLACE_NONE ||
      png_get_image_width(png, info) != image->width ||
      png_get_image_height(png, info) != image->height ||
      !allocate(png_get_image_width(png, info), png_get_image_height(png, info),
                *image, *rows)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_read_image(png, rows->data());
  // Reads on to the closing chunk, so text entries placed after the pixels are found too.
  png_read_end(png, info);
  png_textp entries = nullptr;
  const int count = png_get_text(png, info, &entries, nullptr);
  const bool listed = listTexts(entries, count, *texts);
  png_destroy_read_struct(&png, &info, nullptr);
  return listed;
}

bool decodePng(const std::string& bytes, RgbImage& image,
               std::vector<PngText>& texts) {
  std::vector<png_bytep> rows;
  ReadSource source{&bytes, 0};
  // The closing chunk must end the file: bytes left after it make the result false, though texts
  // may be filled by then.
  return decodeRows(&source, &image, &rows, &texts) &&
         source.at == bytes.size();
}

// "out/a.png" gives "out", "a.png" gives "." and "/a.png" gives "/".
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Several files may be on their way at once in one process.
std::atomic<std::int64_t> tempCount{0};

void writeWhole(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::string folder = folderOf(path);
  // The temporary file shares the target's folder, because rename cannot move a file between file
  // systems. The process number keeps running processes apart, the counter the calls within one.
  const std::string temp = folder + "/.mandelbrot-zoom." +
                           std::to_string(::getpid()) + "." +
                           std::to_string(tempCount++) + ".tmp";
  // O_EXCL makes the open fail if the name is already there, so no existing file is overwritten.
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw OutputError(OutputError::Step::CreateIn, folder,
                      std::strerror(errno));
  }
  // The error number comes in as an argument, so close and unlink cannot change it before it is
  // reported. `open` tells whether fd still needs closing.
  const auto fail = [&](int error, bool open) {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    throw OutputError(OutputError::Step::Write, path, std::strerror(error));
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the bytes; the loop goes on with the rest. One that takes
    // nothing sets no errno and is reported as EIO, which also keeps the loop from spinning.
    if (n <= 0) fail(n < 0 ? errno : EIO, true);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  // Synced before the rename, so that path does not come to name data that has not reached the
  // disk.
  if (::fsync(fd) != 0) fail(errno, true);
  // After a failed close the descriptor must not be closed again, hence false.
  if (::close(fd) != 0) fail(errno, false);
  if (::rename(temp.c_str(), path.c_str()) != 0) fail(errno, false);
}

}  // namespace

void writePngFile(const std::string& path, const RgbImage& image,
                  const std::vector<PngText>& texts) {
  std::vector<std::uint8_t> bytes;
  // Encoding comes first, so a failure here leaves the disk untouched.
  if (!encodePng(image, texts, bytes)) {
    throw std::runtime_error("cannot encode a PNG of " + path);
  }
  writeWhole(path, bytes);
}

std::optional<RgbImage> readPngFile(const std::string& path, std::int64_t width,
                                    std::int64_t height,
                                    std::vector<PngText>& texts) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read broken off by a signal is tried again; 0 bytes mean the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The size asked for, which the header must give.
  RgbImage image{width, height, {}};
  // A damaged or unfitting file gives the same answer as a missing one, so the caller cannot tell
  // them apart.
  if (!decodePng(bytes, image, texts)) return std::nullopt;
  return image;
}

}  // namespace mandelbrot
