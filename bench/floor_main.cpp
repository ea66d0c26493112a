// The program's run without the render: start, allocate the image as
// generateImage does, print a pixel. The floor under any whole-process time
// of mandelbrot.
#include <cstdint>

#include "checks.hpp"
#include "colors.hpp"
#include "driver.hpp"
#include "mandelbrot.hpp"

int main() {
  using namespace mandelbrot;
  installSignalHandlers();
  constexpr RunParameters p;
  const Image image = newImage(p.width, p.height);
  const auto& row = image[static_cast<std::size_t>(
      checkedIndex(0, static_cast<std::int64_t>(image.size())))];
  const Color probe = row[static_cast<std::size_t>(
      checkedIndex(0, static_cast<std::int64_t>(row.size())))];
  writeLine({toString(probe)});
  return 0;
}
