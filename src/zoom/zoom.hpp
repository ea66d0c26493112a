#pragma once

#include <string>

#include "output_file.hpp"

namespace mandelbrot {

/// The reason mandelbrot-zoom gives for a file or folder it cannot have.
std::string describeOutputError(const OutputError& error);

/// The whole program; returns the exit status, or ends the process with
/// status 2 for a usage error and 1 for a failure, leaving no unfinished
/// output behind.
int runZoom(int argc, const char* const* argv);

}  // namespace mandelbrot
