// The server's load test proper: slow and idle connections held at once
// while a normal client fetches tiles no one has asked for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "loopback.hpp"

namespace servebench {

/// What a hold run holds and for how long.
struct HoldOptions {
  Server server;
  std::int64_t idle = 0;       // connect, send nothing
  std::int64_t slowloris = 0;  // a request's head, a byte a second
  std::int64_t slowReaders =
      0;                 // requests for large files, read a byte a second
  double duration = 10;  // seconds of normal fetches
  double hold =
      0;  // seconds the others are held from then; 0: max(duration, 15)
  double timeout = 15;  // seconds a normal fetch may take
  std::int64_t iterations = 570;
  std::int64_t run = 0;  // numbers the run's tiles; 0: the clock's second
  pid_t pid = 0;         // the server's process, to watch; 0: none
};

/// The tile path of a run's normal fetch number n: a level-30 tile no
/// other fetch of any run numbered otherwise asks for.
std::string freshTile(std::int64_t run, std::int64_t n,
                      std::int64_t iterations);

/// Holds the connections, fetches for the duration, prints what it saw on
/// stdout; whether every normal fetch was answered 200.
bool runHold(const HoldOptions& options);

}  // namespace servebench
