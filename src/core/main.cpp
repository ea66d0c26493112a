#include "driver.hpp"

int main() { return mandelbrot::run(); }
