/*
 * Passes the process's arguments to runZoomMpi and exits with its status.
 */
#include "zoom_mpi.hpp"

int main(int argc, char** argv) { return mandelbrot::runZoomMpi(argc, argv); }
