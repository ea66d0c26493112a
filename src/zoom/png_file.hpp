#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_stream.hpp"
#include "rgb_image.hpp"

namespace mandelbrot {

/// Writes the image as an 8-bit RGB PNG with the texts under a temporary
/// name in path's folder, synced, then renamed over path, so that path holds
/// the old file or the whole new one. Throws OutputError when a step fails
/// (the temporary file is removed), std::bad_alloc when memory runs out.
void writePngFile(const std::string& path, const RgbImage& image,
                  const std::vector<PngText>& texts);

/// The image of a width x height 8-bit RGB PNG without interlacing and its
/// tEXt entries; nothing when the file cannot be read, is another kind or
/// size of PNG (seen in its header, before the pixels' memory is had), or
/// fails any of its checks (chunk CRCs, zlib's Adler-32, its length).
std::optional<RgbImage> readPngFile(const std::string& path, std::int64_t width,
                                    std::int64_t height,
                                    std::vector<PngText>& texts);

}  // namespace mandelbrot
