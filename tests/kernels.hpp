// The kernels this processor can run, for the tests that hold each of them
// to the plain loop.
#pragma once

#include <vector>

#include "kernel.hpp"

namespace mandelbrot::testing_kernels {

inline const char* name(RowKernel kernel) {
  switch (kernel) {
    case RowKernel::Scalar:
      return "scalar";
    case RowKernel::Sse2:
      return "sse2";
    case RowKernel::Avx2:
      return "avx2";
  }
  return "?";
}

inline std::vector<RowKernel> availableKernels() {
  std::vector<RowKernel> kernels;
  for (RowKernel k : {RowKernel::Scalar, RowKernel::Sse2, RowKernel::Avx2}) {
    if (rowKernelAvailable(k)) kernels.push_back(k);
  }
  return kernels;
}

}  // namespace mandelbrot::testing_kernels
