#pragma once

#include "colors.hpp"

namespace mandelbrot {

/// The hue folded into [0, 360) exactly as repeatedly adding 360 while it is
/// negative, then subtracting 360 while it is at least 360, would leave it.
/// NaN, infinities and magnitudes of 2^62 or more, where that folding never
/// ends, give NaN.
double foldHue(double hue);

/// The colour of hue (degrees), saturation and brightness. Any three doubles
/// are accepted: a hue that cannot be folded (see foldHue) gives the grey of
/// brightness v; a scaled component that is NaN gives 0, one beyond the
/// 0..255 range is clamped to it.
Color hsbToRgb(double hue, double saturation, double brightness);

}  // namespace mandelbrot
