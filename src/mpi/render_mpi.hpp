#pragma once

#include "shared_render.hpp"

namespace mandelbrot {

/// The whole of mandelbrot-render-mpi, one rank of its MPI job: starts and
/// ends MPI and returns the rank's exit status (0, 1 for a failure, 2 for
/// a usage error); moment, when given, is called at the moments of making
/// the file.
int runRenderMpi(int argc, char** argv, const ShareMoment& moment = {});

}  // namespace mandelbrot
