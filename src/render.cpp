#include "render.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "threads.hpp"

#ifndef MANDELBROT_VERSION
#error "MANDELBROT_VERSION must be defined by the build"
#endif

namespace mandelbrot {

namespace {

constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMaxPngSize = 2147483647;  // 2^31 - 1

enum class NumberStatus { Ok, NotANumber, TooLarge };

bool startsLikeANumber(const char* text) {
  // strtoll and strtod skip leading blanks; a value must be the number alone.
  const unsigned char first = static_cast<unsigned char>(text[0]);
  return first != '\0' && std::isspace(first) == 0;
}

NumberStatus readInteger(const char* text, std::int64_t& value) {
  if (!startsLikeANumber(text)) return NumberStatus::NotANumber;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0') return NumberStatus::NotANumber;
  if (errno == ERANGE) return NumberStatus::TooLarge;
  value = parsed;
  return NumberStatus::Ok;
}

NumberStatus readDouble(const char* text, double& value) {
  if (!startsLikeANumber(text)) return NumberStatus::NotANumber;
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text, &end);
  if (end == text || *end != '\0') return NumberStatus::NotANumber;
  // An underflow still gives the nearest double (zero or subnormal), which
  // is the number written; an overflow would silently become infinite.
  if (errno == ERANGE && std::isinf(parsed)) return NumberStatus::TooLarge;
  value = parsed;
  return NumberStatus::Ok;
}

std::string rangeText(std::int64_t low, std::int64_t high) {
  return std::to_string(low) + " to " + std::to_string(high);
}

bool endsWithPpm(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return tail == ".ppm";
}

// Reads one option's value into the options; returns the reason it was
// rejected, or an empty string.
std::string readOption(std::string_view name, const char* value,
                       RenderOptions& options, bool& formatGiven) {
  const auto integer = [&](std::int64_t& target, std::int64_t low,
                           std::int64_t high) -> std::string {
    std::int64_t parsed = 0;
    switch (readInteger(value, parsed)) {
      case NumberStatus::NotANumber:
        return std::string(name) + ": " + inQuotes(value) +
               " is not an integer";
      case NumberStatus::TooLarge:
        return std::string(name) + ": " + inQuotes(value) +
               " does not fit in 64 bits";
      case NumberStatus::Ok:
        break;
    }
    if (parsed < low || parsed > high) {
      return std::string(name) + ": " + std::to_string(parsed) +
             " is out of range (" + rangeText(low, high) + ")";
    }
    target = parsed;
    return {};
  };
  // The sizes' upper bound depends on the format, which may come later on
  // the command line; it is checked once everything has been read.
  if (name == "--width") return integer(options.width, kMinInt, kMaxInt);
  if (name == "--height") return integer(options.height, kMinInt, kMaxInt);
  if (name == "--radius") return integer(options.radius, 0, kMaxInt);
  if (name == "--max-iterations") {
    return integer(options.maxIterations, 0, kMaxInt);
  }
  if (name == "--threads") return integer(options.threads, 1, kMaxThreads);
  if (name == "--zoom") {
    switch (readDouble(value, options.zoom)) {
      case NumberStatus::NotANumber:
        return "--zoom: " + inQuotes(value) + " is not a number";
      case NumberStatus::TooLarge:
        return "--zoom: " + inQuotes(value) +
               " is beyond the range of a double";
      case NumberStatus::Ok:
        break;
    }
    return {};
  }
  if (name == "--format") {
    const std::string_view format = value;
    if (format == "png") {
      options.format = ImageFormat::Png;
    } else if (format == "ppm") {
      options.format = ImageFormat::Ppm;
    } else {
      return "--format: " + inQuotes(format) + " is not a format (png or ppm)";
    }
    formatGiven = true;
    return {};
  }
  // --output
  if (*value == '\0') return "--output: the file name is empty";
  options.output = value;
  return {};
}

bool takesValue(std::string_view name) {
  for (const std::string_view known :
       {"--width", "--height", "--zoom", "--radius", "--max-iterations",
        "--threads", "--format", "--output"}) {
    if (name == known) return true;
  }
  return false;
}

ParsedArguments usageError(std::string message) {
  ParsedArguments parsed;
  parsed.action = RenderAction::UsageError;
  parsed.error = std::move(message);
  return parsed;
}

std::string sizeError(std::string_view name, std::int64_t value,
                      ImageFormat format) {
  const bool png = format == ImageFormat::Png;
  const std::int64_t high = png ? kMaxPngSize : kMaxInt;
  if (value >= 1 && value <= high) return {};
  return std::string(name) + ": " + std::to_string(value) +
         " is out of range (" + rangeText(1, high) +
         (png ? " for PNG)" : " for PPM)");
}

void writeOut(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
      std::fflush(stdout) != 0) {
    failRender(1, std::string("cannot write to standard output: ") +
                      std::strerror(errno));
  }
}

// Progress goes straight to the descriptor: it is for a person watching,
// and a failed write of it is no reason to stop the render.
void writeText(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writeProgress(std::int64_t done, std::int64_t height, double seconds) {
  // done <= height, so the percentage is in 0..100 and converts exactly.
  const auto percent = static_cast<int>(100.0 * static_cast<double>(done) /
                                        static_cast<double>(height));
  char line[160];
  const int length =
      std::snprintf(line, sizeof line,
                    "\rmandelbrot-render: %lld of %lld rows (%d%%), %.1f s",
                    static_cast<long long>(done),
                    static_cast<long long>(height), percent, seconds);
  if (length <= 0) return;
  writeText(std::string_view(
      line, std::min(static_cast<std::size_t>(length), sizeof line - 1)));
}

}  // namespace

std::int64_t defaultThreads() {
  const auto hardware =
      static_cast<std::int64_t>(std::thread::hardware_concurrency());
  return std::clamp<std::int64_t>(hardware, 1, kMaxThreads);
}

ParsedArguments parseArguments(std::span<const char* const> arguments) {
  ParsedArguments parsed;
  RenderOptions& options = parsed.options;
  options.threads = defaultThreads();
  bool formatGiven = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (!argument.starts_with("--")) {
      return usageError("unexpected argument " + inQuotes(argument) +
                        " (see --help)");
    }
    std::string_view name = argument;
    const char* value = nullptr;
    if (const std::size_t equals = argument.find('=');
        equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      value = arguments[i] + equals + 1;
    }
    if (name == "--help" || name == "--version") {
      if (value != nullptr) {
        return usageError(std::string(name) + " takes no value");
      }
      parsed.action =
          name == "--help" ? RenderAction::Help : RenderAction::Version;
      return parsed;
    }
    if (!takesValue(name)) {
      return usageError("unknown option " + inQuotes(name) + " (see --help)");
    }
    if (value == nullptr) {
      // "--output --width" is far more likely a forgotten value than a file
      // named "--width"; "--output=--width" still says the latter.
      if (i + 1 >= arguments.size() ||
          std::string_view(arguments[i + 1]).starts_with("--")) {
        return usageError(std::string(name) + " needs a value");
      }
      value = arguments[++i];
    }
    if (std::string error = readOption(name, value, options, formatGiven);
        !error.empty()) {
      return usageError(std::move(error));
    }
  }
  if (!formatGiven) {
    options.format =
        endsWithPpm(options.output) ? ImageFormat::Ppm : ImageFormat::Png;
  }
  if (std::string error = sizeError("--width", options.width, options.format);
      !error.empty()) {
    return usageError(std::move(error));
  }
  if (std::string error = sizeError("--height", options.height, options.format);
      !error.empty()) {
    return usageError(std::move(error));
  }
  return parsed;
}

std::string usage() {
  const std::string max = std::to_string(kMaxInt);
  const std::string png = std::to_string(kMaxPngSize);
  return "Usage: mandelbrot-render [OPTION]...\n"
         "Render the Mandelbrot set and write the image to a PNG or PPM "
         "file.\n"
         "\n"
         "  --width N            width in pixels (default 800; 1 to " +
         png +
         " for PNG,\n"
         "                       1 to " +
         max +
         " for PPM)\n"
         "  --height N           height in pixels (default 600; same range "
         "as --width)\n"
         "  --zoom Z             pixels per unit of the complex plane "
         "(default 150; any\n"
         "                       number, a negative one mirrors the image)\n"
         "  --radius N           escape radius (default 32; 0 to " +
         max +
         ")\n"
         "  --max-iterations N   iteration limit (default 570; 0 to " +
         max +
         ")\n"
         "  --threads N          threads to render with (default: the "
         "hardware threads,\n"
         "                       here " +
         std::to_string(defaultThreads()) + "; 1 to " +
         std::to_string(kMaxThreads) +
         ")\n"
         "  --format png|ppm     file format (default: ppm for an output "
         "ending in .ppm,\n"
         "                       png otherwise)\n"
         "  --output FILE        file to write (default mandelbrot.png)\n"
         "  --help               print this help and exit\n"
         "  --version            print the version and exit\n"
         "\n"
         "An option's value may also follow it after '=', as in --zoom=-150.\n"
         "The file is written under a temporary name in its folder and "
         "renamed into\n"
         "place when complete. Exit status: 0 on success, 1 when the file "
         "cannot be\n"
         "written or memory runs out, 2 for a bad command line.\n";
}

std::string versionText() {
  return std::string("mandelbrot-render ") + MANDELBROT_VERSION + "\n";
}

ImageJob imageJob(const RenderOptions& options) {
  ImageJob job;
  job.view = Viewport{0.0, 0.0, options.zoom, options.width, options.height};
  job.palette.coloring = Coloring::Classic;
  job.palette.radius = options.radius;
  job.palette.maxIterations = options.maxIterations;
  job.format = options.format;
  job.threads = options.threads;
  return job;
}

void renderImage(const RenderOptions& options, const ByteSink& sink,
                 bool showProgress) {
  std::atomic<std::int64_t> rowsDone{0};
  if (!showProgress) {
    streamImage(imageJob(options), sink, &rowsDone);
    return;
  }
  // The line is kept by a thread of its own, woken when the file is
  // complete.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool shown = false;
  const auto start = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         start)
        .count();
  };
  const auto stop = [&] {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    finished.notify_all();
  };
  {
    Workers progress(1, kWorkerStackBytes, [&](std::int64_t) {
      std::unique_lock<std::mutex> lock(mutex);
      while (!done) {
        finished.wait_for(lock, std::chrono::milliseconds(200));
        if (!done && seconds() >= 1.0) {
          writeProgress(rowsDone.load(), options.height, seconds());
          shown = true;
        }
      }
    });
    try {
      streamImage(imageJob(options), sink, &rowsDone);
    } catch (...) {
      stop();
      throw;
    }
    stop();
  }
  if (shown) {
    writeProgress(options.height, options.height, seconds());
    writeText("\n");
  }
}

int runRender(int argc, const char* const* argv) {
  installCleanupHandlers();
  const ParsedArguments parsed = parseArguments(std::span<const char* const>(
      argv + 1, static_cast<std::size_t>(std::max(argc - 1, 0))));
  switch (parsed.action) {
    case RenderAction::UsageError:
      failRender(2, parsed.error);
    case RenderAction::Help:
      writeOut(usage());
      return 0;
    case RenderAction::Version:
      writeOut(versionText());
      return 0;
    case RenderAction::Render:
      break;
  }
  const RenderOptions& options = parsed.options;
  // The file is created with its first bytes, which streamImage gives only
  // once all of its memory is had: running out of memory leaves no file,
  // and an unwritable folder is still reported before any rendering.
  std::optional<OutputFile> file;
  const ByteSink sink = [&](std::span<const std::uint8_t> bytes) {
    if (!file) file = createOutput(options.output);
    writeBytes(*file, bytes);
  };
  try {
    renderImage(options, sink, ::isatty(STDERR_FILENO) == 1);
  } catch (const std::bad_alloc&) {
    failOutOfMemory();
  } catch (const std::length_error&) {
    // No byte count fits the file.
    failOutOfMemory();
  } catch (const std::system_error& error) {
    failRender(1, std::string("cannot start a thread: ") + error.what());
  } catch (const std::exception& error) {
    failRender(1, error.what());
  }
  commitOutput(*file);
  return 0;
}

}  // namespace mandelbrot
