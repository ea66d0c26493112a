// The program's run with every pixel rendered by generatePixel, as the
// image was before the row kernels.
#include <cstdint>

#include "checks.hpp"
#include "colors.hpp"
#include "driver.hpp"
#include "mandelbrot.hpp"

int main() {
  using namespace mandelbrot;
  installSignalHandlers();
  constexpr RunParameters p;
  Image image = newImage(p.width, p.height);
  const auto rows = static_cast<std::int64_t>(image.size());
  const std::int64_t lastRow = checkedSub(p.height, 1);
  for (std::int64_t y = 0; y <= lastRow; y = checkedAdd(y, 1)) {
    const std::int64_t lastColumn = checkedSub(p.width, 1);
    auto& row = image[static_cast<std::size_t>(checkedIndex(y, rows))];
    const auto columns = static_cast<std::int64_t>(row.size());
    for (std::int64_t x = 0; x <= lastColumn; x = checkedAdd(x, 1)) {
      row[static_cast<std::size_t>(checkedIndex(x, columns))] = generatePixel(
          x, y, p.height, p.width, p.zoom, p.radius, p.maxIterations);
    }
  }
  const auto& first = image[static_cast<std::size_t>(checkedIndex(0, rows))];
  const Color probe = first[static_cast<std::size_t>(
      checkedIndex(0, static_cast<std::int64_t>(first.size())))];
  writeLine({toString(probe)});
  return 0;
}
