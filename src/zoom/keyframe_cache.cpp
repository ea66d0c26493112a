/*
 * Keeps rendered keyframes as PNG files, so that an equal request can be read back instead of
 * rendered. The key text has two uses: its checksums name the file, and the whole of it is stored
 * inside as a PNG text entry. Reading trusts the name only to find the file and then compares the
 * full key.
 */
#include "keyframe_cache.hpp"

#include <zlib.h>

#include <cstdio>
#include <vector>

#include "png_file.hpp"

namespace mandelbrot {

namespace {

constexpr const char* kKeyKeyword = "Key";

std::string hex32(unsigned long value) {
  char text[9];
  // Eight digits and the final null fill the 9 bytes, so the mask matters where unsigned long has
  // 64 bits; 1 gives "00000001".
  std::snprintf(text, sizeof text, "%08lx", value & 0xFFFFFFFFUL);
  return text;
}

}  // namespace

std::string keyframeKey(const Keyframe& keyframe) {
  const DeepView& v = keyframe.view;
  const Palette& p = keyframe.palette;
  // Any change to this wording changes both the name and the stored key, so files cached before it
  // are no longer matched.
  return "mandelbrot-zoom keyframe: center " + v.centerRe + "," + v.centerIm +
         " zoom " + v.zoom + " size " + std::to_string(v.width) + "x" +
         std::to_string(v.height) + " radius " + std::to_string(p.radius) +
         " iterations " + std::to_string(p.maxIterations) + " coloring " +
         std::string(coloringName(p.coloring)) + " period " +
         std::to_string(p.period) + " samples " +
         std::to_string(keyframe.samples);
}

std::string keyframePath(const std::string& folder, const Keyframe& keyframe) {
  // Two checksums of the key make a clash of names unlikely; a clash costs a
  // render, never a wrong frame, since the key inside is compared.
  const std::string key = keyframeKey(keyframe);
  const auto* bytes = reinterpret_cast<const Bytef*>(key.data());
  const auto size = static_cast<uInt>(key.size());
  // 0 and 1 are the starting values of CRC-32 and Adler-32.
  return folder + "/keyframe-" + hex32(crc32(0L, bytes, size)) +
         hex32(adler32(1L, bytes, size)) + ".png";
}

std::optional<RgbImage> readKeyframe(const std::string& folder,
                                     const Keyframe& keyframe) {
  std::vector<PngText> texts;
  std::optional<RgbImage> image =
      readPngFile(keyframePath(folder, keyframe), keyframe.view.width,
                  keyframe.view.height, texts);
  if (!image) return std::nullopt;
  const std::string key = keyframeKey(keyframe);
  for (const PngText& text : texts) {
    if (text.keyword == kKeyKeyword && text.text == key) return image;
  }
  return std::nullopt;
}

void storeKeyframe(const std::string& folder, const Keyframe& keyframe,
                   const RgbImage& image) {
  writePngFile(keyframePath(folder, keyframe), image,
               {{kKeyKeyword, keyframeKey(keyframe)}});
}

}  // namespace mandelbrot
