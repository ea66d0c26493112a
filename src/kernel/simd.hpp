#pragma once

#include <cstddef>
#include <cstdint>

namespace mandelbrot::kernel_detail {

// Vector lanes: N doubles per vector, V vectors stepped together to hide the
// latency of each step. Every lane steps by orbitStep, as finishOrbit does,
// so its states are the plain loop's states bit for bit; a lane leaves the
// vectors only when its count is known or when its state falls in the band
// (or is NaN), where finishOrbit takes over from the same state.

/// Vectors of N doubles and of N lane masks.
template <int N>
struct Lanes {
  typedef double D __attribute__((vector_size(8 * N)));
  typedef std::int64_t M __attribute__((vector_size(8 * N)));
};

#if defined(__x86_64__)
typedef double Double2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));

// A mask is all ones or all zeros, so its sign bit says which.

/// The lanes whose mask is set, one bit per lane.
[[gnu::always_inline]] inline unsigned laneBits(const Lanes<2>::M& m) {
  return static_cast<unsigned>(
      __builtin_ia32_movmskpd(reinterpret_cast<Double2>(m)));
}

__attribute__((target("avx2"))) inline unsigned laneBits(const Lanes<4>::M& m) {
  return static_cast<unsigned>(
      __builtin_ia32_movmskpd256(reinterpret_cast<Double4>(m)));
}
#endif

/// V vectors of N lanes each from fields[0, N * V).
template <int N, std::size_t V, typename T, typename F>
[[gnu::always_inline]] inline void loadVectors(const F* fields,
                                               T (&vectors)[V]) {
  constexpr std::size_t W = N;
  _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
    __builtin_memcpy(&vectors[v], fields + v * W, sizeof(T));
  }
}

/// V vectors of N lanes each into fields[0, N * V).
template <int N, std::size_t V, typename T, typename F>
[[gnu::always_inline]] inline void storeVectors(const T (&vectors)[V],
                                                F* fields) {
  constexpr std::size_t W = N;
  _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
    __builtin_memcpy(fields + v * W, &vectors[v], sizeof(T));
  }
}

/// A lane mask's choice between two vectors: r = a where the mask is set, b
/// elsewhere.
[[gnu::always_inline]] inline void select(const Lanes<2>::M& m,
                                          const Lanes<2>::D& a,
                                          const Lanes<2>::D& b,
                                          Lanes<2>::D& r) {
  using M = Lanes<2>::M;
  r = reinterpret_cast<Lanes<2>::D>((reinterpret_cast<M>(a) & m) |
                                    (reinterpret_cast<M>(b) & ~m));
}

#if defined(__x86_64__)
// One instruction: the blend reads each mask's sign bit.
__attribute__((target("avx2"))) inline void select(const Lanes<4>::M& m,
                                                   const Lanes<4>::D& a,
                                                   const Lanes<4>::D& b,
                                                   Lanes<4>::D& r) {
  r = __builtin_ia32_blendvpd256(b, a, reinterpret_cast<Double4>(m));
}
#endif

#if defined(__x86_64__)
/// Square roots of each lane, correctly rounded as std::sqrt.
[[gnu::always_inline]] inline void root(const Lanes<2>::D& x, Lanes<2>::D& r) {
  r = __builtin_ia32_sqrtpd(x);
}

__attribute__((target("avx2"))) inline void root(const Lanes<4>::D& x,
                                                 Lanes<4>::D& r) {
  r = __builtin_ia32_sqrtpd256(x);
}
#endif

}  // namespace mandelbrot::kernel_detail
