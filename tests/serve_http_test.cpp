// The server's HTTP as clients meet it: slow, idle, huge and unusual
// requests, over real loopback sockets, each bounded in time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "serve_harness.hpp"
#include "serve_limits.hpp"
#include "web_assets.hpp"

namespace mandelbrot {
namespace {

using testing_http::Clock;
using testing_http::Connection;
using testing_http::parseResponses;
using testing_http::Response;

// An unknown path gives an empty view rather than an error, so a renamed asset shows up as a
// failed comparison in the tests that use it.
std::string_view assetBody(std::string_view path) {
  for (const WebAsset& asset : webAssets()) {
    if (asset.path == path) return asset.body;
  }
  return {};
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What one connection saw: its bytes, and when the server closed it (-1:
// not within the time allowed).
struct Closing {
  // The raw bytes as received, which may hold no whole response; callers pass them through
  // parseResponses.
  std::string answer;
  // Counted in seconds from when the first bytes had been sent. It also stays -1 when connecting
  // or that first send fails.
  double closedAfter = -1;
};

// Sends first, then waits for the close, sending one more header byte each
// second that nothing arrives when trickle is set.
Closing watchClose(int port, const std::string& first, bool trickle,
                   double limit) {
  // Each turn of the loop waits up to a second for input, and that wait also sets the pace of the
  // trickle. A close wakes the poll at once, so closedAfter is much finer than a second, while the
  // loop itself may overrun limit by up to one.
  Closing seen;
  Connection connection(port);
  // An empty first counts as sent, since send has nothing to loop over; that is how the client
  // that is silent from the start gets past this line.
  if (!connection.connected() || !connection.send(first)) return seen;
  const auto start = Clock::now();
  while (secondsSince(start) < limit) {
    pollfd p{connection.fd(), POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) {
      char buffer[65536];
      const ssize_t n = recv(connection.fd(), buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative result a reset; both count as the server ending
      // the connection.
      if (n <= 0) {
        seen.closedAfter = secondsSince(start);
        break;
      }
      seen.answer.append(buffer, static_cast<std::size_t>(n));
    } else if (trickle && !connection.send("a")) {
      // A send that fails means the peer is already gone. Without this branch a trickling client
      // could miss a close that it first notices while writing.
      seen.closedAfter = secondsSince(start);
      break;
    }
  }
  return seen;
}

// The slow clients run side by side, so the test lasts about as long as the longest of them, not
// their sum. Each watches until kHeaders + 5, beyond the latest time allowed for the header case,
// so that a late close there is reported with its time and not as -1.
TEST(HttpServer, ClosesIdleAndSlowConnectionsOnTime) {
  RunningServer running;
  constexpr double kIdle = kIdleSeconds;
  constexpr double kHeaders = kHeaderSeconds;
  struct Case {
    const char* what;
    std::string first;
    bool trickle;
    bool answered;
    // The low bound matters as much as the high one: a server that drops clients too early fails
    // here as well.
    double low, high;  // when it is closed, in seconds
  };
  const Case cases[] = {
      {"silent from the start", "", false, false, kIdle - 1, kIdle + 3},
      {"stopped halfway through its request",
       "GET /tile/0/0/0.png HTTP/1.1\r\nHost: x", false, false, kIdle - 1,
       kIdle + 3},
      {"idle after an answer", "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n",
       false, true, kIdle - 1, kIdle + 3},
      // Never silent for a second, so only the deadline on headers ends it.
      {"a header byte every second", "GET / HTTP/1.1\r\nX-Slow: ", true, false,
       kHeaders - 0.5, kHeaders + 3},
  };
  // Sized before the threads start, so each writes only its own element and the vector never
  // reallocates under them; no lock is needed, as the elements are read after the joins.
  std::vector<Closing> seen(std::size(cases));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index is copied because the loop goes on changing it; what is captured by reference
    // outlives the threads, which are joined below.
    clients.emplace_back([&, i] {
      seen[i] = watchClose(running.port(), cases[i].first, cases[i].trickle,
                           kHeaders + 5);
    });
  }
  // Meanwhile a normal client is answered at once.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto start = Clock::now();
  const auto page = running.get("/");
  const double took = secondsSince(start);
  // Joined before the first ASSERT, which returns from the test when it fails: destroying a thread
  // that is still joinable would end the whole program.
  for (auto& client : clients) client.join();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(took, 1.0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    // A connection that was never closed has -1 here and fails this bound.
    EXPECT_GE(seen[i].closedAfter, cases[i].low);
    EXPECT_LE(seen[i].closedAfter, cases[i].high);
    // Error responses would be counted too, so the cases marked as unanswered require a close
    // without any complete response.
    const auto responses = parseResponses(seen[i].answer);
    ASSERT_EQ(responses.size(), cases[i].answered ? 1u : 0u);
    if (cases[i].answered) {
      EXPECT_EQ(responses[0].body, assetBody("/style.css"));
    }
  }
}

// A client that asks for far more than the sockets' buffers hold and reads
// none of it is dropped once the server has waited kIdleSeconds for it to
// take more; what it reads afterwards is what the buffers held.
TEST(HttpServer, DropsAClientThatDoesNotRead) {
  RunningServer running;
  Connection connection(running.port());
  ASSERT_TRUE(connection.connected());
  constexpr std::size_t kRequests = 200;
  std::string requests;
  for (std::size_t i = 0; i < kRequests; ++i) {
    requests += "GET /leaflet.js HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  // The requests are 37 bytes each, 7400 in all, so they fit in the socket buffers and this send
  // does not depend on the client reading answers.
  ASSERT_TRUE(connection.send(requests));
  // Nothing is read during this sleep, so the client's receive buffer fills, then the server's
  // sends stall, and the idle limit has three seconds to spare for taking effect.
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds + 3));
  bool closed = false;
  const std::string got =
      connection.readUntilClosed(std::chrono::seconds(5), &closed);
  EXPECT_TRUE(closed) << got.size();
  // Had the server kept the connection, reading now would drain all 200 bodies; fewer than 100
  // bodies' worth shows that it gave up partway.
  EXPECT_LT(got.size(), kRequests * assetBody("/leaflet.js").size() / 2);
}

// count header fields, Host and Connection among them, of exactly bytes
// bytes as the server counts them (name, value, ": " and CRLF each).
std::string headerFields(std::size_t bytes, std::size_t count) {
  std::string fields = "Host: x\r\nConnection: close\r\n";
  // "Host: x" with its CRLF is 9 bytes, "Connection: close" with its own is 19.
  const std::size_t fixed = 9 + 19;
  const std::size_t extra = count - 2;
  std::size_t values = bytes - fixed - extra * 9;  // "X-NNN" and framing
  for (std::size_t i = 0; i < extra; ++i) {
    // Dividing what is left by the fields still to come keeps the sizes within a byte of each
    // other, and the last field takes the remainder, so the total is exact.
    const std::size_t size = i + 1 == extra ? values : values / (extra - i);
    values -= size;
    char name[24];
    // The zero padding keeps each name at five characters, which the 9 bytes per field above rely
    // on; it holds for up to 1000 extra fields.
    std::snprintf(name, sizeof name, "X-%03zu", i);
    fields += std::string(name) + ": " + std::string(size, 'v') + "\r\n";
  }
  return fields;
}

// "GET target HTTP/1.1" of exactly length bytes.
std::string requestLine(std::size_t length) {
  // The fixed parts, "GET /?" and " HTTP/1.1", take 6 + 9 = 15 bytes, so length must be at least
  // 15; a length of 20 gives five letters. The CRLF is not counted.
  return "GET /?" + std::string(length - 15, 'a') + " HTTP/1.1\r\n";
}

TEST(HttpServer, RefusesRequestsBeyondItsBoundsAndCloses) {
  RunningServer running;
  const std::string page = "GET /style.css HTTP/1.1\r\n";
  // 204800 bytes.
  const std::string big(200 << 10, 'b');
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* body;  // nullptr: the library's own
    bool closes;
  };
  // The cases at a limit and just past it belong together. A request line of the full length gets
  // 400 for its query, not 414, which shows that its length was accepted; the case with both at
  // their limits shows that the line and the headers are measured separately.
  const Case cases[] = {
      {"request line at its limit",
       requestLine(kMaxRequestLine) + "Host: x\r\nConnection: close\r\n\r\n",
       400, "the page takes no parameters\n", true},
      {"request line a byte too long",
       requestLine(kMaxRequestLine + 1) + "Host: x\r\n\r\n", 414,
       "address too long\n", true},
      {"request line beyond a connection's memory",
       "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, nullptr, true},
      {"headers at their limit",
       page + headerFields(kMaxHeaderBytes, kMaxHeaderFields) + "\r\n", 200,
       nullptr, true},
      {"both at their limits",
       requestLine(kMaxRequestLine) +
           headerFields(kMaxHeaderBytes, kMaxHeaderFields) + "\r\n",
       400, "the page takes no parameters\n", true},
      {"headers a byte too large",
       page + headerFields(kMaxHeaderBytes + 1, 20) + "\r\n", 431,
       "request headers too large\n", true},
      {"a header field too many",
       page + headerFields(4096, kMaxHeaderFields + 1) + "\r\n", 431,
       "request headers too large\n", true},
      {"a header line beyond a connection's memory",
       page + "Host: x\r\nX-Big: " + big + "\r\n\r\n", 431, nullptr, true},
      {"a body", page + "Host: x\r\nContent-Length: 5\r\n\r\nhello", 413,
       "request body too large\n", true},
      {"a chunked body",
       page + "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0"
              "\r\n\r\n",
       413, "request body too large\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(running.port());
    ASSERT_TRUE(connection.connected());
    // The result is ignored on purpose: the server may refuse and close before it has taken the
    // whole request, and the answer read below is what counts.
    connection.send(c.request);
    bool closed = false;
    // Well before the idle limit: the refusal itself closes it.
    const std::string got =
        connection.readUntilClosed(std::chrono::seconds(3), &closed);
    const auto responses = parseResponses(got);
    // Exactly one answer also means that the bytes of a refused body were not answered as a
    // further request.
    ASSERT_EQ(responses.size(), 1u) << got.substr(0, 200);
    EXPECT_EQ(responses[0].status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(responses[0].body, c.body);
    }
    EXPECT_EQ(closed, c.closes);
  }
}

TEST(HttpServer, AnswersRangesWithTheWholeFileOnce) {
  RunningServer running;
  const std::string_view script = assetBody("/leaflet.js");
  std::string many = "bytes=0-";
  // Together with the first range this asks for the file 1301 times in a header value of 3908
  // bytes; honouring each would multiply a small request into a huge answer.
  for (int i = 0; i < 1300; ++i) many += ",0-";
  struct Case {
    const char* what;
    std::string range;
  };
  const Case cases[] = {
      {"one range", "bytes=0-99"},
      {"a suffix", "bytes=-10"},
      {"1300 whole-file ranges", many},
      {"nonsense", "bytes=z-y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(running.port());
    ASSERT_TRUE(connection.send(
        "GET /leaflet.js HTTP/1.1\r\nHost: x\r\nRange: " + c.range +
        "\r\nConnection: close\r\n\r\n"));
    const std::string got =
        connection.readUntilClosed(std::chrono::seconds(10));
    const auto responses = parseResponses(got);
    ASSERT_EQ(responses.size(), 1u);
    // A plain 200, not 206 for a valid range nor 416 for nonsense: the Range header makes no
    // difference to the answer.
    EXPECT_EQ(responses[0].status, 200);
    EXPECT_EQ(responses[0].body, script);
    // Never more bytes than the file and its headers.
    EXPECT_LE(got.size(), script.size() + 512);
  }
}

TEST(HttpServer, AnswersHalfClosedPipelinedAndHttp10RequestsInOrder) {
  RunningServer running;
  const std::string css = "GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string tile = "GET /tile/2/1/1.png HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string js = "GET /explorer.js HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string requests;
    bool halfClose;
    std::vector<std::string> types;  // of the answers, in order
    // Closed once answered, or open for more; either after a half-close,
    // as the end of the stream is seen when it is read.
    std::optional<bool> closesAtOnce;
  };
  const Case cases[] = {
      {"half-closed", css, true, {"text/css; charset=utf-8"}, std::nullopt},
      {"HTTP/1.0: closed after the answer",
       "GET /style.css HTTP/1.0\r\n\r\n",
       false,
       {"text/css; charset=utf-8"},
       true},
      {"HTTP/1.0 kept alive for a second request",
       "GET /style.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
       "GET /explorer.js HTTP/1.0\r\n\r\n",
       false,
       {"text/css; charset=utf-8", "text/javascript; charset=utf-8"},
       true},
      {"HTTP/1.1 kept alive",
       css + js,
       false,
       {"text/css; charset=utf-8", "text/javascript; charset=utf-8"},
       false},
      // The tile renders while the page's files are at hand: still in order.
      {"pipelined, a tile to render between two files",
       css + tile + js,
       false,
       {"text/css; charset=utf-8", "image/png",
        "text/javascript; charset=utf-8"},
       false},
      {"pipelined, then half-closed",
       tile + css,
       true,
       {"image/png", "text/css; charset=utf-8"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(running.port());
    ASSERT_TRUE(connection.send(c.requests));
    // Ends the client's sending side only; the answers must still come back on the other half.
    if (c.halfClose) connection.shutdownWrite();
    // Returns as soon as the expected answers are complete, without waiting for a close, so the
    // close can be judged separately below.
    const std::string got =
        connection.readResponses(c.types.size(), testing_http::kAnswerLimit);
    const auto responses = parseResponses(got);
    ASSERT_EQ(responses.size(), c.types.size()) << got.substr(0, 200);
    for (std::size_t i = 0; i < responses.size(); ++i) {
      EXPECT_EQ(responses[i].status, 200);
      // The content type tells the answers apart, so comparing by position checks their order.
      EXPECT_EQ(responses[i].header("content-type"), c.types[i]);
    }
    bool closed = false;
    const std::string more =
        connection.readUntilClosed(std::chrono::seconds(1), &closed);
    // Nothing may follow the expected answers, neither a stray response nor leftover body bytes.
    EXPECT_EQ(more, "");
    if (c.closesAtOnce) {
      EXPECT_EQ(closed, *c.closesAtOnce);
    }
    // A half-closed client cannot send again, so only connections open both ways are tried once
    // more.
    if (!closed && !c.halfClose) {  // and it still serves
      ASSERT_TRUE(connection.send(css));
      EXPECT_EQ(
          parseResponses(connection.readResponses(1, std::chrono::seconds(10)))
              .size(),
          1u);
    }
  }
}

TEST(HttpServer, ClosesAConnectionBeyondItsLimitAtOnce) {
  ServeOptions options = RunningServer::defaults();
  options.maxConnections = 4;
  RunningServer running(options);
  std::vector<std::unique_ptr<Connection>> held;
  for (unsigned i = 0; i < options.maxConnections; ++i) {
    held.push_back(std::make_unique<Connection>(running.port()));
  }
  // The kernel completes a connect before the server has accepted it, so the count has to be
  // polled. The last count is returned rather than a bool, so that a failed assertion prints it.
  const auto awaitOpen = [&](std::int64_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (running.server().openConnections() != count &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return running.server().openConnections();
  };
  // All four places must be taken before the next client connects, or its fate would say nothing
  // about the limit.
  ASSERT_EQ(awaitOpen(4), 4);
  Connection beyond(running.port());
  ASSERT_TRUE(beyond.connected());  // the kernel's; the server closes it
  const auto start = Clock::now();
  bool closed = false;
  // May fail if the server has already closed the connection, which is as good a result.
  beyond.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got =
      beyond.readUntilClosed(std::chrono::seconds(3), &closed);
  EXPECT_TRUE(closed);
  // The surplus connection gets no HTTP answer at all, not even an error status.
  EXPECT_EQ(got, "");
  EXPECT_LT(secondsSince(start), 1.0);
  // Destroying the connection closes its socket. The wait that follows lets the server notice,
  // since a request made sooner could still be turned away as one too many.
  held.pop_back();
  ASSERT_EQ(awaitOpen(3), 3);
  const auto page = running.get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// --- The program, as a child ---

constexpr auto kProgramLimit = std::chrono::seconds(20);

// mandelbrot-serve on a free port, killed with the test.
class ServeChild {
 public:
  // Waits for the server's first line to learn which port it got; if that line is not the expected
  // one, port() is -1, which the tests check before going on.
  explicit ServeChild(const process::Launch& launch = {})
      : child_(process::start({MANDELBROT_SERVE_EXE, "--port", "0", "--threads",
                               "1", "--cache-size", "16"},
                              launch)),
        port_(testing_http::portOfOpenLine(
            testing_http::firstLine(child_, kProgramLimit))) {}
  ~ServeChild() {
    kill(child_.pid, SIGKILL);
    process::finish(child_);
  }
  ServeChild(const ServeChild&) = delete;
  ServeChild& operator=(const ServeChild&) = delete;

  int port() const { return port_; }

  // A line of /proc/PID/FILE that starts with key, or "".
  std::string procLine(const char* file, std::string_view key) const {
    // Opened anew on each call, so the values are current; if the file cannot be read, the result
    // is "".
    std::ifstream in("/proc/" + std::to_string(child_.pid) + "/" + file);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key)) return line;
    }
    return "";
  }

  // The peak resident memory so far, in KiB.
  long peakKiB() const {
    // The line holds the key, the number and a unit. If it is missing, both extractions fail and
    // -1 is returned.
    std::istringstream line(procLine("status", "VmHWM:"));
    std::string key;
    long kib = -1;
    line >> key >> kib;
    return kib;
  }

 private:
  // Must stay declared before port_, whose initializer reads this child's output: members are
  // initialized in the order of declaration.
  process::Child child_;
  int port_;
};

TEST(MandelbrotServe, RaisesItsDescriptorLimitSoManyConnectionsFit) {
  // Starts the program with a soft limit of 64 descriptors and a hard one of 4096, which leaves it
  // room to raise the first to the second.
  const ServeChild serve({.limits = {{RLIMIT_NOFILE, 64, 4096}}});
  ASSERT_GT(serve.port(), 0);
  std::istringstream limits(serve.procLine("limits", "Max open files"));
  std::string word;
  std::vector<std::string> words;
  while (limits >> word) words.push_back(word);
  // The line splits into "Max", "open", "files", the soft limit, the hard limit and the unit.
  ASSERT_EQ(words.size(), 6u);
  EXPECT_EQ(words[3], "4096");  // soft
  EXPECT_EQ(words[4], "4096");  // hard
  // Far more connections than the soft limit it started with.
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<Connection>(serve.port()));
    ASSERT_TRUE(held.back()->connected());
  }
  // Connecting alone proves little, as the kernel does it before the server accepts. All requests
  // are sent while all 300 sockets stay open, so answering each needs far more than 64 descriptors
  // at once.
  for (const auto& connection : held) {
    ASSERT_TRUE(connection->send("GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (const auto& connection : held) {
    ASSERT_EQ(
        parseResponses(connection->readResponses(1, std::chrono::seconds(10)))
            .size(),
        1u);
  }
}

TEST(MandelbrotServe, KeepsItsMemoryWhileClientsSendHugeLines) {
  const ServeChild serve;
  ASSERT_GT(serve.port(), 0);
  // Renders a tile first, so that the memory this takes is part of the baseline and not counted as
  // growth caused by the long lines.
  ASSERT_EQ(testing_http::get(serve.port(), "/tile/0/0/0.png")->status, 200);
  // The peak never falls, so the difference taken at the end covers the highest point of both
  // rounds, even if memory was released in between.
  const long before = serve.peakKiB();
  ASSERT_GT(before, 0);
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kChunks = 128;  // a 128 MiB line
  const std::string chunk(kChunk, 'a');
  // One start makes the endless line a header field, the other the request target, as either could
  // be buffered without bound.
  for (const char* start : {"GET /style.css HTTP/1.1\r\nX-Long: ", "GET /"}) {
    SCOPED_TRACE(start);
    std::vector<std::size_t> sent(8, 0);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      clients.emplace_back([&, i] {
        Connection connection(serve.port());
        if (!connection.send(start)) return;
        while (sent[i] < kChunks && connection.send(chunk)) ++sent[i];
      });
    }
    for (auto& client : clients) client.join();
    for (const std::size_t chunks : sent) {
      // The count is of whole chunks the local kernel accepted, not of what the server read, so
      // some are expected even when the server cuts the client off early.
      EXPECT_LT(chunks, 16u);  // cut off after the socket buffers' worth
    }
  }
  // The allowance is 16384 KiB, or 16 MiB, for all the clients together; keeping even one whole
  // 128 MiB line would exceed it.
  EXPECT_LT(serve.peakKiB() - before, 16 << 10);
}

}  // namespace
}  // namespace mandelbrot
