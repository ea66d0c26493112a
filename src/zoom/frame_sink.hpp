#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rgb_image.hpp"
#include "video_encoder.hpp"

namespace mandelbrot {

/// Where the frames go, in order: an MP4, or a folder of PNGs named
/// frame-000001.png on, each replaced only when complete.
class FrameSink {
 public:
  /// Opens the video, or makes the folder when it is missing. Throws
  /// OutputError when neither can be had, and as VideoEncoder.
  FrameSink(const std::string& output, bool pngFrames,
            const VideoSettings& video);

  /// Takes the next frame. Throws as VideoEncoder::addFrame and
  /// writePngFile.
  void add(const RgbImage& frame);

  /// Puts the video in place. Throws as VideoEncoder::finish.
  void finish();

 private:
  std::string folder_;
  std::int64_t next_ = 1;
  std::unique_ptr<VideoEncoder> video_;
};

/// Makes the folder, or leaves it as it is when it is there. Throws
/// OutputError when it cannot be had.
void makeFolder(const std::string& path);

}  // namespace mandelbrot
