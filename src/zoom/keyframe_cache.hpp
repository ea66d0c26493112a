#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "coloring.hpp"
#include "deep_view.hpp"
#include "rgb_image.hpp"

namespace mandelbrot {

/// Everything that decides a keyframe's pixels.
struct KeyframeSpec {
  DeepView view;
  Palette palette;
  std::int64_t samples = 1;
};

/// The spec as one line of text, every field named: what a cached file
/// must carry to be taken for the keyframe.
std::string keyframeKey(const KeyframeSpec& spec);

/// The keyframe's file in the folder: named by checksums of its key.
std::string keyframePath(const std::string& folder, const KeyframeSpec& spec);

/// The keyframe as cached in the folder, when its file is there, is a whole
/// PNG (every checksum right) of the spec's size, and carries the spec's
/// key; nothing otherwise.
std::optional<RgbImage> readKeyframe(const std::string& folder,
                                     const KeyframeSpec& spec);

/// Stores the keyframe in the folder, replacing its file only when the new
/// one is complete. Throws OutputError when it cannot.
void storeKeyframe(const std::string& folder, const KeyframeSpec& spec,
                   const RgbImage& image);

}  // namespace mandelbrot
