#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "rgb_image.hpp"

namespace mandelbrot {

/// The margin, in pixels on each side, by which keyframes are larger than
/// the frame: the deeper keyframe must cover the whole frame, with room
/// for its filter and the fade at its edge, when the frame reaches it.
constexpr std::int64_t kKeyframeMargin = 12;

/// A frame between keyframes j (low) and j + 1 (high, ratio times deeper;
/// null past the last), both of the frame's size plus the margins, with the
/// frame's centre: the frame is `scale` times deeper than low (1 to ratio),
/// and high, where it covers the frame, weighs `weight` (0 to 1).
struct FrameBlend {
  const RgbImage* low = nullptr;
  const RgbImage* high = nullptr;
  double scale = 1.0;
  double ratio = 2.0;
  double weight = 0.0;
};

/// Pixel (x, y) of a width x height frame, as R, G, B, by the formula each
/// of FrameBlender's pixels follows, every weight worked out for the pixel
/// alone in doubles: the definition FrameBlender computes faster (in
/// floats, by rows), to within 1 in each channel.
std::array<std::uint8_t, 3> blendPixel(const FrameBlend& blend,
                                       std::int64_t width, std::int64_t height,
                                       std::int64_t x, std::int64_t y);

/// Makes the rows of a width x height frame from its keyframes: each pixel
/// low's colour there (linear between its pixels) mixed with high's (a tent
/// over the pixels the frame pixel covers, high being the finer), high
/// fading out over a few pixels at its edge. At scale 1 and weight 0 the
/// frame is low's middle, pixel for pixel.
class FrameBlender {
 public:
  FrameBlender(const FrameBlend& blend, std::int64_t width,
               std::int64_t height);

  /// Rows y0..y1 into rgb, which holds them from row y0 on, 3 bytes per
  /// pixel. Any number of threads may call it at once.
  void rows(std::int64_t y0, std::int64_t y1, std::uint8_t* rgb) const;

 private:
  static constexpr int kMaxTaps = 5;
  // The keyframe pixels one frame coordinate reads, their weights, and how
  // far inside its keyframe it is (1: wholly, 0: not at all).
  struct Taps {
    std::int64_t first = 0;
    int count = 0;
    float weights[kMaxTaps] = {};
    float inside = 1.0F;
  };
  static std::vector<Taps> plan(std::int64_t frameSide, std::int64_t keySide,
                                double step);
  void filterRow(const RgbImage& key, const Taps& row,
                 const std::vector<Taps>& columns, std::vector<float>& line,
                 float* out) const;

  FrameBlend blend_;
  std::int64_t width_;
  std::vector<Taps> lowX_, lowY_, highX_, highY_;
};

}  // namespace mandelbrot
