#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "colors.hpp"
#include "kernel.hpp"

namespace mandelbrot {

/// The ways escape counts become colours.
enum class Coloring {
  Classic,  // colorMap: counts 0..100 sweep the hue circle once
  Cyclic,   // the hue circle once every period counts
  Smooth,   // a gradient over the continuous count, once every period counts
};

/// The colourings' names, in the order of Coloring, as command lines and
/// addresses write them.
inline constexpr std::string_view kColoringNames[] = {"classic", "cyclic",
                                                      "smooth"};

/// The name of a colouring.
std::string_view coloringName(Coloring coloring);

/// The colours a turn of cyclic and smooth goes through: standard is
/// cyclic's hue circle and smooth's deep blue, white and gold; the others
/// are gradients for both. Classic has its own.
enum class Gradient { Standard, Fire, Ocean, Grey };

/// The gradients' names, in the order of Gradient.
inline constexpr std::string_view kGradientNames[] = {"standard", "fire",
                                                      "ocean", "grey"};

/// The name of a gradient.
std::string_view gradientName(Gradient gradient);

/// How counts made with radius and maxIterations become colours; a count of
/// maxIterations or more is black in every colouring, and no other is.
struct Palette {
  Coloring coloring = Coloring::Classic;
  std::int64_t period = 64;  // counts per turn, at least 1
  std::int64_t radius = 32;
  std::int64_t maxIterations = 570;
  std::int64_t offset = 0;  // counts the turn is moved on by, at least 0
  Gradient gradient = Gradient::Standard;
};

/// Whether the colouring reads the states at escape.
bool needsStates(Coloring coloring);

/// The colour of a pixel with the given count and state at escape: the
/// definition of colorPixels. Classic is colorMap(count, maxIterations);
/// cyclic is the gradient at ((count + offset) mod period) / period (the
/// standard one: the hue 360 times that); smooth follows the continuous
/// count mu = count + 1 - log2(ln |z| / ln radius) (the count itself where
/// that is not finite, or for a radius of 1 or less) along the gradient at
/// the fraction of (mu + offset) / period. Ends the process with RangeError
/// for a period below 1 or a negative offset.
Color colorOfEscape(const Palette& palette, std::int64_t count,
                    EscapeState state);

/// colorOfEscape of each pixel as R, G, B bytes, 3 per pixel, into rgb.
/// states may be empty when the colouring does not read them. Ends the
/// process with IndexError when a span is too short, RangeError as
/// colorOfEscape.
void colorPixels(const Palette& palette, std::span<const std::int64_t> counts,
                 std::span<const EscapeState> states,
                 std::span<std::uint8_t> rgb);

/// A render's colours for the colourings that read the count alone: the
/// small counts' RGB bytes from a table made once. Smooth needs each
/// pixel's state and keeps no table.
struct CountColors {
  Palette palette;
  std::vector<std::uint8_t> table;  // 3 bytes per count from 0 on
};

/// The colours for a render of `pixels` pixels, which sets how long a table
/// pays. Ends the process as colorOfEscape does for a palette it rejects.
CountColors makeCountColors(const Palette& palette, std::int64_t pixels);

/// colorPixels of the counts and states (read only where the colouring
/// needs them) into rgb, 3 bytes per pixel.
void colorCounts(const CountColors& colors,
                 std::span<const std::int64_t> counts,
                 std::span<const EscapeState> states, std::uint8_t* rgb);

}  // namespace mandelbrot
