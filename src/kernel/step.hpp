#pragma once

#include <cstdint>

namespace mandelbrot::kernel_detail {

// The orbit's step z -> c + z^2, in the plain loop's own operations and
// order: c + z * z is (c.re + (re * re - im * im), c.im + (re * im + im * re)),
// and im * re is re * im exactly. Every path steps through this one
// template, on doubles or on vectors of them: the scalar orbit, the first
// pass, the lanes, the replay of a lane the first pass stopped, and the
// rounded orbit the proofs bound. So each path's states are the plain loop's
// states bit for bit by construction, and so is the squared modulus the
// escape test compares, made from the same squares.

/// The squared modulus of z, re^2 + im^2, and the next state c + z^2; the
/// outputs may be the inputs.
template <typename T>
[[gnu::always_inline]] inline void orbitStep(const T& re, const T& im,
                                             const T& cr, const T& ci,
                                             T& modulus, T& nextRe, T& nextIm) {
  const T re2 = re * re;
  const T im2 = im * im;
  const T reIm = re * im;
  modulus = re2 + im2;
  nextRe = cr + (re2 - im2);
  nextIm = ci + (reIm + reIm);
}

/// The state after steps steps from z = 0: for a lane the first pass
/// stopped in the band, whose state it did not keep.
inline void replayOrbit(double cr, double ci, std::int64_t steps, double& zr,
                        double& zi) {
  double re = 0.0;
  double im = 0.0;
  double modulus;
  for (std::int64_t j = 0; j < steps; ++j) {
    orbitStep(re, im, cr, ci, modulus, re, im);
  }
  zr = re;
  zi = im;
}

}  // namespace mandelbrot::kernel_detail
