#include "message_layer.hpp"

#include <stdlib.h>

namespace mandelbrot {

// The ranks exchange a few dozen bytes a round: Open MPI's own transports
// carry that at once, where UCX's start alone takes a fifth of a second
// (0.39 s against 0.19 s for a job of two ranks here).
void preferPlainMessages() { ::setenv("OMPI_MCA_pml", "ob1", 0); }

}  // namespace mandelbrot
