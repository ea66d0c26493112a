#pragma once

namespace mandelbrot {

/// The whole program; returns the exit status (2 for a usage error).
int runServe(int argc, const char* const* argv);

}  // namespace mandelbrot
