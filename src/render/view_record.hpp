#pragma once

#include <string_view>
#include <vector>

#include "image_stream.hpp"
#include "render_options.hpp"

namespace mandelbrot {

/// The texts a PNG of the options carries: Software (program and the
/// version), Center (RE,IM) and Zoom as typed, Iterations, Radius,
/// Coloring, Period, and Command, a mandelbrot-render command line that
/// renders the same pixels into mandelbrot.png (no thread count or output;
/// --deep for a deep render).
std::vector<PngText> viewTexts(const RenderOptions& options,
                               std::string_view program);

}  // namespace mandelbrot
