#pragma once

namespace mandelbrot {

/// The whole of mandelbrot-zoom-mpi, one rank of its MPI job: starts and
/// ends MPI and returns the rank's exit status (0, 1 for a failure, 2 for
/// a usage error).
int runZoomMpi(int argc, char** argv);

}  // namespace mandelbrot
