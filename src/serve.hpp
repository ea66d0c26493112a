#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "coloring.hpp"
#include "kernel.hpp"

namespace mandelbrot {

// --- Limits ---

/// Tiles are square images of this many pixels a side, Leaflet's default.
constexpr std::int64_t kTileSize = 256;

/// Level 0 is one tile over the square [-2.5, 1.5] x [-2, 2]; level z has
/// 2^z x 2^z tiles, pixel spacing 2^-(6 + z). At level 45 that spacing is
/// 2^-51, the spacing of doubles in [2, 4): every pixel of the square is still
/// its own double, exactly on the grid. One level deeper, neighbouring pixels
/// near |re| = 2 would become the same double.
constexpr std::int64_t kMaxLevel = 45;

/// Iterations a request may ask for: a 256 x 256 tile of points that never
/// settle then costs about 6.5e9 orbit steps, around a second of one thread.
constexpr std::int64_t kMaxIterations = 100000;

/// The escape count limit the page starts with: the program's own run.
constexpr std::int64_t kDefaultIterations = 570;

/// The largest side of a saved view: 4096 x 4096 is 48 MiB of pixels in
/// flight, enough for a 4K screen's view at 1x.
constexpr std::int64_t kMaxSaveSide = 4096;

/// The finest zoom a saved view may ask for: four times the deepest level.
constexpr double kMaxSaveZoom = 0x1p53;

/// Centres a saved view may have: the map's square with a margin of its own
/// size on each side.
constexpr double kMaxSaveCoordinate = 8.0;

/// Tiles waiting for a render thread: about one full-HD screen and a half of
/// tiles. More are answered 503 at once rather than left to wait behind
/// tiles the browser may no longer need.
constexpr std::int64_t kTileQueueLength = 64;

/// A tile still waiting after this long is given up (503). Newest first
/// means that under a flood the oldest waiting tiles are passed over; this
/// bounds how long they wait. At the machine's pace 2 s are dozens of
/// screens of tiles later, so their user has most likely moved on.
constexpr double kMaxTileWaitSeconds = 2.0;

/// Default and largest tile cache, in MiB. 256 MiB hold about 10000 tiles of
/// the whole set's view (25 KiB each), far more than one exploration needs.
constexpr std::int64_t kDefaultCacheMiB = 256;
constexpr std::int64_t kMaxCacheMiB = std::int64_t{1} << 20;

/// Connection threads beyond the render threads and the queue, so that
/// cached tiles, the page and 503s are answered while every render thread is
/// busy and the queue is full: a connection beyond all of them waits for
/// one. 320 keep a flood of ten times what the render threads can take
/// answered at once; an idle one costs little more than its stack's touched
/// pages.
constexpr std::int64_t kSpareConnections = 320;

/// A client that sends nothing for this long, or takes this long to accept
/// bytes, is dropped; an idle kept-alive connection is closed after
/// kKeepAliveSeconds so that it does not hold a connection thread.
constexpr int kReadTimeoutSeconds = 5;
constexpr int kWriteTimeoutSeconds = 5;
constexpr int kKeepAliveSeconds = 2;

/// Requests on one connection before it is closed: a map view's worth of
/// tiles and more, so that a browser rarely reconnects, while a connection
/// still gives its thread up now and then.
constexpr std::size_t kKeepAliveRequests = 100;

/// Connections the kernel may hold before the server accepts them: a few
/// per connection thread, so that a burst of reconnections is not dropped.
constexpr int kListenBacklog = 1024;

/// The most render threads: a pool beyond the machine's threads only adds
/// switching.
constexpr std::int64_t kMaxServeThreads = 256;

// --- Requests ---

/// Query parameters, as cpp-httplib keeps them.
using QueryParams = std::multimap<std::string, std::string>;

/// A tile: level, column and row within the level, and its colours.
struct TileRequest {
  std::int64_t level = 0;
  std::int64_t column = 0;
  std::int64_t row = 0;
  Palette palette;
};

/// A saved view: the window on the plane and its colours, with the centre's
/// parts and the zoom as the query wrote them.
struct SaveRequest {
  Viewport view;
  Palette palette;
  std::string reText;
  std::string imText;
  std::string zoomText;
};

/// A request read into its struct, or the one-line reason it is refused.
template <typename T>
struct Validated {
  T value{};
  std::string error;  // empty when value is valid
};

/// The palette the query names: iterations (1 to kMaxIterations, default
/// kDefaultIterations) and coloring (classic, cyclic or smooth).
Validated<Palette> parsePalette(const QueryParams& query);

/// The tile at /tile/level/column/row.png with the query's palette; any
/// other query parameter is refused.
Validated<TileRequest> parseTile(std::string_view level,
                                 std::string_view column, std::string_view row,
                                 const QueryParams& query);

/// The view of /view.png: re, im, zoom, width and height, and the palette.
Validated<SaveRequest> parseSave(const QueryParams& query);

/// The window whose pixels are exactly the tile's: zoom 2^(6 + level), centred
/// on the tile's middle, so pixel (x, y) is the point
/// (-2.5 + (256 column + x) 2^-(6 + level), 2 - (256 row + y) 2^-(6 + level)):
/// row 0 of level 0 is the top of the square, as on a map.
Viewport tileViewport(std::int64_t level, std::int64_t column,
                      std::int64_t row);

/// The name of a colouring in URLs.
std::string_view coloringName(Coloring coloring);

// --- Server ---

/// What mandelbrot-serve serves and where.
struct ServeOptions {
  std::string bind = "127.0.0.1";
  int port = 8080;
  std::int64_t threads = 1;
  std::int64_t cacheBytes = kDefaultCacheMiB << 20;
  std::int64_t queueLength = kTileQueueLength;
  double maxTileWaitSeconds = kMaxTileWaitSeconds;
};

enum class ServeAction { Serve, Help, Version, UsageError };

/// The outcome of reading the command line.
struct ServeArguments {
  ServeAction action = ServeAction::Serve;
  ServeOptions options;
  std::string error;
};

/// Reads the arguments that follow the program name; --threads defaults to
/// the hardware threads.
ServeArguments parseServeArguments(std::span<const char* const> arguments);

/// The text of --help.
std::string serveUsage();

/// The HTTP server: page, tiles and saved views over a bounded render pool
/// and a tile cache bounded in bytes.
class TileServer {
 public:
  explicit TileServer(const ServeOptions& options);
  ~TileServer();
  TileServer(const TileServer&) = delete;
  TileServer& operator=(const TileServer&) = delete;

  /// Binds to options.bind and options.port (0: any free port) and listens,
  /// refusing a port another socket listens on; the port, or -1 when it
  /// cannot.
  int bind();
  /// Why the last bind() failed, as the system gave it ("Address already
  /// in use"); empty after a success.
  const std::string& bindError() const;
  /// Serves until stop(); false when it could not.
  bool listen();
  void stop();
  /// The bytes the tile cache holds now, its overhead included.
  std::int64_t cachedBytes() const;
  /// Tiles waiting for a render thread or rendering now.
  std::int64_t tilesInFlight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The whole program; returns the exit status (2 for a usage error).
int runServe(int argc, const char* const* argv);

}  // namespace mandelbrot
