#pragma once

#include <cstdint>
#include <span>

namespace mandelbrot {

/// A window on the plane: pixel (x, y) is the point
/// (centerRe + (x - width / 2) / zoom, centerIm + (height / 2 - y) / zoom),
/// so with a positive zoom the imaginary axis points up: row 0 holds the
/// largest imaginary part.
struct Viewport {
  double centerRe = 0.0;
  double centerIm = 0.0;
  double zoom = 150.0;
  std::int64_t width = 800;
  std::int64_t height = 600;
};

/// Up to this height and row index every row index and height / 2 are exact
/// doubles, so that rows y and height - y have offsets that are exact
/// negations.
constexpr std::int64_t kMirrorRows = std::int64_t{1} << 53;

/// Whether rows y and height - y of the view (both at most kMirrorRows) are
/// mirror images, with the same counts and conjugate states: its centre is
/// on the real axis and its height at most kMirrorRows.
inline bool mirrorsRows(const Viewport& view) {
  return view.centerIm == 0.0 && view.height <= kMirrorRows;
}

/// Columns xBegin..xEnd-1 of rows yBegin..yEnd-1.
struct PixelRange {
  std::int64_t xBegin = 0;
  std::int64_t xEnd = 0;
  std::int64_t yBegin = 0;
  std::int64_t yEnd = 0;
};

/// An orbit's state when its escape was seen: z after `count` updates.
struct EscapeState {
  double re = 0.0;
  double im = 0.0;
};

/// The ways escape counts can be computed: each gives the plain loop's count
/// for every pixel. The vector kernels exist only on x86-64.
enum class RowKernel { Scalar, Sse2, Avx2 };

/// Whether this build and processor can run the kernel.
bool rowKernelAvailable(RowKernel kernel);

/// The fastest kernel this processor can run.
RowKernel fastestRowKernel();

/// A disc that an orbit provably never leaves, nor escapes from, once a state
/// is inside it: two rounded steps z -> c + z^2 map every point within reach
/// of the centre back within reach, and no such point reaches the radius.
/// The kernel tests states against the smaller disc of squared radius limit;
/// a negative limit means none. For tests: the disc the kernel builds for
/// point c under a radius of at least 1 (RangeError otherwise).
struct TrapDisc {
  double re = 0.0;
  double im = 0.0;
  double limit = -1.0;
  double reach = 0.0;
};

TrapDisc trapDisc(RowKernel kernel, double cr, double ci, std::int64_t radius);

/// For tests: the disc D(centre, reach) the kernels prove around a point of
/// the cycle the orbit of c at state z comes back near after period steps
/// (1..1000), under a radius of at least 1 (RangeError otherwise): period
/// rounded steps z -> c + z^2 map every point of it back into it, and no
/// point on the way reaches the radius. A negative limit means none.
TrapDisc cycleDisc(double cr, double ci, double zr, double zi,
                   std::int64_t period, std::int64_t radius);

/// A set that period rounded steps z -> c + z^2 map into itself, with no
/// point on the way at the radius: the z with |z - centre| <= height and |w| <=
/// r, w = h + b h^2 + g h^3, h = z - centre. The vector kernels test states
/// against the disc of squared radius limit around the centre, inside it (reach
/// its radius). For tests: the set they prove for a point c of the cardioid
/// under a radius of at least 1 (RangeError otherwise); a negative r means
/// none.
struct TrapRegion {
  double re = 0.0;
  double im = 0.0;
  double br = 0.0;
  double bi = 0.0;
  double r = -1.0;
  double height = 0.0;
  double limit = -1.0;
  double reach = 0.0;
  std::int64_t period = 0;  // steps between returns into the set
  double gr = 0.0;          // w = h + b h^2 + g h^3 where third order
  double gi = 0.0;
};

TrapRegion cardioidRegion(double cr, double ci, std::int64_t radius);

/// For tests: the region the vector kernels prove around a point of the
/// cycle the orbit of c at state z comes back near after period steps
/// (1..1000), under a radius of at least 1 (RangeError otherwise): period
/// rounded steps map it into itself and no point on the way reaches the
/// radius. A negative r means none.
TrapRegion cycleRegion(double cr, double ci, double zr, double zi,
                       std::int64_t period, std::int64_t radius);

/// The escape count of every pixel of range, row by row, into counts: the
/// updates made before |z| >= radius, or maxIterations for an orbit that
/// never got there. A non-empty states gets each pixel's EscapeState, (0, 0)
/// where the count is maxIterations. The range may reach beyond the view:
/// the formula holds for every pixel. Ends the process with RangeError for a
/// negative begin or an end before its begin, IndexError for a span shorter
/// than the range, and OverflowError when maxIterations - 1 overflows and the
/// range has pixels.
void escapeCounts(RowKernel kernel, const Viewport& view, std::int64_t radius,
                  std::int64_t maxIterations, const PixelRange& range,
                  std::span<std::int64_t> counts,
                  std::span<EscapeState> states = {});

}  // namespace mandelbrot
