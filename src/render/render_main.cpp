#include "render.hpp"

int main(int argc, char** argv) { return mandelbrot::runRender(argc, argv); }
