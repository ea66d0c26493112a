#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "coloring.hpp"
#include "command_line.hpp"

namespace mandelbrot {

/// The most threads a zoom may render with.
constexpr std::int64_t kMaxZoomThreads = 1024;

/// The largest side of a frame: H.264's levels stop at 8192.
constexpr std::int64_t kMaxFrameSide = 8192;

/// The most frames a zoom may have (a day at 60 frames a second, and more).
constexpr std::int64_t kMaxFrames = 10'000'000;

/// The most sub-pixels a side with --samples.
constexpr std::int64_t kMaxSamples = 16;

/// What mandelbrot-zoom makes and where it writes it.
struct ZoomOptions {
  // Decimals of any depth, as DeepView takes them.
  std::string centerRe;
  std::string centerIm;
  std::string from;  // empty: the whole set across the shorter side
  std::string to;
  double duration = 0.0;  // seconds; 0: half a second per doubling
  std::int64_t fps = 30;
  std::int64_t width = 640;
  std::int64_t height = 360;
  std::int64_t radius = 1000;
  std::int64_t maxIterations = -1;  // -1: the automatic rule
  Coloring coloring = Coloring::Smooth;
  std::int64_t period = 64;
  std::int64_t samples = 1;
  std::int64_t crf = 18;   // x264's constant quality: near the source
  std::size_t preset = 5;  // in kX264Presets: medium, x264's default
  std::int64_t threads = 1;
  bool exactFrames = false;
  bool verbose = false;
  std::string output = "zoom.mp4";
  std::string cache;       // empty: the output's name with .keyframes
  bool pngFrames = false;  // the output is a folder of numbered PNGs
};

/// The outcome of reading the command line: the action, the options and,
/// for a usage error, the one-line reason.
struct ZoomArguments {
  CommandAction action = CommandAction::Run;
  ZoomOptions options;
  std::string error;
};

/// Reads the arguments that follow the program name, as mandelbrot-render
/// reads its own; settles the defaults that depend on other options.
ZoomArguments parseZoomArguments(std::span<const char* const> arguments);

/// The zoom at which a frame of the options' size shows the whole set: 4
/// units across its shorter side, as a decimal.
std::string wholeSetZoom(std::int64_t width, std::int64_t height);

/// The text of --help.
std::string zoomUsage();

/// The text of --version.
std::string zoomVersion();

}  // namespace mandelbrot
