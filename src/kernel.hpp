#pragma once

#include <cstdint>

#include "mandelbrot.hpp"

namespace mandelbrot {

/// The ways generateRows can render: each gives generatePixel's colour for
/// every pixel. The vector kernels exist only on x86-64.
enum class RowKernel { Scalar, Sse2, Avx2 };

/// Whether this build and processor can run the kernel.
bool rowKernelAvailable(RowKernel kernel);

/// The fastest kernel this processor can run.
RowKernel fastestRowKernel();

/// generateRows rendered by the given kernel, which must be available. Ends
/// the process exactly where and as generateRows does.
void generateRowsWith(RowKernel kernel, Image& image, std::int64_t width,
                      std::int64_t height, double zoom, std::int64_t radius,
                      std::int64_t maxIterations, std::int64_t yBegin,
                      std::int64_t yEnd);

}  // namespace mandelbrot
