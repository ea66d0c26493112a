#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mandelbrot {

/// Writes "Error: unhandled exception: <message> [<kind>]" and a line feed to
/// standard error and ends the process with status 1.
[[noreturn]] void fatalError(std::string_view kind, std::string_view message);

/// Writes "out of memory" (no line feed) to standard error and ends the
/// process with status 1.
[[noreturn]] void outOfMemory();

/// a + b; ends the process with OverflowError when it does not fit.
std::int64_t checkedAdd(std::int64_t a, std::int64_t b);

/// a - b; ends the process with OverflowError when it does not fit.
std::int64_t checkedSub(std::int64_t a, std::int64_t b);

/// a * b; ends the process with OverflowError when it overflows.
std::int64_t checkedMul(std::int64_t a, std::int64_t b);

/// a * b, or nothing when it does not fit in 64 bits: for callers that
/// report a size too large rather than end the process.
std::optional<std::int64_t> exactProduct(std::int64_t a, std::int64_t b);

/// value when low <= value <= high; otherwise ends the process with
/// RangeError reporting value.
std::int64_t checkedRange(std::int64_t value, std::int64_t low,
                          std::int64_t high);

/// i when 0 <= i < length; otherwise ends the process with IndexError
/// reporting i and the last index, length - 1.
std::int64_t checkedIndex(std::int64_t i, std::int64_t length);

}  // namespace mandelbrot
