#include "tile_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "deep_tiles.hpp"
#include "http_server.hpp"
#include "image_stream.hpp"
#include "listener.hpp"
#include "render_pool.hpp"
#include "requests.hpp"
#include "tile_cache.hpp"
#include "view_record.hpp"
#include "web_assets.hpp"

namespace mandelbrot {

namespace {

// The job's PNG file, by mandelbrot-render's own encoder.
std::string encodeJob(const ImageJob& job) {
  std::string png;
  streamImage(job, [&png](std::span<const std::uint8_t> bytes) {
    png.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  return png;
}

// The view as a PNG file.
std::string encodePng(const Viewport& view, const Palette& palette,
                      std::int64_t threads, std::vector<PngText> texts = {},
                      std::int64_t samples = 1, CountSource source = {}) {
  return encodeJob(ImageJob{view, palette, ImageFormat::Png, threads,
                            std::move(texts), samples, std::move(source)});
}

// Tiles never change: a browser keeps them as long as it likes.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// The counts of a deep renderer's pixels from (x, y) on, for an image whose
// pixel (0, 0) is that one.
CountSource deepSource(const DeepRenderer& renderer, std::int64_t x,
                       std::int64_t y) {
  return
      [&renderer, x, y](const PixelRange& range, std::span<std::int64_t> counts,
                        std::span<EscapeState> states) {
        renderer.counts(PixelRange{x + range.xBegin, x + range.xEnd,
                                   y + range.yBegin, y + range.yEnd},
                        counts, states);
      };
}

std::string paletteKey(const Palette& palette) {
  return std::to_string(palette.maxIterations) + '/' +
         std::string(coloringName(palette.coloring)) + '/' +
         std::to_string(palette.period) + '/' + std::to_string(palette.offset) +
         '/' + std::string(gradientName(palette.gradient));
}

std::string deepTileKey(const DeepTileRequest& tile) {
  return "deep/" + std::to_string(tile.level) + '/' +
         std::to_string(tile.column) + '/' + std::to_string(tile.row) + '/' +
         tile.re + '/' + tile.im + '/' + paletteKey(tile.palette);
}

std::string tileKey(const TileRequest& tile) {
  return std::to_string(tile.level) + '/' + std::to_string(tile.column) + '/' +
         std::to_string(tile.row) + '/' +
         std::to_string(tile.palette.maxIterations) + '/' +
         std::string(coloringName(tile.palette.coloring)) + '/' +
         std::to_string(tile.palette.period) + '/' +
         std::to_string(tile.palette.offset) + '/' +
         std::string(gradientName(tile.palette.gradient));
}

// The path's parts between slashes after prefix, when there are count of
// them and the last ends with suffix (which is cut off).
bool splitPath(std::string_view path, std::string_view prefix,
               std::string_view suffix, std::span<std::string_view> parts) {
  if (!path.starts_with(prefix)) return false;
  path.remove_prefix(prefix.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t slash = path.find('/');
    const bool last = i + 1 == parts.size();
    if (last != (slash == std::string_view::npos)) return false;
    parts[i] = path.substr(0, slash);
    if (!last) path.remove_prefix(slash + 1);
  }
  if (!parts.back().ends_with(suffix)) return false;
  parts.back().remove_suffix(suffix.size());
  return true;
}

HttpResponse pngResponse(Png png, std::string_view cacheControl) {
  return HttpResponse{200,
                      {{"Content-Type", "image/png"},
                       {"Cache-Control", std::string(cacheControl)}},
                      *png,
                      png};
}

// A finished tile job as its answer.
HttpResponse tileAnswer(const TileJob& job) {
  if (job.png) return pngResponse(job.png, kImmutable);
  if (!job.failure.empty()) {
    return refusal(500, "cannot render the tile: " + job.failure);
  }
  return refusal(503, "busy: the tile waited too long");
}

// One saved view at a time, on a thread of its own: it renders in bands on
// every render thread, for far longer than an event thread may wait.
class SaveWorker {
 public:
  SaveWorker() : thread_([this] { run(); }) {}
  ~SaveWorker() { stop(); }
  SaveWorker(const SaveWorker&) = delete;
  SaveWorker& operator=(const SaveWorker&) = delete;

  // False, at once, while another view is being saved or after stop().
  bool submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (job_ || busy_ || stopping_) return false;
      job_ = std::move(job);
    }
    changed_.notify_one();
    return true;
  }

  // Lets the view under way finish.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || job_; });
      if (!job_) return;
      auto job = std::move(job_);
      job_ = nullptr;
      busy_ = true;
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

struct TileServer::Impl {
  explicit Impl(const ServeOptions& given)
      : options(given),
        cache(given.cacheBytes),
        http([this](const HttpRequest& request, const Reply& reply) {
          route(request, reply);
        }),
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
  Pending joinOrStart(const std::string& key, std::function<Png()> render);
  void finishTile(const std::shared_ptr<TileJob>& job, Png png);
  void route(const HttpRequest& request, const Reply& reply);
  void serveTile(std::span<const std::string_view> parts,
                 const HttpRequest& request, const Reply& reply);
  void serveDeepTile(std::span<const std::string_view> parts,
                     const HttpRequest& request, const Reply& reply);
  void answerTile(const std::string& key, std::function<Png()> render,
                  const Reply& reply);
  void serveSave(const HttpRequest& request, const Reply& reply);
  void shutDown();

  ServeOptions options;
  std::string bindError;
  int socket = -1;                // bound, not yet served
  std::uint64_t descriptors = 0;  // the limit on open files, once raised
  TileCache cache;
  DeepReferences deep{kDeepReferenceBytes};
  std::mutex inflightMutex;
  // Tiles queued or rendering, so that a second request for one waits for
  // the same render.
  std::unordered_map<std::string, std::shared_ptr<TileJob>> inflight;
  std::unordered_map<const TileJob*, std::string> inflightKeys;
  std::mutex stopMutex;
  std::condition_variable stopChanged;
  bool stopRequested = false;
  HttpServer http;
  SaveWorker saver;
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
    const std::string& key, std::function<Png()> render) {
  std::lock_guard lock(inflightMutex);
  if (Png png = cache.find(key)) return {png, nullptr, false};
  if (const auto it = inflight.find(key); it != inflight.end()) {
    return {nullptr, it->second, false};
  }
  auto job = std::make_shared<TileJob>();
  job->render = std::move(render);
  inflight.emplace(key, job);
  inflightKeys.emplace(job.get(), key);
  return {nullptr, job, true};
}

// Answered at once from the cache or when full; otherwise when the render
// it waits for is done, from the render thread.
void TileServer::Impl::serveTile(std::span<const std::string_view> parts,
                                 const HttpRequest& request,
                                 const Reply& reply) {
  const auto tile = parseTile(parts[0], parts[1], parts[2], request.query);
  if (!tile.error.empty()) return reply.send(refusal(400, tile.error));
  answerTile(
      tileKey(tile.value),
      [tile = tile.value] {
        return std::make_shared<const std::string>(encodePng(
            tileViewport(tile.level, tile.column, tile.row), tile.palette, 1));
      },
      reply);
}

// A deep tile is a range of its anchor's and level's view, over the
// reference orbit the anchor's tiles of every level share.
void TileServer::Impl::serveDeepTile(std::span<const std::string_view> parts,
                                     const HttpRequest& request,
                                     const Reply& reply) {
  const auto tile = parseDeepTile(parts[0], parts[1], parts[2], request.query);
  if (!tile.error.empty()) return reply.send(refusal(400, tile.error));
  answerTile(
      deepTileKey(tile.value),
      [this, tile = tile.value] {
        const PixelRange range = deepTileRange(tile.column, tile.row);
        const auto renderer =
            deep.renderer(tile.re, tile.im, tile.level, tile.palette.radius,
                          tile.palette.maxIterations);
        return std::make_shared<const std::string>(
            encodePng(Viewport{0.0, 0.0, 1.0, kTileSize, kTileSize},
                      tile.palette, kDeepTileThreads, {}, 1,
                      deepSource(*renderer, range.xBegin, range.yBegin)));
      },
      reply);
}

void TileServer::Impl::answerTile(const std::string& key,
                                  std::function<Png()> render,
                                  const Reply& reply) {
  if (Png png = cache.find(key)) {
    return reply.send(pngResponse(std::move(png), kImmutable));
  }
  const Pending pending = joinOrStart(key, std::move(render));
  if (pending.png) return reply.send(pngResponse(pending.png, kImmutable));
  if (pending.fresh && !pool.submit(pending.job)) {
    finishTile(pending.job, nullptr);  // and whoever joined it meanwhile
    return reply.send(refusal(503, "busy: the render queue is full"));
  }
  pending.job->whenFinished(
      [reply](const TileJob& job) { reply.send(tileAnswer(job)); });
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
  same.offset = save.palette.offset;
  same.gradient = save.palette.gradient;
  same.samples = save.samples;
  return viewTexts(same, "mandelbrot-serve");
}

}  // namespace

// Refused at once while another is being saved; rendered on the save
// thread, and answered from there.
void TileServer::Impl::serveSave(const HttpRequest& request,
                                 const Reply& reply) {
  const auto save = parseSave(request.query);
  if (!save.error.empty()) return reply.send(refusal(400, save.error));
  const bool taken = saver.submit([this, save = save.value, reply] {
    HttpResponse answer;
    try {
      std::string png;
      if (save.deep) {
        // The view itself, from the page's decimals: its own renderer, of
        // its sub-pixels when sampled.
        ImageJob job{save.view,       save.palette,         ImageFormat::Png,
                     options.threads, savedViewTexts(save), save.samples};
        job.deep = std::make_shared<const DeepRenderer>(
            deepSampleView(DeepView{save.reText, save.imText, save.zoomText,
                                    save.view.width, save.view.height},
                           save.samples),
            save.palette.radius, save.palette.maxIterations);
        png = encodeJob(job);
      } else {
        png = encodePng(save.view, save.palette, options.threads,
                        savedViewTexts(save), save.samples);
      }
      answer = pngResponse(std::make_shared<const std::string>(std::move(png)),
                           "no-store");
      // No name: the page's link names the file after the place, and a
      // name here would win over it.
      answer.headers.emplace_back("Content-Disposition", "attachment");
    } catch (const std::exception& error) {
      answer =
          refusal(500, std::string("cannot render the view: ") + error.what());
    }
    reply.send(std::move(answer));
  });
  if (!taken) reply.send(refusal(503, "busy: another view is being saved"));
}

void TileServer::Impl::route(const HttpRequest& request, const Reply& reply) {
  for (const WebAsset& asset : webAssets()) {
    if (request.path != asset.path) continue;
    if (!request.query.empty()) {
      return reply.send(refusal(400, "the page takes no parameters"));
    }
    return reply.send(
        HttpResponse{200,
                     {{"Content-Type", std::string(asset.contentType)},
                      {"Cache-Control", "no-cache"}},
                     asset.body,
                     nullptr});
  }
  std::string_view parts[3];
  if (splitPath(request.path, "/tile/", ".png", parts)) {
    return serveTile(parts, request, reply);
  }
  if (splitPath(request.path, "/deep/", ".png", parts)) {
    return serveDeepTile(parts, request, reply);
  }
  if (request.path == "/view.png") return serveSave(request, reply);
  reply.send(refusal(404, "no such page"));
}

// Every answer still awaited is given before the connections close: the
// pool gives up the tiles still waiting, and a view being saved finishes.
void TileServer::Impl::shutDown() {
  pool.stop();
  saver.stop();
  http.stop();
}

TileServer::TileServer(const ServeOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}

TileServer::~TileServer() {
  impl_->shutDown();
  if (impl_->socket >= 0) ::close(impl_->socket);
}

int TileServer::bind() {
  Listener listener = listenOn(impl_->options.bind, impl_->options.port);
  impl_->bindError = std::move(listener.error);
  if (listener.socket < 0) return -1;
  if (impl_->socket >= 0) ::close(impl_->socket);
  impl_->socket = listener.socket;
  // Before the port is announced: a client that sees it may connect at once.
  impl_->descriptors = raiseOpenFileLimit();
  return listener.port;
}

const std::string& TileServer::bindError() const { return impl_->bindError; }

bool TileServer::listen() {
  const std::uint64_t descriptors = impl_->descriptors;
  const std::uint64_t room = descriptors > kReservedDescriptors
                                 ? descriptors - kReservedDescriptors
                                 : 1;
  const auto connections = static_cast<unsigned>(
      std::min<std::uint64_t>(impl_->options.maxConnections, room));
  const int socket = std::exchange(impl_->socket, -1);
  if (socket < 0 || !impl_->http.start(socket, connections)) {
    if (socket >= 0) ::close(socket);
    return false;
  }
  std::unique_lock lock(impl_->stopMutex);
  impl_->stopChanged.wait(lock, [&] { return impl_->stopRequested; });
  lock.unlock();
  impl_->shutDown();
  return true;
}

void TileServer::stop() {
  {
    std::lock_guard lock(impl_->stopMutex);
    impl_->stopRequested = true;
  }
  impl_->stopChanged.notify_all();
}

std::int64_t TileServer::cachedBytes() const { return impl_->cache.bytes(); }

std::int64_t TileServer::tilesInFlight() const {
  std::lock_guard lock(impl_->inflightMutex);
  return static_cast<std::int64_t>(impl_->inflight.size());
}

std::int64_t TileServer::deepReferencesMade() const {
  return impl_->deep.made();
}

std::int64_t TileServer::openConnections() const {
  return impl_->http.openConnections();
}

}  // namespace mandelbrot
