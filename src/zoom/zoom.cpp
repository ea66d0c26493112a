/*
 * Runs one zoom from command line to exit status. The arguments are parsed first; help and version
 * text is written at once, and otherwise makeZoom does the work. Failures inside makeZoom arrive
 * as exceptions and are turned into messages here, while a bad command line ends the process with
 * status 2.
 */
#include "zoom.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "cleanup.hpp"
#include "command_line.hpp"
#include "output_file.hpp"
#include "zoom_frames.hpp"

namespace mandelbrot {

namespace {

// std::_Exit runs no destructors or exit handlers, so unfinished output has to be removed here
// first.
[[noreturn]] void failZoom(int status, std::string_view message) {
  removeUnfinishedOutput();
  writeStandardError("mandelbrot-zoom: " + std::string(message) + "\n");
  std::_Exit(status);
}

void writeOut(std::string_view text) {
  if (std::string error = writeStandardOutput(text); !error.empty()) {
    failZoom(1, error);
  }
}

}  // namespace

std::string describeOutputError(const OutputError& error) {
  if (error.step == OutputError::Step::CreateIn) {
    return "cannot create a file in " + inQuotes(error.path) + ": " +
           error.reason;
  }
  return "cannot write " + inQuotes(error.path) + ": " + error.reason;
}

int runZoom(int argc, const char* const* argv) {
  installCleanupHandlers();
  // With argc 0 the count becomes 0; a plain argc - 1 would turn -1 into a huge std::size_t.
  const ZoomArguments parsed = parseZoomArguments(std::span<const char* const>(
      argv + 1, static_cast<std::size_t>(std::max(argc - 1, 0))));
  switch (parsed.action) {
    // failZoom does not return, so this case cannot fall through into Help.
    case CommandAction::UsageError:
      failZoom(2, parsed.error);
    case CommandAction::Help:
      writeOut(zoomUsage());
      return 0;
    case CommandAction::Version:
      writeOut(zoomVersion());
      return 0;
    case CommandAction::Run:
      break;
  }
  const ZoomOptions& options = parsed.options;
  ZoomCounts counts;
  // std::bad_alloc and std::system_error derive from std::exception, so their handlers must stay
  // ahead of the general one to keep their own messages.
  try {
    counts = makeZoom(options, ::isatty(STDERR_FILENO) == 1);
  } catch (const OutputError& error) {
    failZoom(1, describeOutputError(error));
  } catch (const std::bad_alloc&) {
    failOutOfMemory();
  } catch (const std::system_error& error) {
    failZoom(1, std::string("cannot start a thread: ") + error.what());
  } catch (const std::exception& error) {
    failZoom(1, error.what());
  }
  if (options.verbose) {
    const std::string line =
        options.exactFrames
            ? "mandelbrot-zoom: " + std::to_string(counts.frames) +
                  " frames rendered exactly\n"
            : "mandelbrot-zoom: " + std::to_string(counts.frames) +
                  " frames from " +
                  std::to_string(counts.keyframesRendered +
                                 counts.keyframesRead) +
                  " keyframes: " + std::to_string(counts.keyframesRendered) +
                  " rendered, " + std::to_string(counts.keyframesRead) +
                  " read from the cache\n";
    writeStandardError(line);
  }
  return 0;
}

}  // namespace mandelbrot
