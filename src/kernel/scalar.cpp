#include "scalar.hpp"

namespace mandelbrot::kernel_detail {

// Flattened: the orbit, its trap and its proofs are one loop, with the
// orbit's start (z = 0 after no updates) known.
template <bool kStates>
[[gnu::flatten]] void renderScalar(PixelCursor& cursor, const Limits& limits,
                                   const Output<kStates>& out) {
  std::size_t index;
  double cr;
  double ci;
  while (nextPixel(cursor, index, cr, ci)) {
    Trap trap = makeTrap(cr, ci, limits.radius);
    if (trap.limit < 0.0) trap = realTrap(cr, ci, limits.radius);
    double zr = 0.0;
    double zi = 0.0;
    const std::int64_t count =
        finishOrbit<true>(zr, zi, cr, ci, trap, 0, limits);
    out.store(index, count, zr, zi);
  }
}

template void renderScalar(PixelCursor& cursor, const Limits& limits,
                           const Output<false>& out);
template void renderScalar(PixelCursor& cursor, const Limits& limits,
                           const Output<true>& out);

}  // namespace mandelbrot::kernel_detail
