#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace mandelbrot {

/// The threads x264 encodes with, whatever --threads says: its output
/// depends on their number, and the video must not.
constexpr int kEncoderThreads = 8;

/// x264's presets, fastest first: how hard it works for each bit.
inline constexpr std::string_view kX264Presets[] = {
    "ultrafast", "superfast", "veryfast", "faster",   "fast",
    "medium",    "slow",      "slower",   "veryslow", "placebo"};

/// What the video is: frames of width x height (even) at fps, x264's
/// constant quality crf (0 to 51, lower is better) and its preset.
struct VideoSettings {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t fps = 30;
  std::int64_t crf = 18;
  std::string_view preset = "medium";
};

/// An H.264 video (libx264, yuv420p, BT.709, constant quality) in an MP4
/// whose index is at the front (faststart), written to a temporary file
/// (output_file's) that replaces path when finish() succeeds. Frames go in
/// one at a time; the encoder keeps only its own look-ahead.
class VideoEncoder {
 public:
  /// Opens the output and the encoder for the settings. Throws OutputError when
  /// the file cannot be made or is not a regular file, std::runtime_error when
  /// FFmpeg refuses.
  VideoEncoder(const std::string& path, const VideoSettings& settings);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  /// Encodes the next frame, 3 bytes (R, G, B) per pixel, row 0 at the
  /// top. Throws OutputError when the file cannot be written,
  /// std::runtime_error when FFmpeg fails.
  void addFrame(std::span<const std::uint8_t> rgb);

  /// Drains the encoder, writes the index and puts the file in place.
  /// Throws as addFrame does.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mandelbrot
