#include "serve_options.hpp"

#include <vector>

#include "command_line.hpp"

namespace mandelbrot {

namespace {

std::string readBind(std::string_view name, std::string_view value,
                     ServeOptions& options) {
  if (value.empty()) return std::string(name) + ": the address is empty";
  options.bind = std::string(value);
  return {};
}

std::string readPort(std::string_view name, std::string_view value,
                     ServeOptions& options) {
  std::int64_t port = 0;
  std::string error = readInteger(name, value, 0, 65535, port);
  options.port = static_cast<int>(port);
  return error;
}

std::string readThreads(std::string_view name, std::string_view value,
                        ServeOptions& options) {
  return readInteger(name, value, 1, kMaxServeThreads, options.threads);
}

std::string readCacheSize(std::string_view name, std::string_view value,
                          ServeOptions& options) {
  std::int64_t mib = 0;
  std::string error = readInteger(name, value, 0, kMaxCacheMiB, mib);
  if (error.empty()) options.cacheBytes = mib << 20;
  return error;
}

const std::vector<OptionRow<ServeOptions>>& serveRows() {
  static const std::vector<OptionRow<ServeOptions>> rows =
      withHelpAndVersion<ServeOptions>({
          {"--bind", 0, "ADDRESS",
           "address to listen on (default 127.0.0.1; 0.0.0.0 or ::\nto serve "
           "others)",
           readBind},
          {"--port", 0, "N", "port, 0 for any free one (default 8080)",
           readPort},
          {"--threads", 't', "N",
           "render threads (default: the hardware threads, here " +
               std::to_string(hardwareThreads(kMaxServeThreads)) + ";\n1 to " +
               std::to_string(kMaxServeThreads) + ")",
           readThreads},
          {"--cache-size", 0, "MIB",
           "tile cache in MiB (default " + std::to_string(kDefaultCacheMiB) +
               "; 0 to " + std::to_string(kMaxCacheMiB) + ")",
           readCacheSize},
      });
  return rows;
}

}  // namespace

std::string serveUsage() {
  return "Usage: mandelbrot-serve [OPTION]...\n"
         "Serves an explorer of the Mandelbrot set on the web.\n"
         "\n" +
         optionHelp<ServeOptions>(serveRows());
}

ServeArguments parseServeArguments(std::span<const char* const> arguments) {
  ServeArguments out;
  out.options.threads = hardwareThreads(kMaxServeThreads);
  const std::span<const OptionRow<ServeOptions>> rows = serveRows();
  const CommandLine line = readCommandLine(arguments, rows, out.options);
  out.action = line.action;
  out.error = line.error;
  return out;
}

}  // namespace mandelbrot
