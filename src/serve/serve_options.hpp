#pragma once

#include <span>
#include <string>

#include "command_line.hpp"
#include "tile_server.hpp"

namespace mandelbrot {

/// The outcome of reading the command line.
struct ServeArguments {
  CommandAction action = CommandAction::Run;
  ServeOptions options;
  std::string error;
};

/// Reads the arguments that follow the program name; --threads defaults to
/// the hardware threads.
ServeArguments parseServeArguments(std::span<const char* const> arguments);

/// The text of --help.
std::string serveUsage();

}  // namespace mandelbrot
