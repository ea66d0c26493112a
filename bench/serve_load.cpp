// Slow, idle and hostile clients of mandelbrot-serve, over TCP on
// 127.0.0.1, beside a normal client whose fetches it times; or, with a
// check's option, that check alone. Status 0 when every fetch was answered
// 200 and every check passed, 1 otherwise, 2 for a usage error.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.hpp"
#include "load_checks.hpp"
#include "load_hold.hpp"
#include "loopback.hpp"

namespace {

using mandelbrot::readDouble;
using mandelbrot::readInteger;
using servebench::HoldOptions;

struct LoadOptions {
  HoldOptions hold;
  std::int64_t hugeLines = 0;
  std::int64_t lineMiB = 128;
  bool ranges = false;
  bool halfClose = false;
  bool pipeline = false;
  bool http10 = false;
  bool help = false;
};

constexpr std::string_view kUsage =
    "Usage: serve_load [OPTION]...\n"
    "Holds idle, slowloris and slow-reading connections to mandelbrot-serve\n"
    "while a normal client fetches fresh tiles, and prints what the server\n"
    "did; or runs the checks named.\n"
    "\n"
    "  --server 127.0.0.1:PORT  the server (default 127.0.0.1:8080; no other\n"
    "                           host)\n"
    "  --idle N                 connections that send nothing\n"
    "  --slowloris N            connections sending a head a byte a second\n"
    "  --slow-readers N         connections reading answers a byte a second\n"
    "  --duration S             seconds of normal fetches (default 10)\n"
    "  --hold S                 seconds the others are held from then\n"
    "                           (default the duration, at least 15)\n"
    "  --timeout S              a normal fetch's limit (default 15)\n"
    "  --iterations N           the fetched tiles' iterations (default 570)\n"
    "  --run N                  numbers the fresh tiles (default: the time)\n"
    "  --pid PID                the server's process: its memory, threads\n"
    "                           and descriptors are shown\n"
    "  --huge-lines K           check: K connections each sending one huge\n"
    "                           header line, then request line, no CRLF\n"
    "  --line-mib M             those lines' size (default 128)\n"
    "  --ranges                 check: 1,300 ranges of /leaflet.js\n"
    "  --half-close             check: a request, then a half-close\n"
    "  --pipeline               check: requests sent at once\n"
    "  --http10                 check: HTTP/1.0 and keep-alive\n"
    "  -h, --help               print this help and exit\n";

// A count of connections: up to a million, far beyond any limit on files.
std::string readCount(std::string_view name, std::string_view value,
                      std::int64_t& count) {
  return readInteger(name, value, 0, 1000000, count);
}

std::string readSeconds(std::string_view name, std::string_view value,
                        double& seconds) {
  std::string error = readDouble(name, value, seconds);
  if (error.empty() && !(seconds > 0 && seconds <= 3600)) {
    error = std::string(name) + ": " + mandelbrot::inQuotes(value) +
            " is not within 0 to 3600 seconds";
  }
  return error;
}

// The value of a valued option into options; why it is refused, or empty.
std::string readValue(std::string_view name, std::string_view value,
                      LoadOptions& o) {
  HoldOptions& h = o.hold;
  std::int64_t pid = 0;
  if (name == "--server") return servebench::readServer(name, value, h.server);
  if (name == "--idle") return readCount(name, value, h.idle);
  if (name == "--slowloris") return readCount(name, value, h.slowloris);
  if (name == "--slow-readers") return readCount(name, value, h.slowReaders);
  if (name == "--duration") return readSeconds(name, value, h.duration);
  if (name == "--hold") return readSeconds(name, value, h.hold);
  if (name == "--timeout") return readSeconds(name, value, h.timeout);
  if (name == "--iterations") {
    return readInteger(name, value, 1, 100000, h.iterations);
  }
  if (name == "--run")
    return readInteger(name, value, 1, INT64_MAX / 2048, h.run);
  if (name == "--huge-lines")
    return readInteger(name, value, 1, 64, o.hugeLines);
  if (name == "--line-mib") return readInteger(name, value, 1, 4096, o.lineMiB);
  std::string error = readInteger(name, value, 1, INT32_MAX, pid);
  h.pid = static_cast<pid_t>(pid);
  return error;
}

// The command line into options; the usage error, or empty.
std::string parse(std::span<const char* const> args, LoadOptions& o) {
  static constexpr mandelbrot::OptionShape shapes[] = {
      {"--server", 0, true},    {"--idle", 0, true},
      {"--slowloris", 0, true}, {"--slow-readers", 0, true},
      {"--duration", 0, true},  {"--hold", 0, true},
      {"--timeout", 0, true},   {"--iterations", 0, true},
      {"--run", 0, true},       {"--huge-lines", 0, true},
      {"--line-mib", 0, true},  {"--pid", 0, true},
      {"--ranges", 0, false},   {"--half-close", 0, false},
      {"--pipeline", 0, false}, {"--http10", 0, false},
      {"--help", 'h', false}};
  bool* const flags[] = {&o.ranges, &o.halfClose, &o.pipeline, &o.http10,
                         &o.help};
  constexpr std::size_t kFirstFlag = 12;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto split = mandelbrot::splitArgument(args[i], shapes);
    if (!split.error.empty()) return split.error;
    const auto& shape = shapes[split.option];
    if (!shape.takesValue) {
      *flags[split.option - kFirstFlag] = true;
      if (o.help) return {};
      continue;
    }
    if (!split.value) {
      if (!mandelbrot::isValue(args, i + 1)) {
        return std::string(shape.name) + " needs a value";
      }
      split.value = args[++i];
    }
    if (std::string error = readValue(shape.name, *split.value, o);
        !error.empty()) {
      return error;
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  servebench::setProgram("serve_load");
  LoadOptions options;
  const std::span<const char* const> args(argv + 1,
                                          static_cast<std::size_t>(argc - 1));
  if (const std::string error = parse(args, options); !error.empty()) {
    std::fprintf(stderr, "serve_load: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const servebench::Server& server = options.hold.server;
  const bool checks = options.hugeLines > 0 || options.ranges ||
                      options.halfClose || options.pipeline || options.http10;
  bool pass = true;
  if (options.hugeLines > 0) {
    pass = servebench::runHugeLines(server, options.hugeLines, options.lineMiB,
                                    options.hold.pid) &&
           pass;
  }
  if (options.ranges) pass = servebench::runRanges(server) && pass;
  if (options.halfClose) pass = servebench::runHalfClose(server) && pass;
  if (options.pipeline) pass = servebench::runPipeline(server) && pass;
  if (options.http10) pass = servebench::runHttp10(server) && pass;
  if (!checks) pass = servebench::runHold(options.hold);
  std::fflush(stdout);
  return pass ? 0 : 1;
}
