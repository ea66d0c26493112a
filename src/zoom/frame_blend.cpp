#include "frame_blend.hpp"

#include <algorithm>
#include <cmath>

namespace mandelbrot {

namespace {

// Keyframe pixels over which the deeper keyframe fades in from its edge,
// so that no seam shows where it stops covering the frame.
constexpr double kFade = 8.0;

// Where frame coordinate x falls in a keyframe, as plan() puts it.
double keyCoordinate(std::int64_t x, std::int64_t frameSide,
                     std::int64_t keySide, double step) {
  return static_cast<double>(keySide) / 2.0 +
         (static_cast<double>(x) - static_cast<double>(frameSide) / 2.0) * step;
}

// The tent's weight of keyframe pixel i at coordinate p, normalised over
// the pixels within the keyframe; the nearest pixel alone when none is.
double tentWeight(std::int64_t i, double p, double reach,
                  std::int64_t keySide) {
  double sum = 0.0;
  for (std::int64_t k = 0; k < keySide; ++k) {
    sum += std::max(0.0, 1.0 - std::fabs(static_cast<double>(k) - p) / reach);
  }
  if (sum <= 0.0) {
    return i == std::clamp<std::int64_t>(std::llround(p), 0, keySide - 1) ? 1.0
                                                                          : 0.0;
  }
  return std::max(0.0, 1.0 - std::fabs(static_cast<double>(i) - p) / reach) /
         sum;
}

// A keyframe's colour at frame pixel (x, y), each of its pixels weighed by
// the two tents; and how far inside the keyframe the pixel is.
std::array<double, 3> sample(const RgbImage& key, std::int64_t width,
                             std::int64_t height, std::int64_t x,
                             std::int64_t y, double step, double& inside) {
  const double reach = std::max(1.0, step);
  const double p = keyCoordinate(x, width, key.width, step);
  const double q = keyCoordinate(y, height, key.height, step);
  const auto within = [&](double c, std::int64_t side) {
    const double edge = std::min(c, static_cast<double>(side - 1) - c);
    return std::clamp((edge - reach) / kFade, 0.0, 1.0);
  };
  inside = std::min(within(p, key.width), within(q, key.height));
  std::array<double, 3> rgb = {0.0, 0.0, 0.0};
  for (std::int64_t j = 0; j < key.height; ++j) {
    const double wy = tentWeight(j, q, reach, key.height);
    if (wy == 0.0) continue;
    for (std::int64_t i = 0; i < key.width; ++i) {
      const double wx = tentWeight(i, p, reach, key.width);
      if (wx == 0.0) continue;
      for (std::size_t c = 0; c < 3; ++c) {
        rgb[c] +=
            wx * wy *
            key.rgb[static_cast<std::size_t>((j * key.width + i) * 3) + c];
      }
    }
  }
  return rgb;
}

}  // namespace

std::array<std::uint8_t, 3> blendPixel(const FrameBlend& blend,
                                       std::int64_t width, std::int64_t height,
                                       std::int64_t x, std::int64_t y) {
  double ignored = 0.0;
  const std::array<double, 3> low =
      sample(*blend.low, width, height, x, y, 1.0 / blend.scale, ignored);
  std::array<double, 3> high = {0.0, 0.0, 0.0};
  double w = 0.0;
  if (blend.high != nullptr && blend.weight > 0.0) {
    double inside = 0.0;
    high = sample(*blend.high, width, height, x, y, blend.ratio / blend.scale,
                  inside);
    w = blend.weight * inside;
  }
  std::array<std::uint8_t, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    out[c] = static_cast<std::uint8_t>(
        std::clamp(std::lround((1.0 - w) * low[c] + w * high[c]), 0L, 255L));
  }
  return out;
}

FrameBlender::FrameBlender(const FrameBlend& blend, std::int64_t width,
                           std::int64_t height)
    : blend_(blend), width_(width) {
  lowX_ = plan(width, blend.low->width, 1.0 / blend.scale);
  lowY_ = plan(height, blend.low->height, 1.0 / blend.scale);
  if (blend.high != nullptr && blend.weight > 0.0) {
    highX_ = plan(width, blend.high->width, blend.ratio / blend.scale);
    highY_ = plan(height, blend.high->height, blend.ratio / blend.scale);
  }
}

// Frame pixel x, at (x - frameSide / 2) / zoom from the centre, is the
// keyframe's coordinate keySide / 2 + (x - frameSide / 2) * step, step
// being the keyframe pixels per frame pixel. A tent as wide as the step
// (at least one pixel) weighs the keyframe's pixels: linear interpolation
// when the keyframe is coarser, an average over the frame pixel's width
// when it is finer; at step 1 on a whole coordinate it is that one pixel.
std::vector<FrameBlender::Taps> FrameBlender::plan(std::int64_t frameSide,
                                                   std::int64_t keySide,
                                                   double step) {
  std::vector<Taps> taps(static_cast<std::size_t>(frameSide));
  const double reach = std::max(1.0, step);
  const double last = static_cast<double>(keySide - 1);
  for (std::int64_t x = 0; x < frameSide; ++x) {
    Taps& t = taps[static_cast<std::size_t>(x)];
    const double p =
        static_cast<double>(keySide) / 2.0 +
        (static_cast<double>(x) - static_cast<double>(frameSide) / 2.0) * step;
    const double edge = std::min(p, last - p);
    t.inside = static_cast<float>(std::clamp((edge - reach) / kFade, 0.0, 1.0));
    const auto begin = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(std::floor(p - reach)) + 1);
    const auto end = std::min<std::int64_t>(
        keySide - 1, static_cast<std::int64_t>(std::ceil(p + reach)) - 1);
    t.first = begin;
    double sum = 0.0;
    double weights[kMaxTaps] = {};
    for (std::int64_t i = begin; i <= end && t.count < kMaxTaps; ++i) {
      const double w = 1.0 - std::fabs(static_cast<double>(i) - p) / reach;
      weights[t.count++] = std::max(w, 0.0);
      sum += std::max(w, 0.0);
    }
    // Outside the keyframe altogether its nearest pixel stands in; such a
    // coordinate has no weight in the frame.
    if (sum <= 0.0) {
      t.first = std::clamp<std::int64_t>(std::llround(p), 0, keySide - 1);
      t.count = 1;
      weights[0] = sum = 1.0;
    }
    for (int k = 0; k < t.count; ++k) {
      t.weights[k] = static_cast<float>(weights[k] / sum);
    }
  }
  return taps;
}

// One frame row of a keyframe: its rows mixed down the column first, over
// the columns the frame reads, then across.
void FrameBlender::filterRow(const RgbImage& key, const Taps& row,
                             const std::vector<Taps>& columns,
                             std::vector<float>& line, float* out) const {
  const std::int64_t first = columns.front().first;
  const std::int64_t end = columns.back().first + columns.back().count;
  const auto rowBytes = static_cast<std::size_t>(key.width) * 3;
  line.assign(static_cast<std::size_t>(end - first) * 3, 0.0F);
  for (int k = 0; k < row.count; ++k) {
    const std::uint8_t* source =
        key.rgb.data() + static_cast<std::size_t>(row.first + k) * rowBytes +
        static_cast<std::size_t>(first) * 3;
    const float w = row.weights[k];
    for (std::size_t i = 0; i < line.size(); ++i) {
      line[i] += w * static_cast<float>(source[i]);
    }
  }
  for (std::size_t x = 0; x < columns.size(); ++x) {
    const Taps& column = columns[x];
    const float* from =
        line.data() + static_cast<std::size_t>(column.first - first) * 3;
    float rgb[3] = {0.0F, 0.0F, 0.0F};
    for (int k = 0; k < column.count; ++k) {
      for (int c = 0; c < 3; ++c) rgb[c] += column.weights[k] * from[3 * k + c];
    }
    for (int c = 0; c < 3; ++c)
      out[3 * x + static_cast<std::size_t>(c)] = rgb[c];
  }
}

void FrameBlender::rows(std::int64_t y0, std::int64_t y1,
                        std::uint8_t* rgb) const {
  const auto n = static_cast<std::size_t>(width_) * 3;
  std::vector<float> line, low(n), high(n);
  for (std::int64_t y = y0; y < y1; ++y) {
    filterRow(*blend_.low, lowY_[static_cast<std::size_t>(y)], lowX_, line,
              low.data());
    const Taps* highRow =
        highY_.empty() ? nullptr : &highY_[static_cast<std::size_t>(y)];
    const bool mixed = highRow != nullptr && highRow->inside > 0.0F;
    if (mixed) filterRow(*blend_.high, *highRow, highX_, line, high.data());
    std::uint8_t* out = rgb + static_cast<std::size_t>(y - y0) * n;
    for (std::size_t x = 0; x < static_cast<std::size_t>(width_); ++x) {
      const float w = mixed ? static_cast<float>(blend_.weight) *
                                  std::min(highRow->inside, highX_[x].inside)
                            : 0.0F;
      for (std::size_t c = 0; c < 3; ++c) {
        const float value = (1.0F - w) * low[3 * x + c] + w * high[3 * x + c];
        // Weights are positive and sum to 1: value is in 0..255, and
        // adding a half before truncating rounds it to nearest.
        out[3 * x + c] =
            static_cast<std::uint8_t>(std::clamp(value, 0.0F, 255.0F) + 0.5F);
      }
    }
  }
}

}  // namespace mandelbrot
