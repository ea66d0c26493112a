#include "serve.hpp"

int main(int argc, char** argv) { return mandelbrot::runServe(argc, argv); }
