#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "run_parameters.hpp"

namespace mandelbrot {

/// Writes the strings and a line feed to standard output under its lock, and
/// flushes. Ends the process with IOError when a write or the flush fails.
void writeLine(std::initializer_list<std::string_view> strings);

/// Installs the reporting handlers for SIGINT, SIGSEGV, SIGABRT, SIGFPE,
/// SIGILL, SIGBUS and SIGPIPE, on an alternate stack so that a stack
/// overflow is reported too. Each writes its message and exits with status 1.
void installSignalHandlers();

/// The whole run: handlers, render, probe pixel (0, 0), print. Returns the
/// exit status.
int run();

}  // namespace mandelbrot
