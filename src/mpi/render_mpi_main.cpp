#include "render_mpi.hpp"

int main(int argc, char** argv) { return mandelbrot::runRenderMpi(argc, argv); }
