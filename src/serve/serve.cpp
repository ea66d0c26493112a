#include "serve.hpp"

#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include "command_line.hpp"
#include "serve_options.hpp"
#include "tile_server.hpp"

#ifndef MANDELBROT_VERSION
#error "MANDELBROT_VERSION must be defined by the build"
#endif

namespace mandelbrot {

namespace {

// Every failure of the program, as one line.
int failServe(int status, std::string_view message) {
  std::cerr << "mandelbrot-serve: " << message << '\n' << std::flush;
  return status;
}

int writeOut(const std::string& text) {
  const std::string error = writeStandardOutput(text);
  return error.empty() ? 0 : failServe(1, error);
}

}  // namespace

int runServe(int argc, const char* const* argv) {
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  const auto parsed = parseServeArguments(args.subspan(args.empty() ? 0 : 1));
  switch (parsed.action) {
    case CommandAction::Help:
      return writeOut(serveUsage());
    case CommandAction::Version:
      return writeOut(std::string("mandelbrot-serve ") + MANDELBROT_VERSION +
                      "\n");
    case CommandAction::UsageError:
      return failServe(2, parsed.error);
    case CommandAction::Run:
      break;
  }
  TileServer server(parsed.options);
  const int port = server.bind();
  const bool v6 = parsed.options.bind.find(':') != std::string::npos;
  const std::string host =
      v6 ? "[" + parsed.options.bind + "]" : parsed.options.bind;
  if (port < 0) {
    return failServe(1, "cannot listen on " + host + ":" +
                            std::to_string(parsed.options.port) + ": " +
                            server.bindError());
  }
  const std::string opened =
      "mandelbrot-serve: open http://" + host + ":" + std::to_string(port) +
      "/ (" + std::to_string(parsed.options.threads) + " render threads, " +
      std::to_string(parsed.options.cacheBytes >> 20) + " MiB tile cache)\n";
  if (const int status = writeOut(opened); status != 0) return status;
  return server.listen()
             ? 0
             : failServe(1, "cannot serve: the listening socket failed");
}

}  // namespace mandelbrot
