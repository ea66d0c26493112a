#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "command_line.hpp"

namespace servebench {

namespace {

std::string program = "serve-tool";

// The longest head a response may have before it is taken for garbage:
// far beyond any server's, short of a runaway.
constexpr std::size_t kMaxHead = std::size_t{1} << 20;
constexpr std::size_t kMaxLine = std::size_t{64} << 10;

int millisecondsTo(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return static_cast<int>(
      std::clamp<std::int64_t>(left.count() + 1, 0, std::int64_t{1} << 30));
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, millisecondsTo(deadline));
    if (ready > 0) return true;
    if (ready == 0) {
      if (Clock::now() >= deadline) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

double secondsSince(Clock::time_point then) {
  return std::chrono::duration<double>(Clock::now() - then).count();
}

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

void setProgram(std::string_view name) { program = std::string(name); }

void fail(std::string_view message) {
  std::cout << std::flush;
  std::cerr << program << ": " << message << '\n' << std::flush;
  std::exit(1);
}

std::string readServer(std::string_view name, std::string_view text,
                       Server& server) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::string(name) + ": " + mandelbrot::inQuotes(text) +
           " is not HOST:PORT";
  }
  if (text.substr(0, colon) != "127.0.0.1") {
    return std::string(name) + ": " +
           mandelbrot::inQuotes(text.substr(0, colon)) +
           " is not 127.0.0.1: this tool loads only a server of this machine";
  }
  std::int64_t port = 0;
  std::string error =
      mandelbrot::readInteger(name, text.substr(colon + 1), 1, 65535, port);
  server.port = static_cast<std::uint16_t>(port);
  return error;
}

std::size_t raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<std::size_t>(limit.rlim_cur);
}

int startConnect(const Server& server, int source, int receiveBuffer) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, so that the window the handshake offers is this
  // small too: a slow reader then holds the server's bytes in its queue.
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                 sizeof receiveBuffer);
  }
  // One source address has some 28,000 ports to one server's port; more
  // connections than that need more addresses of 127/8, all this machine's.
  if (source > 1) {
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | static_cast<unsigned>(source));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) !=
        0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      errno != EINPROGRESS) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int connectBy(const Server& server, Clock::time_point deadline,
              int receiveBuffer) {
  const int fd = startConnect(server, 0, receiveBuffer);
  if (fd < 0) return -1;
  int error = ETIMEDOUT;
  if (waitFor(fd, POLLOUT, deadline)) {
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
  }
  if (error == 0) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) {
        errno = ETIMEDOUT;
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

bool waitReadable(int fd, Clock::time_point deadline) {
  return waitFor(fd, POLLIN, deadline);
}

std::string headerValue(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        equalsIgnoringCase(line.substr(0, colon), name)) {
      return std::string(mandelbrot::trimmed(line.substr(colon + 1)));
    }
    at = end;
  }
  return {};
}

ResponseReader::ResponseReader(std::size_t keepBody) : keep_(keepBody) {}

void ResponseReader::answersHead(std::vector<bool> heads) {
  heads_ = std::move(heads);
  std::reverse(heads_.begin(), heads_.end());  // the next one at the back
}

void ResponseReader::takeBody(std::string_view& bytes, std::uint64_t most) {
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), most));
  if (current_.body.size() < keep_) {
    current_.body.append(
        bytes.substr(0, std::min(n, keep_ - current_.body.size())));
  }
  current_.bodyBytes += n;
  bytes.remove_prefix(n);
}

bool ResponseReader::takeLine(std::string_view& bytes, std::string& line) {
  const std::size_t lf = bytes.find('\n');
  line_.append(
      bytes.substr(0, lf == std::string_view::npos ? bytes.size() : lf));
  if (line_.size() > kMaxLine) {
    malformed_ = "a line of a chunked body is beyond 64 KiB";
    return false;
  }
  if (lf == std::string_view::npos) {
    bytes = {};
    return false;
  }
  bytes.remove_prefix(lf + 1);
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  line.swap(line_);
  line_.clear();
  return true;
}

void ResponseReader::finish() {
  reopenable_ = false;
  current_.complete = true;
  done_.push_back(std::move(current_));
  current_ = Response{};
  state_ = State::Head;
  started_ = false;
}

void ResponseReader::startBody() {
  const std::string& head = current_.head;
  if (head.compare(0, 5, "HTTP/") != 0 || head.size() < 12) {
    malformed_ = "the answer does not start with an HTTP status line";
    return;
  }
  current_.status = std::atoi(head.c_str() + 9);
  if (current_.status >= 100 && current_.status < 200) {
    current_ = Response{};  // an interim answer: the real one follows
    started_ = false;
    return;
  }
  bool toHead = false;
  if (!heads_.empty()) {
    toHead = heads_.back();
    heads_.pop_back();
  }
  if (toHead || current_.status == 204 || current_.status == 304) {
    finish();
    reopenable_ = true;
  } else {
    frameBody();
  }
}

void ResponseReader::frameBody() {
  const std::string& head = current_.head;
  const std::string coding =
      mandelbrot::lowercase(headerValue(head, "Transfer-Encoding"));
  const std::string length = headerValue(head, "Content-Length");
  if (coding.find("chunked") != std::string::npos) {
    state_ = State::ChunkSize;
  } else if (!length.empty()) {
    left_ = std::strtoull(length.c_str(), nullptr, 10);
    state_ = State::Length;
    if (left_ == 0) finish();
  } else {
    state_ = State::ToEnd;
  }
}

void ResponseReader::feed(std::string_view bytes) {
  std::string line;
  while (!bytes.empty() && malformed_.empty()) {
    // Which request an answer is to is a guess when requests were garbled:
    // a body where none was looked for reopens the answer, and a status
    // line where a body was looked for ends the answer without one.
    constexpr std::string_view status = "HTTP/";
    const bool nextHead =
        bytes.substr(0, status.size()) == status.substr(0, bytes.size());
    if (reopenable_ && !nextHead) {
      current_ = std::move(done_.back());
      done_.pop_back();
      current_.complete = false;
      frameBody();
      reopenable_ = false;
    }
    reopenable_ = false;
    if (nextHead && awaitsBody()) finish();
    started_ = true;
    switch (state_) {
      case State::Head: {
        const std::size_t old = current_.head.size();
        current_.head.append(bytes.substr(0, kMaxHead));
        const std::size_t end =
            current_.head.find("\r\n\r\n", old < 3 ? 0 : old - 3);
        if (end == std::string::npos) {
          if (current_.head.size() >= kMaxHead) {
            malformed_ = "the head of an answer is beyond 1 MiB";
          }
          bytes.remove_prefix(std::min(bytes.size(), kMaxHead));
          break;
        }
        bytes.remove_prefix(end + 4 - old);
        current_.head.resize(end + 4);
        startBody();
        break;
      }
      case State::Length: {
        const std::uint64_t before = current_.bodyBytes;
        takeBody(bytes, left_);
        left_ -= current_.bodyBytes - before;
        if (left_ == 0) finish();
        break;
      }
      case State::ChunkSize:
        if (!takeLine(bytes, line)) break;
        if (line.empty() ||
            !std::isxdigit(static_cast<unsigned char>(line[0]))) {
          malformed_ = "a chunk's size is no hexadecimal number";
          break;
        }
        left_ = std::strtoull(line.c_str(), nullptr, 16);
        state_ = left_ == 0 ? State::Trailer : State::ChunkData;
        break;
      case State::ChunkData: {
        const std::uint64_t before = current_.bodyBytes;
        takeBody(bytes, left_);
        left_ -= current_.bodyBytes - before;
        if (left_ == 0) state_ = State::ChunkEnd;
        break;
      }
      case State::ChunkEnd:
        if (!takeLine(bytes, line)) break;
        if (!line.empty()) malformed_ = "a chunk does not end with CRLF";
        state_ = State::ChunkSize;
        break;
      case State::Trailer:
        if (takeLine(bytes, line) && line.empty()) finish();
        break;
      case State::ToEnd:
        takeBody(bytes, bytes.size());
        break;
    }
  }
}

void ResponseReader::end() {
  if (state_ == State::ToEnd && started_) finish();
}

bool ResponseReader::awaitsBody() const {
  return started_ && current_.bodyBytes == 0 && line_.empty() &&
         (state_ == State::Length || state_ == State::ChunkSize);
}

void ResponseReader::settle() {
  if (awaitsBody()) finish();
}

Exchange readResponses(int fd, std::size_t count, Clock::time_point deadline,
                       ResponseReader& reader) {
  Exchange exchange;
  std::vector<char> buffer(std::size_t{64} << 10);
  while (count == 0 || reader.responses().size() < count) {
    if (!reader.malformed().empty()) break;
    if (!waitReadable(fd, deadline)) {
      exchange.timedOut = true;
      break;
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      exchange.bytes += static_cast<std::uint64_t>(n);
      reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      exchange.closed = true;
      reader.end();
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      exchange.closed = true;
      exchange.reset = errno == ECONNRESET;
      if (!exchange.reset) exchange.error = std::strerror(errno);
      break;
    }
  }
  exchange.responses = reader.responses();
  exchange.malformed = reader.malformed();
  return exchange;
}

Exchange fetchOnce(const Server& server, std::string_view request,
                   double timeoutSeconds) {
  const Clock::time_point deadline = after(timeoutSeconds);
  const int fd = connectBy(server, deadline);
  if (fd < 0) {
    Exchange failed;
    failed.error = std::string("cannot connect: ") + std::strerror(errno);
    failed.timedOut = errno == ETIMEDOUT;
    return failed;
  }
  Exchange exchange;
  if (sendAll(fd, request, deadline)) {
    ResponseReader reader;
    reader.answersHead({request.starts_with("HEAD ")});
    exchange = readResponses(fd, 1, deadline, reader);
  } else {
    exchange.error = std::string("cannot send: ") + std::strerror(errno);
    exchange.timedOut = errno == ETIMEDOUT;
  }
  ::close(fd);
  return exchange;
}

ProcessState processState(pid_t pid) {
  ProcessState state;
  const std::string folder = "/proc/" + std::to_string(pid);
  std::ifstream status(folder + "/status");
  for (std::string line; std::getline(status, line);) {
    state.alive = true;
    const auto field = [&line](std::string_view name, std::int64_t& value) {
      if (line.starts_with(name)) {
        value = std::strtoll(line.c_str() + name.size(), nullptr, 10);
      }
    };
    field("VmRSS:", state.rssKiB);
    field("VmHWM:", state.peakKiB);
    field("Threads:", state.threads);
  }
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++state.descriptors;
  }
  return state;
}

Spread spreadOf(std::vector<double>& values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Nearest rank: the smallest value at or above that share of them.
  const auto rank = [&](double share) {
    const auto k =
        static_cast<std::size_t>(std::ceil(share * static_cast<double>(n)));
    return values[std::clamp<std::size_t>(k, 1, n) - 1];
  };
  return {rank(0.5), rank(0.99), values.back(), values.front()};
}

}  // namespace servebench
