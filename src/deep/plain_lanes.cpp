#include "plain_lanes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "plain_bound.hpp"

namespace mandelbrot::deep_detail {

#if defined(__x86_64__)

bool havePlainLanes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// DoublesRun's decide (its going-on test alone) and advance (without a
// rebase) on four lanes: the same operations in the same order, each an
// IEEE operation of its own (AVX2 has no fused ones; fma is not enabled
// here), so that each lane rounds as the one-pixel step does.
__attribute__((target("avx2"))) LaneSteps plainSteps(const PlainOrbit& orbit,
                                                     PlainLanes& lanes,
                                                     std::int64_t steps) {
  __m256d dr = _mm256_load_pd(lanes.dr);
  __m256d di = _mm256_load_pd(lanes.di);
  __m256d e = _mm256_load_pd(lanes.e);
  // Each lane's orbit from its own m on; all lanes move on by one a step.
  const double* v0 = orbit.values + 2 * lanes.m[0];
  const double* v1 = orbit.values + 2 * lanes.m[1];
  const double* v2 = orbit.values + 2 * lanes.m[2];
  const double* v3 = orbit.values + 2 * lanes.m[3];
  const double* z0 = orbit.zetas + lanes.m[0];
  const double* z1 = orbit.zetas + lanes.m[1];
  const double* z2 = orbit.zetas + lanes.m[2];
  const double* z3 = orbit.zetas + lanes.m[3];
  const __m256d dcRe = _mm256_load_pd(lanes.dcRe);
  const __m256d dcIm = _mm256_load_pd(lanes.dcIm);
  const __m256d dcFixed = _mm256_load_pd(lanes.dcFixed);
  const __m256d radius = _mm256_set1_pd(orbit.radius);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d rootUnits = _mm256_set1_pd(4 * kUnit);
  const __m256d productUnits = _mm256_set1_pd(8 * kUnit);
  const __m256d slackFactor = _mm256_set1_pd(kSlack);
  const __m256d grow = _mm256_set1_pd(kGrow);
  const __m256d growFloor = _mm256_set1_pd(kGrowFloor);
  const __m256d floor = _mm256_set1_pd(kUnderflowFloor);
  const __m256d two = _mm256_set1_pd(2.0);
  LaneSteps done;
  for (; done.steps < steps; ++done.steps) {
    // Four (re, im) pairs, then the re and the im of all four: loads and
    // shuffles, cheaper here than gathers.
    const std::int64_t i = done.steps;
    const __m256d low =
        _mm256_set_m128d(_mm_loadu_pd(v2 + 2 * i), _mm_loadu_pd(v0 + 2 * i));
    const __m256d high =
        _mm256_set_m128d(_mm_loadu_pd(v3 + 2 * i), _mm_loadu_pd(v1 + 2 * i));
    const __m256d ar = _mm256_unpacklo_pd(low, high);
    const __m256d ai = _mm256_unpackhi_pd(low, high);
    const __m256d zeta = _mm256_set_pd(z3[i], z2[i], z1[i], z0[i]);
    const __m256d zr = _mm256_add_pd(ar, dr);
    const __m256d zi = _mm256_add_pd(ai, di);
    const __m256d zNorm =
        _mm256_add_pd(_mm256_mul_pd(zr, zr), _mm256_mul_pd(zi, zi));
    const __m256d s = _mm256_sqrt_pd(zNorm);
    const __m256d slack = _mm256_mul_pd(
        _mm256_add_pd(_mm256_add_pd(zeta, e), _mm256_mul_pd(rootUnits, s)),
        slackFactor);
    // Ordered comparisons: a NaN neither goes on nor rebases, as in C++.
    const __m256d goOn =
        _mm256_cmp_pd(_mm256_mul_pd(_mm256_add_pd(s, slack), slackFactor),
                      radius, _CMP_LT_OQ);
    const __m256d size =
        _mm256_add_pd(_mm256_andnot_pd(sign, dr), _mm256_andnot_pd(sign, di));
    const __m256d rebase = _mm256_and_pd(
        _mm256_cmp_pd(_mm256_mul_pd(size, size), zNorm, _CMP_GE_OQ),
        _mm256_cmp_pd(
            zNorm, _mm256_add_pd(_mm256_mul_pd(dr, dr), _mm256_mul_pd(di, di)),
            _CMP_LE_OQ));
    const auto stopped = static_cast<unsigned>(
        _mm256_movemask_pd(_mm256_or_pd(_mm256_andnot_pd(goOn, sign), rebase)));
    if (stopped != 0) {
      done.stopped = stopped;
      break;
    }
    const __m256d tr = _mm256_add_pd(_mm256_mul_pd(two, ar), dr);
    const __m256d ti = _mm256_add_pd(_mm256_mul_pd(two, ai), di);
    const __m256d twoZeta = _mm256_mul_pd(two, zeta);
    const __m256d growth = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(s, grow), growFloor), twoZeta);
    const __m256d tSize =
        _mm256_add_pd(_mm256_andnot_pd(sign, tr), _mm256_andnot_pd(sign, ti));
    const __m256d fixed = _mm256_add_pd(
        _mm256_mul_pd(
            _mm256_add_pd(
                _mm256_add_pd(
                    _mm256_mul_pd(twoZeta, size),
                    _mm256_mul_pd(productUnits, _mm256_mul_pd(tSize, size))),
                dcFixed),
            slackFactor),
        floor);
    e = _mm256_add_pd(
        _mm256_mul_pd(_mm256_add_pd(growth, e), _mm256_mul_pd(e, slackFactor)),
        fixed);
    const __m256d nr = _mm256_add_pd(
        _mm256_sub_pd(_mm256_mul_pd(tr, dr), _mm256_mul_pd(ti, di)), dcRe);
    di = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(tr, di), _mm256_mul_pd(ti, dr)), dcIm);
    dr = nr;
  }
  _mm256_store_pd(lanes.dr, dr);
  _mm256_store_pd(lanes.di, di);
  _mm256_store_pd(lanes.e, e);
  for (std::int64_t& m : lanes.m) m += done.steps;
  return done;
}

#else

bool havePlainLanes() { return false; }

LaneSteps plainSteps(const PlainOrbit&, PlainLanes&, std::int64_t) {
  return {};
}

#endif

}  // namespace mandelbrot::deep_detail
