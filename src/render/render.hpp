#pragma once

#include <string>

#include "image_stream.hpp"
#include "output_file.hpp"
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

/// Whether the zoom is so deep at the options' centre that some
/// neighbouring pixels are the same point (of which a warning tells).
bool tooDeep(const RenderOptions& options);

/// The one-line report of an output that failed, its path shown as
/// reports show one: "cannot write 'x.png': No space left on device".
std::string describe(const OutputError& error);

/// The whole program; returns the exit status, or ends the process with
/// status 2 for a usage error and 1 for an I/O error.
int runRender(int argc, const char* const* argv);

}  // namespace mandelbrot
