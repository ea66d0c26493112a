#pragma once

#include <span>
#include <string_view>

namespace mandelbrot {

/// A file of the explorer page, built into the program.
struct WebAsset {
  std::string_view path;  // as requested, e.g. "/explorer.js"
  std::string_view contentType;
  std::string_view body;
};

/// The page's files: index.html at "/", its script and style, and Leaflet's.
std::span<const WebAsset> webAssets();

}  // namespace mandelbrot
