/*
 * Runs one rank of an MPI job that makes a zoom video: each rank parses the same command line and
 * fills its share of a keyframe cache, then rank 0 alone builds the video from it. runZoomMpi
 * brackets run between MPI's start and end, and run either answers help, version and usage errors
 * or goes on to makeVideo. Failures become strings through attempt, and noneFailed turns the
 * ranks' strings into one verdict, so the ranks must reach the same noneFailed and MPI_Gather
 * calls in the same order.
 */
#include "zoom_mpi.hpp"

#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cleanup.hpp"
#include "command_line.hpp"
#include "message_layer.hpp"
#include "output_file.hpp"
#include "report.hpp"
#include "round_exchange.hpp"
#include "zoom.hpp"
#include "zoom_frames.hpp"
#include "zoom_options.hpp"

#ifndef MANDELBROT_VERSION
#error "MANDELBROT_VERSION must be defined by the build"
#endif

namespace mandelbrot {

namespace {

constexpr std::string_view kProgram = "mandelbrot-zoom-mpi";

std::string mpiUsage() {
  return "Usage: mpirun [MPIRUN OPTION]... mandelbrot-zoom-mpi [OPTION]...\n"
         "Make mandelbrot-zoom's video for the same options, its keyframes "
         "rendered on\n"
         "every rank of an MPI job: keyframe j goes to rank j mod the "
         "ranks, which stores\n"
         "it in the cache folder (a file system every rank sees); then "
         "rank 0 makes the\n"
         "video from the cache, as mandelbrot-zoom does. Exit status: 0 on "
         "success, 1\n"
         "when a rank fails, 2 for a bad command line. mandelbrot-zoom's "
         "options follow.\n"
         "\n" +
         zoomUsage();
}

// Any failure as mandelbrot-zoom words it; empty when there is none.
template <typename Work>
std::string attempt(Work&& work) {
  // Handlers are tried in order, so std::exception has to stay last: bad_alloc and system_error
  // derive from it and would lose their own wording.
  try {
    work();
  } catch (const OutputError& error) {
    return describeOutputError(error);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::system_error& error) {
    return std::string("cannot start a thread: ") + error.what();
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

// Help and version are rank 0's to write; every rank ends with its status.
int writeOut(RoundExchange& ranks, const std::string& text) {
  std::string error;
  if (ranks.rank() == 0) error = writeStandardOutput(text);
  return noneFailed(ranks, error, kProgram) ? 0 : 1;
}

// Rank 0's line of which rank rendered how many keyframes.
void reportRanks(RoundExchange& ranks, std::int64_t rendered,
                 std::int64_t read) {
  const std::int64_t mine[2] = {rendered, read};
  std::vector<std::int64_t> all(2 * static_cast<std::size_t>(ranks.ranks()));
  // Collective, so the ranks other than 0 must call it too before they return. The receive count
  // is per rank: rank r's pair lands at 2r and 2r + 1, so rank 3's are all[6] and all[7].
  MPI_Gather(mine, 2, MPI_INT64_T, all.data(), 2, MPI_INT64_T, 0, ranks.comm());
  if (ranks.rank() != 0) return;
  std::string line =
      "keyframes on " + std::to_string(ranks.ranks()) + " ranks:";
  for (int r = 0; r < ranks.ranks(); ++r) {
    const auto at = 2 * static_cast<std::size_t>(r);
    line += std::string(r == 0 ? " " : "; ") + "rank " + std::to_string(r) +
            " rendered " + std::to_string(all[at]) + ", read " +
            std::to_string(all[at + 1]);
  }
  reportMpi(line, kProgram);
}

int makeVideo(const ZoomOptions& options, RoundExchange& ranks) {
  std::int64_t rendered = 0;
  std::int64_t read = 0;
  // A throw is held as text so that a failing rank still arrives at noneFailed, where the others
  // wait for it.
  const std::string error = attempt([&] {
    const std::int64_t keyframes = zoomKeyframes(options);
    // With 10 keyframes on 4 ranks, rank 1 takes 1, 5 and 9 and rank 3 takes 3 and 7. A rank
    // numbered at or past the keyframe count takes none and reports zeros.
    for (std::int64_t j = ranks.rank(); j < keyframes; j += ranks.ranks()) {
      ++(cacheKeyframe(options, j) ? rendered : read);
    }
  });
  // Also the barrier: every keyframe is in the cache past it.
  if (!noneFailed(ranks, error, kProgram)) return 1;
  if (options.verbose) reportRanks(ranks, rendered, read);
  // The other ranks are finished here with status 0, so what follows must make no collective call,
  // and a failure in it is reported by rank 0 directly.
  if (ranks.rank() != 0) return 0;
  ZoomCounts counts;
  const std::string failure =
      attempt([&] { counts = makeZoom(options, false); });
  if (!failure.empty()) {
    removeUnfinishedOutput();
    reportMpi(failure, kProgram);
    return 1;
  }
  if (options.verbose && !options.exactFrames) {
    reportMpi(
        std::to_string(counts.frames) + " frames from " +
            std::to_string(counts.keyframesRendered + counts.keyframesRead) +
            " keyframes: " + std::to_string(counts.keyframesRendered) +
            " rendered, " + std::to_string(counts.keyframesRead) +
            " read from the cache",
        kProgram);
  }
  return 0;
}

int run(int argc, char** argv, RoundExchange& ranks) {
  const ZoomArguments parsed = parseZoomArguments(std::span<const char* const>(
      argv + 1, static_cast<std::size_t>(std::max(argc - 1, 0))));
  switch (parsed.action) {
    case CommandAction::UsageError:
      // Every rank reads the same arguments.
      if (ranks.rank() == 0) reportMpi(parsed.error, kProgram);
      return 2;
    case CommandAction::Help:
      return writeOut(ranks, mpiUsage());
    case CommandAction::Version:
      return writeOut(ranks,
                      std::string(kProgram) + " " + MANDELBROT_VERSION + "\n");
    case CommandAction::Run:
      break;
  }
  return makeVideo(parsed.options, ranks);
}

}  // namespace

int runZoomMpi(int argc, char** argv) {
  preferPlainMessages();
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int status = 1;
  {
    // Scoped so that the exchange is destroyed before MPI_Finalize, while MPI can still be called.
    RoundExchange ranks(MPI_COMM_WORLD);
    // After MPI's start, so that these handlers are the ones that stay.
    installCleanupHandlers();
    status = run(argc, argv, ranks);
  }
  MPI_Finalize();
  return status;
}

}  // namespace mandelbrot
