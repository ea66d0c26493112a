#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "serve_limits.hpp"

namespace mandelbrot {

/// What mandelbrot-serve serves and where.
struct ServeOptions {
  std::string bind = "127.0.0.1";
  int port = 8080;
  std::int64_t threads = 1;
  std::int64_t cacheBytes = kDefaultCacheMiB << 20;
  std::int64_t queueLength = kTileQueueLength;
  double maxTileWaitSeconds = kMaxTileWaitSeconds;
  unsigned maxConnections = kMaxConnections;  // or what descriptors allow
};

/// The HTTP server: page, tiles and saved views over a bounded render pool
/// and a tile cache bounded in bytes.
class TileServer {
 public:
  explicit TileServer(const ServeOptions& options);
  ~TileServer();
  TileServer(const TileServer&) = delete;
  TileServer& operator=(const TileServer&) = delete;

  /// Binds to options.bind and options.port (0: any free port) and listens,
  /// refusing a port another socket listens on, and raises the limit on open
  /// descriptors to its hard limit; the port, or -1 when it cannot.
  int bind();
  /// Why the last bind() failed, as the system gave it ("Address already
  /// in use"); empty after a success.
  const std::string& bindError() const;
  /// Serves the bound socket
  /// until stop(), then answers what is still awaited and closes every
  /// connection; false when it could not serve.
  bool listen();
  /// Makes listen() return; safe from any thread, before it too.
  void stop();
  /// The bytes the tile cache holds now, its overhead included.
  std::int64_t cachedBytes() const;
  /// Tiles waiting for a render thread or rendering now.
  std::int64_t tilesInFlight() const;
  /// Reference orbits made so far for deep tiles.
  std::int64_t deepReferencesMade() const;
  /// Connections open now.
  std::int64_t openConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mandelbrot
