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
  ZlibChecksum raw;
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
                                job.samples, range, pixels, worker.sampled,
                                job.deep.get());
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

// The file's bytes before its first band.
std::vector<std::uint8_t> headerOf(const ImageJob& job) {
  const Viewport& v = job.view;
  if (job.format == ImageFormat::Png) {
    return pngHeader(v.width, v.height, job.texts);
  }
  const std::string text = job.format == ImageFormat::Ppm
                               ? ppmHeader(v.width, v.height)
                               : npyHeader(v.width, v.height);
  return {text.begin(), text.end()};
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

  const Plan& plan_;
  const ByteSink& sink_;
  std::atomic<std::int64_t>* rowsDone_;
  std::uint32_t adler_ = 1;  // of the empty stream
};

void Emitter::header() {
  // The whole header is built before its first byte goes out, so that
  // running out of memory for the texts leaves nothing written.
  const std::vector<std::uint8_t> bytes = headerOf(plan_.job);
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

// The bands a render makes, in order: the k-th of them is band
// first + (k / run) * every + k % run, for the count of them below the
// layout's bands.
struct Selected {
  BandSelection selection;
  std::int64_t count = 0;

  std::int64_t band(std::int64_t k) const {
    return selection.first + (k / selection.run) * selection.every +
           k % selection.run;
  }
};

Selected selectBands(const BandSelection& s, std::int64_t bands) {
  if (s.first < 0 || s.run < 1 || s.every - s.run < s.first) {
    throw std::invalid_argument("the selection of bands is not runs in turn");
  }
  Selected selected{s, 0};
  if (s.first >= bands) return selected;
  const std::int64_t runs = (bands - 1 - s.first) / s.every + 1;
  const std::int64_t lastStart = s.first + (runs - 1) * s.every;
  selected.count = (runs - 1) * s.run + std::min(s.run, bands - lastStart);
  return selected;
}

// Takes the rendered bands in order, on the calling thread.
using Deliver = std::function<void(std::int64_t band, const Encoded&)>;

// The workers' meeting point. The k-th selected band goes to slot
// k % window once the writer has passed the (k - window)-th, so at most a
// window of encoded bands wait at any time.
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

void work(const Plan& plan, const Selected& selected, Worker& worker,
          std::vector<Encoded>& slots, Shared& shared) {
  const auto window = static_cast<std::int64_t>(slots.size());
  try {
    for (;;) {
      std::int64_t k = 0;
      {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.slotFree.wait(lock, [&] {
          return shared.stop || shared.next >= selected.count ||
                 shared.next < shared.written + window;
        });
        if (shared.stop || shared.next >= selected.count) return;
        k = shared.next++;
      }
      const auto slot = static_cast<std::size_t>(k % window);
      renderBand(plan, bandAt(plan.layout, selected.band(k)), worker,
                 slots[slot]);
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

void writeThreaded(const Plan& plan, const Selected& selected,
                   std::vector<Worker>& workers, std::vector<Encoded>& slots,
                   const Deliver& deliver) {
  Shared shared;
  shared.ready.assign(slots.size(), 0);
  const auto window = static_cast<std::int64_t>(slots.size());
  const Workers threads(
      static_cast<std::int64_t>(workers.size()), kWorkerStackBytes,
      [&](std::int64_t i) {
        work(plan, selected, workers[static_cast<std::size_t>(i)], slots,
             shared);
      },
      [&] { stopWorkers(shared); });
  const StopOnExit stopper(shared);
  for (std::int64_t k = 0; k < selected.count; ++k) {
    const auto slot = static_cast<std::size_t>(k % window);
    {
      std::unique_lock<std::mutex> lock(shared.mutex);
      shared.bandDone.wait(
          lock, [&] { return shared.ready[slot] != 0 || shared.error; });
      if (shared.error) std::rethrow_exception(shared.error);
    }
    deliver(selected.band(k), slots[slot]);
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

// Deep pixels cost far more than others: their bands are smaller, so that
// a small image still spreads over the threads.
Layout layoutOf(const ImageJob& job) {
  return makeLayout(job.view.width, job.view.height,
                    job.deep || job.source ? image_detail::kDeepBandPixels
                                           : image_detail::kBandPixels);
}

void checkJob(const ImageJob& job) {
  const Viewport& v = job.view;
  if (v.width < 1 || v.height < 1) {
    throw std::invalid_argument("the image has no pixels");
  }
  if (job.threads < 1) throw std::invalid_argument("no threads");
  if (job.samples < 1 || job.samples > kMaxImageSamples) {
    throw std::invalid_argument("samples out of range");
  }
  if (job.samples > 1 && (job.format == ImageFormat::Npy || job.source)) {
    throw std::invalid_argument("counts are not averaged");
  }
  // The sub-pixels' view, N side + N - 1 a side, must have sizes.
  for (const std::int64_t side : {v.width, v.height}) {
    const std::optional<std::int64_t> fine = exactProduct(side, job.samples);
    if (!fine || *fine > kMaxInt - job.samples) {
      throw std::length_error("the sub-pixels are too many");
    }
  }
  // A deep job's renderer is of its sub-pixels' view.
  const std::int64_t n = job.samples;
  if (job.deep && (job.deep->view().width != n * v.width + n - 1 ||
                   job.deep->view().height != n * v.height + n - 1)) {
    throw std::invalid_argument("the deep view is not the image's size");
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
  // A deep job's view may be past the doubles: its renderer has the sub-pixels.
  if (job.samples > 1 && !job.deep) {
    plan.fine = sampleView(job.view, job.samples);
  }
  plan.layout = layoutOf(job);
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

// Renders the selected bands with their workers and slots, all memory had
// before the first band is delivered; header runs first, after that. One
// thread renders on the caller's, unless deliver may wait: then it is a
// worker of its own, which goes on while deliver waits.
void renderSelected(Plan& plan, const Selected& selected,
                    const std::function<void()>& header, const Deliver& deliver,
                    bool deliverMayWait) {
  const std::int64_t count =
      std::max<std::int64_t>(1, std::min(plan.job.threads, selected.count));
  std::vector<Worker> workers;
  workers.reserve(static_cast<std::size_t>(count));
  for (std::int64_t t = 0; t < count; ++t) workers.push_back(makeWorker(plan));
  if (plan.job.format == ImageFormat::Png) {
    plan.encodedSize = workers[0].png->chunkBound();
  }
  // Bands cost very different times (the set's interior costs the whole
  // limit): a window of several bands per worker lets the others go on
  // past a slow one while the writer waits for it.
  const bool inCaller = count == 1 && !deliverMayWait;
  std::vector<Encoded> slots(
      static_cast<std::size_t>(inCaller ? 1 : kBandsPerWorker * count));
  for (Encoded& slot : slots) slot.bytes.allocate(plan.encodedSize);

  // The store needs every band, the kept ones before their images.
  const bool everyBand = selected.selection.first == 0 &&
                         selected.selection.run == selected.selection.every;
  // A sampled pixel is its sub-pixels' mean: none is copied from a mirror.
  const ImageJob& job = plan.job;
  const bool symmetric =
      everyBand && job.samples == 1 && !job.source &&
      (job.deep ? deepMirrorsRows(job.deep->view()) : mirrorsRows(job.view));
  const std::unique_ptr<MirrorStore> mirror =
      makeMirrorStore(symmetric, bytesPerPixel(job.format), plan.layout);
  plan.mirror = mirror.get();

  header();
  if (inCaller) {
    for (std::int64_t k = 0; k < selected.count; ++k) {
      const std::int64_t b = selected.band(k);
      renderBand(plan, bandAt(plan.layout, b), workers[0], slots[0]);
      deliver(b, slots[0]);
    }
  } else {
    writeThreaded(plan, selected, workers, slots, deliver);
  }
  plan.mirror = nullptr;
}

}  // namespace

void streamImageWith(const ImageJob& job, const PngEncoding& encoding,
                     const ByteSink& sink,
                     std::atomic<std::int64_t>* rowsDone) {
  checkJob(job);
  Plan plan = makePlan(job, encoding);
  const Selected all = selectBands({}, plan.layout.bands);
  Emitter emitter(plan, sink, rowsDone);
  renderSelected(
      plan, all, [&] { emitter.header(); },
      [&](std::int64_t b, const Encoded& encoded) { emitter.band(b, encoded); },
      false);
  emitter.trailer();
}

void streamImage(const ImageJob& job, const ByteSink& sink,
                 std::atomic<std::int64_t>* rowsDone) {
  streamImageWith(job, PngEncoding{}, sink, rowsDone);
}

ZlibChecksum joinChecksums(const ZlibChecksum& first,
                           const ZlibChecksum& then) {
  return {combineAdler(first.adler, then), first.length + then.length};
}

BandedFile bandedFile(const ImageJob& job) {
  checkJob(job);
  BandedFile file;
  file.bands = layoutOf(job).bands;
  file.bytesPerPixel = bytesPerPixel(job.format);
  file.header = headerOf(job);
  return file;
}

std::vector<std::uint8_t> fileTrailer(const ImageJob& job,
                                      const ZlibChecksum& whole) {
  if (job.format != ImageFormat::Png) return {};
  const std::array<std::uint8_t, 28> bytes = pngTrailer(whole.adler);
  return {bytes.begin(), bytes.end()};
}

void streamBands(const ImageJob& job, const BandSelection& selection,
                 const BandSink& sink) {
  checkJob(job);
  Plan plan = makePlan(job, PngEncoding{});
  const Selected selected = selectBands(selection, plan.layout.bands);
  if (selected.count == 0) return;
  const Layout& layout = plan.layout;
  renderSelected(
      plan, selected, [] {},
      [&](std::int64_t b, const Encoded& encoded) {
        const Band band = bandAt(layout, b);
        sink(EncodedBand{
            b,
            band.range.yBegin * layout.width + band.range.xBegin,
            {encoded.bytes.data.get(), encoded.size},
            job.format == ImageFormat::Png ? encoded.raw : ZlibChecksum{}});
      },
      true);
}

}  // namespace mandelbrot
