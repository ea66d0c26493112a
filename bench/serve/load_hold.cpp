#include "load_hold.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace servebench {

namespace {

enum class Kind { Idle, Slowloris, SlowReader };
constexpr const char* kKindNames[] = {"idle", "slowloris", "slow readers"};

// Connections opening at once: the listen backlog of a server (1024 here)
// and the kernel's SYN queue take bursts of about this many without
// dropping SYNs, which would then wait a second or more to be sent again.
constexpr std::size_t kConnectingAtOnce = 512;
// A connection not open after this long is counted as refused.
constexpr double kConnectSeconds = 10;
// Each address of 127/8 has some 28,000 ports to one server's port.
constexpr std::size_t kConnectionsPerSource = 20000;
// A tiny window: the server's answers stay queued in its own socket, as
// with a reader on a slow link, instead of in this one's buffer.
constexpr int kSlowReceiveBuffer = 4096;
// Enough answers of /leaflet.js (141 KB) that they cannot all sit in the
// server's send buffer and this one's receive buffer.
constexpr std::size_t kSlowRequests = 4;
// Reading out what the slow readers have left, at loopback's pace, takes
// well under this.
constexpr double kDrainSeconds = 10;
// Descriptors kept for the tool itself: the normal client's, epoll's, stdio.
constexpr std::size_t kSpareDescriptors = 64;

struct Connection {
  int fd = -1;
  Kind kind = Kind::Idle;
  bool open = false;    // connected and not yet closed
  bool failed = false;  // never connected
  bool closed = false;  // closed by the server
  bool reset = false;   // ... with a reset
  Clock::time_point started{};
  Clock::time_point connected{};
  Clock::time_point next{};  // a slow connection's next byte
  double closedAfter = 0;    // seconds from connected to the close
  std::uint64_t sent = 0;
  std::string answer{};  // the first bytes the server sent
  // A slow reader's answers, and how its end was seen: it is read out when
  // the hold ends, since a close queued behind the answers it has not read
  // shows only then.
  std::unique_ptr<ResponseReader> reader{};
  bool drained = false;  // the server's close was seen only then
  bool served = false;   // every answer came whole then, and it was closed
};

// The head a slowloris connection sends, a byte a second: a request line,
// then header lines without end (at a byte a second, a server that counts
// headers sees one every 14 s).
char slowlorisByte(std::uint64_t k) {
  static const std::string start =
      "GET /tile/3/3/3.png HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  static const std::string line = "X-Slow: 1234\r\n";
  return k < start.size() ? start[k] : line[(k - start.size()) % line.size()];
}

std::string slowReaderRequests() {
  std::string requests;
  for (std::size_t i = 0; i < kSlowRequests; ++i) {
    requests += "GET /leaflet.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  return requests;
}

// The normal client's fetches, one after another on new connections (a
// visitor the server has not seen), each timed from connect to its end.
struct Fetches {
  std::vector<double> seconds;
  std::int64_t ok = 0;
  std::int64_t refused = 0;  // 503
  std::map<std::string, std::int64_t> failures;
  double took = 0;
};

std::string failureOf(const Exchange& e, double timeout) {
  if (!e.responses.empty()) {
    return "status " + std::to_string(e.responses.front().status);
  }
  if (e.timedOut) {
    char text[64];
    std::snprintf(text, sizeof text, "no answer in %g s", timeout);
    return text;
  }
  if (!e.error.empty()) return e.error;
  if (!e.malformed.empty()) return e.malformed;
  return e.reset ? "reset before an answer" : "closed before an answer";
}

Fetches fetchFresh(const HoldOptions& options, std::int64_t run) {
  Fetches fetches;
  const Clock::time_point start = Clock::now();
  for (std::int64_t n = 0; secondsSince(start) < options.duration; ++n) {
    const std::string request =
        "GET " + freshTile(run, n, options.iterations) +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const Clock::time_point begun = Clock::now();
    const Exchange e = fetchOnce(options.server, request, options.timeout);
    fetches.seconds.push_back(secondsSince(begun));
    const int status = e.responses.empty() ? 0 : e.responses.front().status;
    if (status == 200) {
      ++fetches.ok;
    } else if (status == 503) {
      ++fetches.refused;
    } else {
      ++fetches.failures[failureOf(e, options.timeout)];
    }
  }
  fetches.took = secondsSince(start);
  return fetches;
}

// The abusive connections, driven from one thread by epoll and a tick.
class Holder {
 public:
  explicit Holder(const HoldOptions& options);
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Runs the loop until stop() holds; opens the connections first.
  template <typename Stop>
  void loop(Stop stop);
  bool allStarted() const { return started_ == connections_.size(); }
  bool settled() const { return allStarted() && connecting_ == 0; }
  void drain();
  void report() const;

 private:
  void startSome();
  void onEvent(Connection& c, std::uint32_t events);
  void onConnected(Connection& c);
  void readFrom(Connection& c);
  void tick();
  void closeBy(Connection& c, bool reset);

  HoldOptions options_;
  int epoll_ = -1;
  std::vector<Connection> connections_;
  std::size_t started_ = 0;
  std::size_t connecting_ = 0;
  bool draining_ = false;
  std::string slowRequests_ = slowReaderRequests();
};

Holder::Holder(const HoldOptions& options)
    : options_(options), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0)
    fail(std::string("cannot make an epoll: ") + std::strerror(errno));
  const std::pair<Kind, std::int64_t> counts[] = {
      {Kind::Idle, options.idle},
      {Kind::Slowloris, options.slowloris},
      {Kind::SlowReader, options.slowReaders}};
  // Interleaved, so that each kind opens at the same pace.
  const std::int64_t most =
      std::max({options.idle, options.slowloris, options.slowReaders});
  for (std::int64_t i = 0; i < most; ++i) {
    for (const auto& [kind, count] : counts) {
      if (i < count) {
        connections_.emplace_back();
        connections_.back().kind = kind;
      }
    }
  }
}

Holder::~Holder() {
  for (Connection& c : connections_) {
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(epoll_);
}

void Holder::startSome() {
  while (started_ < connections_.size() && connecting_ < kConnectingAtOnce) {
    Connection& c = connections_[started_];
    const int source = 2 + static_cast<int>(started_ / kConnectionsPerSource);
    const int buffer = c.kind == Kind::SlowReader ? kSlowReceiveBuffer : 0;
    c.started = Clock::now();
    c.fd = startConnect(options_.server, source, buffer);
    if (c.fd < 0) {
      c.failed = true;
      c.answer = std::string("cannot connect: ") + std::strerror(errno);
    } else {
      epoll_event event{};
      event.events = EPOLLOUT;
      event.data.u64 = started_;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
      ++connecting_;
    }
    ++started_;
  }
}

void Holder::closeBy(Connection& c, bool reset) {
  c.open = false;
  c.closed = true;
  c.reset = reset;
  c.drained = draining_;
  c.closedAfter = secondsSince(c.connected);
  ::close(c.fd);
  c.fd = -1;
}

void Holder::onConnected(Connection& c) {
  --connecting_;
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    c.failed = true;
    c.answer = std::string("cannot connect: ") + std::strerror(error);
    ::close(c.fd);
    c.fd = -1;
    return;
  }
  c.open = true;
  c.connected = Clock::now();
  c.next = c.connected;
  epoll_event event{};
  event.data.u64 = static_cast<std::uint64_t>(&c - connections_.data());
  // A slow reader reads on its own clock, a byte a second: only a reset
  // wakes it.
  event.events = c.kind == Kind::SlowReader ? 0u : EPOLLIN | EPOLLRDHUP;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
  if (c.kind == Kind::SlowReader) {
    c.reader = std::make_unique<ResponseReader>(0);
    const ssize_t n =
        ::send(c.fd, slowRequests_.data(), slowRequests_.size(), MSG_NOSIGNAL);
    if (n > 0) c.sent = static_cast<std::uint64_t>(n);
  }
}

void Holder::readFrom(Connection& c) {
  char buffer[4096];
  const bool slow = c.kind == Kind::SlowReader && !draining_;
  for (;;) {
    const ssize_t n = ::recv(c.fd, buffer, slow ? 1 : sizeof buffer, 0);
    if (n > 0) {
      const auto size = static_cast<std::size_t>(n);
      if (c.answer.size() < 64) {
        c.answer.append(buffer, std::min(size, 64 - c.answer.size()));
      }
      if (c.reader == nullptr) continue;
      c.reader->feed(std::string_view(buffer, size));
      if (c.reader->responses().size() == kSlowRequests) {
        c.served = true;
        c.open = false;
        ::close(c.fd);
        c.fd = -1;
        return;
      }
      if (slow) return;
    } else if (n == 0) {
      return closeBy(c, false);
    } else if (errno == EAGAIN || errno == EINTR) {
      return;
    } else {
      return closeBy(c, true);
    }
  }
}

void Holder::onEvent(Connection& c, std::uint32_t events) {
  if (c.fd < 0) return;
  if (!c.open) return onConnected(c);
  if (c.kind == Kind::SlowReader && !draining_) {
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) closeBy(c, true);
    return;
  }
  readFrom(c);
}

void Holder::tick() {
  const Clock::time_point now = Clock::now();
  for (Connection& c : connections_) {
    if (c.fd >= 0 && !c.open && secondsSince(c.started) > kConnectSeconds) {
      --connecting_;
      c.failed = true;
      c.answer = "no connection in 10 s";
      ::close(c.fd);
      c.fd = -1;
    }
    if (c.fd < 0 || !c.open || c.kind == Kind::Idle || now < c.next) continue;
    c.next += std::chrono::seconds(1);
    if (c.kind == Kind::SlowReader) {
      readFrom(c);
      continue;
    }
    const char byte = slowlorisByte(c.sent);
    if (::send(c.fd, &byte, 1, MSG_NOSIGNAL) == 1) {
      ++c.sent;
    } else if (errno != EAGAIN && errno != EINTR) {
      closeBy(c, errno == ECONNRESET);
    }
  }
}

template <typename Stop>
void Holder::loop(Stop stop) {
  std::vector<epoll_event> events(1024);
  Clock::time_point nextTick = Clock::now();
  while (!stop()) {
    startSome();
    const int n = ::epoll_wait(epoll_, events.data(),
                               static_cast<int>(events.size()), 20);
    for (int i = 0; i < n; ++i) {
      const auto& e = events[static_cast<std::size_t>(i)];
      onEvent(connections_[e.data.u64], e.events);
    }
    if (Clock::now() >= nextTick) {
      tick();
      nextTick += std::chrono::milliseconds(100);
    }
  }
}

void Holder::drain() {
  draining_ = true;
  for (Connection& c : connections_) {
    if (c.kind != Kind::SlowReader || c.fd < 0 || !c.open) continue;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = static_cast<std::uint64_t>(&c - connections_.data());
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
    readFrom(c);
  }
  const Clock::time_point deadline = after(kDrainSeconds);
  loop([&] {
    return Clock::now() >= deadline ||
           std::none_of(connections_.begin(), connections_.end(),
                        [](const Connection& c) {
                          return c.kind == Kind::SlowReader && c.fd >= 0 &&
                                 c.open;
                        });
  });
}

void Holder::report() const {
  for (const Kind kind : {Kind::Idle, Kind::Slowloris, Kind::SlowReader}) {
    std::int64_t all = 0, failed = 0, closed = 0, reset = 0, open = 0;
    std::int64_t drained = 0, served = 0;
    std::vector<double> after;
    std::map<std::string, std::int64_t> answers;
    std::map<std::size_t, std::int64_t> whole;  // a slow reader's answers
    for (const Connection& c : connections_) {
      if (c.kind != kind) continue;
      ++all;
      failed += c.failed ? 1 : 0;
      open += c.open ? 1 : 0;
      served += c.served ? 1 : 0;
      if (c.reader != nullptr) ++whole[c.reader->responses().size()];
      if (c.closed) {
        ++closed;
        reset += c.reset ? 1 : 0;
        drained += c.drained ? 1 : 0;
        if (!c.drained) after.push_back(c.closedAfter);
      }
      if (c.failed) {
        ++answers[c.answer];
      } else if (!c.answer.empty()) {
        ++answers["answered " + c.answer.substr(0, c.answer.find('\r'))];
      } else if (c.closed) {
        ++answers["closed with no answer"];
      }
    }
    if (all == 0) continue;
    const Spread s = spreadOf(after);
    std::printf(
        "%s: %lld connected, %lld not; closed by the server: %lld "
        "(%lld reset)",
        kKindNames[static_cast<int>(kind)],
        static_cast<long long>(all - failed), static_cast<long long>(failed),
        static_cast<long long>(closed), static_cast<long long>(reset));
    if (!after.empty()) {
      std::printf(", after %.1f s median (%.1f to %.1f s)", s.median, s.min,
                  s.max);
    }
    if (kind == Kind::SlowReader) {
      // Their answers were read out at the end: a close the server had
      // queued behind them shows only then, with no time.
      std::printf(
          ", %lld of them seen only when read out at the end; served "
          "in full then: %lld",
          static_cast<long long>(drained), static_cast<long long>(served));
    }
    std::printf("; still open: %lld\n", static_cast<long long>(open));
    for (const auto& [n, count] : whole) {
      std::printf("  %lld: %zu of their %zu answers whole\n",
                  static_cast<long long>(count), n, kSlowRequests);
    }
    for (const auto& [answer, count] : answers) {
      std::printf("  %lld: %s\n", static_cast<long long>(count),
                  answer.c_str());
    }
  }
}

void printServer(pid_t pid, const char* when) {
  if (pid == 0) return;
  const ProcessState s = processState(pid);
  if (!s.alive) {
    std::printf("server %s: gone\n", when);
    return;
  }
  std::printf("server %s: RSS %.1f MB, %lld threads, %lld descriptors\n", when,
              static_cast<double>(s.rssKiB) / 1024,
              static_cast<long long>(s.threads),
              static_cast<long long>(s.descriptors));
}

void printFetches(Fetches& f) {
  const auto count = static_cast<long long>(f.seconds.size());
  const Spread s = spreadOf(f.seconds);
  std::printf(
      "normal client: %lld fetches in %.1f s: %lld answered 200, %lld "
      "refused (503), %lld failed; latency p50 %.1f ms, p99 %.1f ms, max "
      "%.1f ms\n",
      count, f.took, static_cast<long long>(f.ok),
      static_cast<long long>(f.refused), count - f.ok - f.refused,
      s.median * 1e3, s.p99 * 1e3, s.max * 1e3);
  for (const auto& [why, n] : f.failures) {
    std::printf("  %lld: %s\n", static_cast<long long>(n), why.c_str());
  }
}

}  // namespace

std::string freshTile(std::int64_t run, std::int64_t n,
                      std::int64_t iterations) {
  // bench/serve/tiles.lua's walk, as its thread 1023: level-10 tile
  // n * 7919 mod 640^2 of the 640 x 640 around the set, and within it the
  // level-30 tile of this run's block.
  constexpr std::int64_t span = 640 * 640;
  constexpr std::int64_t fine = std::int64_t{1} << 20;
  constexpr std::int64_t rounds = std::int64_t{1} << 10;
  constexpr std::int64_t blocks = fine * fine / rounds;
  const std::int64_t base = ((run * 1024 + 1023) % blocks) * rounds;
  const std::int64_t k = (n * 7919) % span;
  const std::int64_t f = base + n / span;
  const std::int64_t column = (128 + k % 640) * fine + f % fine;
  const std::int64_t row = (192 + k / 640) * fine + f / fine;
  return "/tile/30/" + std::to_string(column) + "/" + std::to_string(row) +
         ".png?iterations=" + std::to_string(iterations);
}

bool runHold(const HoldOptions& options) {
  const std::size_t limit = raiseFileLimit();
  const auto wanted = static_cast<std::size_t>(
      options.idle + options.slowloris + options.slowReaders);
  if (wanted + kSpareDescriptors > limit) {
    fail("cannot hold " + std::to_string(wanted) +
         " connections: the limit on open files is " + std::to_string(limit) +
         " (raise the hard limit, e.g. prlimit --nofile=N)");
  }
  const std::int64_t run = options.run != 0
                               ? options.run
                               : static_cast<std::int64_t>(std::time(nullptr));
  const double hold =
      options.hold > 0 ? options.hold : std::max(options.duration, 15.0);
  std::printf(
      "serve_load: 127.0.0.1:%u: %lld idle, %lld slowloris, %lld slow "
      "readers; normal fetches for %g s, the others held %g s\n",
      options.server.port, static_cast<long long>(options.idle),
      static_cast<long long>(options.slowloris),
      static_cast<long long>(options.slowReaders), options.duration, hold);
  printServer(options.pid, "before");
  Holder holder(options);
  const Clock::time_point opening = Clock::now();
  holder.loop([&] { return holder.settled(); });
  std::printf("opened in %.1f s\n", secondsSince(opening));
  printServer(options.pid, "with them open");

  std::atomic<bool> fetched = false;
  Fetches fetches;
  std::thread client([&] {
    fetches = fetchFresh(options, run);
    fetched = true;
  });
  const Clock::time_point holding = Clock::now();
  Clock::time_point nextLook = holding + std::chrono::seconds(1);
  holder.loop([&] {
    if (Clock::now() >= nextLook && options.pid != 0) {
      const int second = static_cast<int>(std::lround(secondsSince(holding)));
      printServer(options.pid, ("at " + std::to_string(second) + " s").c_str());
      nextLook += std::chrono::seconds(1);
    }
    return fetched && secondsSince(holding) >= hold;
  });
  client.join();
  holder.drain();
  holder.report();
  printFetches(fetches);
  printServer(options.pid, "after");
  return !fetches.seconds.empty() &&
         fetches.ok == static_cast<std::int64_t>(fetches.seconds.size());
}

}  // namespace servebench
