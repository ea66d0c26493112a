#include "shared_render.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "band_deal.hpp"
#include "image_stream.hpp"
#include "output_file.hpp"
#include "render.hpp"
#include "report.hpp"
#include "shared_file.hpp"
#include "shared_reference.hpp"

namespace mandelbrot {

namespace {

std::string writeError(const std::string& output, const std::string& why) {
  return describe(OutputError(OutputError::Step::Write, output, why));
}

// Unwinds the band pipeline once a round has said that a rank failed.
struct JobStopped {};

// A rank's bands, written a run at a time: the round of which every rank's
// run is part tells where each run goes (the bytes of the runs before it,
// for a PNG; PPM and NPY bands have their place from their first pixel) and
// whether any rank has failed, after which every rank stops at that round.
class RoundWriter {
 public:
  RoundWriter(RoundExchange& ranks, const BandDeal& deal, const BandedFile& cut,
              bool png, SharedFile& file, const std::string& output)
      : ranks_(ranks),
        deal_(deal),
        cut_(cut),
        png_(png),
        file_(file),
        output_(output),
        end_(cut.header.size()) {}

  void write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const std::string why = writeShared(file_, offset, bytes);
    if (!why.empty()) fail(writeError(output_, why));
  }

  void take(const EncodedBand& band) {
    if (run_.empty()) runStart_ = band.firstPixel;
    run_.insert(run_.end(), band.bytes.begin(), band.bytes.end());
    checksum_ = joinChecksums(checksum_, band.checksum);
    if (endsRun(deal_, band.index)) round();
    if (stopped_) throw JobStopped{};
  }

  void fail(const std::string& why) {
    if (error_.empty()) error_ = why;
  }

  // The rounds in which this rank has no run left, or none once stopped.
  void finish() {
    while (!stopped_ && rounds_ < deal_.rounds) {
      run_.clear();
      checksum_ = {};
      round();
    }
  }

  bool stopped() const { return stopped_; }
  const std::string& error() const { return error_; }
  std::uint64_t end() const { return end_; }
  const ZlibChecksum& whole() const { return whole_; }

 private:
  void round() {
    const RoundSum sum =
        ranks_.exchange({run_.size(), checksum_, !error_.empty()});
    ++rounds_;
    if (sum.firstFailed >= 0) {
      stopped_ = true;
      if (sum.firstFailed == ranks_.rank()) reportMpi(error_);
      return;
    }
    if (!run_.empty()) {
      const std::uint64_t offset =
          png_ ? end_ + sum.bytesBefore
               : cut_.header.size() +
                     static_cast<std::uint64_t>(cut_.bytesPerPixel * runStart_);
      write(offset, run_);
    }
    end_ += sum.bytes;
    whole_ = joinChecksums(whole_, sum.checksum);
    run_.clear();
    checksum_ = {};
  }

  RoundExchange& ranks_;
  const BandDeal& deal_;
  const BandedFile& cut_;
  bool png_;
  SharedFile& file_;
  const std::string& output_;
  std::vector<std::uint8_t> run_;  // this rank's run of the round, so far
  std::int64_t runStart_ = 0;      // its first pixel
  ZlibChecksum checksum_;          // of its rows before compression
  std::uint64_t end_;              // where the next round starts
  ZlibChecksum whole_;             // of every round so far
  std::int64_t rounds_ = 0;
  bool stopped_ = false;
  std::string error_;
};

// Renders this rank's bands into the open file; rank 0 writes the header
// and, when every round has passed, the trailer.
void renderRounds(const ImageJob& job, const BandedFile& cut,
                  RoundWriter& writer, const BandDeal& deal, int rank) {
  if (rank == 0) writer.write(0, cut.header);
  try {
    streamBands(job, shareOf(deal, rank),
                [&](const EncodedBand& band) { writer.take(band); });
  } catch (const JobStopped&) {
  } catch (const std::system_error& error) {
    writer.fail(std::string("cannot start a thread: ") + error.what());
  } catch (const std::exception& error) {
    writer.fail(error.what());
  }
  writer.finish();
  if (!writer.stopped() && rank == 0) {
    writer.write(writer.end(), fileTrailer(job, writer.whole()));
  }
}

// Rank 0's temporary file beside the output, made only once every rank's
// handlers know its name: a rank lost at any moment leaves survivors that
// remove the file if it exists. nullopt when it could not be made.
std::optional<std::string> sharedTemporary(const RenderOptions& options,
                                           RoundExchange& ranks,
                                           std::optional<OutputFile>& made,
                                           const ShareMoment& moment) {
  const auto at = [&](std::string_view name) {
    if (moment) moment(name, ranks.rank());
  };
  std::string error;
  std::string temp;
  if (ranks.rank() == 0) {
    try {
      temp = replacementName(options.output);
    } catch (const OutputError& failure) {
      error = describe(failure);
    }
  }
  if (!noneFailed(ranks, error)) return std::nullopt;
  if (ranks.rank() == 0) at("named");
  auto size = static_cast<std::uint64_t>(temp.size());
  MPI_Bcast(&size, 1, MPI_UINT64_T, 0, ranks.comm());
  temp.resize(static_cast<std::size_t>(size));
  MPI_Bcast(temp.data(), static_cast<int>(size), MPI_CHAR, 0, ranks.comm());
  adoptUnfinishedOutput(temp);
  at("known");
  // A broadcast may return on rank 0 before the others have the name.
  MPI_Barrier(ranks.comm());
  if (ranks.rank() == 0) {
    try {
      made = createReplacement(options.output, temp);
      at("made");
    } catch (const OutputError& failure) {
      error = describe(failure);
    }
  }
  if (!noneFailed(ranks, error)) {
    // The name may be another process's file now: not ours to remove.
    adoptUnfinishedOutput("");
    return std::nullopt;
  }
  return temp;
}

int failed() {
  removeUnfinishedOutput();
  return 1;
}

// The cut of the job's file, or why the job is refused.
std::string cutFile(const ImageJob& job, BandedFile& cut) {
  std::string error;
  try {
    cut = bandedFile(job);
  } catch (const std::length_error&) {
    error = "out of memory";  // no byte count fits the file
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  return error;
}

// The options' job and its cut, deep from the one shared reference; false
// once one rank has said why it failed.
bool prepareJob(const RenderOptions& options, RoundExchange& ranks,
                ImageJob& job, BandedFile& cut, DeepPreparation& cost) {
  job = imageJob(options);
  // Every rank has the same job, and so the same error; a job refused is
  // refused before any reference orbit is computed for it.
  std::string error = cutFile(job, cut);
  if (error.empty() && options.deep) {
    job.deep = shareDeepRenderer(deepView(options), options.radius,
                                 options.maxIterations, ranks, cost);
    if (!job.deep) return false;
    // A deep view's bands are smaller.
    error = cutFile(job, cut);
  }
  if (!error.empty() && ranks.rank() == 0) reportMpi(error);
  return error.empty();
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, " %.2f s", value);
  return text;
}

// Rank 0's --verbose line, of every rank's work; each rank calls it.
void reportRender(const ImageJob& job, const DeepPreparation& cost,
                  double renderSeconds, RoundExchange& ranks) {
  const DeepStats stats = job.deep ? job.deep->stats() : DeepStats{};
  const std::array<std::int64_t, 4> mine = {cost.steps, stats.pixels,
                                            stats.redone, stats.byDefinition};
  std::array<std::int64_t, 4> all{};
  MPI_Reduce(mine.data(), all.data(), 4, MPI_INT64_T, MPI_SUM, 0, ranks.comm());
  double share = 0.0;
  MPI_Reduce(&cost.shareSeconds, &share, 1, MPI_DOUBLE, MPI_MAX, 0,
             ranks.comm());
  if (ranks.rank() != 0) return;
  const std::string on = " on " + std::to_string(ranks.ranks()) +
                         (ranks.ranks() == 1 ? " rank" : " ranks");
  if (!job.deep) {
    reportMpi("rendered in doubles" + on + ": " +
              std::to_string(job.view.width * job.view.height) + " pixels in" +
              seconds(renderSeconds));
    return;
  }
  reportMpi(
      "rendered deep at " + std::to_string(deepPrecision(job.deep->view())) +
      " bits" + on + ": reference orbit of " + std::to_string(all[0]) +
      " steps in" + seconds(cost.orbitSeconds) + " on rank 0, " +
      std::to_string(cost.bytes) + " bytes sent and imported in" +
      seconds(share) + ", " + std::to_string(all[1]) + " pixels counted in" +
      seconds(renderSeconds) + ", " + std::to_string(all[2]) + " redone (" +
      std::to_string(all[3]) + " by the definition)");
}

}  // namespace

int renderShared(const RenderOptions& options, RoundExchange& ranks,
                 const ShareMoment& moment) {
  ImageJob job;
  BandedFile cut;
  DeepPreparation cost;
  if (!prepareJob(options, ranks, job, cut, cost)) return 1;
  std::optional<OutputFile> made;
  const std::optional<std::string> temp =
      sharedTemporary(options, ranks, made, moment);
  if (!temp) return 1;
  SharedFile file;
  const std::string why = openShared(ranks.comm(), *temp, file);
  if (!noneFailed(ranks, why.empty() ? why : writeError(options.output, why))) {
    closeShared(file);
    return failed();
  }
  const BandDeal deal = dealBands(cut.bands, ranks.ranks(), job.threads);
  RoundWriter writer(ranks, deal, cut, job.format == ImageFormat::Png, file,
                     options.output);
  const auto start = std::chrono::steady_clock::now();
  renderRounds(job, cut, writer, deal, ranks.rank());
  const std::chrono::duration<double> rendering =
      std::chrono::steady_clock::now() - start;
  const std::string closing = closeShared(file);
  if (writer.stopped()) return failed();
  if (!noneFailed(ranks, !writer.error().empty() ? writer.error()
                         : closing.empty()
                             ? closing
                             : writeError(options.output, closing))) {
    return failed();
  }
  // Every rank's bytes are on disk: rank 0 syncs its own and renames.
  std::string error;
  if (ranks.rank() == 0) {
    try {
      commitOutput(*made);
    } catch (const OutputError& failure) {
      error = describe(failure);
    }
  }
  if (!noneFailed(ranks, error)) return failed();
  adoptUnfinishedOutput("");
  if (options.verbose) reportRender(job, cost, rendering.count(), ranks);
  return 0;
}

}  // namespace mandelbrot
