#include <iostream>
#include <mandelbrot/colors.hpp>
#include <mandelbrot/mandelbrot.hpp>

int main() {
  const auto image = mandelbrot::generateImage(80, 60, 15.0, 32, 570);
  std::cout << mandelbrot::toString(image[0][0]) << '\n';
}
