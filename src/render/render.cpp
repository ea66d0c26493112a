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
#include "deep_renderer.hpp"
#include "output_file.hpp"
#include "progress.hpp"
#include "view_record.hpp"

namespace mandelbrot {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string formatted(const char* format, double value) {
  char text[64];
  const int length = std::snprintf(text, sizeof text, format, value);
  return length > 0 ? std::string(text) : std::string();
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
  job.palette.offset = options.offset;
  job.palette.gradient = options.gradient;
  job.samples = options.samples;
  job.format = options.format;
  job.threads = options.threads;
  if (job.format == ImageFormat::Png) {
    job.texts = viewTexts(options, "mandelbrot-render");
  }
  return job;
}

DeepView deepView(const RenderOptions& options) {
  return deepSampleView({options.centerReText, options.centerImText,
                         options.zoomText, options.width, options.height},
                        options.samples);
}

std::string renderImage(const RenderOptions& options, const ByteSink& sink,
                        bool showProgress) {
  ProgressLine progress(showProgress);
  ImageJob job = imageJob(options);
  std::atomic<std::int64_t> steps{0};
  std::atomic<std::int64_t> rows{0};
  Clock::time_point start = Clock::now();
  double orbitSeconds = 0.0;
  if (options.deep) {
    const DeepView view = deepView(options);
    progress.begin(
        {"reference orbit: ", "steps",
         deepPreparationSteps(view, options.radius, options.maxIterations)},
        &steps);
    job.deep = std::make_shared<const DeepRenderer>(
        view, options.radius, options.maxIterations, &steps);
    orbitSeconds = secondsSince(start);
    start = Clock::now();
  }
  progress.begin({"", "rows", options.height}, &rows);
  streamImage(job, sink, &rows);
  progress.finish();
  const double pixelSeconds = secondsSince(start);
  if (!job.deep) {
    return "rendered in doubles: " +
           std::to_string(options.width * options.height) + " pixels in" +
           formatted(" %.2f s", pixelSeconds);
  }
  const DeepStats stats = job.deep->stats();
  return "rendered deep at " + std::to_string(deepPrecision(job.deep->view())) +
         " bits: reference orbit of " +
         std::to_string(job.deep->preparationSteps()) + " steps in" +
         formatted(" %.2f s, ", orbitSeconds) + std::to_string(stats.pixels) +
         " pixels counted in" + formatted(" %.2f s, ", pixelSeconds) +
         std::to_string(stats.redone) + " redone (" +
         std::to_string(stats.byDefinition) + " by the definition)";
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
    const std::string report =
        renderImage(options, sink, ::isatty(STDERR_FILENO) == 1);
    commitOutput(*file);
    if (options.verbose)
      writeStandardError("mandelbrot-render: " + report + "\n");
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
    writeStandardError("mandelbrot-render: warning: " + parsed.warning + "\n");
  }
  renderToFile(parsed.options);
  return 0;
}

}  // namespace mandelbrot
