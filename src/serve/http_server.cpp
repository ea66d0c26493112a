#include "http_server.hpp"

#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "command_line.hpp"
#include "serve_limits.hpp"

namespace mandelbrot {

// One request's state, shared by the connection (through libmicrohttpd's
// request context) and whoever answers it.
struct Reply::Exchange {
  enum class Stage { kHeaders, kHandler, kAnswer };

  MHD_Connection* connection = nullptr;
  std::string target;  // the request line's, as sent
  Stage stage = Stage::kHeaders;
  std::mutex mutex;
  bool answered = false;
  bool suspended = false;
  bool ended = false;  // the request is gone: nothing is to be resumed
  HttpResponse response;
};

Reply::Reply(std::shared_ptr<Exchange> exchange)
    : exchange_(std::move(exchange)) {}

void Reply::send(HttpResponse response) const {
  Exchange& exchange = *exchange_;
  std::lock_guard lock(exchange.mutex);
  if (exchange.answered || exchange.ended) return;
  exchange.response = std::move(response);
  exchange.answered = true;
  if (exchange.suspended) {
    exchange.suspended = false;
    MHD_resume_connection(exchange.connection);
  }
}

HttpResponse refusal(unsigned status, const std::string& reason) {
  auto text = std::make_shared<const std::string>(reason + "\n");
  return HttpResponse{status,
                      {{"Content-Type", "text/plain; charset=utf-8"},
                       {"Cache-Control", "no-store"}},
                      *text,
                      text};
}

namespace {

using Clock = std::chrono::steady_clock;

// Closes connections whose request's headers are not complete in time.
// libmicrohttpd times out only silence, which a client sending a byte now
// and then never gives, and closes connections only itself: shutting the
// socket down makes it see the end of the stream and close the connection
// as it would any other.
class HeaderDeadlines {
 public:
  HeaderDeadlines() : thread_([this] { watch(); }) {}
  ~HeaderDeadlines() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  HeaderDeadlines(const HeaderDeadlines&) = delete;
  HeaderDeadlines& operator=(const HeaderDeadlines&) = delete;

  // The connection's socket stays open while it is held here: libmicrohttpd
  // says a connection is closed before it closes its socket.
  void add(const void* connection, int socket) {
    std::lock_guard lock(mutex_);
    entries_[connection] = Entry{socket, deadline(), true};
  }
  void remove(const void* connection) {
    std::lock_guard lock(mutex_);
    entries_.erase(connection);
  }
  void arm(const void* connection) { set(connection, true); }
  void disarm(const void* connection) { set(connection, false); }

 private:
  struct Entry {
    int socket;
    Clock::time_point deadline;
    bool armed;
  };

  static Clock::time_point deadline() {
    return Clock::now() + std::chrono::seconds(kHeaderSeconds);
  }

  void set(const void* connection, bool armed) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(connection);
    if (it == entries_.end()) return;
    it->second.armed = armed;
    if (armed) it->second.deadline = deadline();
  }

  // A quarter of a second late at most: 10 s are the limit, not a timing.
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      changed_.wait_for(lock, std::chrono::milliseconds(250));
      const auto now = Clock::now();
      for (auto& [connection, entry] : entries_) {
        if (entry.armed && entry.deadline <= now) {
          ::shutdown(entry.socket, SHUT_RDWR);
          entry.armed = false;
        }
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<const void*, Entry> entries_;
  bool stopping_ = false;
  std::thread thread_;
};

using ExchangeHolder = std::shared_ptr<Reply::Exchange>;

void releaseBody(void* owner) {
  delete static_cast<std::shared_ptr<const std::string>*>(owner);
}

// Queues the answer; closing tells the client so and ends the connection
// once it is sent.
MHD_Result queue(MHD_Connection* connection, const HttpResponse& response,
                 bool close) {
  void* bytes = const_cast<char*>(response.body.data());
  MHD_Response* answer =
      response.owner
          ? MHD_create_response_from_buffer_with_free_callback_cls(
                response.body.size(), bytes, releaseBody,
                new std::shared_ptr<const std::string>(response.owner))
          : MHD_create_response_from_buffer(response.body.size(), bytes,
                                            MHD_RESPMEM_PERSISTENT);
  if (answer == nullptr) return MHD_NO;
  for (const auto& [name, value] : response.headers) {
    MHD_add_response_header(answer, name.c_str(), value.c_str());
  }
  if (close) MHD_add_response_header(answer, "Connection", "close");
  const MHD_Result queued =
      MHD_queue_response(connection, response.status, answer);
  MHD_destroy_response(answer);
  return queued;
}

struct HeaderSize {
  std::size_t bytes = 0;
  std::size_t fields = 0;
};

MHD_Result addHeader(void* cls, MHD_ValueKind, const char*, size_t nameSize,
                     const char*, size_t valueSize) {
  auto& size = *static_cast<HeaderSize*>(cls);
  size.bytes += nameSize + valueSize + 4;  // ": " and CRLF
  ++size.fields;
  return MHD_YES;
}

MHD_Result addParameter(void* cls, MHD_ValueKind, const char* name,
                        size_t nameSize, const char* value, size_t valueSize) {
  static_cast<QueryParams*>(cls)->emplace(
      std::string(name, nameSize),
      value == nullptr ? std::string() : std::string(value, valueSize));
  return MHD_YES;
}

// What is refused before the handler sees the request; libmicrohttpd
// itself refuses what would not fit in kConnectionMemory.
std::optional<HttpResponse> checkRequest(MHD_Connection* connection,
                                         const char* method,
                                         const char* version,
                                         const std::string& target) {
  const std::size_t line =
      std::strlen(method) + target.size() + std::strlen(version) + 2;
  if (line > kMaxRequestLine) return refusal(414, "address too long");
  HeaderSize size;
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, addHeader, &size);
  if (size.bytes > kMaxHeaderBytes || size.fields > kMaxHeaderFields) {
    return refusal(431, "request headers too large");
  }
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    HttpResponse refused =
        refusal(405, "method " + inQuotes(method, 40) + " is not allowed");
    refused.headers.emplace_back("Allow", "GET, HEAD");
    return refused;
  }
  const char* length = MHD_lookup_connection_value(
      connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const bool body =
      (length != nullptr && std::strcmp(length, "0") != 0) ||
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                  MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
  if (body) return refusal(413, "request body too large");
  return std::nullopt;
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(HttpHandler given) : handler(std::move(given)) {}

  static void* startRequest(void* cls, const char* target,
                            MHD_Connection* connection);
  static MHD_Result answer(void* cls, MHD_Connection* connection,
                           const char* url, const char* method,
                           const char* version, const char* uploadData,
                           size_t* uploadSize, void** context);
  static void endRequest(void* cls, MHD_Connection* connection, void** context,
                         MHD_RequestTerminationCode);
  static void connectionEvent(void* cls, MHD_Connection* connection,
                              void** socketContext,
                              MHD_ConnectionNotificationCode code);
  static MHD_Result admit(void* cls, const sockaddr*, socklen_t);
  MHD_Result handle(ExchangeHolder& holder, const char* url,
                    const char* method);

  HttpHandler handler;
  HeaderDeadlines deadlines;
  std::atomic<std::int64_t> open{0};
  std::int64_t maxConnections = 0;
  MHD_Daemon* daemon = nullptr;
  int socket = -1;
};

// The request line is read: the target as sent, with its query, which the
// 414 check measures.
void* HttpServer::Impl::startRequest(void*, const char* target,
                                     MHD_Connection* connection) {
  auto* holder = new ExchangeHolder(std::make_shared<Reply::Exchange>());
  (*holder)->connection = connection;
  (*holder)->target = target;
  return holder;
}

// Called when the headers are in, again once the (empty) body is, and
// again after a resume. Answering at the first call would make
// libmicrohttpd close the connection, as it cannot know that no body
// follows; that is wanted for the refusals alone.
MHD_Result HttpServer::Impl::answer(void* cls, MHD_Connection* connection,
                                    const char* url, const char* method,
                                    const char* version, const char*,
                                    size_t* uploadSize, void** context) {
  auto& impl = *static_cast<Impl*>(cls);
  if (*context == nullptr) *context = startRequest(cls, url, connection);
  auto& holder = *static_cast<ExchangeHolder*>(*context);
  Reply::Exchange& exchange = *holder;
  switch (exchange.stage) {
    case Reply::Exchange::Stage::kHeaders:
      impl.deadlines.disarm(connection);
      if (auto refused =
              checkRequest(connection, method, version, exchange.target)) {
        exchange.stage = Reply::Exchange::Stage::kAnswer;
        return queue(connection, *refused, true);
      }
      exchange.stage = Reply::Exchange::Stage::kHandler;
      return MHD_YES;
    case Reply::Exchange::Stage::kHandler:
      if (*uploadSize != 0) {  // refused above; read and dropped regardless
        *uploadSize = 0;
        return MHD_YES;
      }
      exchange.stage = Reply::Exchange::Stage::kAnswer;
      return impl.handle(holder, url, method);
    case Reply::Exchange::Stage::kAnswer:
      break;
  }
  std::lock_guard lock(exchange.mutex);
  return exchange.answered ? queue(connection, exchange.response, false)
                           : MHD_NO;
}

// Until the handler answers, the connection is suspended: out of its event
// thread's set, so that thread serves others meanwhile.
MHD_Result HttpServer::Impl::handle(ExchangeHolder& holder, const char* url,
                                    const char* method) {
  Reply::Exchange& exchange = *holder;
  HttpRequest request{method, url, {}};
  MHD_get_connection_values_n(exchange.connection, MHD_GET_ARGUMENT_KIND,
                              addParameter, &request.query);
  handler(request, Reply(holder));
  std::lock_guard lock(exchange.mutex);
  if (exchange.answered) {
    return queue(exchange.connection, exchange.response, false);
  }
  exchange.suspended = true;
  MHD_suspend_connection(exchange.connection);
  return MHD_YES;
}

// The request is over, answered or not; the next one's headers have
// kHeaderSeconds from now.
void HttpServer::Impl::endRequest(void* cls, MHD_Connection* connection,
                                  void** context, MHD_RequestTerminationCode) {
  auto& impl = *static_cast<Impl*>(cls);
  impl.deadlines.arm(connection);
  auto* holder = static_cast<ExchangeHolder*>(*context);
  if (holder == nullptr) return;
  {
    std::lock_guard lock((*holder)->mutex);
    (*holder)->ended = true;
  }
  delete holder;
  *context = nullptr;
}

void HttpServer::Impl::connectionEvent(void* cls, MHD_Connection* connection,
                                       void**,
                                       MHD_ConnectionNotificationCode code) {
  auto& impl = *static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    ++impl.open;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) impl.deadlines.add(connection, info->connect_fd);
  } else {
    impl.deadlines.remove(connection);
    --impl.open;
  }
}

// libmicrohttpd, at its own limit, stops accepting, and the kernel's
// backlog holds the client waiting; below it, a connection beyond ours is
// accepted and closed at once.
MHD_Result HttpServer::Impl::admit(void* cls, const sockaddr*, socklen_t) {
  const auto& impl = *static_cast<Impl*>(cls);
  return impl.open.load() < impl.maxConnections ? MHD_YES : MHD_NO;
}

HttpServer::HttpServer(HttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(handler))) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(int socket, unsigned maxConnections) {
  impl_->socket = socket;
  impl_->maxConnections = maxConnections;
  const unsigned threads =
      std::clamp(std::thread::hardware_concurrency(), 1u, kMaxHttpThreads);
  Impl* impl = impl_.get();
  // Its own limit, a little above ours, only bounds the race of several
  // event threads admitting at once.
  impl_->daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, &Impl::admit,
      impl, &Impl::answer, impl, MHD_OPTION_LISTEN_SOCKET, socket,
      MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT,
      maxConnections + 2 * threads, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::startRequest, impl,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::endRequest, impl,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::connectionEvent, impl,
      MHD_OPTION_END);
  return impl_->daemon != nullptr;
}

void HttpServer::stop() {
  if (impl_->daemon != nullptr) {
    MHD_stop_daemon(impl_->daemon);
    impl_->daemon = nullptr;
  }
  // libmicrohttpd leaves a socket it was given open.
  if (impl_->socket >= 0) {
    ::close(impl_->socket);
    impl_->socket = -1;
  }
}

std::int64_t HttpServer::openConnections() const { return impl_->open.load(); }

}  // namespace mandelbrot
