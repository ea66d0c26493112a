#include "requests.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "command_line.hpp"
#include "deep_view.hpp"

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

namespace {

// The decimal exponent of the leading digit of text, an isDeepDecimal
// text that is not zero: its size without reading it into a double, which
// it may be far beyond.
std::int64_t decimalMagnitude(std::string_view text) {
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool minus = digits.starts_with('-');
    if (minus || digits.starts_with('+')) digits.remove_prefix(1);
    for (const char c : digits) {
      exponent = std::min<std::int64_t>(10 * exponent + (c - '0'), 1 << 30);
    }
    if (minus) exponent = -exponent;
    text = text.substr(0, e);
  }
  const std::size_t point = std::min(text.find('.'), text.size());
  const std::size_t lead = text.find_first_of("123456789");
  if (lead < point) {
    return exponent + static_cast<std::int64_t>(point - lead) - 1;
  }
  return exponent - static_cast<std::int64_t>(lead - point);
}

// An exact decimal of at most kMaxDecimalLength characters, as a deep view
// takes it, within [-high, high] (zero included), or the reason not.
std::string readDecimal(std::string_view name, std::string_view text,
                        double high, std::string& value) {
  if (text.size() > kMaxDecimalLength || !isDeepDecimal(std::string(text))) {
    return std::string(name) + ": " + quote(text) +
           " is not a decimal of at most " + std::to_string(kMaxDecimalLength) +
           " characters";
  }
  // Rounding cannot carry a decimal within the bound beyond it but at the
  // bound itself, which is refused with what is beyond.
  double magnitude = 0.0;
  const std::string copy(text);
  magnitude = std::abs(std::strtod(copy.c_str(), nullptr));
  if (!(magnitude <= high)) {
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", -high, high);
    return std::string(name) + ": " + quote(text) + " is not within " + range;
  }
  value = copy;
  return {};
}

}  // namespace

Validated<DeepTileRequest> parseDeepTile(std::string_view level,
                                         std::string_view column,
                                         std::string_view row,
                                         const QueryParams& query) {
  static constexpr std::string_view kNames[] = {
      "re", "im", "iterations", "coloring", "period", "offset", "palette"};
  Validated<DeepTileRequest> out;
  DeepTileRequest& tile = out.value;
  out.error = checkNames(query, kNames);
  const auto step = [&](auto read) {
    if (out.error.empty()) out.error = read();
  };
  step([&] {
    return readBounded("level", level, kMaxLevel + 1, kMaxDeepLevel,
                       tile.level);
  });
  step([&] {
    return readBounded("column", column, -kMaxDeepReach, kMaxDeepReach - 1,
                       tile.column);
  });
  step([&] {
    return readBounded("row", row, -kMaxDeepReach, kMaxDeepReach - 1, tile.row);
  });
  for (const char* name : {"re", "im"}) {
    step([&]() -> std::string {
      const auto* text = find(query, name);
      if (!text) return std::string(name) + ": missing";
      return readDecimal(name, *text, kMaxSaveCoordinate,
                         name[0] == 'r' ? tile.re : tile.im);
    });
  }
  step([&] {
    const auto palette = parsePalette(query);
    tile.palette = palette.value;
    return palette.error;
  });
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
  // A zoom past the doubles' reach makes a deep view, read as decimals.
  const auto* zoom = find(query, "zoom");
  out.value.deep = out.error.empty() && zoom && isDeepDecimal(*zoom) &&
                   zoom->size() <= kMaxDecimalLength &&
                   !(std::strtod(zoom->c_str(), nullptr) <= kMaxSaveZoom);
  if (out.value.deep) {
    for (const char* name : {"re", "im"}) {
      const auto* text = find(query, name);
      if (!out.error.empty()) break;
      std::string ignored;
      out.error = text ? readDecimal(name, *text, kMaxSaveCoordinate, ignored)
                       : std::string(name) + ": missing";
    }
    if (out.error.empty() && decimalMagnitude(*zoom) > kMaxDeepZoomDigits) {
      out.error = "zoom: " + quote(*zoom) + " is beyond 1e" +
                  std::to_string(kMaxDeepZoomDigits + 1);
    }
  } else {
    real("re", -kMaxSaveCoordinate, kMaxSaveCoordinate, view.centerRe);
    real("im", -kMaxSaveCoordinate, kMaxSaveCoordinate, view.centerIm);
    real("zoom", 1.0, kMaxSaveZoom, view.zoom);
  }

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
    const DeepView deep{out.value.reText, out.value.imText, out.value.zoomText,
                        view.width, view.height};
    if (const auto why = out.value.deep ? deepViewError(deep) : std::nullopt) {
      out.error = "zoom: " + quote(out.value.zoomText) + ": " + *why;
    }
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
