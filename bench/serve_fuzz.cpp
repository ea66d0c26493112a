// Malformed and hostile requests to mandelbrot-serve over TCP on 127.0.0.1,
// many connections at once, for a number of cases or seconds, whichever
// ends first. Reports every answer of 500 or above but 503 (busy) and 505
// (a version other than HTTP/1.x, which HTTP answers so), every
// connection the server neither answered nor closed within the timeout,
// every answer that is no HTTP, and whether the server still answers a
// normal request at the end. Case n of a seed is always the same bytes:
// --seed S --first n --cases 1 sends it again. Status 0 when nothing was
// found, 1 otherwise, 2 for a usage error.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "fuzz_cases.hpp"
#include "load_hold.hpp"
#include "loopback.hpp"

namespace {

using mandelbrot::readInteger;
using servebench::after;
using servebench::Clock;
using servebench::FuzzCase;
using servebench::secondsSince;

struct FuzzOptions {
  servebench::Server server;
  std::int64_t seed = 1;
  std::int64_t first = 0;
  std::int64_t cases = 10000;
  std::int64_t seconds = 300;
  std::int64_t parallel = 32;
  std::int64_t timeout = 15;
  std::int64_t pid = 0;
};

// After an answer, a connection the server keeps is given this long to
// send the answers of requests pipelined behind it.
constexpr double kQuietSeconds = 2.5;
// A case still going after this long, whatever it is doing, is reported.
constexpr double kLongestCase = 120;
// Findings printed in full; the rest are counted.
constexpr std::size_t kFindingsShown = 20;

struct Slot {
  int fd = -1;
  std::uint64_t index = 0;
  FuzzCase c;
  std::size_t piece = 0;
  std::size_t offset = 0;
  bool connected = false;
  bool sent = false;
  bool closed = false;
  bool reset = false;
  Clock::time_point started{};
  Clock::time_point progress{};  // the last byte either way
  Clock::time_point nextSend{};
  std::unique_ptr<servebench::ResponseReader> reader;
};

class Fuzzer {
 public:
  explicit Fuzzer(const FuzzOptions& options);
  ~Fuzzer() { ::close(epoll_); }
  Fuzzer(const Fuzzer&) = delete;
  Fuzzer& operator=(const Fuzzer&) = delete;
  void run();
  bool report();

 private:
  void startCase(Slot& slot, std::uint64_t index);
  void sendSome(Slot& slot);
  void readSome(Slot& slot);
  bool finished(const Slot& slot) const;
  void finish(Slot& slot);
  void found(const Slot& slot, const std::string& what);

  FuzzOptions options_;
  int epoll_;
  std::vector<Slot> slots_;
  std::uint64_t next_;
  std::uint64_t done_ = 0;
  Clock::time_point begun_ = Clock::now();
  std::map<int, std::uint64_t> statuses_;
  std::uint64_t closedUnanswered_ = 0;
  std::uint64_t resetUnanswered_ = 0;
  std::vector<std::string> findings_;
};

Fuzzer::Fuzzer(const FuzzOptions& options)
    : options_(options),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      slots_(static_cast<std::size_t>(options.parallel)),
      next_(static_cast<std::uint64_t>(options.first)) {
  if (epoll_ < 0) servebench::fail("cannot make an epoll");
}

void Fuzzer::startCase(Slot& slot, std::uint64_t index) {
  slot = Slot{};
  slot.index = index;
  slot.c =
      servebench::makeCase(static_cast<std::uint64_t>(options_.seed), index);
  slot.reader = std::make_unique<servebench::ResponseReader>(256);
  slot.reader->answersHead(slot.c.heads);
  slot.started = slot.progress = slot.nextSend = Clock::now();
  slot.fd = servebench::startConnect(options_.server, 0, 0);
  if (slot.fd < 0) {
    servebench::fail(std::string("cannot connect: ") + std::strerror(errno));
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
  event.data.u64 = static_cast<std::uint64_t>(&slot - slots_.data());
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.fd, &event);
}

void Fuzzer::sendSome(Slot& slot) {
  while (!slot.sent && !slot.closed && Clock::now() >= slot.nextSend) {
    const std::string& piece = slot.c.pieces[slot.piece];
    if (slot.offset < piece.size()) {
      const ssize_t n = ::send(slot.fd, piece.data() + slot.offset,
                               piece.size() - slot.offset, MSG_NOSIGNAL);
      if (n < 0) {
        // The server closing while bytes are still on their way is its
        // right; its answer, if any, is still read.
        if (errno != EAGAIN && errno != EINTR) slot.sent = true;
        return;
      }
      slot.offset += static_cast<std::size_t>(n);
      slot.progress = Clock::now();
      continue;
    }
    if (slot.piece + 1 < slot.c.pieces.size()) {
      ++slot.piece;
      slot.offset = 0;
      slot.nextSend = after(slot.c.pauseMilliseconds / 1000.0);
      continue;
    }
    slot.sent = true;
    if (slot.c.halfClose) ::shutdown(slot.fd, SHUT_WR);
  }
  if (slot.sent) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = static_cast<std::uint64_t>(&slot - slots_.data());
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.fd, &event);
  }
}

void Fuzzer::readSome(Slot& slot) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(slot.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      slot.reader->feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      slot.progress = Clock::now();
    } else if (n == 0) {
      slot.closed = true;
      slot.reader->end();
      return;
    } else {
      if (errno == EAGAIN || errno == EINTR) return;
      slot.closed = true;
      slot.reset = true;
      return;
    }
  }
}

bool Fuzzer::finished(const Slot& slot) const {
  const std::size_t answered = slot.reader->responses().size();
  return slot.closed || !slot.reader->malformed().empty() ||
         (slot.sent && answered >= slot.c.requests) ||
         (answered > 0 && !slot.reader->midResponse() &&
          secondsSince(slot.progress) > kQuietSeconds) ||
         secondsSince(slot.progress) > static_cast<double>(options_.timeout) ||
         secondsSince(slot.started) > kLongestCase;
}

void Fuzzer::found(const Slot& slot, const std::string& what) {
  std::string first = slot.c.pieces.front().substr(0, 120);
  findings_.push_back("case " + std::to_string(slot.index) + " (" +
                      slot.c.what + "): " + what + "; it starts " +
                      mandelbrot::inQuotes(first));
}

void Fuzzer::finish(Slot& slot) {
  slot.reader->settle();
  const auto& answers = slot.reader->responses();
  for (const auto& r : answers) {
    ++statuses_[r.status];
    if (r.status >= 500 && r.status != 503 && r.status != 505) {
      found(slot, "answered " + std::to_string(r.status) + ": " +
                      mandelbrot::inQuotes(r.body, 80));
    }
  }
  if (!slot.reader->malformed().empty()) {
    found(slot, "an answer that is no HTTP: " + slot.reader->malformed());
  } else if (!slot.closed && answers.empty()) {
    found(slot, secondsSince(slot.started) > kLongestCase
                    ? "still going after 120 s"
                    : "neither answered nor closed within " +
                          std::to_string(options_.timeout) + " s");
  } else if (!slot.closed && slot.reader->midResponse()) {
    found(slot, "an answer stopped halfway for " +
                    std::to_string(options_.timeout) + " s");
  } else if (answers.empty()) {
    ++(slot.reset ? resetUnanswered_ : closedUnanswered_);
  }
  ::close(slot.fd);
  slot.fd = -1;
  ++done_;
}

void Fuzzer::run() {
  const std::uint64_t end =
      static_cast<std::uint64_t>(options_.first + options_.cases);
  const auto inTime = [&] {
    return secondsSince(begun_) < static_cast<double>(options_.seconds);
  };
  for (Slot& slot : slots_) {
    if (next_ < end) startCase(slot, next_++);
  }
  std::vector<epoll_event> events(256);
  for (bool busy = true; busy;) {
    const int n = ::epoll_wait(epoll_, events.data(),
                               static_cast<int>(events.size()), 10);
    for (int i = 0; i < n; ++i) {
      Slot& slot = slots_[events[static_cast<std::size_t>(i)].data.u64];
      if (slot.fd < 0) continue;
      readSome(slot);
      sendSome(slot);
    }
    busy = false;
    for (Slot& slot : slots_) {
      if (slot.fd < 0) continue;
      sendSome(slot);
      if (finished(slot)) {
        finish(slot);
        if (next_ < end && inTime()) startCase(slot, next_++);
      }
      busy = busy || slot.fd >= 0;
    }
  }
}

// A normal request, answered 200 within 10 s.
bool answersNormally(const servebench::Server& server,
                     const std::string& path) {
  const servebench::Exchange e = servebench::fetchOnce(
      server, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 10);
  const int status = e.responses.empty() ? 0 : e.responses.front().status;
  std::printf("afterwards, GET %s: %s\n", path.c_str(),
              status != 0 ? std::to_string(status).c_str()
                          : (e.error.empty() ? "no answer" : e.error.c_str()));
  return status == 200;
}

bool Fuzzer::report() {
  std::printf(
      "serve_fuzz: seed %lld, %llu cases (%lld on) in %.1f s, %lld at "
      "a time\n",
      static_cast<long long>(options_.seed),
      static_cast<unsigned long long>(done_),
      static_cast<long long>(options_.first), secondsSince(begun_),
      static_cast<long long>(options_.parallel));
  std::printf("answers:");
  for (const auto& [status, count] : statuses_) {
    std::printf(" %d x %llu", status, static_cast<unsigned long long>(count));
  }
  std::printf("; closed with no answer: %llu; reset with no answer: %llu\n",
              static_cast<unsigned long long>(closedUnanswered_),
              static_cast<unsigned long long>(resetUnanswered_));
  std::printf("findings: %zu\n", findings_.size());
  for (std::size_t i = 0; i < findings_.size() && i < kFindingsShown; ++i) {
    std::printf("  %s\n", findings_[i].c_str());
  }
  bool alive = true;
  if (options_.pid != 0) {
    const servebench::ProcessState s =
        servebench::processState(static_cast<pid_t>(options_.pid));
    alive = s.alive;
    std::printf("server process: %s", alive ? "alive" : "gone\n");
    if (alive) {
      std::printf(", RSS %.1f MB (peak %.1f MB), %lld threads\n",
                  static_cast<double>(s.rssKiB) / 1024,
                  static_cast<double>(s.peakKiB) / 1024,
                  static_cast<long long>(s.threads));
    }
  }
  const bool page = answersNormally(options_.server, "/");
  const bool tile = answersNormally(
      options_.server,
      servebench::freshTile(static_cast<std::int64_t>(std::time(nullptr)), 0,
                            570));
  return findings_.empty() && alive && page && tile;
}

std::string readServerOption(std::string_view name, std::string_view value,
                             FuzzOptions& o) {
  return servebench::readServer(name, value, o.server);
}

template <std::int64_t FuzzOptions::*field, std::int64_t low, std::int64_t high>
std::string readField(std::string_view name, std::string_view value,
                      FuzzOptions& o) {
  return readInteger(name, value, low, high, o.*field);
}

const std::vector<mandelbrot::OptionRow<FuzzOptions>>& rows() {
  using Row = mandelbrot::OptionRow<FuzzOptions>;
  static const std::vector<Row> table = {
      {"--server", 0, "127.0.0.1:PORT",
       "the server (default 127.0.0.1:8080; no other host)", readServerOption},
      {"--seed", 0, "N", "the run's seed (default 1)",
       readField<&FuzzOptions::seed, 0, INT64_MAX>},
      {"--first", 0, "N", "the first case's number (default 0)",
       readField<&FuzzOptions::first, 0, INT64_MAX / 2>},
      {"--cases", 0, "N", "cases to send (default 10000)",
       readField<&FuzzOptions::cases, 1, INT64_MAX / 2>},
      {"--seconds", 0, "S", "stop starting cases after S s (default 300)",
       readField<&FuzzOptions::seconds, 1, 86400>},
      {"--parallel", 0, "N", "connections at once (default 32)",
       readField<&FuzzOptions::parallel, 1, 1000>},
      {"--timeout", 0, "S",
       "a connection silent this long is reported (default 15)",
       readField<&FuzzOptions::timeout, 1, 600>},
      {"--pid", 0, "PID", "the server's process, looked at in the end",
       readField<&FuzzOptions::pid, 1, INT32_MAX>},
      {"--help", 'h', "", "print this help and exit", nullptr,
       mandelbrot::CommandAction::Help},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  servebench::setProgram("serve_fuzz");
  servebench::raiseFileLimit();
  FuzzOptions options;
  const std::span<const char* const> args(argv + 1,
                                          static_cast<std::size_t>(argc - 1));
  const std::span<const mandelbrot::OptionRow<FuzzOptions>> table = rows();
  const auto line = mandelbrot::readCommandLine(args, table, options);
  if (line.action == mandelbrot::CommandAction::UsageError) {
    std::fprintf(stderr, "serve_fuzz: %s\n", line.error.c_str());
    return 2;
  }
  if (line.action == mandelbrot::CommandAction::Help) {
    const std::string help =
        "Usage: serve_fuzz [OPTION]...\n"
        "Sends malformed and hostile requests to mandelbrot-serve and reports "
        "what\nit should not have done.\n\n" +
        mandelbrot::optionHelp(table);
    return mandelbrot::writeStandardOutput(help).empty() ? 0 : 1;
  }
  Fuzzer fuzzer(options);
  fuzzer.run();
  const bool clean = fuzzer.report();
  std::fflush(stdout);
  return clean ? 0 : 1;
}
