#include "requests.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>

#include "command_line.hpp"

namespace mandelbrot {

namespace {

// A whole decimal integer of at most 19 digits, without spaces, and
// without a sign unless it is a minus that `negative` allows.
bool readCount(std::string_view text, std::int64_t& value,
               bool negative = false) {
  if (negative && text.starts_with('-')) {
    if (!readCount(text.substr(1), value)) return false;
    value = -value;
    return true;
  }
  if (text.empty() || text.size() > 19) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  return result.ec == std::errc() && result.ptr == end;
}

// A finite decimal number, the whole text.
bool readNumber(std::string_view text, double& value) {
  if (text.empty() || text.size() > 64) return false;
  const auto end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  return result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

// A request's text as reports show it, cut short: it is echoed back to
// whoever sent it.
std::string quote(std::string_view text) { return inQuotes(text, 40); }

// An integer parameter in [low, high], or the reason it is not one.
std::string readBounded(std::string_view name, std::string_view text,
                        std::int64_t low, std::int64_t high,
                        std::int64_t& value) {
  if (!readCount(text, value, low < 0)) {
    return std::string(name) + ": " + quote(text) + " is not a whole number";
  }
  if (value < low || value > high) {
    return std::string(name) + ": " + quote(text) + " is not within " +
           std::to_string(low) + " to " + std::to_string(high);
  }
  return {};
}

std::string readReal(std::string_view name, std::string_view text, double low,
                     double high, double& value) {
  if (!readNumber(text, value)) {
    return std::string(name) + ": " + quote(text) + " is not a finite number";
  }
  if (value < low || value > high) {
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", low, high);
    return std::string(name) + ": " + quote(text) + " is not within " + range;
  }
  return {};
}

// The value of the enum whose name is text, or the reason there is none.
template <typename Enum, std::size_t kCount>
std::string readName(std::string_view name, std::string_view text,
                     const std::string_view (&names)[kCount], Enum& value) {
  std::string all;
  for (std::size_t k = 0; k < kCount; ++k) {
    if (text == names[k]) {
      value = static_cast<Enum>(k);
      return {};
    }
    all += (k == 0 ? "" : ", ") + std::string(names[k]);
  }
  return std::string(name) + ": " + quote(text) + " is not one of " + all;
}

// The reason the query has a parameter outside names, or one twice.
std::string checkNames(const QueryParams& query,
                       std::span<const std::string_view> names) {
  for (auto it = query.begin(); it != query.end(); ++it) {
    bool known = false;
    for (const auto name : names) known = known || it->first == name;
    if (!known) return "unknown parameter " + quote(it->first);
    if (query.count(it->first) > 1) {
      return "parameter " + quote(it->first) + " is given more than once";
    }
  }
  return {};
}

const std::string* find(const QueryParams& query, const std::string& name) {
  const auto it = query.find(name);
  return it == query.end() ? nullptr : &it->second;
}

}  // namespace

Validated<Palette> parsePalette(const QueryParams& query) {
  Validated<Palette> out;
  out.value.maxIterations = kDefaultIterations;
  if (const auto* text = find(query, "iterations")) {
    out.error = readBounded("iterations", *text, 1, kMaxIterations,
                            out.value.maxIterations);
    if (!out.error.empty()) return out;
  }
  if (const auto* text = find(query, "coloring")) {
    out.error = readName("coloring", *text, kColoringNames, out.value.coloring);
    if (!out.error.empty()) return out;
  }
  if (const auto* text = find(query, "period")) {
    out.error = readBounded("period", *text, 1, kMaxPeriod, out.value.period);
    if (!out.error.empty()) return out;
  }
  if (const auto* text = find(query, "offset")) {
    // A larger offset gives the colours of its remainder: one address each.
    out.error =
        readBounded("offset", *text, 0, out.value.period - 1, out.value.offset);
    if (!out.error.empty()) return out;
  }
  if (const auto* text = find(query, "palette")) {
    out.error = readName("palette", *text, kGradientNames, out.value.gradient);
  }
  return out;
}

Validated<TileRequest> parseTile(std::string_view level,
                                 std::string_view column, std::string_view row,
                                 const QueryParams& query) {
  static constexpr std::string_view kNames[] = {"iterations", "coloring",
                                                "period", "offset", "palette"};
  Validated<TileRequest> out;
  out.error = checkNames(query, kNames);
  if (out.error.empty()) {
    out.error = readBounded("level", level, 0, kMaxLevel, out.value.level);
  }
  const TileSpan span = tileSpan(out.error.empty() ? out.value.level : 0);
  if (out.error.empty()) {
    out.error = readBounded("column", column, span.firstColumn, span.lastColumn,
                            out.value.column);
  }
  if (out.error.empty()) {
    out.error =
        readBounded("row", row, span.firstRow, span.lastRow, out.value.row);
  }
  if (out.error.empty()) {
    const auto palette = parsePalette(query);
    out.value.palette = palette.value;
    out.error = palette.error;
  }
  return out;
}

Validated<SaveRequest> parseSave(const QueryParams& query) {
  static constexpr std::string_view kNames[] = {
      "re",       "im",     "zoom",   "width",   "height", "iterations",
      "coloring", "period", "offset", "palette", "samples"};
  Validated<SaveRequest> out;
  out.error = checkNames(query, kNames);
  Viewport& view = out.value.view;
  const auto real = [&](const char* name, double low, double high,
                        double& value) {
    const auto* text = find(query, name);
    if (!out.error.empty()) return;
    out.error = text ? readReal(name, *text, low, high, value)
                     : std::string(name) + ": missing";
  };
  const auto size = [&](const char* name, std::int64_t& value) {
    const auto* text = find(query, name);
    if (!out.error.empty()) return;
    out.error = text ? readBounded(name, *text, 1, kMaxSaveSide, value)
                     : std::string(name) + ": missing";
  };
  real("re", -kMaxSaveCoordinate, kMaxSaveCoordinate, view.centerRe);
  real("im", -kMaxSaveCoordinate, kMaxSaveCoordinate, view.centerIm);
  real("zoom", 1.0, kMaxSaveZoom, view.zoom);
  size("width", view.width);
  size("height", view.height);
  if (out.error.empty()) {
    const auto palette = parsePalette(query);
    out.value.palette = palette.value;
    out.error = palette.error;
  }
  if (const auto* text = find(query, "samples"); text && out.error.empty()) {
    out.error =
        readBounded("samples", *text, 1, kMaxSaveSamples, out.value.samples);
  }
  if (out.error.empty()) {
    out.value.reText = *find(query, "re");
    out.value.imText = *find(query, "im");
    out.value.zoomText = *find(query, "zoom");
  }
  return out;
}

TileSpan tileSpan(std::int64_t level) {
  // Doubles below 8 in magnitude are multiples of 2^-50, so up to level 44
  // every point of the margin is on the grid; at level 45 the grid's
  // 2^-51 is the doubles' spacing only within [-4, 4].
  const std::int64_t n = std::int64_t{1} << level;
  if (level < kMaxLevel) return TileSpan{-n, 2 * n - 1, -n, 2 * n - 1};
  return TileSpan{-3 * (n / 8), 13 * (n / 8) - 1, -(n / 2), 3 * (n / 2) - 1};
}

Viewport tileViewport(std::int64_t level, std::int64_t column,
                      std::int64_t row) {
  // Every value here is a multiple of the spacing below 4 in magnitude, so
  // for levels up to kMaxLevel each sum is exact.
  const double spacing = std::ldexp(1.0, static_cast<int>(-6 - level));
  const double half = static_cast<double>(kTileSize / 2);
  const auto offset = [&](std::int64_t index) {
    return (static_cast<double>(index * kTileSize) + half) * spacing;
  };
  return Viewport{-2.5 + offset(column), 2.0 - offset(row),
                  std::ldexp(1.0, static_cast<int>(6 + level)), kTileSize,
                  kTileSize};
}

}  // namespace mandelbrot
