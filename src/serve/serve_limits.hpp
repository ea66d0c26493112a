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

/// The deepest level of the anchored tiles past kMaxLevel: 2^10006 pixels
/// per unit, views of about 3000 decimal digits.
constexpr std::int64_t kMaxDeepLevel = 10000;

/// Tiles an anchored tile may be from its anchor, either way: far beyond a
/// screen, and within the anchored view's side.
constexpr std::int64_t kMaxDeepReach = std::int64_t{1} << 31;

/// The longest decimal an anchor or a deep saved view's centre or zoom may
/// be written with: 2000 characters hold the deepest level's digits and
/// fit the request line twice.
constexpr std::size_t kMaxDecimalLength = 2000;

/// The largest decimal exponent of a deep saved view's zoom: the deepest
/// level's 2^10006, times 4 for the largest saved size, is below 10^3014.
constexpr std::int64_t kMaxDeepZoomDigits = 3013;

/// Bytes of the deep tiles' reference orbits and tables kept, one for each
/// anchor: one at kMaxIterations takes about 4.4 MiB (20 bytes an iteration
/// and an eighth as many steps of 192), so this holds dozens of anchors of
/// one exploration and of those before.
constexpr std::int64_t kDeepReferenceBytes = std::int64_t{256} << 20;

/// Threads a deep tile's bands are rendered on: a screen of deep tiles is
/// a few more tiles than render threads, and tiles differ in cost many
/// times over, so on one thread each the last few leave the others idle
/// (a screen at level 259 came twice as soon on four; see
/// docs/performance.md).
constexpr std::int64_t kDeepTileThreads = 4;

/// Iterations a request may ask for: a 256 x 256 tile of points that never
/// settle then costs about 6.5e9 orbit steps, around a second of one thread.
constexpr std::int64_t kMaxIterations = 100000;

/// Counts per turn of the colours a request may ask for: a turn longer
/// than the most iterations shows no more than part of one.
constexpr std::int64_t kMaxPeriod = kMaxIterations;

/// The escape count limit the page starts with: the program's own run.
constexpr std::int64_t kDefaultIterations = 570;

/// The largest side of a saved view: 4096 x 4096 is 48 MiB of pixels in
/// flight, enough for a 4K screen's view at 1x.
constexpr std::int64_t kMaxSaveSide = 4096;

/// Sub-pixels a side a saved view may be anti-aliased with: 3 x 3 makes
/// the largest view 151 M sub-pixels, half a minute of the machine at worst.
constexpr std::int64_t kMaxSaveSamples = 3;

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

/// A connection that sends and accepts nothing for this long is closed:
/// an idle kept-alive one, a client that stops halfway through a request,
/// and one that does not read its answer. Browsers open their connections
/// again at once, and an idle one costs a socket and a few KiB.
constexpr unsigned kIdleSeconds = 5;

/// A request's headers must be complete this long after its connection
/// opened or the connection's previous answer went out; the connection is
/// closed otherwise, so that a client sending a byte now and then, which
/// the idle limit never sees, holds a connection for no longer.
constexpr int kHeaderSeconds = 10;

/// The request line, the headers and how many there are: a tile's request
/// from a browser is under 1 KiB. A longer request line is answered 414,
/// more headers 431, and the connection closed.
constexpr std::size_t kMaxRequestLine = 8 << 10;
constexpr std::size_t kMaxHeaderBytes = 32 << 10;
constexpr std::size_t kMaxHeaderFields = 100;

/// Memory each connection may use for its request and its answer's
/// headers: the largest request allowed above, each header's bookkeeping
/// and the answer's headers fit, and a line that would outgrow it is
/// refused before more is read.
constexpr std::size_t kConnectionMemory = 64 << 10;

/// Connections served at once; one more is closed as soon as it is
/// accepted rather than left waiting. 10000 idle or slow clients and the
/// browsers of real users still fit; each costs a socket and, while it
/// sends, at most kConnectionMemory.
constexpr unsigned kMaxConnections = 16384;

/// Descriptors kept free of connections: the listening socket, the event
/// threads' own and whatever the process opened before.
constexpr unsigned kReservedDescriptors = 64;

/// Threads serving connections, at most: each has its own epoll set, so a
/// flood of cached tiles uses several cores, while answers never wait on a
/// render; beyond this many the render threads lose more than the cache
/// gains.
constexpr unsigned kMaxHttpThreads = 8;

/// Connections the kernel may hold before the server accepts them, so that
/// a burst of reconnections is not dropped.
constexpr int kListenBacklog = 1024;

/// The most render threads: a pool beyond the machine's threads only adds
/// switching.
constexpr std::int64_t kMaxServeThreads = 256;

}  // namespace mandelbrot
