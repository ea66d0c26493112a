#pragma once

#include "image_stream.hpp"
#include "render_options.hpp"

namespace mandelbrot {

/// What the options render: their view of the plane, in their colouring,
/// in their format, on their threads; a PNG carries mandelbrot-render's
/// viewTexts.
ImageJob imageJob(const RenderOptions& options);

/// Streams the options' image file to sink, as streamImage does. When
/// showProgress is set and the render takes longer than a second, keeps a
/// progress line up to date on standard error.
void renderImage(const RenderOptions& options, const ByteSink& sink,
                 bool showProgress);

/// The whole program; returns the exit status, or ends the process with
/// status 2 for a usage error and 1 for an I/O error.
int runRender(int argc, const char* const* argv);

}  // namespace mandelbrot
