#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "coloring.hpp"
#include "http_server.hpp"
#include "kernel.hpp"
#include "serve_limits.hpp"

namespace mandelbrot {

/// A tile: level, column and row within the level, and its colours.
struct TileRequest {
  std::int64_t level = 0;
  std::int64_t column = 0;
  std::int64_t row = 0;
  Palette palette;
};

/// A tile of a level past kMaxLevel: its level, column and row counted from
/// the anchor, the anchor's exact decimals, and its colours.
struct DeepTileRequest {
  std::int64_t level = 0;
  std::int64_t column = 0;
  std::int64_t row = 0;
  std::string re;
  std::string im;
  Palette palette;
};

/// A saved view: the window on the plane and its colours, with the centre's
/// parts and the zoom as the query wrote them. A deep one (a zoom beyond
/// kMaxSaveZoom) is rendered from those texts, never through a double.
struct SaveRequest {
  bool deep = false;
  Viewport view;
  Palette palette;
  std::string reText;
  std::string imText;
  std::string zoomText;
  std::int64_t samples = 1;  // a side, averaged
};

/// A request read into its struct, or the one-line reason it is refused.
template <typename T>
struct Validated {
  T value{};
  std::string error;  // empty when value is valid
};

/// The palette the query names: iterations (1 to kMaxIterations, default
/// kDefaultIterations), coloring (classic, cyclic or smooth), period (1 to
/// kMaxPeriod, default 64), offset (0 to period - 1, default 0) and palette
/// (a gradient's name, default standard).
Validated<Palette> parsePalette(const QueryParams& query);

/// The tile at /tile/level/column/row.png with the query's palette; any
/// other query parameter is refused.
Validated<TileRequest> parseTile(std::string_view level,
                                 std::string_view column, std::string_view row,
                                 const QueryParams& query);

/// The tile at /deep/level/column/row.png?re=&im=&...: level kMaxLevel + 1
/// to kMaxDeepLevel, column and row within kMaxDeepReach of the anchor, re
/// and im decimals within [-8, 8] of at most kMaxDecimalLength characters,
/// and the palette.
Validated<DeepTileRequest> parseDeepTile(std::string_view level,
                                         std::string_view column,
                                         std::string_view row,
                                         const QueryParams& query);

/// The view of /view.png: re, im, zoom, width and height, the palette, and
/// samples (1 to kMaxSaveSamples, default 1).
Validated<SaveRequest> parseSave(const QueryParams& query);

/// The columns and rows of a level's tiles, the last ones included.
struct TileSpan {
  std::int64_t firstColumn, lastColumn, firstRow, lastRow;
};

/// The tiles a level has: the square and a margin of its own size on each
/// side ([-6.5, 5.5] x [-6, 6]), at level kMaxLevel only the part within
/// [-4, 4] x [-4, 4]: where every point of a tile is exactly on the grid.
TileSpan tileSpan(std::int64_t level);

/// The window whose pixels are exactly the tile's: zoom 2^(6 + level), centred
/// on the tile's middle, so pixel (x, y) is the point
/// (-2.5 + (256 column + x) 2^-(6 + level), 2 - (256 row + y) 2^-(6 + level)):
/// row 0 of level 0 is the top of the square, as on a map.
Viewport tileViewport(std::int64_t level, std::int64_t column,
                      std::int64_t row);

}  // namespace mandelbrot
