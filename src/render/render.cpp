#include "render.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "cleanup.hpp"
#include "command_line.hpp"
#include "output_file.hpp"
#include "threads.hpp"
#include "view.hpp"
#include "view_record.hpp"

namespace mandelbrot {

namespace {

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

ImageJob imageJob(const RenderOptions& options) {
  ImageJob job;
  job.view = Viewport{options.centerRe, options.centerIm, options.zoom,
                      options.width, options.height};
  job.palette.coloring = options.coloring;
  job.palette.period = options.period;
  job.palette.radius = options.radius;
  job.palette.maxIterations = options.maxIterations;
  job.format = options.format;
  job.threads = options.threads;
  if (job.format == ImageFormat::Png) {
    job.texts = viewTexts(options, "mandelbrot-render");
  }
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

// Zoom 0, infinite or NaN puts every point at infinity or NaN, and sizes
// beyond 2^53 have column numbers that are not doubles: neither is a
// question of depth, and both render as documented.
bool tooDeep(const RenderOptions& options) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  const bool depthCanMatter = std::isfinite(options.zoom) &&
                              options.zoom != 0.0 && options.width <= kExact &&
                              options.height <= kExact;
  return depthCanMatter && !neighboursDistinct(imageJob(options).view);
}

std::string describe(const OutputError& error) {
  if (error.step == OutputError::Step::CreateIn) {
    return "cannot create a file in " + inQuotes(error.path) + ": " +
           error.reason;
  }
  if (error.path.empty()) {
    return "cannot write to standard output: " + error.reason;
  }
  return "cannot write " + inQuotes(error.path) + ": " + error.reason;
}

namespace {

void warnIfTooDeep(const RenderOptions& options) {
  if (tooDeep(options)) {
    writeText(
        "mandelbrot-render: warning: the zoom is too deep at this centre: "
        "some neighbouring pixels are the same point\n");
  }
}

// The file is created with its first bytes, which streamImage gives only
// once all of its memory is had: running out of memory leaves no file, and
// an unwritable folder is still reported before any rendering.
void renderToFile(const RenderOptions& options) {
  std::optional<OutputFile> file;
  const ByteSink sink = [&](std::span<const std::uint8_t> bytes) {
    if (!file) file = createOutput(options.output);
    writeBytes(*file, bytes);
  };
  try {
    renderImage(options, sink, ::isatty(STDERR_FILENO) == 1);
    commitOutput(*file);
  } catch (const OutputError& error) {
    failRender(1, describe(error));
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
}

void writeOut(std::string_view text) {
  if (std::string error = writeStandardOutput(text); !error.empty()) {
    failRender(1, error);
  }
}

}  // namespace

int runRender(int argc, const char* const* argv) {
  installCleanupHandlers();
  const ParsedArguments parsed = parseArguments(std::span<const char* const>(
      argv + 1, static_cast<std::size_t>(std::max(argc - 1, 0))));
  switch (parsed.action) {
    case CommandAction::UsageError:
      failRender(2, parsed.error);
    case CommandAction::Help:
      writeOut(usage());
      return 0;
    case CommandAction::Version:
      writeOut(versionText());
      return 0;
    case CommandAction::Run:
      break;
  }
  if (!parsed.warning.empty()) {
    writeText("mandelbrot-render: warning: " + parsed.warning + "\n");
  }
  warnIfTooDeep(parsed.options);
  renderToFile(parsed.options);
  return 0;
}

}  // namespace mandelbrot
