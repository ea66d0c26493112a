#include "tile_server.hpp"

#include <httplib.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "command_line.hpp"
#include "image_stream.hpp"
#include "listener.hpp"
#include "render_pool.hpp"
#include "requests.hpp"
#include "tile_cache.hpp"
#include "view_record.hpp"
#include "web_assets.hpp"

namespace mandelbrot {

namespace {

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

// cpp-httplib's server on a socket of our own (listenOn): its own sets
// SO_REUSEPORT, with which a second server on a busy port starts anyway, and
// reports no reason when it cannot bind.
class HttpServer : public httplib::Server {
 public:
  void adopt(int socket) { svr_sock_ = socket; }
};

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
    if (!png && pending.job && !pending.job->failure.empty()) {
      return refuse(res, 500,
                    "cannot render the tile: " + pending.job->failure);
    }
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
  http.set_pre_routing_handler([](const httplib::Request& req,
                                  httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.set_header("Allow", "GET, HEAD");
    refuse(res, 405, "method " + inQuotes(req.method, 40) + " is not allowed");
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

}  // namespace mandelbrot
