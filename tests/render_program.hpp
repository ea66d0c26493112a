// What the tests of mandelbrot-render as a child process share: a folder of
// their own, files read and written whole, the small and the endless render,
// the exact bytes of an image, and a pseudo-terminal to watch.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "mandelbrot.hpp"
#include "png_reader.hpp"

namespace mandelbrot::render_program {

namespace fs = std::filesystem;

inline const std::string kRender = MANDELBROT_RENDER_EXE;

/// A fresh empty folder per test, removed afterwards.
class Scratch {
 public:
  Scratch() {
    std::string pattern =
        (fs::temp_directory_path() / "mandelbrot-render-test-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return (path_ / name).string();
  }
  /// Every name in the folder, hidden ones included, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(path_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  fs::path path_;
};

/// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A read that fails midway (a process of /proc that has just ended)
  // throws from the stream buffer, whatever the stream's mask.
  try {
    return {std::istreambuf_iterator<char>(in),
            std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

/// Replaces the file's contents, or makes it.
inline void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

/// The R, G, B bytes of one row of colours.
inline std::vector<unsigned char> rgbBytes(const std::vector<Color>& row) {
  std::vector<unsigned char> bytes;
  for (const Color c : row) {
    bytes.push_back(static_cast<unsigned char>(c >> 16));
    bytes.push_back(static_cast<unsigned char>((c >> 8) & 0xFF));
    bytes.push_back(static_cast<unsigned char>(c & 0xFF));
  }
  return bytes;
}

/// Fails the test unless the PNG at path is 8-bit RGB holding the image.
inline void expectPngHolds(const std::string& path, const Image& expected,
                           std::int64_t width) {
  const std::optional<testing_png::Png> png = testing_png::readPngFile(path);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, static_cast<png_uint_32>(width));
  EXPECT_EQ(png->height, static_cast<png_uint_32>(expected.size()));
  EXPECT_EQ(png->bitDepth, 8);
  EXPECT_EQ(png->colorType, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(png->interlace, PNG_INTERLACE_NONE);
  ASSERT_EQ(png->rows.size(), expected.size());
  for (std::size_t y = 0; y < expected.size(); ++y) {
    ASSERT_EQ(png->rows[y], rgbBytes(expected[y])) << "row " << y;
  }
}

/// A render into output that takes far longer than any test.
inline std::vector<std::string> endlessRender(const std::string& output) {
  // Pixel (8, 32) is c = -3/4, where the main cardioid meets the period-2
  // bulb: its orbit creeps toward the cycle without settling for billions
  // of steps, and nothing but the limit ends it, while the interior points
  // of the other rows end at once.
  return {kRender,
          "--width",
          "64",
          "--height",
          "64",
          "--zoom",
          "32",
          "--max-iterations",
          "9223372036854775807",
          "--threads",
          "2",
          "--output",
          output};
}

/// A pseudo-terminal: the test reads the master, the program gets the slave.
struct Terminal {
  int master = -1;
  std::string slave;
};

/// A new pseudo-terminal, or nullopt where there is none to be had.
inline std::optional<Terminal> openTerminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    if (master >= 0) close(master);
    return std::nullopt;
  }
  return Terminal{master, ptsname(master)};
}

/// Everything the terminal shows within the time, or until its last writer
/// closes it, or until it shows `until` when that is not empty.
inline std::string readTerminal(int master, std::chrono::milliseconds time,
                                const std::string& until = "") {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed its side
    text.append(buffer, static_cast<std::size_t>(n));
    if (!until.empty() && text.find(until) != std::string::npos) break;
  }
  return text;
}

/// The exact PPM of smallRender, as WritesExactPpmBytes builds it.
inline std::string smallPpm() {
  const Image image = generateImage(5, 3, 1.5, 4, 30);
  std::string bytes = "P6\n5 3\n255\n";
  for (const auto& row : image) {
    const std::vector<unsigned char> rgb = rgbBytes(row);
    bytes.append(rgb.begin(), rgb.end());
  }
  return bytes;
}

/// The command line of a 5 x 3 PPM render into output.
inline std::vector<std::string> smallRender(const std::string& output) {
  return {kRender, "-w", "5",  "-H", "3",   "-z", "1.5", "-r",
          "4",     "-i", "30", "-f", "ppm", "-o", output};
}

}  // namespace mandelbrot::render_program
