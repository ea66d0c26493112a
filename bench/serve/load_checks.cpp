#include "load_checks.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "command_line.hpp"
#include "load_hold.hpp"

namespace servebench {

namespace {

// No single check waits longer for an answer: today's server gives up on a
// silent client after 5 s.
constexpr double kAnswerSeconds = 10;
// Sending a huge line takes a second or two on loopback; a server that
// neither reads nor closes is given this long.
constexpr double kHugeSendSeconds = 60;
// The server's memory is read again this long after the huge lines end, so
// that it has freed what it will.
constexpr double kSettleSeconds = 5;

const char* passOrFail(bool pass) { return pass ? "pass" : "FAIL"; }

std::string statusOf(const Exchange& e) {
  if (!e.responses.empty()) {
    return std::to_string(e.responses.front().status);
  }
  if (!e.error.empty()) return e.error;
  if (e.timedOut) return "no answer";
  return e.reset ? "reset, no answer" : "closed, no answer";
}

// How a connection that still owed answers ended.
const char* endOf(const Exchange& e) {
  if (e.closed) return e.reset ? ", then reset" : ", then closed";
  return e.timedOut ? ", then nothing more" : "";
}

// How one huge line went: bytes sent before the server stopped taking them,
// and what it did.
struct HugeOutcome {
  std::uint64_t sent = 0;
  bool all = false;  // the whole line went out
  std::string how;
};

HugeOutcome sendHuge(const Server& server, const std::string& start,
                     std::uint64_t size) {
  HugeOutcome out;
  const Clock::time_point deadline = after(kHugeSendSeconds);
  const int fd = connectBy(server, deadline);
  if (fd < 0)
    return {0, false, std::string("cannot connect: ") + std::strerror(errno)};
  const std::string block(std::size_t{1} << 16, 'a');
  std::string answer;
  bool closed = false;
  std::uint64_t total = start.size() + size;
  while (!closed && out.sent < total && Clock::now() < deadline) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & POLLIN) != 0) {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0 && answer.size() < 256)
        answer.append(buffer, static_cast<std::size_t>(n));
      closed = n == 0 || (n < 0 && errno != EAGAIN);
    }
    if (!closed && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const std::string_view next =
          out.sent < start.size()
              ? std::string_view(start).substr(out.sent)
              : std::string_view(block).substr(
                    0, std::min<std::uint64_t>(block.size(), total - out.sent));
      const ssize_t n = ::send(fd, next.data(), next.size(), MSG_NOSIGNAL);
      if (n > 0) out.sent += static_cast<std::uint64_t>(n);
      closed = n < 0 && errno != EAGAIN && errno != EINTR;
    }
  }
  out.all = out.sent == total;
  if (out.all && !closed) {
    // Whatever it answers to the line left open.
    ResponseReader reader(0);
    reader.feed(answer);
    const Exchange e = readResponses(fd, 1, after(kAnswerSeconds), reader);
    answer += e.responses.empty() ? std::string() : e.responses.front().head;
    closed = e.closed;
  }
  ::close(fd);
  const std::string line = answer.substr(0, answer.find('\r'));
  out.how = (line.empty() ? "no answer" : "answered " + line) +
            (closed ? ", closed by the server" : ", left open");
  return out;
}

// The largest VmRSS seen while running runs, read every 10 ms.
template <typename Work>
std::int64_t peakWhile(pid_t pid, Work work) {
  std::atomic<bool> done = false;
  std::int64_t peak = 0;
  std::thread watcher([&] {
    while (!done) {
      peak = std::max(peak, processState(pid).rssKiB);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  work();
  done = true;
  watcher.join();
  return peak;
}

bool hugeLinesOf(const Server& server, const char* what,
                 const std::string& start, std::int64_t connections,
                 std::uint64_t size, pid_t pid) {
  const ProcessState before = processState(pid);
  std::vector<HugeOutcome> outcomes(static_cast<std::size_t>(connections));
  const Clock::time_point begun = Clock::now();
  const std::int64_t peak = peakWhile(pid, [&] {
    std::vector<std::thread> senders;
    for (HugeOutcome& out : outcomes) {
      senders.emplace_back([&] { out = sendHuge(server, start, size); });
    }
    for (std::thread& t : senders) t.join();
  });
  const double took = secondsSince(begun);
  std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
  const ProcessState later = processState(pid);
  std::map<std::string, std::vector<double>> byHow;
  bool bounded = true;
  for (const HugeOutcome& out : outcomes) {
    byHow[out.how].push_back(static_cast<double>(out.sent) / (1 << 20));
    bounded = bounded && !out.all;
  }
  std::printf("huge lines, %s: %lld x %.0f MiB in %.1f s: %s\n", what,
              static_cast<long long>(connections),
              static_cast<double>(size) / (1 << 20), took,
              bounded ? "pass: every one refused before its end"
                      : "FAIL: some were read to their end");
  for (auto& [how, sent] : byHow) {
    const Spread s = spreadOf(sent);
    std::printf("  %zu: %s after %.2f to %.2f MiB\n", sent.size(), how.c_str(),
                s.min, s.max);
  }
  if (pid != 0) {
    std::printf(
        "  server RSS: %.1f MB before, %.1f MB peak, %.1f MB %g s "
        "after (VmHWM %.1f MB)\n",
        static_cast<double>(before.rssKiB) / 1024,
        static_cast<double>(peak) / 1024,
        static_cast<double>(later.rssKiB) / 1024, kSettleSeconds,
        static_cast<double>(later.peakKiB) / 1024);
  }
  return bounded;
}

// The body of path as a lone request gets it; fails when it is not a 200.
std::string bodyOf(const Server& server, const std::string& path) {
  const Exchange e =
      fetchOnce(server, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                kAnswerSeconds);
  if (e.responses.empty() || e.responses.front().status != 200) {
    fail("GET " + path + ": " + statusOf(e));
  }
  return e.responses.front().body;
}

// One connection: sends the bytes, reads count answers (0: to the end).
Exchange exchangeOn(int fd, const std::string& bytes, std::size_t count,
                    std::vector<bool> heads = {}) {
  if (!sendAll(fd, bytes, after(kAnswerSeconds))) {
    Exchange e;
    e.error = std::string("cannot send: ") + std::strerror(errno);
    return e;
  }
  ResponseReader reader;
  reader.answersHead(std::move(heads));
  return readResponses(fd, count, after(kAnswerSeconds), reader);
}

int connectOrFail(const Server& server) {
  const int fd = connectBy(server, after(kAnswerSeconds));
  if (fd < 0) fail(std::string("cannot connect: ") + std::strerror(errno));
  return fd;
}

// Whether the server closes fd within the answer's limit.
bool closesSoon(int fd) {
  ResponseReader reader;
  const Exchange e = readResponses(fd, 0, after(kAnswerSeconds), reader);
  return e.closed && e.responses.empty();
}

}  // namespace

bool runHugeLines(const Server& server, std::int64_t connections,
                  std::int64_t mib, pid_t pid) {
  const std::uint64_t size = static_cast<std::uint64_t>(mib) << 20;
  const bool header = hugeLinesOf(
      server, "a header line",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Huge: ", connections, size, pid);
  const bool request =
      hugeLinesOf(server, "the request line", "GET /", connections, size, pid);
  return header && request;
}

bool runRanges(const Server& server) {
  const std::uint64_t size = bodyOf(server, "/leaflet.js").size();
  std::string ranges = "bytes=0-";
  for (int i = 1; i < 1300; ++i) ranges += ",0-";
  const std::string request =
      "GET /leaflet.js HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + ranges +
      "\r\nConnection: close\r\n\r\n";
  const int fd = connectOrFail(server);
  if (!sendAll(fd, request, after(kAnswerSeconds))) {
    fail(std::string("cannot send the ranges: ") + std::strerror(errno));
  }
  ResponseReader reader(0);
  const Exchange e = readResponses(fd, 1, after(60), reader);
  ::close(fd);
  const std::uint64_t body = e.responses.empty()
                                 ? reader.current().bodyBytes
                                 : e.responses.front().bodyBytes;
  const bool pass = !e.responses.empty() && body <= size;
  std::printf(
      "ranges: %s: %zu bytes sent, 1300 ranges of a %llu-byte file: "
      "status %s, %llu bytes of body (%llu in all)\n",
      passOrFail(pass), request.size(), static_cast<unsigned long long>(size),
      statusOf(e).c_str(), static_cast<unsigned long long>(body),
      static_cast<unsigned long long>(e.bytes));
  return pass;
}

bool runHalfClose(const Server& server) {
  const std::string page = bodyOf(server, "/");
  const int fd = connectOrFail(server);
  bool pass = false;
  std::string seen = "cannot send";
  if (sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
              after(kAnswerSeconds)) &&
      ::shutdown(fd, SHUT_WR) == 0) {
    ResponseReader reader;
    const Exchange e = readResponses(fd, 1, after(kAnswerSeconds), reader);
    pass = !e.responses.empty() && e.responses.front().status == 200 &&
           e.responses.front().body == page;
    seen = statusOf(e);
  }
  ::close(fd);
  std::printf("half-close: %s: a request, then shutdown(SHUT_WR): %s\n",
              passOrFail(pass), seen.c_str());
  return pass;
}

bool runPipeline(const Server& server) {
  const std::string tile =
      freshTile(static_cast<std::int64_t>(std::time(nullptr)), 0, 3000);
  struct Ask {
    std::string method, path;
  };
  const std::vector<Ask> asks = {{"GET", tile},
                                 {"GET", "/style.css"},
                                 {"HEAD", "/explorer.js"},
                                 {"GET", "/explorer.js"},
                                 {"GET", "/leaflet.css"}};
  std::string bytes;
  std::vector<bool> heads;
  for (std::size_t i = 0; i < asks.size(); ++i) {
    bytes += asks[i].method + " " + asks[i].path +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             (i + 1 == asks.size() ? "Connection: close\r\n" : "") + "\r\n";
    heads.push_back(asks[i].method == "HEAD");
  }
  const int fd = connectOrFail(server);
  const Exchange e = exchangeOn(fd, bytes, asks.size(), heads);
  ::close(fd);
  // Asked again one at a time (the tile from the cache by now): what each
  // answer in order must have been.
  bool pass = e.responses.size() == asks.size();
  std::string seen;
  for (std::size_t i = 0; i < e.responses.size(); ++i) {
    const Response& r = e.responses[i];
    const std::string want =
        asks[i].method == "HEAD" ? "" : bodyOf(server, asks[i].path);
    const bool right = r.status == 200 && r.body == want;
    pass = pass && right;
    seen += (i == 0 ? "" : ", ") + std::to_string(r.status) +
            (right ? "" : " (wrong body)");
  }
  std::printf(
      "pipeline: %s: %zu requests at once, a fresh tile first: %zu "
      "answered (%s)%s\n",
      passOrFail(pass), asks.size(), e.responses.size(), seen.c_str(),
      e.responses.size() < asks.size() ? endOf(e) : "");
  return pass;
}

bool runHttp10(const Server& server) {
  const std::string css = bodyOf(server, "/style.css");
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"HTTP/1.0", "GET /style.css HTTP/1.0\r\n\r\n"},
      {"HTTP/1.0 with keep-alive",
       "GET /style.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
      {"HTTP/1.1", "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  bool all = true;
  for (const Case& c : cases) {
    const int fd = connectOrFail(server);
    const Exchange first = exchangeOn(fd, c.request, 1);
    bool pass = !first.responses.empty() &&
                first.responses.front().status == 200 &&
                first.responses.front().body == css;
    std::string seen = statusOf(first);
    if (pass) {
      // An HTTP/1.0 connection stays only when both sides said
      // keep-alive, an HTTP/1.1 one unless the answer said close.
      const std::string connection = mandelbrot::lowercase(
          headerValue(first.responses.front().head, "Connection"));
      const bool v10 = c.request.find("HTTP/1.0") != std::string::npos;
      const bool asked = c.request.find("keep-alive") != std::string::npos;
      const bool kept =
          v10 ? asked && connection == "keep-alive" : connection != "close";
      if (kept) {
        const Exchange second = exchangeOn(fd, c.request, 1);
        pass =
            !second.responses.empty() && second.responses.front().status == 200;
        seen += ", kept alive: again " + statusOf(second);
      } else {
        pass = closesSoon(fd);
        seen += pass ? ", then closed" : ", not closed though it said so";
      }
    }
    ::close(fd);
    std::printf("%s: %s: %s\n", c.what, passOrFail(pass), seen.c_str());
    all = all && pass;
  }
  return all;
}

}  // namespace servebench
