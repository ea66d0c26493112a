#pragma once

namespace mandelbrot {

/// Makes Open MPI's own message layer (ob1) the job's unless the user chose
/// one in the environment. For before MPI's start.
void preferPlainMessages();

}  // namespace mandelbrot
