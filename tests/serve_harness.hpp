// The server on a loopback port in-process, and a client that speaks raw
// HTTP/1.1 to it, so that tests see the bytes as they are sent.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "tile_server.hpp"

namespace mandelbrot {
namespace testing_http {

using Clock = std::chrono::steady_clock;

// A socket connected to 127.0.0.1:port, closed with it.
class Connection {
 public:
  explicit Connection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address),
                              sizeof address) == 0;
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // False when the peer stopped taking bytes (reset, closed).
  bool send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void shutdownWrite() const { ::shutdown(fd_, SHUT_WR); }

  // What arrives until the peer closes, a reset, or the limit; closed tells
  // which.
  std::string readUntilClosed(Clock::duration limit, bool* closed = nullptr) {
    const auto deadline = Clock::now() + limit;
    std::string text;
    bool ended = false;
    while (!ended && Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1,
               static_cast<int>(std::max<std::int64_t>(left.count(), 1))) <=
          0) {
        continue;
      }
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else {
        ended = true;
      }
    }
    if (closed != nullptr) *closed = ended;
    return text;
  }

  // Reads until count whole responses have arrived (HEAD ones without
  // bodies), or the peer closes, or the limit.
  std::string readResponses(std::size_t count, Clock::duration limit,
                            bool head = false);

 private:
  int fd_;
  bool connected_ = false;
};

// A response as read off the wire; header names in lower case.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The responses in bytes, one after another, each framed by its
// Content-Length (none for HEAD); a cut-off one is left out.
inline std::vector<Response> parseResponses(std::string_view bytes,
                                            bool head = false) {
  std::vector<Response> responses;
  for (;;) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return responses;
    Response response;
    std::string_view head_part = bytes.substr(0, end);
    const std::size_t firstEnd = head_part.find("\r\n");
    const std::string_view statusLine = head_part.substr(0, firstEnd);
    if (statusLine.size() < 12 || !statusLine.starts_with("HTTP/1.")) {
      return responses;
    }
    response.status = std::stoi(std::string(statusLine.substr(9, 3)));
    std::string_view rest = firstEnd == std::string_view::npos
                                ? std::string_view()
                                : head_part.substr(firstEnd + 2);
    while (!rest.empty()) {
      const std::size_t lineEnd = rest.find("\r\n");
      const std::string_view line = rest.substr(0, lineEnd);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](char c) {
          return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        response.headers[name] = std::string(value);
      }
      if (lineEnd == std::string_view::npos) break;
      rest.remove_prefix(lineEnd + 2);
    }
    bytes.remove_prefix(end + 4);
    const std::string length = response.header("content-length");
    const std::size_t size =
        head || length.empty() ? 0
                               : static_cast<std::size_t>(std::stoull(length));
    if (bytes.size() < size) return responses;
    response.body = std::string(bytes.substr(0, size));
    bytes.remove_prefix(size);
    responses.push_back(std::move(response));
  }
}

inline std::string Connection::readResponses(std::size_t count,
                                             Clock::duration limit, bool head) {
  const auto deadline = Clock::now() + limit;
  std::string text;
  while (parseResponses(text, head).size() < count && Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Slow tiles under the sanitizers take their time.
constexpr auto kAnswerLimit = std::chrono::seconds(600);

// One request on a connection of its own, which it asks to be closed.
inline std::optional<Response> fetch(int port, std::string_view method,
                                     std::string_view target,
                                     std::string_view headers = "") {
  Connection connection(port);
  if (!connection.connected()) return std::nullopt;
  const std::string request = std::string(method) + " " + std::string(target) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              std::string(headers) +
                              "Connection: close\r\n\r\n";
  if (!connection.send(request)) return std::nullopt;
  const std::string bytes = connection.readUntilClosed(kAnswerLimit);
  auto responses = parseResponses(bytes, method == "HEAD");
  if (responses.size() != 1) return std::nullopt;
  return responses.front();
}

inline std::optional<Response> get(int port, std::string_view target) {
  return fetch(port, "GET", target);
}

// The child's first line on stdout, or what came of it within limit.
inline std::string firstLine(const process::Child& child,
                             Clock::duration limit) {
  return process::firstLine(child, Clock::now() + limit);
}

// The port of "mandelbrot-serve: open http://127.0.0.1:N/ (...)", or -1.
inline int portOfOpenLine(const std::string& line) {
  const std::string prefix = "mandelbrot-serve: open http://127.0.0.1:";
  if (!line.starts_with(prefix)) return -1;
  const std::size_t end = line.find("/ (", prefix.size());
  if (end == std::string::npos) return -1;
  return std::stoi(line.substr(prefix.size(), end - prefix.size()));
}

}  // namespace testing_http

// A server on a free loopback port, listening on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(ServeOptions options = defaults()) {
    options.bind = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<TileServer>(options);
    port_ = server_->bind();
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen(); });
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  static ServeOptions defaults() {
    ServeOptions options;
    options.threads = 2;
    return options;
  }

  std::optional<testing_http::Response> get(std::string_view target) const {
    return testing_http::get(port_, target);
  }

  TileServer& server() { return *server_; }
  int port() const { return port_; }

 private:
  std::unique_ptr<TileServer> server_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace mandelbrot
