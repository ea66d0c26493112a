#include "serve.hpp"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "image_stream.hpp"
#include "render.hpp"
#include "view.hpp"
#include "web_assets.hpp"

namespace mandelbrot {

namespace {

// --- Reading numbers ---

// A whole decimal integer of at most 19 digits, without sign or spaces.
bool readCount(std::string_view text, std::int64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  return result.ec == std::errc() && result.ptr == end;
}

// A finite decimal number, the whole text.
bool readNumber(std::string_view text, double& value) {
  if (text.empty() || text.size() > 64) return false;
  const auto end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  return result.ec == std::errc() && result.ptr == end && std::isfinite(value);
}

std::string quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text.substr(0, 40)) {
    out += (c >= ' ' && c <= '~') ? c : '?';
  }
  return out + (text.size() > 40 ? "...'" : "'");
}

// An integer parameter in [low, high], or the reason it is not one.
std::string readBounded(std::string_view name, std::string_view text,
                        std::int64_t low, std::int64_t high,
                        std::int64_t& value) {
  if (!readCount(text, value)) {
    return std::string(name) + ": " + quote(text) + " is not a whole number";
  }
  if (value < low || value > high) {
    return std::string(name) + ": " + quote(text) + " is not within " +
           std::to_string(low) + " to " + std::to_string(high);
  }
  return {};
}

std::string readReal(std::string_view name, std::string_view text, double low,
                     double high, double& value) {
  if (!readNumber(text, value)) {
    return std::string(name) + ": " + quote(text) + " is not a finite number";
  }
  if (value < low || value > high) {
    char range[64];
    std::snprintf(range, sizeof range, "%g to %g", low, high);
    return std::string(name) + ": " + quote(text) + " is not within " + range;
  }
  return {};
}

// The reason the query has a parameter outside names, or one twice.
std::string checkNames(const QueryParams& query,
                       std::span<const std::string_view> names) {
  for (auto it = query.begin(); it != query.end(); ++it) {
    bool known = false;
    for (const auto name : names) known = known || it->first == name;
    if (!known) return "unknown parameter " + quote(it->first);
    if (query.count(it->first) > 1) {
      return "parameter " + quote(it->first) + " is given more than once";
    }
  }
  return {};
}

const std::string* find(const QueryParams& query, const std::string& name) {
  const auto it = query.find(name);
  return it == query.end() ? nullptr : &it->second;
}

}  // namespace

// --- Requests ---

std::string_view coloringName(Coloring coloring) {
  switch (coloring) {
    case Coloring::Classic:
      return "classic";
    case Coloring::Cyclic:
      return "cyclic";
    case Coloring::Smooth:
      return "smooth";
  }
  return "classic";
}

Validated<Palette> parsePalette(const QueryParams& query) {
  Validated<Palette> out;
  out.value.maxIterations = kDefaultIterations;
  if (const auto* text = find(query, "iterations")) {
    out.error = readBounded("iterations", *text, 1, kMaxIterations,
                            out.value.maxIterations);
    if (!out.error.empty()) return out;
  }
  if (const auto* text = find(query, "coloring")) {
    for (const auto c :
         {Coloring::Classic, Coloring::Cyclic, Coloring::Smooth}) {
      if (*text == coloringName(c)) {
        out.value.coloring = c;
        return out;
      }
    }
    out.error =
        "coloring: " + quote(*text) + " is not one of classic, cyclic, smooth";
  }
  return out;
}

Validated<TileRequest> parseTile(std::string_view level,
                                 std::string_view column, std::string_view row,
                                 const QueryParams& query) {
  static constexpr std::string_view kNames[] = {"iterations", "coloring"};
  Validated<TileRequest> out;
  out.error = checkNames(query, kNames);
  if (out.error.empty()) {
    out.error = readBounded("level", level, 0, kMaxLevel, out.value.level);
  }
  const std::int64_t last =
      out.error.empty() ? (std::int64_t{1} << out.value.level) - 1 : 0;
  if (out.error.empty()) {
    out.error = readBounded("column", column, 0, last, out.value.column);
  }
  if (out.error.empty()) {
    out.error = readBounded("row", row, 0, last, out.value.row);
  }
  if (out.error.empty()) {
    const auto palette = parsePalette(query);
    out.value.palette = palette.value;
    out.error = palette.error;
  }
  return out;
}

Validated<SaveRequest> parseSave(const QueryParams& query) {
  static constexpr std::string_view kNames[] = {
      "re", "im", "zoom", "width", "height", "iterations", "coloring"};
  Validated<SaveRequest> out;
  out.error = checkNames(query, kNames);
  Viewport& view = out.value.view;
  const auto real = [&](const char* name, double low, double high,
                        double& value) {
    const auto* text = find(query, name);
    if (!out.error.empty()) return;
    out.error = text ? readReal(name, *text, low, high, value)
                     : std::string(name) + ": missing";
  };
  const auto size = [&](const char* name, std::int64_t& value) {
    const auto* text = find(query, name);
    if (!out.error.empty()) return;
    out.error = text ? readBounded(name, *text, 1, kMaxSaveSide, value)
                     : std::string(name) + ": missing";
  };
  real("re", -kMaxSaveCoordinate, kMaxSaveCoordinate, view.centerRe);
  real("im", -kMaxSaveCoordinate, kMaxSaveCoordinate, view.centerIm);
  real("zoom", 1.0, kMaxSaveZoom, view.zoom);
  size("width", view.width);
  size("height", view.height);
  if (out.error.empty()) {
    const auto palette = parsePalette(query);
    out.value.palette = palette.value;
    out.error = palette.error;
  }
  if (out.error.empty()) {
    out.value.reText = *find(query, "re");
    out.value.imText = *find(query, "im");
    out.value.zoomText = *find(query, "zoom");
  }
  return out;
}

Viewport tileViewport(std::int64_t level, std::int64_t column,
                      std::int64_t row) {
  // Every value here is a multiple of the spacing below 4 in magnitude, so
  // for levels up to kMaxLevel each sum is exact.
  const double spacing = std::ldexp(1.0, static_cast<int>(-6 - level));
  const double half = static_cast<double>(kTileSize / 2);
  const auto offset = [&](std::int64_t index) {
    return (static_cast<double>(index * kTileSize) + half) * spacing;
  };
  return Viewport{-2.5 + offset(column), 2.0 - offset(row),
                  std::ldexp(1.0, static_cast<int>(6 + level)), kTileSize,
                  kTileSize};
}

namespace {

// --- Encoding ---

// The view as a PNG file, by mandelbrot-render's own encoder.
std::string encodePng(const Viewport& view, const Palette& palette,
                      std::int64_t threads, std::vector<PngText> texts = {}) {
  std::string png;
  streamImage(
      ImageJob{view, palette, ImageFormat::Png, threads, std::move(texts)},
      [&png](std::span<const std::uint8_t> bytes) {
        png.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      });
  return png;
}

// --- Tile cache ---

using Png = std::shared_ptr<const std::string>;

// Least recently used tiles go first once the bytes exceed the capacity.
class TileCache {
 public:
  explicit TileCache(std::int64_t capacity) : capacity_(capacity) {}

  Png find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->png;
  }

  void insert(const std::string& key, Png png) {
    const auto cost = costOf(key, *png);
    std::lock_guard lock(mutex_);
    if (cost > capacity_ || index_.count(key) != 0) return;
    entries_.push_front(Entry{key, std::move(png), cost});
    index_.emplace(key, entries_.begin());
    bytes_ += cost;
    while (bytes_ > capacity_) {
      bytes_ -= entries_.back().cost;
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
  }

  std::int64_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  struct Entry {
    std::string key;
    Png png;
    std::int64_t cost;
  };

  // The file, its key twice (list and index) and the nodes around them.
  static std::int64_t costOf(const std::string& key, const std::string& png) {
    constexpr std::int64_t kNodeBytes = 160;
    return static_cast<std::int64_t>(png.size() + 2 * key.size()) + kNodeBytes;
  }

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::int64_t capacity_;
  std::int64_t bytes_ = 0;
};

// --- Render pool ---

// One tile to render; whoever asked for it waits for done.
struct TileJob {
  std::function<Png()> render;
  std::chrono::steady_clock::time_point queued;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  Png png;  // null when given up

  void finish(Png result) {
    std::lock_guard lock(mutex);
    png = std::move(result);
    done = true;
    finished.notify_all();
  }

  Png wait() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
    return png;
  }
};

// A fixed set of threads taking the newest job first: when a user zooms
// fast, the tiles of where they are now come before those they left.
class RenderPool {
 public:
  RenderPool(std::int64_t threads, std::int64_t capacity, double maxWait,
             std::function<void(const std::shared_ptr<TileJob>&, Png)> done)
      : capacity_(static_cast<std::size_t>(capacity)),
        maxWait_(maxWait),
        done_(std::move(done)) {
    for (std::int64_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { work(); });
    }
  }

  ~RenderPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
    for (const auto& job : jobs_) done_(job, nullptr);
  }

  // False, at once, when the queue is full.
  bool submit(const std::shared_ptr<TileJob>& job) {
    std::vector<std::shared_ptr<TileJob>> expired;
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      expired = takeExpired(now);
      if (jobs_.size() < capacity_ && !stopping_) {
        job->queued = now;
        jobs_.push_back(job);
        queued = true;
      }
    }
    if (queued) ready_.notify_one();
    for (const auto& old : expired) done_(old, nullptr);
    return queued;
  }

 private:
  // The oldest jobs, at the front, that have waited too long: with the
  // newest taken first they would otherwise wait for as long as a flood
  // lasts.
  std::vector<std::shared_ptr<TileJob>> takeExpired(
      std::chrono::steady_clock::time_point now) {
    std::vector<std::shared_ptr<TileJob>> expired;
    while (!jobs_.empty() &&
           std::chrono::duration<double>(now - jobs_.front()->queued).count() >
               maxWait_) {
      expired.push_back(std::move(jobs_.front()));
      jobs_.pop_front();
    }
    return expired;
  }

  void work() {
    for (;;) {
      std::shared_ptr<TileJob> job;
      std::vector<std::shared_ptr<TileJob>> expired;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        expired = takeExpired(std::chrono::steady_clock::now());
        if (!jobs_.empty()) {
          job = std::move(jobs_.back());
          jobs_.pop_back();
        }
      }
      for (const auto& old : expired) done_(old, nullptr);
      if (!job) continue;
      Png png;
      try {
        png = job->render();
      } catch (const std::exception&) {
        png = nullptr;
      }
      done_(job, std::move(png));
    }
  }

  std::size_t capacity_;
  double maxWait_;
  std::function<void(const std::shared_ptr<TileJob>&, Png)> done_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<TileJob>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// cpp-httplib's server on a socket of our own (listenOn): its own sets
// SO_REUSEPORT, with which a second server on a busy port starts anyway, and
// reports no reason when it cannot bind.
class HttpServer : public httplib::Server {
 public:
  void adopt(int socket) { svr_sock_ = socket; }
};

// A listening socket, or why there is none.
struct Listener {
  int socket = -1;
  int port = -1;
  std::string error;  // the system's reason, empty when listening
};

// The port a bound socket has, or -1.
int boundPort(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) !=
      0) {
    return -1;
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

// One address of the host, set up as cpp-httplib sets up its own sockets
// but without SO_REUSEPORT; the errno of the step that failed, or 0.
int listenAt(const addrinfo& at, int& socket) {
  socket =
      ::socket(at.ai_family, at.ai_socktype | SOCK_CLOEXEC, at.ai_protocol);
  if (socket < 0) return errno;
  const int yes = 1;
  const int no = 0;
  // Accepted connections inherit it: a tile's headers and body go out in
  // separate writes, and Nagle with delayed acknowledgements would hold
  // each response for about 40 ms.
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // A restart binds while the last run's connections are in TIME_WAIT;
  // a port another socket listens on still refuses.
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // As cpp-httplib has it: --bind :: serves IPv4 clients too.
  if (at.ai_family == AF_INET6) {
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  // Not cpp-httplib's backlog of 5: when a flood keeps the accept thread
  // from running for a moment, the kernel drops the connections beyond the
  // backlog, which then wait a second or more to try again.
  if (::bind(socket, at.ai_addr, at.ai_addrlen) != 0 ||
      ::listen(socket, kListenBacklog) != 0) {
    const int error = errno;
    ::close(socket);
    socket = -1;
    return error;
  }
  return 0;
}

// The first of the host's addresses that can be listened on; when none
// can, the reason the first one gave.
Listener listenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int lookup =
      ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (lookup != 0) {
    return {
        -1, -1,
        lookup == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(lookup)};
  }
  Listener listener;
  int firstError = 0;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    const int error = listenAt(*at, listener.socket);
    if (error == 0) break;
    if (firstError == 0) firstError = error;
  }
  ::freeaddrinfo(found);
  if (listener.socket < 0) {
    listener.error = std::strerror(firstError != 0 ? firstError : EINVAL);
  } else {
    listener.port = boundPort(listener.socket);
  }
  return listener;
}

std::string tileKey(const TileRequest& tile) {
  return std::to_string(tile.level) + '/' + std::to_string(tile.column) + '/' +
         std::to_string(tile.row) + '/' +
         std::to_string(tile.palette.maxIterations) + '/' +
         std::string(coloringName(tile.palette.coloring));
}

void refuse(httplib::Response& res, int status, const std::string& reason) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

}  // namespace

// --- Server ---

struct TileServer::Impl {
  explicit Impl(const ServeOptions& given)
      : options(given),
        cache(given.cacheBytes),
        pool(given.threads, given.queueLength, given.maxTileWaitSeconds,
             [this](const std::shared_ptr<TileJob>& job, Png png) {
               finishTile(job, std::move(png));
             }) {}

  // A tile from the cache, or the render to wait for: one already under way,
  // or a new one (fresh) that the caller submits.
  struct Pending {
    Png png;
    std::shared_ptr<TileJob> job;
    bool fresh = false;
  };
  Pending joinOrStart(const std::string& key, const TileRequest& tile);
  void finishTile(const std::shared_ptr<TileJob>& job, Png png);
  void serveTile(const httplib::Request& req, httplib::Response& res);
  void serveSave(const httplib::Request& req, httplib::Response& res);
  void route();

  ServeOptions options;
  std::string bindError;
  TileCache cache;
  std::mutex inflightMutex;
  // Tiles queued or rendering, so that a second request for one waits for
  // the same render.
  std::unordered_map<std::string, std::shared_ptr<TileJob>> inflight;
  std::unordered_map<const TileJob*, std::string> inflightKeys;
  std::mutex saveMutex;  // one saved view at a time: each uses every thread
  HttpServer http;
  RenderPool pool;  // last: its threads stop before the rest goes
};

void TileServer::Impl::finishTile(const std::shared_ptr<TileJob>& job,
                                  Png png) {
  {
    std::lock_guard lock(inflightMutex);
    const auto key = inflightKeys.find(job.get());
    if (key != inflightKeys.end()) {
      if (png) cache.insert(key->second, png);
      inflight.erase(key->second);
      inflightKeys.erase(key);
    }
  }
  job->finish(std::move(png));
}

TileServer::Impl::Pending TileServer::Impl::joinOrStart(
    const std::string& key, const TileRequest& tile) {
  std::lock_guard lock(inflightMutex);
  if (Png png = cache.find(key)) return {png, nullptr, false};
  if (const auto it = inflight.find(key); it != inflight.end()) {
    return {nullptr, it->second, false};
  }
  auto job = std::make_shared<TileJob>();
  job->render = [tile] {
    return std::make_shared<const std::string>(encodePng(
        tileViewport(tile.level, tile.column, tile.row), tile.palette, 1));
  };
  inflight.emplace(key, job);
  inflightKeys.emplace(job.get(), key);
  return {nullptr, job, true};
}

void TileServer::Impl::serveTile(const httplib::Request& req,
                                 httplib::Response& res) {
  const auto tile = parseTile(req.matches[1].str(), req.matches[2].str(),
                              req.matches[3].str(), req.params);
  if (!tile.error.empty()) return refuse(res, 400, tile.error);
  const std::string key = tileKey(tile.value);
  Png png = cache.find(key);
  if (!png) {
    const Pending pending = joinOrStart(key, tile.value);
    png = pending.png;
    if (pending.fresh && !pool.submit(pending.job)) {
      finishTile(pending.job, nullptr);  // and whoever joined it meanwhile
      return refuse(res, 503, "busy: the render queue is full");
    }
    if (pending.job) png = pending.job->wait();
    if (!png) return refuse(res, 503, "busy: the tile waited too long");
  }
  res.set_header("Cache-Control", "public, max-age=31536000, immutable");
  res.set_content(*png, "image/png");
}

namespace {

// A saved view's texts are mandelbrot-render's for the same view: its
// command renders the same pixels, from the strings the page sent.
std::vector<PngText> savedViewTexts(const SaveRequest& save) {
  RenderOptions same;
  same.width = save.view.width;
  same.height = save.view.height;
  same.zoom = save.view.zoom;
  same.centerRe = save.view.centerRe;
  same.centerIm = save.view.centerIm;
  same.centerReText = save.reText;
  same.centerImText = save.imText;
  same.zoomText = save.zoomText;
  same.radius = save.palette.radius;
  same.maxIterations = save.palette.maxIterations;
  same.coloring = save.palette.coloring;
  same.period = save.palette.period;
  return viewTexts(same, "mandelbrot-serve");
}

}  // namespace

void TileServer::Impl::serveSave(const httplib::Request& req,
                                 httplib::Response& res) {
  const auto save = parseSave(req.params);
  if (!save.error.empty()) return refuse(res, 400, save.error);
  std::unique_lock lock(saveMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    return refuse(res, 503, "busy: another view is being saved");
  }
  const std::string png =
      encodePng(save.value.view, save.value.palette, options.threads,
                savedViewTexts(save.value));
  res.set_header("Cache-Control", "no-store");
  // No name: the page's link names the file after the place, and a name
  // here would win over it.
  res.set_header("Content-Disposition", "attachment");
  res.set_content(png, "image/png");
}

void TileServer::Impl::route() {
  http.new_task_queue = [n = options.threads + options.queueLength +
                             kSpareConnections] {
    return new httplib::ThreadPool(static_cast<std::size_t>(n));
  };
  http.set_read_timeout(kReadTimeoutSeconds);
  http.set_write_timeout(kWriteTimeoutSeconds);
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  http.set_keep_alive_max_count(kKeepAliveRequests);
  http.set_payload_max_length(0);
  http.set_pre_routing_handler(
      [](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" || req.method == "HEAD") {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        res.set_header("Allow", "GET, HEAD");
        refuse(res, 405, "method " + quote(req.method) + " is not allowed");
        return httplib::Server::HandlerResponse::Handled;
      });
  for (const WebAsset& asset : webAssets()) {
    http.Get(std::string(asset.path),
             [&asset](const httplib::Request& req, httplib::Response& res) {
               if (!req.params.empty()) {
                 return refuse(res, 400, "the page takes no parameters");
               }
               res.set_header("Cache-Control", "no-cache");
               res.set_content(asset.body.data(), asset.body.size(),
                               std::string(asset.contentType).c_str());
             });
  }
  http.Get(R"(/tile/([^/]*)/([^/]*)/([^/]*)\.png)",
           [this](const httplib::Request& req, httplib::Response& res) {
             serveTile(req, res);
           });
  http.Get("/view.png",
           [this](const httplib::Request& req, httplib::Response& res) {
             serveSave(req, res);
           });
  // What cpp-httplib itself refuses: unknown paths, and requests it could
  // not read (malformed, too long, or cut short by the read timeout).
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    switch (res.status) {
      case 404:
        return refuse(res, 404, "no such page");
      case 413:
        return refuse(res, 413, "request body too large");
      case 414:
        return refuse(res, 414, "address too long");
      case 400:
        return refuse(res, 400, "malformed request");
      default:
        return refuse(res, res.status, "refused");
    }
  });
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        refuse(res, 500, "internal error");
      });
}

TileServer::TileServer(const ServeOptions& options)
    : impl_(std::make_unique<Impl>(options)) {
  impl_->route();
}

TileServer::~TileServer() = default;

int TileServer::bind() {
  Listener listener = listenOn(impl_->options.bind, impl_->options.port);
  impl_->bindError = std::move(listener.error);
  if (listener.socket < 0) return -1;
  impl_->http.adopt(listener.socket);
  return listener.port;
}

const std::string& TileServer::bindError() const { return impl_->bindError; }

bool TileServer::listen() { return impl_->http.listen_after_bind(); }

void TileServer::stop() { impl_->http.stop(); }

std::int64_t TileServer::cachedBytes() const { return impl_->cache.bytes(); }

std::int64_t TileServer::tilesInFlight() const {
  std::lock_guard lock(impl_->inflightMutex);
  return static_cast<std::int64_t>(impl_->inflight.size());
}

// --- Command line ---

namespace {

std::int64_t hardwareThreads() {
  const auto n = static_cast<std::int64_t>(std::thread::hardware_concurrency());
  return std::clamp<std::int64_t>(n, 1, kMaxServeThreads);
}

}  // namespace

std::string serveUsage() {
  return "Usage: mandelbrot-serve [OPTION]...\n"
         "Serves an explorer of the Mandelbrot set on the web.\n"
         "\n"
         "  --bind ADDRESS    address to listen on (default 127.0.0.1)\n"
         "  --port N          port, 0 for any free one (default 8080)\n"
         "  --threads N       render threads, 1 to 256 (default: the "
         "hardware's)\n"
         "  --cache-size MIB  tile cache in MiB, 0 to 1048576 (default 256)\n"
         "  --help            print this help\n"
         "  --version         print the version\n";
}

ServeArguments parseServeArguments(std::span<const char* const> arguments) {
  ServeArguments out;
  out.options.threads = hardwareThreads();
  for (std::size_t i = 0; i < arguments.size() && out.error.empty(); ++i) {
    std::string_view arg = arguments[i];
    if (arg == "--help") return {ServeAction::Help, out.options, {}};
    if (arg == "--version") return {ServeAction::Version, out.options, {}};
    std::string_view value;
    bool hasValue = false;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    if (arg != "--bind" && arg != "--port" && arg != "--threads" &&
        arg != "--cache-size") {
      out.error = "unknown option " + quote(arguments[i]);
      break;
    }
    if (!hasValue && i + 1 < arguments.size()) {
      value = arguments[++i];
      hasValue = true;
    }
    std::int64_t n = 0;
    if (!hasValue) {
      out.error = std::string(arg) + ": missing value";
    } else if (arg == "--bind") {
      if (value.empty()) out.error = "--bind: empty address";
      out.options.bind = value;
    } else if (arg == "--port") {
      out.error = readBounded(arg, value, 0, 65535, n);
      out.options.port = static_cast<int>(n);
    } else if (arg == "--threads") {
      out.error = readBounded(arg, value, 1, kMaxServeThreads, n);
      out.options.threads = n;
    } else {
      out.error = readBounded(arg, value, 0, kMaxCacheMiB, n);
      out.options.cacheBytes = n << 20;
    }
  }
  if (!out.error.empty()) out.action = ServeAction::UsageError;
  return out;
}

int runServe(int argc, const char* const* argv) {
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  const auto parsed = parseServeArguments(args.subspan(args.empty() ? 0 : 1));
  switch (parsed.action) {
    case ServeAction::Help:
      std::cout << serveUsage() << std::flush;
      return 0;
    case ServeAction::Version:
      std::cout << "mandelbrot-serve " << MANDELBROT_VERSION << '\n'
                << std::flush;
      return 0;
    case ServeAction::UsageError:
      std::cerr << "mandelbrot-serve: " << parsed.error << '\n'
                << "Try 'mandelbrot-serve --help'.\n";
      return 2;
    case ServeAction::Serve:
      break;
  }
  TileServer server(parsed.options);
  const int port = server.bind();
  const bool v6 = parsed.options.bind.find(':') != std::string::npos;
  const std::string host =
      v6 ? "[" + parsed.options.bind + "]" : parsed.options.bind;
  if (port < 0) {
    std::cerr << "mandelbrot-serve: cannot listen on " << host << ':'
              << parsed.options.port << ": " << server.bindError() << '\n';
    return 1;
  }
  std::cout << "mandelbrot-serve: open http://" << host << ':' << port << "/ ("
            << parsed.options.threads << " render threads, "
            << (parsed.options.cacheBytes >> 20) << " MiB tile cache)\n"
            << std::flush;
  return server.listen() ? 0 : 1;
}

}  // namespace mandelbrot
