#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "image_stream.hpp"

namespace mandelbrot {

/// What a rank brings to a round: the bytes of its run, their checksum
/// before compression, and whether it has failed.
struct RoundShare {
  std::uint64_t bytes = 0;
  ZlibChecksum checksum;
  bool failed = false;
};

/// What a round comes to for one rank: the bytes of the ranks' runs before
/// its own, the whole round's bytes and checksum, and the lowest rank that
/// failed (-1 when none did).
struct RoundSum {
  std::uint64_t bytesBefore = 0;
  std::uint64_t bytes = 0;
  ZlibChecksum checksum;
  int firstFailed = -1;
};

/// The collectives of a job's ranks, each called by every rank in turn.
class RoundExchange {
 public:
  /// For the ranks of comm; ends the job as MPI does when MPI fails.
  explicit RoundExchange(MPI_Comm comm);
  ~RoundExchange();
  RoundExchange(const RoundExchange&) = delete;
  RoundExchange& operator=(const RoundExchange&) = delete;

  /// Every rank's share of one round, joined in the order of the ranks.
  RoundSum exchange(const RoundShare& share);

  /// The lowest rank of those that say they failed, or -1.
  int firstFailed(bool failed);

  /// Rank 0's size, on every rank.
  std::uint64_t broadcastSize(std::uint64_t size);

  /// Rank 0's bytes in place of every other rank's, each as long as rank
  /// 0's, in broadcasts of at most piece bytes (MPI counts are ints).
  void broadcastBytes(std::span<std::uint8_t> bytes,
                      std::size_t piece = std::size_t{1} << 30);

  MPI_Comm comm() const { return comm_; }
  int rank() const { return rank_; }
  int ranks() const { return ranks_; }

 private:
  MPI_Comm comm_;
  int rank_ = 0;
  int ranks_ = 1;
  MPI_Datatype type_ = MPI_DATATYPE_NULL;
  MPI_Op op_ = MPI_OP_NULL;
};

}  // namespace mandelbrot
