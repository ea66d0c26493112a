#pragma once

#include "ext_float.hpp"

namespace mandelbrot::deep_detail {

/// The unit roundoff of doubles (and of ExtFloat's mantissa).
constexpr double kUnit = 0x1p-53;

/// A complex number of doubles or ExtFloats.
template <typename R>
struct Cx {
  R re{};
  R im{};
};

template <typename R>
Cx<R> operator+(const Cx<R>& a, const Cx<R>& b) {
  return {a.re + b.re, a.im + b.im};
}

template <typename R>
Cx<R> operator*(const Cx<R>& a, const Cx<R>& b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

/// |re| + |im|: at least the modulus, at most √2 times it.
template <typename R>
R norm1(const Cx<R>& a) {
  return abs(a.re) + abs(a.im);
}

inline Cx<ExtFloat> toExt(const Cx<double>& a) {
  return {toExt(a.re), toExt(a.im)};
}
inline Cx<ExtFloat> toExt(const Cx<ExtFloat>& a) { return a; }

inline Cx<double> toDouble(const Cx<ExtFloat>& a) {
  return {toDouble(a.re), toDouble(a.im)};
}
inline Cx<double> toDouble(const Cx<double>& a) { return a; }

/// An ExtFloat at least the modulus of a.
inline ExtFloat modulusUp(const Cx<ExtFloat>& a) {
  const ExtFloat m = sqrt(a.re * a.re + a.im * a.im);
  return m * ExtFloat{0.5 + 0x1p-45, 1};
}

}  // namespace mandelbrot::deep_detail
