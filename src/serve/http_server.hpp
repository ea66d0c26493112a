#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mandelbrot {

/// Query parameters in the order sent, each name and value decoded; a
/// repeated or empty name is kept as it came.
using QueryParams = std::multimap<std::string, std::string>;

/// A GET or HEAD request whose request line and headers are within bounds.
struct HttpRequest {
  std::string method;
  std::string path;  // decoded, without the query
  QueryParams query;
};

/// An answer: status, headers beyond those HTTP itself needs, and a body
/// that either lives as long as the program or is owned here.
struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;                     // the bytes sent
  std::shared_ptr<const std::string> owner;  // holds body's bytes, or null
};

/// The one answer to a request, given from the handler or later from any
/// thread; the connection waits for it without holding an event thread.
class Reply {
 public:
  struct Exchange;
  explicit Reply(std::shared_ptr<Exchange> exchange);

  /// Answers the request; calls after the first are ignored.
  void send(HttpResponse response) const;

 private:
  std::shared_ptr<Exchange> exchange_;
};

/// Called on an event thread for each request that passed the checks; it
/// must not block, and must send through reply exactly once.
using HttpHandler = std::function<void(const HttpRequest&, const Reply&)>;

/// An event-driven HTTP/1.1 server (GNU libmicrohttpd) on a listening
/// socket, with the limits of serve_limits.hpp: it answers 405 to methods
/// other than GET and HEAD, 413 to a request with a body, 414 and 431 to a
/// request too large, and closes idle, slow and surplus connections.
class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Serves on socket, which it then owns, with at most maxConnections
  /// connections at once; false when the event threads cannot start.
  bool start(int socket, unsigned maxConnections);
  /// Closes every connection and the socket; the handler is not called
  /// after it returns.
  void stop();
  /// Connections open now.
  std::int64_t openConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A response of a one-line reason, not to be cached.
HttpResponse refusal(unsigned status, const std::string& reason);

}  // namespace mandelbrot
