// The server's answers to single hostile or unusual clients: huge lines,
// many ranges, a half-close, pipelining, HTTP/1.0 and keep-alive. Each
// prints what it saw on stdout, with pass or fail.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "loopback.hpp"

namespace servebench {

/// Connections each sending one line of mib MiB with no line end, first
/// in a header, then as the request line, with the server's memory before,
/// at its peak and after when pid is not 0; whether every connection was
/// refused before its whole line went out.
bool runHugeLines(const Server& server, std::int64_t connections,
                  std::int64_t mib, pid_t pid);

/// One request for /leaflet.js with 1,300 ranges of the whole file; whether
/// fewer bytes came back than the file has.
bool runRanges(const Server& server);

/// A request followed by a half-close; whether it was answered.
bool runHalfClose(const Server& server);

/// Requests sent at once on one connection, a slow fresh tile first;
/// whether each was answered, in order.
bool runPipeline(const Server& server);

/// HTTP/1.0 with and without keep-alive, and HTTP/1.1 keep-alive; whether
/// each connection was kept or closed as its answer said.
bool runHttp10(const Server& server);

}  // namespace servebench
