#pragma once

#include "escape_test.hpp"
#include "output.hpp"
#include "pixel_cursor.hpp"
#include "trap.hpp"

namespace mandelbrot::kernel_detail {

#if defined(__x86_64__)
/// The counts of the cursor's pixels by the SSE2 lanes.
template <bool kStates>
void renderSse2(PixelCursor& cursor, const Limits& limits,
                const Output<kStates>& out);

/// The counts of the cursor's pixels by the AVX2 lanes; needs AVX2.
template <bool kStates>
__attribute__((target("avx2"))) void renderAvx2(PixelCursor& cursor,
                                                const Limits& limits,
                                                const Output<kStates>& out);

/// One pixel's trap as the SSE2 kernel builds it.
Trap sse2Trap(double cr, double ci, double radius);

/// One pixel's trap as the AVX2 kernel builds it; needs AVX2.
__attribute__((target("avx2"))) Trap avx2Trap(double cr, double ci,
                                              double radius);
#endif

}  // namespace mandelbrot::kernel_detail
