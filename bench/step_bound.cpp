// What one orbit step costs this processor at best: the kernel's step
// (three products, five sums, the escape test) in 1, 2 or 3 interleaved
// AVX2 vectors of 4 lanes, alone ("bare") and with the first pass's
// bookkeeping ("counted": the sticky mask, the count, the kept |z|^2 and
// the look for the pass's end). Every lane is a point of the cardioid, so
// all of them run every step. The kernel's time over its lane steps is
// measured against these.
#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

constexpr std::int64_t kSteps = 4096;

#if defined(__x86_64__)
typedef double D __attribute__((vector_size(32)));
typedef std::int64_t M __attribute__((vector_size(32)));

struct Lanes {
  double sum = 0.0;
  std::int64_t passed = 0;
};

template <std::size_t V, bool kCounted>
__attribute__((target("avx2"), noinline)) Lanes run(double shift) {
  D zr[V], zi[V], cr[V], ci[V], vs[V];
  M alive[V], stop[V];
  _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
    for (int k = 0; k < 4; ++k) {
      cr[v][k] = shift - 0.02 * (4.0 * static_cast<double>(v) + k);
      ci[v][k] = 0.1 + 0.01 * k;
    }
    zr[v] = cr[v];
    zi[v] = ci[v];
    vs[v] = D{};
    alive[v] = M{} - 1;
    stop[v] = M{};
  }
  const D low = D{} + 1024.0;
  M any = M{};
  for (std::int64_t j = 0; j < kSteps; ++j) {
    M now = M{};
    _Pragma("GCC unroll 8") for (std::size_t v = 0; v < V; ++v) {
      const D a = zr[v];
      const D b = zi[v];
      const D a2 = a * a;
      const D b2 = b * b;
      const D ab = a * b;
      const D s = a2 + b2;
      if constexpr (kCounted) {
        const M before = alive[v];
        alive[v] &= s < low;
        stop[v] -= alive[v];
        vs[v] =
            __builtin_ia32_blendvpd256(vs[v], s, reinterpret_cast<D>(before));
        now |= alive[v];
      } else {
        now |= s < low;
      }
      zr[v] = cr[v] + (a2 - b2);
      zi[v] = ci[v] + (ab + ab);
    }
    any |= now;
    if (kCounted && __builtin_ia32_movmskpd256(reinterpret_cast<D>(now)) == 0) {
      break;
    }
  }
  Lanes out;
  for (std::size_t v = 0; v < V; ++v) {
    for (int k = 0; k < 4; ++k) {
      out.sum += zr[v][k] + zi[v][k] + vs[v][k];
      out.passed += stop[v][k] + any[k];
    }
  }
  return out;
}

template <std::size_t V, bool kCounted>
void Step(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  double shift = -0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shift);
    const Lanes lanes = run<V, kCounted>(shift);
    benchmark::DoNotOptimize(lanes.sum);
    benchmark::DoNotOptimize(lanes.passed);
  }
  state.counters["per lane step"] = benchmark::Counter(
      static_cast<double>(kSteps * 4 * static_cast<std::int64_t>(V)),
      benchmark::Counter::kIsIterationInvariantRate |
          benchmark::Counter::kInvert);
}
BENCHMARK(Step<1, false>)->Name("Step/bare/1");
BENCHMARK(Step<2, false>)->Name("Step/bare/2");
BENCHMARK(Step<3, false>)->Name("Step/bare/3");
BENCHMARK(Step<1, true>)->Name("Step/counted/1");
BENCHMARK(Step<2, true>)->Name("Step/counted/2");
BENCHMARK(Step<3, true>)->Name("Step/counted/3");
#endif

}  // namespace

BENCHMARK_MAIN();
