#include "render_options.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "deep_view.hpp"
#include "view.hpp"

#ifndef MANDELBROT_VERSION
#error "MANDELBROT_VERSION must be defined by the build"
#endif

namespace mandelbrot {

namespace {

constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMaxPngSize = 2147483647;  // 2^31 - 1

// In the order of ImageFormat.
constexpr std::string_view kFormatNames[] = {"png", "ppm", "npy"};

std::string_view formatName(ImageFormat format) {
  return kFormatNames[static_cast<std::size_t>(format)];
}

// The extension of a path's last component, in lowercase, without its dot;
// none for a name with no dot but at its start (".png" is a hidden file).
std::optional<std::string> extensionOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return lowercase(name.substr(dot + 1));
}

// The format an output's name asks for, if its extension (any case) names
// one.
std::optional<ImageFormat> formatOfName(std::string_view path) {
  const std::optional<std::string> extension = extensionOf(path);
  for (std::size_t k = 0; extension && k < std::size(kFormatNames); ++k) {
    if (*extension == kFormatNames[k]) return static_cast<ImageFormat>(k);
  }
  return std::nullopt;
}

// A number beyond the doubles' range is taken, as infinity: its text is
// what a deep render reads.
std::string readNumber(std::string_view name, std::string_view text,
                       double& value) {
  if (doubleOf(text, value) == NumberStatus::TooLarge) {
    value = trimmed(text).front() == '-' ? -HUGE_VAL : HUGE_VAL;
    return {};
  }
  return readDouble(name, text, value);
}

// Two finite doubles, "RE,IM", and their texts: a number's text says more
// than its double (it may have more digits than a double holds) and is
// what a person would write again.
std::string readCenter(std::string_view name, std::string_view value,
                       RenderOptions& options) {
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) {
    return std::string(name) + ": " + inQuotes(value) + " is not RE,IM";
  }
  double parts[2] = {0.0, 0.0};
  const std::string_view texts[2] = {value.substr(0, comma),
                                     value.substr(comma + 1)};
  for (int k = 0; k < 2; ++k) {
    if (std::string error = readNumber(name, texts[k], parts[k]);
        !error.empty()) {
      return error;
    }
    // Infinity for a number beyond the doubles is readNumber's own.
    double ignored = 0.0;
    if (!std::isfinite(parts[k]) &&
        doubleOf(texts[k], ignored) != NumberStatus::TooLarge) {
      return std::string(name) + ": " + inQuotes(texts[k]) + " is not finite";
    }
  }
  options.centerRe = parts[0];
  options.centerIm = parts[1];
  options.centerReText = trimmed(texts[0]);
  options.centerImText = trimmed(texts[1]);
  return {};
}

std::string readZoom(std::string_view name, std::string_view value,
                     RenderOptions& options) {
  std::string error = readNumber(name, value, options.zoom);
  if (error.empty()) options.zoomText = trimmed(value);
  return error;
}

std::string readFormat(std::string_view name, std::string_view value,
                       RenderOptions& options) {
  std::size_t k = 0;
  std::string error = readChoice(name, value, "a format", kFormatNames, k);
  if (error.empty()) options.format = static_cast<ImageFormat>(k);
  return error;
}

std::string readColoring(std::string_view name, std::string_view value,
                         RenderOptions& options) {
  std::size_t k = 0;
  std::string error = readChoice(name, value, "a coloring", kColoringNames, k);
  if (error.empty()) options.coloring = static_cast<Coloring>(k);
  return error;
}

std::string readGradient(std::string_view name, std::string_view value,
                         RenderOptions& options) {
  std::size_t k = 0;
  std::string error = readChoice(name, value, "a palette", kGradientNames, k);
  if (error.empty()) options.gradient = static_cast<Gradient>(k);
  return error;
}

std::string readOutput(std::string_view name, std::string_view value,
                       RenderOptions& options) {
  if (value.empty()) return std::string(name) + ": the file name is empty";
  options.output = std::string(value);
  return {};
}

// An integer option's reader, for the field and range it names. The sizes'
// upper bound depends on the format, which may come later on the command
// line; it is checked once everything has been read.
template <std::int64_t RenderOptions::*kField, std::int64_t kLow,
          std::int64_t kHigh>
std::string readField(std::string_view name, std::string_view value,
                      RenderOptions& options) {
  return readInteger(name, value, kLow, kHigh, options.*kField);
}

const std::vector<OptionRow<RenderOptions>>& renderRows() {
  const std::string max = std::to_string(kMaxInt);
  static const std::vector<OptionRow<RenderOptions>> rows = withHelpAndVersion<
      RenderOptions>({
      {"--width", 'w', "N",
       "width in pixels (default 800; 1 to " + std::to_string(kMaxPngSize) +
           " for PNG,\n1 to " + max + " for PPM and NPY)",
       readField<&RenderOptions::width, kMinInt, kMaxInt>},
      {"--height", 'H', "N",
       "height in pixels (default 600; same range as --width)",
       readField<&RenderOptions::height, kMinInt, kMaxInt>},
      {"--zoom", 'z', "Z",
       "pixels per unit of the complex plane (default 150;\nany number, a "
       "negative one turns the image half round;\na decimal of any length "
       "and exponent, rendered deep\npast the doubles' range)",
       readZoom},
      {"--center", 'c', "RE,IM",
       "the point at the image's centre (default 0,0;\ndecimals of any "
       "length and exponent)",
       readCenter},
      {"--deep", 0, "",
       "each pixel's own orbit in MPFR at any zoom (taken\nwhere neighbouring "
       "pixels would be the same double)",
       nullptr, CommandAction::Run, &RenderOptions::deep},
      {"--verbose", 0, "", "say on standard error how the image was rendered",
       nullptr, CommandAction::Run, &RenderOptions::verbose},
      {"--radius", 'r', "N", "escape radius (default 32; 0 to " + max + ")",
       readField<&RenderOptions::radius, 0, kMaxInt>},
      {"--max-iterations", 'i', "N",
       "iteration limit (default 570; 0 to\n" + max + ")",
       readField<&RenderOptions::maxIterations, 0, kMaxInt>},
      {"--coloring", 0, "NAME",
       "classic (hue over counts 0 to 100, the default),\ncyclic (the hue "
       "circle every --period counts) or\nsmooth (a gradient over the "
       "continuous count)",
       readColoring},
      {"--period", 0, "N",
       "counts per turn for cyclic and smooth (default 64;\n1 to " + max + ")",
       readField<&RenderOptions::period, 1, kMaxInt>},
      {"--offset", 0, "N",
       "counts the turn of cyclic and smooth is moved on by\n(default 0; 0 "
       "to " +
           max + ")",
       readField<&RenderOptions::offset, 0, kMaxInt>},
      {"--palette", 0, "NAME",
       "the colours of a turn of cyclic and smooth: standard\n(the default), "
       "fire, ocean or grey",
       readGradient},
      {"--samples", 0, "N",
       "anti-alias: each pixel the mean of N x N sub-pixels\n(default 1; 1 "
       "to " +
           std::to_string(kMaxImageSamples) + "; not for NPY)",
       readField<&RenderOptions::samples, 1, kMaxImageSamples>},
      {"--threads", 't', "N",
       "threads to render with (default: the hardware\nthreads, here " +
           std::to_string(defaultThreads()) + "; 1 to " +
           std::to_string(kMaxThreads) + ")",
       readField<&RenderOptions::threads, 1, kMaxThreads>},
      {"--format", 'f', "FORMAT",
       "png, ppm or npy (the escape counts as a NumPy array);\ndefault: from "
       "the output's extension, .png, .ppm or\n.npy (png for a name with "
       "none)",
       readFormat},
      {"--output", 'o', "FILE",
       "file to write (default mandelbrot.png); - is standard\noutput",
       readOutput},
  });
  return rows;
}

std::string sizeError(std::string_view name, std::int64_t value,
                      ImageFormat format) {
  const bool png = format == ImageFormat::Png;
  const std::int64_t high = png ? kMaxPngSize : kMaxInt;
  if (value >= 1 && value <= high) return {};
  std::string upper(formatName(format));
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  return std::string(name) + ": " + std::to_string(value) +
         " is out of range (1 to " + std::to_string(high) + " for " + upper +
         ")";
}

std::string samplesError(const RenderOptions& options) {
  if (options.samples == 1 || options.format != ImageFormat::Npy) return {};
  return "--samples: " + std::to_string(options.samples) +
         " is for colours, and NPY holds counts, which are not averaged";
}

// The format from the name when none was given; a given one that the
// name's extension contradicts is kept, with a warning. A name with no
// extension (standard output, a device) is a PNG; one with another
// extension is refused, lest x.jpg quietly hold a PNG.
std::string settleFormat(ParsedArguments& parsed, bool formatGiven) {
  RenderOptions& options = parsed.options;
  const std::optional<ImageFormat> named = formatOfName(options.output);
  if (!formatGiven) {
    if (!named && extensionOf(options.output)) {
      return "--output: " + inQuotes(options.output) +
             " does not end in .png, .ppm or .npy (or give --format png, ppm "
             "or npy)";
    }
    options.format = named.value_or(ImageFormat::Png);
  } else if (named && *named != options.format) {
    parsed.warning = "--format " + std::string(formatName(options.format)) +
                     " disagrees with the extension of " +
                     inQuotes(options.output);
  }
  return {};
}

// Whether a decimal's digits are all zeros, whatever its exponent.
bool writesZero(std::string_view text) {
  return text.substr(0, text.find_first_of("eE")).find_first_of("123456789") ==
         std::string_view::npos;
}

// Zoom 0, infinite or NaN puts every point at infinity or NaN, and sizes
// beyond 2^53 have column numbers that are not doubles: neither is a
// question of depth, and both render on doubles as documented.
bool beyondDoubles(const RenderOptions& options) {
  double ignored = 0.0;
  for (const std::string* text :
       {&options.centerReText, &options.centerImText, &options.zoomText}) {
    if (doubleOf(*text, ignored) == NumberStatus::TooLarge) return true;
  }
  if (options.zoom == 0.0 && isDeepDecimal(options.zoomText) &&
      !writesZero(options.zoomText)) {
    return true;  // too small for a double
  }
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  const bool depthCanMatter = std::isfinite(options.zoom) &&
                              options.zoom != 0.0 && options.width <= kExact &&
                              options.height <= kExact;
  return depthCanMatter &&
         !neighboursDistinct({options.centerRe, options.centerIm, options.zoom,
                              options.width, options.height});
}

// Why the options are no deep view, or nothing.
std::string deepError(const RenderOptions& options) {
  const std::string exponents =
      "of exponent " + std::to_string(-kMaxDecimalExponent) + " to " +
      std::to_string(kMaxDecimalExponent) + " (a deep view needs one)";
  for (const std::string* text :
       {&options.centerReText, &options.centerImText}) {
    if (!isDeepDecimal(*text)) {
      return "--center: " + inQuotes(*text) + " is not a decimal " + exponents;
    }
  }
  const std::string& zoom = options.zoomText;
  if (!isDeepDecimal(zoom) || zoom.front() == '-' || writesZero(zoom)) {
    return "--zoom: " + inQuotes(zoom) + " is not a positive decimal " +
           exponents;
  }
  if (options.radius < 1) {
    return "--radius: " + std::to_string(options.radius) +
           " is out of range for a deep view (1 to " + std::to_string(kMaxInt) +
           ")";
  }
  return {};
}

}  // namespace

std::int64_t defaultThreads() { return hardwareThreads(kMaxThreads); }

ParsedArguments parseArguments(std::span<const char* const> arguments) {
  ParsedArguments parsed;
  parsed.options.threads = defaultThreads();
  const std::span<const OptionRow<RenderOptions>> rows = renderRows();
  const CommandLine line = readCommandLine(arguments, rows, parsed.options);
  parsed.action = line.action;
  parsed.error = line.error;
  if (line.action != CommandAction::Run) return parsed;
  bool formatGiven = false;
  for (const std::string_view name : line.given) {
    formatGiven = formatGiven || name == "--format";
  }
  RenderOptions& options = parsed.options;
  for (std::string error :
       {settleFormat(parsed, formatGiven),
        sizeError("--width", options.width, options.format),
        sizeError("--height", options.height, options.format),
        samplesError(options)}) {
    if (!error.empty()) {
      parsed.action = CommandAction::UsageError;
      parsed.error = std::move(error);
      return parsed;
    }
  }
  options.deep = options.deep || beyondDoubles(options);
  if (std::string error = options.deep ? deepError(options) : "";
      !error.empty()) {
    parsed.action = CommandAction::UsageError;
    parsed.error = std::move(error);
  }
  return parsed;
}

std::string usage() {
  return "Usage: mandelbrot-render [OPTION]...\n"
         "Render the Mandelbrot set and write the image to a PNG or PPM "
         "file, or its\n"
         "escape counts to a NumPy file.\n"
         "\n" +
         renderOptionHelp() +
         "\n"
         "Pixel (x, y) is the point RE + (x - width/2) / zoom, IM + (height/2 "
         "- y) / zoom:\n"
         "row 0 of the file holds the largest imaginary part, so the "
         "imaginary axis\n"
         "points up the image. A value may follow its option after '='\n"
         "(--zoom=-150) or, for a short one, at once (-z-150); '--' ends the "
         "options.\n"
         "Blanks around a number are ignored; an integer may have an "
         "exponent (1e6).\n"
         "Names of formats and colourings may be in any case.\n"
         "\n"
         "A view goes deep where neighbouring pixels would be the same double "
         "or a number\n"
         "is beyond the doubles' range (or with --deep): each pixel's count "
         "is then its\n"
         "own orbit's in MPFR, at 64 bits more than tell neighbouring pixels "
         "apart.\n"
         "\n"
         "A new or regular file is written under a temporary name in its "
         "folder and\n"
         "renamed into place when complete; a device or FIFO, or a symbolic "
         "link to\n"
         "one, is written directly. Nothing is written to a terminal. Exit "
         "status: 0 on\n"
         "success, 1 when the file cannot be written or memory runs out, 2 "
         "for a bad\n"
         "command line.\n";
}

std::string renderOptionHelp() {
  return optionHelp<RenderOptions>(renderRows());
}

std::string versionText() {
  return std::string("mandelbrot-render ") + MANDELBROT_VERSION + "\n";
}

}  // namespace mandelbrot
