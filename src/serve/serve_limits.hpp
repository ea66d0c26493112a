#pragma once

#include <cstddef>
#include <cstdint>

namespace mandelbrot {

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

}  // namespace mandelbrot
