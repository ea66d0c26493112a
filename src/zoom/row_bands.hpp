#pragma once

#include <cstdint>
#include <functional>

namespace mandelbrot {

/// Calls work(yBegin, yEnd, worker) once for each band of at most `band`
/// rows of 0..rows, on `threads` worker threads (worker is 0..threads-1),
/// and returns when all are done. Passes on the first exception a band
/// threw, once the others have stopped; throws std::system_error when a
/// thread cannot be started.
void forEachBand(
    std::int64_t threads, std::int64_t rows, std::int64_t band,
    const std::function<void(std::int64_t, std::int64_t, std::int64_t)>& work);

}  // namespace mandelbrot
