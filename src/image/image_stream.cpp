#include "image_stream.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "band_layout.hpp"
#include "buffer.hpp"
#include "checks.hpp"
#include "mirror_store.hpp"
#include "png_encoder.hpp"
#include "raw_encoders.hpp"
#include "sampled_band.hpp"
#include "threads.hpp"
#include "view.hpp"

namespace mandelbrot {

namespace {

using image_detail::AdlerPart;
using image_detail::Band;
using image_detail::bandAt;
using image_detail::Buffer;
using image_detail::checkPng;
using image_detail::combineAdler;
using image_detail::deepMirrorsRows;
using image_detail::kPieceColumns;
using image_detail::Layout;
using image_detail::makeLayout;
using image_detail::makeMirrorStore;
using image_detail::MirrorStore;
using image_detail::npyHeader;
using image_detail::PngBandEncoder;
using image_detail::pngHeader;
using image_detail::pngTrailer;
using image_detail::ppmHeader;
using image_detail::putNpyCounts;
using image_detail::SampleScratch;

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// Encoded bands that may wait for the writer, per worker.
constexpr std::int64_t kBandsPerWorker = 4;

std::int64_t pixelsOf(const PixelRange& r) {
  return (r.xEnd - r.xBegin) * (r.yEnd - r.yBegin);
}

// One band's bytes of the file, ready for the sink. For PNG: one IDAT chunk
// of the band's compressed rows, with the Adler-32 and length of the rows
// before compression, which the writer folds into the stream's trailer.
struct Encoded {
  Buffer<std::uint8_t> bytes;
  std::size_t size = 0;
  AdlerPart raw;
};

// What every band of one render shares; read-only while the workers run.
struct Plan {
  ImageJob job;
  PngEncoding encoding;
  RowKernel kernel = RowKernel::Scalar;
  Viewport fine;  // the sub-pixels' view, when sampled
  Layout layout;
  CountColors colors;
  std::size_t bandPixels = 0;  // the most pixels a band renders
  std::size_t filteredSize = 0;
  std::size_t encodedSize = 0;
  MirrorStore* mirror = nullptr;
};

// A worker's own memory, reused from band to band.
struct Worker {
  Buffer<std::int64_t> counts;
  Buffer<EscapeState> states;
  Buffer<std::uint8_t> rgb;
  std::unique_ptr<PngBandEncoder> png;
  SampleScratch sampled;
};

void renderBand(const Plan& plan, const Band& band, Worker& worker,
                Encoded& out) {
  const ImageJob& job = plan.job;
  PixelRange range = band.range;
  // Sub needs the pixel left of a piece that starts inside a row.
  const std::int64_t extra =
      job.format == ImageFormat::Png && range.xBegin > 0 ? 1 : 0;
  range.xBegin -= extra;
  const auto n = static_cast<std::size_t>(pixelsOf(range));
  const std::span<std::int64_t> counts(worker.counts.data.get(), n);
  const std::span<EscapeState> states =
      needsStates(job.palette.coloring) && job.format != ImageFormat::Npy
          ? std::span<EscapeState>(worker.states.data.get(), n)
          : std::span<EscapeState>();
  // The band's pixels as the file holds them before encoding: the counts
  // for NPY, else the colours.
  std::uint8_t* const pixels =
      job.format == ImageFormat::Npy
          ? reinterpret_cast<std::uint8_t*>(counts.data())
          : (job.format == ImageFormat::Ppm ? out.bytes.data.get()
                                            : worker.rgb.data.get());
  if (job.samples > 1) {
    image_detail::renderSampled(plan.kernel, plan.fine, plan.colors,
                                job.samples, range, pixels, worker.sampled);
  } else if (plan.mirror != nullptr && plan.mirror->mirrors(range)) {
    plan.mirror->copy(range, pixels);
  } else {
    if (job.deep) {
      job.deep->counts(range, counts, states);
    } else if (job.source) {
      job.source(range, counts, states);
    } else {
      escapeCounts(plan.kernel, job.view, job.palette.radius,
                   job.palette.maxIterations, range, counts, states);
    }
    if (job.format != ImageFormat::Npy) {
      colorCounts(plan.colors, counts, states, pixels);
    }
    if (plan.mirror != nullptr) plan.mirror->keep(band, pixels);
  }
  switch (job.format) {
    case ImageFormat::Npy:
      putNpyCounts(counts, out.bytes.data.get());
      out.size = 8 * n;
      break;
    case ImageFormat::Ppm:
      out.size = 3 * n;
      break;
    case ImageFormat::Png:
      out.size = worker.png->encode(
          band, static_cast<std::size_t>(extra), worker.rgb.data.get(),
          {out.bytes.data.get(), out.bytes.capacity}, out.raw);
      break;
  }
}

// Hands the file to the sink in order: the header, each band, the trailer.
class Emitter {
 public:
  Emitter(const Plan& plan, const ByteSink& sink,
          std::atomic<std::int64_t>* rowsDone)
      : plan_(plan), sink_(sink), rowsDone_(rowsDone) {}

  void header();
  void band(std::int64_t index, const Encoded& encoded);
  void trailer();

 private:
  void put(const std::uint8_t* data, std::size_t size) {
    sink_(std::span<const std::uint8_t>(data, size));
  }
  void put(const std::string& text) {
    put(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }

  const Plan& plan_;
  const ByteSink& sink_;
  std::atomic<std::int64_t>* rowsDone_;
  std::uint32_t adler_ = 1;  // of the empty stream
};

void Emitter::header() {
  const Layout& layout = plan_.layout;
  switch (plan_.job.format) {
    case ImageFormat::Ppm:
      put(ppmHeader(layout.width, layout.height));
      return;
    case ImageFormat::Npy:
      put(npyHeader(layout.width, layout.height));
      return;
    case ImageFormat::Png:
      break;
  }
  // The whole header is built before its first byte goes out, so that
  // running out of memory for the texts leaves nothing written.
  const std::vector<std::uint8_t> bytes =
      pngHeader(layout.width, layout.height, plan_.job.texts);
  put(bytes.data(), bytes.size());
}

void Emitter::band(std::int64_t index, const Encoded& encoded) {
  put(encoded.bytes.data.get(), encoded.size);
  if (plan_.job.format == ImageFormat::Png) {
    adler_ = combineAdler(adler_, encoded.raw);
  }
  const Layout& layout = plan_.layout;
  if (rowsDone_ != nullptr && index % layout.pieces == layout.pieces - 1) {
    const Band b = bandAt(layout, index);
    rowsDone_->fetch_add(b.range.yEnd - b.range.yBegin);
  }
}

void Emitter::trailer() {
  if (plan_.job.format != ImageFormat::Png) return;
  const std::array<std::uint8_t, 28> bytes = pngTrailer(adler_);
  put(bytes.data(), bytes.size());
}

// The workers' meeting point. Band b goes to slot b % window once the
// writer has passed band b - window, so at most a window of encoded bands
// wait at any time.
struct Shared {
  std::mutex mutex;
  std::condition_variable bandDone;  // the writer waits on it
  std::condition_variable slotFree;  // the workers wait on it
  std::int64_t next = 0;
  std::int64_t written = 0;
  std::vector<char> ready;
  bool stop = false;
  std::exception_ptr error;
};

void work(const Plan& plan, Worker& worker, std::vector<Encoded>& slots,
          Shared& shared) {
  const auto window = static_cast<std::int64_t>(slots.size());
  const std::int64_t bands = plan.layout.bands;
  try {
    for (;;) {
      std::int64_t b = 0;
      {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.slotFree.wait(lock, [&] {
          return shared.stop || shared.next >= bands ||
                 shared.next < shared.written + window;
        });
        if (shared.stop || shared.next >= bands) return;
        b = shared.next++;
      }
      const auto slot = static_cast<std::size_t>(b % window);
      renderBand(plan, bandAt(plan.layout, b), worker, slots[slot]);
      {
        const std::lock_guard<std::mutex> lock(shared.mutex);
        shared.ready[slot] = 1;
      }
      shared.bandDone.notify_one();
    }
  } catch (...) {
    if (plan.mirror != nullptr) plan.mirror->fail();
    {
      const std::lock_guard<std::mutex> lock(shared.mutex);
      if (!shared.error) shared.error = std::current_exception();
      shared.stop = true;
    }
    shared.bandDone.notify_one();
    shared.slotFree.notify_all();
  }
}

void stopWorkers(Shared& shared) {
  {
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.stop = true;
  }
  shared.slotFree.notify_all();
}

// Tells the workers to stop however the writer leaves, before their
// threads are joined.
class StopOnExit {
 public:
  explicit StopOnExit(Shared& shared) : shared_(shared) {}
  ~StopOnExit() { stopWorkers(shared_); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  Shared& shared_;
};

void writeThreaded(const Plan& plan, std::vector<Worker>& workers,
                   std::vector<Encoded>& slots, Emitter& emitter) {
  Shared shared;
  shared.ready.assign(slots.size(), 0);
  const auto window = static_cast<std::int64_t>(slots.size());
  const Workers threads(
      static_cast<std::int64_t>(workers.size()), kWorkerStackBytes,
      [&](std::int64_t i) {
        work(plan, workers[static_cast<std::size_t>(i)], slots, shared);
      },
      [&] { stopWorkers(shared); });
  const StopOnExit stopper(shared);
  for (std::int64_t b = 0; b < plan.layout.bands; ++b) {
    const auto slot = static_cast<std::size_t>(b % window);
    {
      std::unique_lock<std::mutex> lock(shared.mutex);
      shared.bandDone.wait(
          lock, [&] { return shared.ready[slot] != 0 || shared.error; });
      if (shared.error) std::rethrow_exception(shared.error);
    }
    emitter.band(b, slots[slot]);
    {
      const std::lock_guard<std::mutex> lock(shared.mutex);
      shared.ready[slot] = 0;
      ++shared.written;
    }
    shared.slotFree.notify_all();
  }
}

// The bytes of a pixel in the file before any compression: its colour, or
// its count for NPY.
std::int64_t bytesPerPixel(ImageFormat format) {
  return format == ImageFormat::Npy ? 8 : 3;
}

void checkJob(const ImageJob& job) {
  const Viewport& v = job.view;
  if (v.width < 1 || v.height < 1) {
    throw std::invalid_argument("the image has no pixels");
  }
  if (job.threads < 1) throw std::invalid_argument("no threads");
  if (job.deep && (job.deep->view().width != v.width ||
                   job.deep->view().height != v.height)) {
    throw std::invalid_argument("the deep view is not the image's size");
  }
  if (job.samples < 1 || job.samples > kMaxImageSamples) {
    throw std::invalid_argument("samples out of range");
  }
  if (job.samples > 1 &&
      (job.format == ImageFormat::Npy || job.source || job.deep)) {
    throw std::invalid_argument("counts are not averaged");
  }
  // The sub-pixels' view, N side + N - 1 a side, must have sizes.
  for (const std::int64_t side : {v.width, v.height}) {
    const std::optional<std::int64_t> fine = exactProduct(side, job.samples);
    if (!fine || *fine > kMaxInt - job.samples) {
      throw std::length_error("the sub-pixels are too many");
    }
  }
  if (job.format == ImageFormat::Png) checkPng(v.width, v.height, job.texts);
  // The whole file, with room for any header, must have a size.
  const std::optional<std::int64_t> pixels = exactProduct(v.width, v.height);
  const std::optional<std::int64_t> bytes =
      pixels ? exactProduct(*pixels, bytesPerPixel(job.format)) : std::nullopt;
  if (!bytes || *bytes > kMaxInt - 4096) {
    throw std::length_error("the image is too large for a file");
  }
}

Plan makePlan(const ImageJob& job, const PngEncoding& encoding) {
  Plan plan;
  plan.job = job;
  plan.encoding = encoding;
  plan.kernel = fastestRowKernel();
  if (job.samples > 1) plan.fine = sampleView(job.view, job.samples);
  plan.layout =
      makeLayout(job.view.width, job.view.height,
                 job.deep || job.source ? image_detail::kDeepBandPixels
                                        : image_detail::kBandPixels);
  const Layout& layout = plan.layout;
  plan.colors = makeCountColors(job.palette, layout.width * layout.height);
  const bool png = job.format == ImageFormat::Png;
  // A piece renders one more pixel for Sub; a band of whole rows none.
  const std::int64_t pixels = layout.pieces > 1
                                  ? kPieceColumns + (png ? 1 : 0)
                                  : layout.rowsPerBand * layout.width;
  plan.bandPixels = static_cast<std::size_t>(pixels);
  plan.filteredSize =
      3 * plan.bandPixels + static_cast<std::size_t>(layout.rowsPerBand);
  // A PNG's bands take what its deflater says, once there is one.
  if (!png) {
    plan.encodedSize =
        static_cast<std::size_t>(bytesPerPixel(job.format)) * plan.bandPixels;
  }
  return plan;
}

Worker makeWorker(const Plan& plan) {
  Worker worker;
  worker.counts.allocate(plan.bandPixels);
  const ImageJob& job = plan.job;
  if (needsStates(job.palette.coloring) && job.format != ImageFormat::Npy) {
    worker.states.allocate(plan.bandPixels);
  }
  if (job.samples > 1) {
    worker.sampled = image_detail::makeSampleScratch(
        job.samples, needsStates(job.palette.coloring));
  }
  if (job.format == ImageFormat::Png) {
    worker.rgb.allocate(3 * plan.bandPixels);
    worker.png =
        std::make_unique<PngBandEncoder>(plan.encoding, plan.filteredSize);
  }
  return worker;
}

}  // namespace

void streamImageWith(const ImageJob& job, const PngEncoding& encoding,
                     const ByteSink& sink,
                     std::atomic<std::int64_t>* rowsDone) {
  checkJob(job);
  Plan plan = makePlan(job, encoding);
  const std::int64_t count = std::min(job.threads, plan.layout.bands);
  std::vector<Worker> workers;
  workers.reserve(static_cast<std::size_t>(count));
  for (std::int64_t t = 0; t < count; ++t) workers.push_back(makeWorker(plan));
  if (job.format == ImageFormat::Png) {
    plan.encodedSize = workers[0].png->chunkBound();
  }
  // Bands cost very different times (the set's interior costs the whole
  // limit): a window of several bands per worker lets the others go on
  // past a slow one while the writer waits for it.
  std::vector<Encoded> slots(
      static_cast<std::size_t>(count == 1 ? 1 : kBandsPerWorker * count));
  for (Encoded& slot : slots) slot.bytes.allocate(plan.encodedSize);

  // A sampled pixel is its sub-pixels' mean: none is copied from a mirror.
  const bool symmetric =
      job.samples == 1 && !job.source &&
      (job.deep ? deepMirrorsRows(job.deep->view()) : mirrorsRows(job.view));
  const std::unique_ptr<MirrorStore> mirror =
      makeMirrorStore(symmetric, bytesPerPixel(job.format), plan.layout);
  plan.mirror = mirror.get();

  Emitter emitter(plan, sink, rowsDone);
  emitter.header();
  if (count == 1) {
    for (std::int64_t b = 0; b < plan.layout.bands; ++b) {
      renderBand(plan, bandAt(plan.layout, b), workers[0], slots[0]);
      emitter.band(b, slots[0]);
    }
  } else {
    writeThreaded(plan, workers, slots, emitter);
  }
  emitter.trailer();
}

void streamImage(const ImageJob& job, const ByteSink& sink,
                 std::atomic<std::int64_t>* rowsDone) {
  streamImageWith(job, PngEncoding{}, sink, rowsDone);
}

}  // namespace mandelbrot
