#include "render_mpi.hpp"

#include <mpi.h>
#include <string.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "cleanup.hpp"
#include "command_line.hpp"
#include "message_layer.hpp"
#include "render.hpp"
#include "render_options.hpp"
#include "report.hpp"
#include "round_exchange.hpp"
#include "shared_file.hpp"
#include "shared_render.hpp"

#ifndef MANDELBROT_VERSION
#error "MANDELBROT_VERSION must be defined by the build"
#endif

namespace mandelbrot {

namespace {

constexpr std::string_view kProgram = "mandelbrot-render-mpi";

std::string mpiUsage() {
  return "Usage: mpirun [MPIRUN OPTION]... mandelbrot-render-mpi "
         "[OPTION]...\n"
         "Render the Mandelbrot set on every rank of an MPI job into the "
         "file that\n"
         "mandelbrot-render writes for the same options, byte for byte: a "
         "PNG or PPM\n"
         "file, or the escape counts as a NumPy file.\n"
         "\n" +
         renderOptionHelp() +
         "\n"
         "The options are mandelbrot-render's, and the image is the same. "
         "Runs of bands\n"
         "of rows are dealt to the ranks in turn; each rank renders its "
         "own on --threads\n"
         "threads (give mpirun --bind-to none, or the threads of a rank "
         "share its core)\n"
         "and writes them into a temporary file in the output's folder "
         "through MPI-IO,\n"
         "which rank 0 renames into place once every rank has written and "
         "synced. The\n"
         "folder must be on a file system every rank sees. Only a regular "
         "file can be\n"
         "written: not standard output, a device or a FIFO. Exit status: 0 "
         "on success,\n"
         "1 when the file cannot be written, a rank fails or memory runs "
         "out, 2 for a\n"
         "bad command line.\n";
}

// A line of what a rank that a signal stops, when it is the one to remove
// the unfinished file, writes.
std::string signalReport(int signal, int rank) {
  const char* name = ::sigabbrev_np(signal);
  const std::string what =
      name != nullptr ? std::string("SIG") + name : std::to_string(signal);
  return std::string(kProgram) + ": rank " + std::to_string(rank) +
         " stopped by " + what +
         " before the image was complete; the unfinished file is removed";
}

// Help and version are rank 0's to write; every rank ends with its status.
int writeOut(RoundExchange& ranks, const std::string& text) {
  std::string error;
  if (ranks.rank() == 0) error = writeStandardOutput(text);
  return noneFailed(ranks, error) ? 0 : 1;
}

int run(int argc, char** argv, RoundExchange& ranks,
        const ShareMoment& moment) {
  const ParsedArguments parsed = parseArguments(std::span<const char* const>(
      argv + 1, static_cast<std::size_t>(std::max(argc - 1, 0))));
  const bool first = ranks.rank() == 0;
  switch (parsed.action) {
    case CommandAction::UsageError:
      // Every rank reads the same arguments.
      if (first) reportMpi(parsed.error);
      return 2;
    case CommandAction::Help:
      return writeOut(ranks, mpiUsage());
    case CommandAction::Version:
      return writeOut(ranks,
                      std::string(kProgram) + " " + MANDELBROT_VERSION + "\n");
    case CommandAction::Run:
      break;
  }
  if (first && !parsed.warning.empty()) {
    reportMpi("warning: " + parsed.warning);
  }
  return renderShared(parsed.options, ranks, moment);
}

}  // namespace

int runRenderMpi(int argc, char** argv, const ShareMoment& moment) {
  preferQuietMpiIo();
  preferPlainMessages();
  int provided = 0;
  // Only the calling thread speaks MPI; the render threads never do.
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int status = 1;
  {
    RoundExchange ranks(MPI_COMM_WORLD);
    // After MPI's start, so that these handlers are the ones that stay.
    installCleanupHandlers();
    const int rank = ranks.rank();
    reportSignalsThatRemove(
        [rank](int signal) { return signalReport(signal, rank); });
    status = run(argc, argv, ranks, moment);
  }
  MPI_Finalize();
  return status;
}

}  // namespace mandelbrot
