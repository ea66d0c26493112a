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
#include "view.hpp"

#ifndef MANDELBROT_VERSION
#error "MANDELBROT_VERSION must be defined by the build"
#endif

namespace mandelbrot {

namespace {

constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMaxPngSize = 2147483647;  // 2^31 - 1

enum class NumberStatus { Ok, NotANumber, TooLarge };

// Blanks around a number are dropped (a value pasted with a space is still
// the number); what strtoll or strtod would skip or stop at inside is not.
std::string trimmed(std::string_view text) {
  const auto blank = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal with an exponent, 1e6 or 2.5e3, read exactly in decimal, never
// through a double: an integer only when the exponent leaves no fraction.
NumberStatus readScientific(std::string_view text, std::int64_t& result) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    text.remove_prefix(1);
  }
  std::string digits;
  std::size_t i = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) digits += text[i];
  std::int64_t shift = 0;  // the power of ten the digits are to be scaled by
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && isDigit(text[i]); ++i, --shift) {
      digits += text[i];
    }
  }
  if (digits.empty() || i >= text.size() || (text[i] | 0x20) != 'e') {
    return NumberStatus::NotANumber;
  }
  ++i;
  const bool down = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  if (i == text.size()) return NumberStatus::NotANumber;
  // Beyond 10^4 any non-zero value is out of 64 bits, or has a fraction.
  std::int64_t exponent = 0;
  for (; i < text.size(); ++i) {
    if (!isDigit(text[i])) return NumberStatus::NotANumber;
    exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 10000);
  }
  shift += down ? -exponent : exponent;
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) {
    result = 0;
    return NumberStatus::Ok;
  }
  for (; shift < 0; ++shift) {
    if (digits.back() != '0') return NumberStatus::NotANumber;
    digits.pop_back();
  }
  if (static_cast<std::int64_t>(digits.size()) + shift > 19) {
    return NumberStatus::TooLarge;
  }
  digits.append(static_cast<std::size_t>(shift), '0');
  // At most 19 digits: below 10^19, which fits an unsigned 64-bit integer.
  std::uint64_t magnitude = 0;
  for (const char c : digits) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::uint64_t limit = std::uint64_t{1} << 63;
  if (magnitude > (negative ? limit : limit - 1)) return NumberStatus::TooLarge;
  result = negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
  return NumberStatus::Ok;
}

NumberStatus readInteger(std::string_view value, std::int64_t& result) {
  const std::string text = trimmed(value);
  if (text.empty()) return NumberStatus::NotANumber;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') {
    return readScientific(text, result);
  }
  if (errno == ERANGE) return NumberStatus::TooLarge;
  result = parsed;
  return NumberStatus::Ok;
}

NumberStatus readDouble(std::string_view value, double& result) {
  const std::string text = trimmed(value);
  if (text.empty()) return NumberStatus::NotANumber;
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return NumberStatus::NotANumber;
  // An underflow still gives the nearest double (zero or subnormal), which
  // is the number written; an overflow would silently become infinite.
  if (errno == ERANGE && std::isinf(parsed)) return NumberStatus::TooLarge;
  result = parsed;
  return NumberStatus::Ok;
}

std::string rangeText(std::int64_t low, std::int64_t high) {
  return std::to_string(low) + " to " + std::to_string(high);
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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
  if (extension == "png") return ImageFormat::Png;
  if (extension == "ppm") return ImageFormat::Ppm;
  if (extension == "npy") return ImageFormat::Npy;
  return std::nullopt;
}

const char* formatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return "png";
    case ImageFormat::Ppm:
      return "ppm";
    case ImageFormat::Npy:
      return "npy";
  }
  return "png";
}

struct Option {
  std::string_view name;
  char letter;  // its short form, or 0
  bool takesValue;
};

constexpr Option kOptions[] = {
    {"--width", 'w', true},    {"--height", 'H', true},
    {"--zoom", 'z', true},     {"--center", 'c', true},
    {"--radius", 'r', true},   {"--max-iterations", 'i', true},
    {"--coloring", 0, true},   {"--period", 0, true},
    {"--threads", 't', true},  {"--format", 'f', true},
    {"--output", 'o', true},   {"--help", 'h', false},
    {"--version", 'V', false},
};

const Option* findLong(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

const Option* findShort(char letter) {
  for (const Option& option : kOptions) {
    if (option.letter != 0 && option.letter == letter) return &option;
  }
  return nullptr;
}

std::string integerError(std::string_view name, std::string_view value,
                         NumberStatus status) {
  return std::string(name) + ": " + inQuotes(value) +
         (status == NumberStatus::TooLarge ? " does not fit in 64 bits"
                                           : " is not an integer");
}

std::string doubleError(std::string_view name, std::string_view value,
                        NumberStatus status) {
  return std::string(name) + ": " + inQuotes(value) +
         (status == NumberStatus::TooLarge ? " is beyond the range of a double"
                                           : " is not a number");
}

// Two finite doubles, "RE,IM".
std::string readCenter(std::string_view value, RenderOptions& options) {
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) {
    return "--center: " + inQuotes(value) + " is not RE,IM";
  }
  double parts[2] = {0.0, 0.0};
  const std::string_view texts[2] = {value.substr(0, comma),
                                     value.substr(comma + 1)};
  for (int k = 0; k < 2; ++k) {
    const NumberStatus status = readDouble(texts[k], parts[k]);
    if (status != NumberStatus::Ok) {
      return doubleError("--center", texts[k], status);
    }
    if (!std::isfinite(parts[k])) {
      return "--center: " + inQuotes(texts[k]) + " is not finite";
    }
  }
  options.centerRe = parts[0];
  options.centerIm = parts[1];
  return {};
}

std::string readFormat(std::string_view value, RenderOptions& options) {
  for (const ImageFormat format :
       {ImageFormat::Png, ImageFormat::Ppm, ImageFormat::Npy}) {
    if (lowercase(value) == formatName(format)) {
      options.format = format;
      return {};
    }
  }
  return "--format: " + inQuotes(value) + " is not a format (png, ppm or npy)";
}

std::string readColoring(std::string_view value, RenderOptions& options) {
  const std::string name = lowercase(value);
  if (name == "classic") {
    options.coloring = Coloring::Classic;
  } else if (name == "cyclic") {
    options.coloring = Coloring::Cyclic;
  } else if (name == "smooth") {
    options.coloring = Coloring::Smooth;
  } else {
    return "--coloring: " + inQuotes(value) +
           " is not a coloring (classic, cyclic or smooth)";
  }
  return {};
}

// Reads one option's value into the options; returns the reason it was
// rejected, or an empty string.
std::string readOption(std::string_view name, std::string_view value,
                       RenderOptions& options) {
  const auto integer = [&](std::int64_t& target, std::int64_t low,
                           std::int64_t high) -> std::string {
    std::int64_t parsed = 0;
    if (const NumberStatus status = readInteger(value, parsed);
        status != NumberStatus::Ok) {
      return integerError(name, value, status);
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
  if (name == "--period") return integer(options.period, 1, kMaxInt);
  if (name == "--threads") return integer(options.threads, 1, kMaxThreads);
  if (name == "--zoom") {
    const NumberStatus status = readDouble(value, options.zoom);
    return status == NumberStatus::Ok ? std::string()
                                      : doubleError(name, value, status);
  }
  if (name == "--center") return readCenter(value, options);
  if (name == "--format") return readFormat(value, options);
  if (name == "--coloring") return readColoring(value, options);
  // --output
  if (value.empty()) return "--output: the file name is empty";
  options.output = std::string(value);
  return {};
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
  std::string upper = formatName(format);
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  return std::string(name) + ": " + std::to_string(value) +
         " is out of range (" + rangeText(1, high) + " for " + upper + ")";
}

// The centre and zoom as the user wrote them, once they have been read: a
// number's text says more than its double (it may have more digits than a
// double holds, or be a name of its own) and is what a person would write
// again.
void keepViewText(std::string_view name, std::string_view value,
                  RenderOptions& options) {
  if (name == "--zoom") {
    options.zoomText = trimmed(value);
  } else if (name == "--center") {
    const std::size_t comma = value.find(',');
    options.centerReText = trimmed(value.substr(0, comma));
    options.centerImText = trimmed(value.substr(comma + 1));
  }
}

// The format from the name when none was given; a given one that the
// name's extension contradicts is kept, with a warning.
// A name with no extension (standard output, a device) is a PNG; one with
// another extension is refused, lest x.jpg quietly hold a PNG.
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
    parsed.warning = std::string("--format ") + formatName(options.format) +
                     " disagrees with the extension of " +
                     inQuotes(options.output);
  }
  return {};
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
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--" && !optionsEnded) {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      return usageError("unexpected argument " + inQuotes(argument) +
                        " (see --help)");
    }
    const Option* option = nullptr;
    std::optional<std::string_view> value;
    if (argument.starts_with("--")) {
      std::string_view name = argument;
      if (const std::size_t equals = argument.find('=');
          equals != std::string_view::npos) {
        name = argument.substr(0, equals);
        value = argument.substr(equals + 1);
      }
      option = findLong(name);
      if (option == nullptr) {
        return usageError("unknown option " + inQuotes(name) + " (see --help)");
      }
    } else {
      // -oFILE as well as -o FILE; flags stand alone.
      option = findShort(argument[1]);
      if (option == nullptr || (!option->takesValue && argument.size() > 2)) {
        return usageError("unknown option " + inQuotes(argument) +
                          " (see --help)");
      }
      if (argument.size() > 2) value = argument.substr(2);
    }
    if (!option->takesValue) {
      if (value) {
        return usageError(std::string(option->name) + " takes no value");
      }
      parsed.action =
          option->name == "--help" ? RenderAction::Help : RenderAction::Version;
      return parsed;
    }
    if (!value) {
      // "--output --width" is far more likely a forgotten value than a file
      // named "--width"; "--output=--width" still says the latter. A single
      // dash may start a value: -z -150, -o -.
      if (i + 1 >= arguments.size() ||
          std::string_view(arguments[i + 1]).starts_with("--")) {
        return usageError(std::string(option->name) + " needs a value");
      }
      value = arguments[++i];
    }
    if (std::string error = readOption(option->name, *value, options);
        !error.empty()) {
      return usageError(std::move(error));
    }
    if (option->name == "--format") formatGiven = true;
    keepViewText(option->name, *value, options);
  }
  if (std::string error = settleFormat(parsed, formatGiven); !error.empty()) {
    return usageError(std::move(error));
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
         "file, or its\n"
         "escape counts to a NumPy file.\n"
         "\n"
         "  -w, --width N           width in pixels (default 800; 1 to " +
         png +
         " for PNG,\n"
         "                          1 to " +
         max +
         " for PPM and NPY)\n"
         "  -H, --height N          height in pixels (default 600; same "
         "range as --width)\n"
         "  -z, --zoom Z            pixels per unit of the complex plane "
         "(default 150;\n"
         "                          any number, a negative one turns the "
         "image half round)\n"
         "  -c, --center RE,IM      the point at the image's centre (default "
         "0,0)\n"
         "  -r, --radius N          escape radius (default 32; 0 to " +
         max +
         ")\n"
         "  -i, --max-iterations N  iteration limit (default 570; 0 to\n"
         "                          " +
         max +
         ")\n"
         "      --coloring NAME     classic (hue over counts 0 to 100, the "
         "default),\n"
         "                          cyclic (the hue circle every --period "
         "counts) or\n"
         "                          smooth (a gradient over the continuous "
         "count)\n"
         "      --period N          counts per turn for cyclic and smooth "
         "(default 64;\n"
         "                          1 to " +
         max +
         ")\n"
         "  -t, --threads N         threads to render with (default: the "
         "hardware\n"
         "                          threads, here " +
         std::to_string(defaultThreads()) + "; 1 to " +
         std::to_string(kMaxThreads) +
         ")\n"
         "  -f, --format FORMAT     png, ppm or npy (the escape counts as a "
         "NumPy array);\n"
         "                          default: from the output's extension, "
         ".png, .ppm or\n"
         "                          .npy (png for a name with none)\n"
         "  -o, --output FILE       file to write (default mandelbrot.png); "
         "- is standard\n"
         "                          output\n"
         "  -h, --help              print this help and exit\n"
         "  -V, --version           print the version and exit\n"
         "\n"
         "Pixel (x, y) is the point RE + (x - width/2) / zoom, IM + (height/2 "
         "- "
         "y) / zoom:\n"
         "row 0 of the file holds the largest imaginary part, so the imaginary "
         "axis\n"
         "points up the image. A value may follow its option after "
         "'='\n"
         "(--zoom=-150) or, for a short one, at once (-z-150); '--' ends the "
         "options.\n"
         "Blanks around a number are ignored; an integer may have an exponent "
         "(1e6).\n"
         "Names of formats and colourings may be in any case. A zoom so deep "
         "at the\n"
         "centre that "
         "neighbouring pixels are the same double is rendered, with a "
         "warning.\n"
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

std::string versionText() {
  return std::string("mandelbrot-render ") + MANDELBROT_VERSION + "\n";
}

namespace {

const char* nameOfColoring(Coloring coloring) {
  switch (coloring) {
    case Coloring::Classic:
      return "classic";
    case Coloring::Cyclic:
      return "cyclic";
    case Coloring::Smooth:
      return "smooth";
  }
  return "classic";
}

// A word the shell reads as itself: left bare when it holds only
// characters every shell takes as they are, else in single quotes, where
// only the quote itself has a meaning.
std::string shellWord(std::string_view text) {
  const auto plain = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
  };
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) {
    return std::string(text);
  }
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Every option that changes a pixel, written out even at its default so
// that the line does not depend on the defaults staying as they are.
std::string renderCommand(const RenderOptions& options) {
  const std::string words[] = {
      "-w",
      std::to_string(options.width),
      "-H",
      std::to_string(options.height),
      "-c",
      shellWord(options.centerReText + "," + options.centerImText),
      "-z",
      shellWord(options.zoomText),
      "-r",
      std::to_string(options.radius),
      "-i",
      std::to_string(options.maxIterations),
      "--coloring",
      nameOfColoring(options.coloring),
      "--period",
      std::to_string(options.period)};
  std::string command = "mandelbrot-render";
  for (const std::string& word : words) command += " " + word;
  return command;
}

}  // namespace

std::vector<PngText> viewTexts(const RenderOptions& options,
                               std::string_view program) {
  return {
      {"Software", std::string(program) + " " + MANDELBROT_VERSION},
      {"Center", options.centerReText + "," + options.centerImText},
      {"Zoom", options.zoomText},
      {"Iterations", std::to_string(options.maxIterations)},
      {"Radius", std::to_string(options.radius)},
      {"Coloring", nameOfColoring(options.coloring)},
      {"Period", std::to_string(options.period)},
      {"Command", renderCommand(options)},
  };
}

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

namespace {

// Zoom 0, infinite or NaN puts every point at infinity or NaN, and sizes
// beyond 2^53 have column numbers that are not doubles: neither is a
// question of depth, and both render as documented.
void warnIfTooDeep(const RenderOptions& options) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  const bool depthCanMatter = std::isfinite(options.zoom) &&
                              options.zoom != 0.0 && options.width <= kExact &&
                              options.height <= kExact;
  if (depthCanMatter && !neighboursDistinct(imageJob(options).view)) {
    writeText(
        "mandelbrot-render: warning: the zoom is too deep at this centre: "
        "some neighbouring pixels are the same point\n");
  }
}

}  // namespace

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
  if (!parsed.warning.empty()) {
    writeText("mandelbrot-render: warning: " + parsed.warning + "\n");
  }
  warnIfTooDeep(options);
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
