#include "view_record.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#ifndef MANDELBROT_VERSION
#error "MANDELBROT_VERSION must be defined by the build"
#endif

namespace mandelbrot {

namespace {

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
      std::string(coloringName(options.coloring)),
      "--period",
      std::to_string(options.period)};
  std::string command = "mandelbrot-render";
  for (const std::string& word : words) command += " " + word;
  // Left out at their defaults, as files made before these options had them.
  if (options.offset != 0) {
    command += " --offset " + std::to_string(options.offset);
  }
  if (options.gradient != Gradient::Standard) {
    command += " --palette " + std::string(gradientName(options.gradient));
  }
  if (options.samples != 1) {
    command += " --samples " + std::to_string(options.samples);
  }
  return options.deep ? command + " --deep" : command;
}

}  // namespace

std::vector<PngText> viewTexts(const RenderOptions& options,
                               std::string_view program) {
  std::vector<PngText> texts = {
      {"Software", std::string(program) + " " + MANDELBROT_VERSION},
      {"Center", options.centerReText + "," + options.centerImText},
      {"Zoom", options.zoomText},
      {"Iterations", std::to_string(options.maxIterations)},
      {"Radius", std::to_string(options.radius)},
      {"Coloring", std::string(coloringName(options.coloring))},
      {"Period", std::to_string(options.period)},
  };
  if (options.offset != 0) {
    texts.push_back({"Offset", std::to_string(options.offset)});
  }
  if (options.gradient != Gradient::Standard) {
    texts.push_back({"Palette", std::string(gradientName(options.gradient))});
  }
  if (options.samples != 1) {
    texts.push_back({"Samples", std::to_string(options.samples)});
  }
  texts.push_back({"Command", renderCommand(options)});
  return texts;
}

}  // namespace mandelbrot
