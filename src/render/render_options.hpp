#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "coloring.hpp"
#include "command_line.hpp"
#include "image_stream.hpp"
#include "run_parameters.hpp"

namespace mandelbrot {

/// The most threads a render may use.
constexpr std::int64_t kMaxThreads = 1024;

/// What mandelbrot-render renders and where it writes it.
struct RenderOptions {
  // The defaults are the program's own run.
  std::int64_t width = RunParameters{}.width;
  std::int64_t height = RunParameters{}.height;
  double zoom = RunParameters{}.zoom;
  // The point at the image's centre, pixel (width / 2, height / 2).
  double centerRe = 0.0;
  double centerIm = 0.0;
  // The centre's parts and the zoom as typed, less the blanks around them:
  // what a PNG records of them.
  std::string centerReText = "0";
  std::string centerImText = "0";
  std::string zoomText = "150";
  std::int64_t radius = RunParameters{}.radius;
  std::int64_t maxIterations = RunParameters{}.maxIterations;
  Coloring coloring = Coloring::Classic;
  std::int64_t period = Palette{}.period;  // counts per turn of the colours
  std::int64_t offset = 0;                 // counts the turn is moved on by
  Gradient gradient = Gradient::Standard;
  std::int64_t samples = 1;  // sub-pixels a side, averaged
  std::int64_t threads = 1;
  ImageFormat format = ImageFormat::Png;
  std::string output = "mandelbrot.png";
  // Each pixel's own orbit in MPFR: asked for with --deep, or settled by
  // parseArguments for a view the doubles cannot render.
  bool deep = false;
  bool verbose = false;
};

/// The outcome of reading the command line: the action, the options for a
/// render, for a usage error the one-line reason, and a one-line warning
/// for a render that goes on (empty when there is none).
struct ParsedArguments {
  CommandAction action = CommandAction::Run;
  RenderOptions options;
  std::string error;
  std::string warning;
};

/// The number of hardware threads, at least 1 and at most kMaxThreads.
std::int64_t defaultThreads();

/// Reads the arguments that follow the program name. --help and --version
/// (-h, -V) end the reading where they stand; "--" ends the options. Sets
/// deep where the doubles cannot render the view: a number beyond their
/// range, a zoom that reads as zero, neighbouring pixels that are the same
/// double; a view that goes deep and is no deep view is a usage error.
ParsedArguments parseArguments(std::span<const char* const> arguments);

/// The text of --help.
std::string usage();

/// The options' part of --help: a line or more for each option.
std::string renderOptionHelp();

/// The text of --version.
std::string versionText();

}  // namespace mandelbrot
