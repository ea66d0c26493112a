// What the tests of mandelbrot-zoom as a child process share: the program,
// its stills by mandelbrot-render, frames decoded by ffmpeg, and PSNR.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "png_reader.hpp"
#include "render_program.hpp"

namespace mandelbrot::zoom_program {

using render_program::readFile;
using render_program::Scratch;

inline const std::string kZoom = MANDELBROT_ZOOM_EXE;
inline const std::string kFfmpeg = "/usr/bin/ffmpeg";
inline const std::string kFfprobe = "/usr/bin/ffprobe";

/// An image as R, G, B bytes, row 0 first.
struct Picture {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> rgb;
};

/// The pixels of an 8-bit RGB PNG; empty when it is not one.
inline Picture pngPicture(const std::string& path) {
  const std::optional<testing_png::Png> png = testing_png::readPngFile(path);
  if (!png || png->colorType != PNG_COLOR_TYPE_RGB || png->bitDepth != 8) {
    return {};
  }
  Picture picture{png->width, png->height, {}};
  for (const auto& row : png->rows) {
    picture.rgb.insert(picture.rgb.end(), row.begin(), row.end());
  }
  return picture;
}

/// mandelbrot-render's still of a view, into folder/still.png.
inline Picture still(const Scratch& folder,
                     const std::vector<std::string>& options) {
  std::vector<std::string> args = {render_program::kRender};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-o", folder / "still.png"});
  const process::Result r = process::run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return pngPicture(folder / "still.png");
}

/// Every frame of a video, decoded by ffmpeg to RGB (by the colour matrix
/// the stream declares).
inline std::vector<Picture> decodedFrames(const std::string& video,
                                          std::int64_t width,
                                          std::int64_t height) {
  const process::Result r =
      process::run({kFfmpeg, "-v", "error", "-i", video, "-f", "rawvideo",
                    "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto size = static_cast<std::size_t>(width * height * 3);
  std::vector<Picture> frames;
  for (std::size_t at = 0; at + size <= r.out.size(); at += size) {
    const auto begin = r.out.begin() + static_cast<std::ptrdiff_t>(at);
    frames.push_back({width, height,
                      std::vector<std::uint8_t>(
                          begin, begin + static_cast<std::ptrdiff_t>(size))});
  }
  EXPECT_EQ(r.out.size() % size, 0U);
  return frames;
}

/// The peak signal-to-noise ratio of b against a over R, G and B, in dB;
/// infinite for equal pictures, NaN for pictures of different sizes.
inline double psnr(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height || a.rgb.empty()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = static_cast<double>(a.rgb[i]) - b.rgb[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.rgb.size());
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

/// mandelbrot-zoom with the arguments.
inline process::Result zoom(const std::vector<std::string>& options) {
  std::vector<std::string> args = {kZoom};
  args.insert(args.end(), options.begin(), options.end());
  return process::run(args);
}

}  // namespace mandelbrot::zoom_program
