#pragma once

#include <cstdint>
#include <string>

namespace mandelbrot {

/// A listening socket, or why there is none.
struct Listener {
  int socket = -1;
  int port = -1;
  std::string error;  // the system's reason, empty when listening
};

/// A socket listening on the first of the host's addresses that can be
/// listened on (port 0: any free port), with SO_REUSEADDR but not
/// SO_REUSEPORT, so that a port another socket listens on is refused; when
/// none can, the reason the first one gave.
Listener listenOn(const std::string& host, int port);

/// Raises the soft limit on open descriptors to the hard limit, so that
/// thousands of connections fit; the soft limit now in force.
std::uint64_t raiseOpenFileLimit();

}  // namespace mandelbrot
