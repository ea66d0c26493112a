// Malformed, odd and hostile requests for the server's fuzzer, each made
// from a seed and its number alone, so that any one can be sent again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace servebench {

/// A small generator whose sequence is the same on every machine and
/// library (splitmix64), unlike the standard distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  /// The next 64 bits.
  std::uint64_t next();
  /// A number in [0, n), n > 0.
  std::uint64_t below(std::uint64_t n);
  /// True once in n.
  bool oneIn(std::uint64_t n) { return below(n) == 0; }
  /// A number in [low, high].
  std::int64_t between(std::int64_t low, std::int64_t high);

 private:
  std::uint64_t state_;
};

/// What one connection of the fuzzer sends and how.
struct FuzzCase {
  std::vector<std::string> pieces;  // sent in turn
  int pauseMilliseconds = 0;        // between pieces
  bool halfClose = false;           // shutdown(SHUT_WR) after the last
  std::size_t requests = 0;         // requests meant to be in it, at most
  std::vector<bool> heads;          // which of their answers are to a HEAD
  std::string what;                 // the kinds of mischief in it, for reports
};

/// Case number index of the run with this seed.
FuzzCase makeCase(std::uint64_t seed, std::uint64_t index);

}  // namespace servebench
