/*
 * Hands the command line to runZoom and returns its status.
 */
#include "zoom.hpp"

int main(int argc, char** argv) { return mandelbrot::runZoom(argc, argv); }
