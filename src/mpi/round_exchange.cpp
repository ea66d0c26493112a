#include "round_exchange.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <span>
#include <thread>

namespace mandelbrot {

namespace {

// A share as MPI carries it: bytes, Adler-32, length before compression,
// and the rank that failed (the number of ranks for none).
using Record = std::array<std::uint64_t, 4>;

Record joined(const Record& first, const Record& then) {
  const ZlibChecksum checksum =
      joinChecksums({static_cast<std::uint32_t>(first[1]), first[2]},
                    {static_cast<std::uint32_t>(then[1]), then[2]});
  return {first[0] + then[0], checksum.adler, checksum.length,
          std::min(first[3], then[3])};
}

// MPI's user reduction: inout = in joined with inout, where in holds the
// lower ranks. The checksums join in order only, so the operation is
// declared not commutative, and MPI keeps the ranks' order.
void joinRecords(void* in, void* inout, int* count, MPI_Datatype*) {
  const auto* first = static_cast<const Record*>(in);
  auto* then = static_cast<Record*>(inout);
  for (int i = 0; i < *count; ++i) then[i] = joined(first[i], then[i]);
}

// Waits for the requests without spinning: a rank's render threads have
// its cores, and MPI's blocking collectives would take one of them to
// poll. The pause stays short against a round's work.
void awaitAll(std::span<MPI_Request> requests) {
  auto pause = std::chrono::microseconds(10);
  for (;;) {
    int done = 0;
    MPI_Testall(static_cast<int>(requests.size()), requests.data(), &done,
                MPI_STATUSES_IGNORE);
    if (done != 0) return;
    std::this_thread::sleep_for(pause);
    pause = std::min(2 * pause, std::chrono::microseconds(200));
  }
}

}  // namespace

RoundExchange::RoundExchange(MPI_Comm comm) : comm_(comm) {
  MPI_Comm_rank(comm_, &rank_);
  MPI_Comm_size(comm_, &ranks_);
  MPI_Type_contiguous(4, MPI_UINT64_T, &type_);
  MPI_Type_commit(&type_);
  MPI_Op_create(joinRecords, 0, &op_);
}

RoundExchange::~RoundExchange() {
  MPI_Op_free(&op_);
  MPI_Type_free(&type_);
}

RoundSum RoundExchange::exchange(const RoundShare& share) {
  const auto none = static_cast<std::uint64_t>(ranks_);
  const Record mine = {share.bytes, share.checksum.adler, share.checksum.length,
                       share.failed ? static_cast<std::uint64_t>(rank_) : none};
  // Rank 0 has nothing before it, and MPI leaves its result undefined.
  Record before = {0, 1, 0, none};
  Record all = {};
  std::array<MPI_Request, 2> requests{};
  MPI_Iexscan(mine.data(), before.data(), 1, type_, op_, comm_, &requests[0]);
  MPI_Iallreduce(mine.data(), all.data(), 1, type_, op_, comm_, &requests[1]);
  awaitAll(requests);
  if (rank_ == 0) before = {0, 1, 0, none};
  return {before[0], all[0],
          ZlibChecksum{static_cast<std::uint32_t>(all[1]), all[2]},
          all[3] == none ? -1 : static_cast<int>(all[3])};
}

int RoundExchange::firstFailed(bool failed) {
  const int mine = failed ? rank_ : ranks_;
  int first = ranks_;
  std::array<MPI_Request, 1> request{};
  MPI_Iallreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm_, &request[0]);
  awaitAll(request);
  return first == ranks_ ? -1 : first;
}

std::uint64_t RoundExchange::broadcastSize(std::uint64_t size) {
  std::array<MPI_Request, 1> request{};
  MPI_Ibcast(&size, 1, MPI_UINT64_T, 0, comm_, &request[0]);
  awaitAll(request);
  return size;
}

void RoundExchange::broadcastBytes(std::span<std::uint8_t> bytes,
                                   std::size_t piece) {
  piece = std::clamp<std::size_t>(piece, 1, INT_MAX);
  std::array<MPI_Request, 1> request{};
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    MPI_Ibcast(bytes.data() + at, static_cast<int>(n), MPI_BYTE, 0, comm_,
               &request[0]);
    awaitAll(request);
  }
}

}  // namespace mandelbrot
