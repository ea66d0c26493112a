#pragma once

namespace mandelbrot {

/// The whole program; returns the exit status, or ends the process with
/// status 2 for a usage error and 1 for a failure, leaving no unfinished
/// output behind.
int runZoom(int argc, const char* const* argv);

}  // namespace mandelbrot
