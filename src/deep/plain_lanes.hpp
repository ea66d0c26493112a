#pragma once

#include <cstdint>

namespace mandelbrot::deep_detail {

/// Four pixels' positions in doubles, one a lane, and their dc.
struct PlainLanes {
  alignas(32) double dr[4];
  alignas(32) double di[4];
  alignas(32) double e[4];
  alignas(32) double dcRe[4];
  alignas(32) double dcIm[4];
  alignas(32) double dcFixed[4];  // dc's error and its sum's rounding
  alignas(32) std::int64_t m[4];
};

/// What the plain steps read: the orbit's values in doubles, interleaved,
/// and its zeta in doubles, both as the table keeps them.
struct PlainOrbit {
  const double* values = nullptr;
  const double* zetas = nullptr;
  double radius = 0;
};

/// The plain steps done, and the lanes that stopped them, one bit each.
struct LaneSteps {
  std::int64_t steps = 0;
  unsigned stopped = 0;
};

/// Whether the machine runs plainSteps.
bool havePlainLanes();

/// Up to steps plain steps of every lane at once, each lane's operation for
/// operation the one-pixel plain step; stops before a step at which some
/// lane would not go on or would rebase. Runs only where havePlainLanes().
LaneSteps plainSteps(const PlainOrbit& orbit, PlainLanes& lanes,
                     std::int64_t steps);

}  // namespace mandelbrot::deep_detail
