// The built mandelbrot-serve under slow and idle clients: bench's
// serve_load holds them while its normal client fetches fresh tiles, both
// programs run as children on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace {

// The whole test, server start included, stays within this.
constexpr auto kLimit = std::chrono::seconds(40);

TEST(ServeLoad, NormalFetchesAreAnsweredWhileSlowClientsAreHeld) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  process::Child server =
      process::start({MANDELBROT_SERVE_EXE, "--port", "0", "--threads", "4",
                      "--cache-size", "16"});
  const std::string line = process::firstLine(server, deadline);
  std::smatch port;
  const bool opened = std::regex_search(
      line, port,
      std::regex("^mandelbrot-serve: open http://127\\.0\\.0\\.1:([0-9]+)/"));
  EXPECT_TRUE(opened) << line;
  if (opened) {
    const process::Result load = process::runUntil(
        {SERVE_LOAD_EXE, "--server", "127.0.0.1:" + port[1].str(), "--idle",
         "200", "--slowloris", "100", "--slow-readers", "50", "--duration", "5",
         "--hold", "5", "--pid", std::to_string(server.pid)},
        deadline);
    EXPECT_EQ(load.status, 0) << load.out << load.err;
    EXPECT_EQ(load.err, "");
    // Every slow connection was really held, so the fetches had to get
    // past them.
    for (const char* held :
         {"\nidle: 200 connected, 0 not;", "\nslowloris: 100 connected, 0 not;",
          "\nslow readers: 50 connected, 0 not;"}) {
      SCOPED_TRACE(held);
      EXPECT_NE(load.out.find(held), std::string::npos) << load.out;
    }
    std::smatch fetches;
    ASSERT_TRUE(std::regex_search(
        load.out, fetches,
        std::regex("\nnormal client: ([0-9]+) fetches in [0-9.]+ s: ([0-9]+) "
                   "answered 200, 0 refused \\(503\\), 0 failed;")))
        << load.out;
    EXPECT_GT(std::stoll(fetches[1].str()), 0);
    EXPECT_EQ(fetches[1].str(), fetches[2].str());
    EXPECT_EQ(kill(server.pid, 0), 0) << "the server is gone";
  }
  kill(server.pid, SIGTERM);
  const process::Result r = process::finish(server);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
}

}  // namespace
