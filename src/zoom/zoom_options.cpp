/*
 * Reads the zoom's command line into ZoomOptions in two stages. A table pairs each option that
 * takes a value with a reader, which checks that one value and returns an empty string or the
 * one-line reason for refusing it. Once the whole line has been read, settle fills in the defaults
 * that depend on other options and makes the checks that need several of them. The help text is
 * built from the same table.
 */
#include "zoom_options.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "deep_view.hpp"
#include "video_encoder.hpp"
#include "zoom_path.hpp"

#ifndef MANDELBROT_VERSION
#error "MANDELBROT_VERSION must be defined by the build"
#endif

namespace mandelbrot {

namespace {

// The upper bound for --max-iterations and --period, which have no tighter limit of their own.
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
// The deep renderer squares the radius exactly in 66 bits.
constexpr std::int64_t kMaxRadius = 2147483647;
constexpr std::int64_t kMaxFps = 240;

// Splits at the first comma and trims both sides, so "-0.75, 0.1" gives "-0.75" and "0.1". A
// second comma stays in the imaginary part, where isDeepDecimal judges it.
std::string readCenter(std::string_view name, std::string_view value,
                       ZoomOptions& options) {
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) {
    return std::string(name) + ": " + inQuotes(value) + " is not RE,IM";
  }
  const std::string parts[2] = {std::string(trimmed(value.substr(0, comma))),
                                std::string(trimmed(value.substr(comma + 1)))};
  for (const std::string& part : parts) {
    if (!isDeepDecimal(part)) {
      return std::string(name) + ": " + inQuotes(part) +
             " is not a decimal in range";
    }
  }
  // Stored only after both parts have passed, so a refused value leaves the centre as it was. They
  // stay text because a double would lose the digits of a deep centre.
  options.centerRe = parts[0];
  options.centerIm = parts[1];
  return {};
}

// The member to fill is a template argument, so --from and --to share this code while each table
// row still gets a plain function.
template <std::string ZoomOptions::*kField>
std::string readZoomText(std::string_view name, std::string_view value,
                         ZoomOptions& options) {
  const std::string text(trimmed(value));
  // The zoom is checked by the deep view's own rules, in a 1 x 1 view at the origin, so that the
  // zoom is the only part that varies.
  if (deepViewError(DeepView{"0", "0", text, 1, 1})) {
    return std::string(name) + ": " + inQuotes(value) +
           " is not a positive decimal in range";
  }
  options.*kField = text;
  return {};
}

std::string readDuration(std::string_view name, std::string_view value,
                         ZoomOptions& options) {
  double seconds = 0.0;
  if (std::string error = readDouble(name, value, seconds); !error.empty()) {
    return error;
  }
  // Written as !(seconds > 0.0) so that NaN, which compares false with everything, is refused too.
  // Zero must not get through: settle takes a duration of 0 to mean that none was given.
  if (!(seconds > 0.0) || !std::isfinite(seconds)) {
    return std::string(name) + ": " + inQuotes(value) +
           " is not a positive number of seconds";
  }
  options.duration = seconds;
  return {};
}

std::string readIterations(std::string_view name, std::string_view value,
                           ZoomOptions& options) {
  // Auto is stored as -1. The lower bound of 0 below keeps a typed -1 from being taken for it.
  if (lowercase(trimmed(value)) == "auto") {
    options.maxIterations = -1;
    return {};
  }
  return readInteger(name, value, 0, kMaxInt, options.maxIterations);
}

// The choice is read as an index and then cast, so kColoringNames must list its names in the order
// of the Coloring enumerators.
std::string readColoring(std::string_view name, std::string_view value,
                         ZoomOptions& options) {
  std::size_t k = 0;
  std::string error = readChoice(name, value, "a coloring", kColoringNames, k);
  if (error.empty()) options.coloring = static_cast<Coloring>(k);
  return error;
}

std::string readPreset(std::string_view name, std::string_view value,
                       ZoomOptions& options) {
  return readChoice(name, value, "an x264 preset", kX264Presets,
                    options.preset);
}

// Unlike the numeric readers this does not trim, since blanks can belong to a file name. An empty
// name is refused because settle reads an empty cache as not given.
template <std::string ZoomOptions::*kField>
std::string readPath(std::string_view name, std::string_view value,
                     ZoomOptions& options) {
  if (value.empty()) return std::string(name) + ": the name is empty";
  options.*kField = std::string(value);
  return {};
}

// Member and bounds are template arguments, which makes each use a separate function with the
// signature the table expects. Both bounds are passed on to readInteger; the help texts in the
// table state them by hand and must be kept in step.
template <std::int64_t ZoomOptions::*kField, std::int64_t kLow,
          std::int64_t kHigh>
std::string readField(std::string_view name, std::string_view value,
                      ZoomOptions& options) {
  return readInteger(name, value, kLow, kHigh, options.*kField);
}

// The table is built on the first call and lives until the process ends, so references and spans
// to it stay valid. Rows with a null reader are switches: they take no value and name the bool
// member to set instead.
const std::vector<OptionRow<ZoomOptions>>& zoomRows() {
  const std::string side = std::to_string(kMaxFrameSide);
  static const std::vector<OptionRow<ZoomOptions>> rows = withHelpAndVersion<
      ZoomOptions>({
      {"--center", 'c', "RE,IM",
       "the point zoomed into (needed): decimals of any\nlength", readCenter},
      {"--from", 0, "Z",
       "the first frame's zoom, pixels per unit (default:\nthe whole set, "
       "4 units across the shorter side)",
       readZoomText<&ZoomOptions::from>},
      {"--to", 0, "Z", "the last frame's zoom (needed); any depth",
       readZoomText<&ZoomOptions::to>},
      {"--duration", 0, "SECONDS",
       "length of the video (default: half a second per\ndoubling of the "
       "zoom, at least 1)",
       readDuration},
      {"--fps", 0, "N", "frames per second (default 30; 1 to 240)",
       readField<&ZoomOptions::fps, 1, kMaxFps>},
      {"--width", 'w', "N",
       "frame width (default 640; 1 to " + side + ", even for MP4)",
       readField<&ZoomOptions::width, 1, kMaxFrameSide>},
      {"--height", 'H', "N", "frame height (default 360; as --width)",
       readField<&ZoomOptions::height, 1, kMaxFrameSide>},
      {"--max-iterations", 'i', "N",
       "iteration limit, or auto (the default): 1000 +\n1000 log10(m) at "
       "m times the whole set's zoom",
       readIterations},
      {"--radius", 'r', "N",
       "escape radius (default 1000; 1 to " + std::to_string(kMaxRadius) + ")",
       readField<&ZoomOptions::radius, 1, kMaxRadius>},
      {"--coloring", 0, "NAME",
       "classic, cyclic or smooth (the default), as in\nmandelbrot-render",
       readColoring},
      {"--period", 0, "N", "counts per turn for cyclic and smooth (default 64)",
       readField<&ZoomOptions::period, 1, kMaxInt>},
      {"--samples", 0, "N",
       "N x N sub-pixels per pixel, their colours averaged\n(default 1; 1 "
       "to " +
           std::to_string(kMaxSamples) + ")",
       readField<&ZoomOptions::samples, 1, kMaxSamples>},
      {"--crf", 0, "N",
       "x264's constant quality, 0 to 51, lower is better\n(default 18)",
       readField<&ZoomOptions::crf, 0, 51>},
      {"--preset", 0, "NAME",
       "x264's preset, ultrafast to placebo (default medium)", readPreset},
      {"--threads", 't', "N",
       "threads to render with (default: the hardware\nthreads, here " +
           std::to_string(hardwareThreads(kMaxZoomThreads)) + "; 1 to " +
           std::to_string(kMaxZoomThreads) + ")",
       readField<&ZoomOptions::threads, 1, kMaxZoomThreads>},
      {"--exact-frames", 0, "",
       "render every frame as an exact still, not from\nkeyframes", nullptr,
       CommandAction::Run, &ZoomOptions::exactFrames},
      {"--cache", 0, "DIR",
       "keyframe folder (default: the output's name and\n.keyframes)",
       readPath<&ZoomOptions::cache>},
      {"--verbose", 'v', "", "say how many keyframes were rendered and read",
       nullptr, CommandAction::Run, &ZoomOptions::verbose},
      {"--output", 'o', "FILE",
       "the MP4 to write (default zoom.mp4); a folder (a\nname ending in "
       "/, or one that exists) gets numbered\nPNGs",
       readPath<&ZoomOptions::output>},
  });
  return rows;
}

// A trailing slash is enough even when nothing exists there yet; without one the path must already
// be a folder. stat follows symbolic links, so a link to a folder counts. When stat fails the path
// is taken as an MP4 file.
bool isFolder(const std::string& path) {
  struct stat status {};
  return path.ends_with('/') ||
         (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode));
}

// Defaults that depend on other options, and checks across them.
std::string settle(ZoomOptions& options, bool centerGiven) {
  // The order of the steps below matters: the default duration needs from to be filled in, the
  // check for even sides needs pngFrames, and the frame limit needs the final duration.
  if (!centerGiven) return "--center is needed: the point to zoom into";
  if (options.to.empty()) return "--to is needed: the last frame's zoom";
  if (options.from.empty()) {
    options.from = wholeSetZoom(options.width, options.height);
  }
  options.pngFrames = isFolder(options.output);
  if (!options.pngFrames) {
    for (const auto& [name, side] : {std::pair{"--width", options.width},
                                     std::pair{"--height", options.height}}) {
      if (side % 2 != 0) {
        return std::string(name) + ": " + std::to_string(side) +
               " is odd (an MP4 in yuv420p needs even sides)";
      }
    }
  }
  // Zero can only mean that --duration was not given. Going from zoom 90 to 92160 is a factor of
  // 1024, or 10 doublings, which gives 5 seconds. The absolute value gives a zoom outwards the
  // same length, and two equal zooms still get 1 second.
  if (options.duration == 0.0) {
    options.duration = std::max(
        1.0, 0.5 * std::fabs(doublingsBetween(options.from, options.to)));
  }
  // The count is compared as a double, before any conversion to an integer, because a huge but
  // finite duration would not fit in 64 bits. Exactly kMaxFrames frames are still accepted.
  const double frames =
      std::round(options.duration * static_cast<double>(options.fps));
  if (frames > static_cast<double>(kMaxFrames)) {
    return "--duration: more than " + std::to_string(kMaxFrames) +
           " frames at " + std::to_string(options.fps) + " a second";
  }
  // Trailing slashes are dropped so that "frames/" gives "frames.keyframes", next to the folder,
  // not a hidden name inside it. The size check in the loop leaves a lone "/" as it is.
  if (options.cache.empty()) {
    std::string base = options.output;
    while (base.size() > 1 && base.ends_with('/')) base.pop_back();
    options.cache = base + ".keyframes";
  }
  return {};
}

}  // namespace

// Divides by 4 in integers and takes the fraction from the remainder. A 640 x 360 frame gives
// "90"; a shorter side of 750 gives 187 with remainder 2, hence "187.5".
std::string wholeSetZoom(std::int64_t width, std::int64_t height) {
  // A quarter of an integer is exact in two decimals.
  const std::int64_t side = std::min(width, height);
  static constexpr const char* kQuarters[] = {"", ".25", ".5", ".75"};
  return std::to_string(side / 4) + kQuarters[side % 4];
}

ZoomArguments parseZoomArguments(std::span<const char* const> arguments) {
  ZoomArguments parsed;
  // Set before the line is read, so that a given --threads replaces it.
  parsed.options.threads = hardwareThreads(kMaxZoomThreads);
  const std::span<const OptionRow<ZoomOptions>> rows = zoomRows();
  const CommandLine line = readCommandLine(arguments, rows, parsed.options);
  parsed.action = line.action;
  parsed.error = line.error;
  // Help, version and usage errors return before settle, so --help works without --center or --to.
  if (line.action != CommandAction::Run) return parsed;
  // Whether the centre was given is looked up among the options read, not guessed from the stored
  // text.
  const bool centerGiven = std::find(line.given.begin(), line.given.end(),
                                     "--center") != line.given.end();
  if (std::string error = settle(parsed.options, centerGiven); !error.empty()) {
    parsed.action = CommandAction::UsageError;
    parsed.error = std::move(error);
  }
  return parsed;
}

// The option list comes from zoomRows, so a new row shows up here by itself; the text around it is
// fixed.
std::string zoomUsage() {
  return "Usage: mandelbrot-zoom -c RE,IM --to Z [OPTION]...\n"
         "Make a video zooming into the Mandelbrot set at constant speed in "
         "log scale,\n"
         "from zoom --from to zoom --to at the centre, as an H.264 MP4 or "
         "numbered PNGs.\n"
         "\n" +
         optionHelp<ZoomOptions>(zoomRows()) +
         "\n"
         "Frames are made from keyframes one zoom step (2x at most) apart, "
         "each an\n"
         "exact render a little larger than the frame, kept in the cache "
         "folder so that\n"
         "a run that was stopped goes on where it stopped. Views too deep "
         "for doubles\n"
         "are rendered in MPFR. The video replaces the output only when "
         "complete.\n"
         "Exit status: 0 on success, 1 when a file cannot be written, 2 for "
         "a bad\n"
         "command line.\n";
}

// The std::string comes first because two string pointers cannot be joined with +.
std::string zoomVersion() {
  return std::string("mandelbrot-zoom ") + MANDELBROT_VERSION + "\n";
}

}  // namespace mandelbrot
