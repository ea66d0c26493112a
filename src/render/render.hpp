#pragma once

#include <string>

#include "deep_view.hpp"
#include "image_stream.hpp"
#include "output_file.hpp"
#include "render_options.hpp"

namespace mandelbrot {

/// What the options render: their view of the plane, in their colouring,
/// in their format, on their threads; a PNG carries mandelbrot-render's
/// viewTexts. A deep render's renderer is left to renderImage.
ImageJob imageJob(const RenderOptions& options);

/// The view a deep render of the options counts: their texts and size, or
/// with --samples N the deepSampleView of their N x N sub-pixels.
DeepView deepView(const RenderOptions& options);

/// Streams the options' image file to sink, as streamImage does, deep when
/// options.deep is set; returns what --verbose says of it (the doubles or
/// the precision, the reference orbit, the pixels counted and redone).
/// When showProgress is set and the render takes longer than a second,
/// keeps a progress line up to date on standard error: the reference
/// orbit's steps, then the rows. Throws as streamImage and DeepRenderer do.
std::string renderImage(const RenderOptions& options, const ByteSink& sink,
                        bool showProgress);

/// The one-line report of an output that failed, its path shown as
/// reports show one: "cannot write 'x.png': No space left on device".
std::string describe(const OutputError& error);

/// The whole program; returns the exit status, or ends the process with
/// status 2 for a usage error and 1 for an I/O error.
int runRender(int argc, const char* const* argv);

}  // namespace mandelbrot
