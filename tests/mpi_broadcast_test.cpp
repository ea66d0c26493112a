// RoundExchange's broadcasts, in one process per rank under mpirun: rank
// 0's bytes reach every rank whole and in place, however they are cut.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdint>
#include <vector>

#include "round_exchange.hpp"

namespace mandelbrot {
namespace {

// Bytes that tell their place, so that a piece sent to the wrong place
// shows.
std::vector<std::uint8_t> pattern(std::size_t size, int seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(
        (i * 131 + static_cast<std::size_t>(seed)) % 251);
  }
  return bytes;
}

TEST(BroadcastBytes, GivesEveryRankRankZerosBytes) {
  RoundExchange ranks(MPI_COMM_WORLD);
  struct Case {
    const char* what;
    std::size_t size;
    std::size_t piece;
  };
  const Case cases[] = {
      {"nothing", 0, 1},
      {"one byte", 1, 1},
      {"a byte at a time", 1000, 1},
      {"pieces and a short last one", 1000, 7},
      {"one piece and one byte", 1000, 999},
      {"one whole piece", 1000, 1000},
      {"a piece larger than the bytes", 1000, 1001},
      {"pieces of 0 taken as 1", 300, 0},
      {"the default's one piece", 100000, std::size_t{1} << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << ", rank " << ranks.rank());
    // The other ranks start with bytes of their own, of another size.
    std::vector<std::uint8_t> bytes = ranks.rank() == 0
                                          ? pattern(c.size, 0)
                                          : pattern(c.size + 5, ranks.rank());
    const std::uint64_t size = ranks.broadcastSize(bytes.size());
    EXPECT_EQ(size, c.size);
    bytes.resize(size);
    ranks.broadcastBytes(bytes, c.piece);
    EXPECT_TRUE(bytes == pattern(c.size, 0)) << "bytes differ";
  }
}

}  // namespace
}  // namespace mandelbrot

// Every rank runs every test; the job fails when one rank's does.
int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  MPI_Finalize();
  return status;
}
