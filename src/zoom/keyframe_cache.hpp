#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "coloring.hpp"
#include "deep_view.hpp"
#include "rgb_image.hpp"

namespace mandelbrot {

/// Everything that decides a keyframe's pixels.
struct Keyframe {
  DeepView view;
  Palette palette;
  std::int64_t samples = 1;
};

/// The keyframe as one line of text, every field named: what a cached file
/// must carry to be taken for the keyframe.
std::string keyframeKey(const Keyframe& keyframe);

/// The keyframe's file in the folder: named by checksums of its key.
std::string keyframePath(const std::string& folder, const Keyframe& keyframe);

/// The keyframe as cached in the folder, when its file is there, is a whole
/// PNG (every checksum right) of the keyframe's size, and carries its
/// key; nothing otherwise.
std::optional<RgbImage> readKeyframe(const std::string& folder,
                                     const Keyframe& keyframe);

/// Stores the keyframe in the folder, replacing its file only when the new
/// one is complete. Throws OutputError when it cannot.
void storeKeyframe(const std::string& folder, const Keyframe& keyframe,
                   const RgbImage& image);

}  // namespace mandelbrot
