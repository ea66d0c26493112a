// mandelbrot-zoom-mpi under mpirun as a child process: its video against
// mandelbrot-zoom's for the same options, its keyframes rendered by the
// ranks they are dealt to, and a failing rank ending the job with one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mpi_job.hpp"
#include "render_program.hpp"

namespace mandelbrot {
namespace {

using namespace process;
using mpi_job::runJob;
using render_program::readFile;
using render_program::Scratch;
namespace fs = std::filesystem;

const std::string kZoom = MANDELBROT_ZOOM_EXE;
const std::string kZoomMpi = MANDELBROT_ZOOM_MPI_EXE;

Result zoomJob(int ranks, const std::vector<std::string>& args) {
  return runJob(mpi_job::mpirun(ranks, kZoomMpi, args));
}

std::vector<std::string> with(std::vector<std::string> args,
                              const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Every file of a folder, by name, with its bytes.
std::map<std::string, std::string> folderFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = readFile(entry.path().string());
  }
  return files;
}

int lineCount(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

struct Video {
  const char* what;
  std::vector<std::string> args;
};

const Video kVideos[] = {
    {"in doubles",
     {"-w", "64", "-H", "36", "--duration", "1", "--fps", "10",
      "--center=-0.7436,0.1318", "--to", "2000", "-t", "2"}},
    {"deep, cyclic, two samples a side",
     {"-w",
      "64",
      "-H",
      "36",
      "--duration",
      "1",
      "--fps",
      "10",
      "--center=-0.74364388703715870475,0.13182590420531",
      "--from",
      "1e12",
      "--to",
      "1e17",
      "-i",
      "600",
      "--coloring",
      "cyclic",
      "--samples",
      "2",
      "-t",
      "1"}},
};

TEST(MpiZoom, SameVideoAsMandelbrotZoomWithKeyframesDealtToTheRanks) {
  for (const Video& video : kVideos) {
    SCOPED_TRACE(video.what);
    const Scratch folder;
    const Result alone = runJob(
        with({kZoom}, with(video.args, {"-o", folder / "alone.mp4", "-v"})));
    ASSERT_EQ(alone.status, 0) << alone.err;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(
        alone.err, found, std::regex("from ([0-9]+) keyframes: \\1 rendered")))
        << alone.err;
    const int keyframes = std::stoi(found[1]);
    ASSERT_GT(keyframes, 2);
    const std::string expected = readFile(folder / "alone.mp4");
    ASSERT_FALSE(expected.empty());
    for (const int ranks : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(ranks) + " ranks");
      const std::string output = folder / ("job" + std::to_string(ranks));
      const Result job =
          zoomJob(ranks, with(video.args, {"-o", output + ".mp4", "-v"}));
      ASSERT_EQ(job.status, 0) << job.err;
      EXPECT_EQ(readFile(output + ".mp4"), expected);
      EXPECT_EQ(folderFiles(output + ".mp4.keyframes"),
                folderFiles(folder / "alone.mp4.keyframes"));
      // Rank r renders keyframes r, r + ranks, ...; rank 0 renders none.
      for (int r = 0; r < ranks; ++r) {
        const int dealt = (keyframes - r + ranks - 1) / ranks;
        EXPECT_NE(job.err.find("rank " + std::to_string(r) + " rendered " +
                               std::to_string(dealt) + ", read 0"),
                  std::string::npos)
            << job.err;
      }
      EXPECT_NE(job.err.find(" from " + std::to_string(keyframes) +
                             " keyframes: 0 rendered, " +
                             std::to_string(keyframes) + " read"),
                std::string::npos)
          << job.err;
      EXPECT_EQ(lineCount(job.err), 2) << job.err;
    }
  }
}

// A keyframe whose file cannot be stored fails the rank it is dealt to,
// whichever that is: the job reports it once and the old video stays.
TEST(MpiZoom, AFailedKeyframeOnAnyRankEndsTheJobWithOneLine) {
  const Scratch folder;
  const std::vector<std::string> args = kVideos[0].args;
  const Result alone =
      runJob(with({kZoom}, with(args, {"-o", folder / "alone.mp4"})));
  ASSERT_EQ(alone.status, 0) << alone.err;
  const std::string cache = folder / "alone.mp4.keyframes";
  const std::map<std::string, std::string> files = folderFiles(cache);
  ASSERT_GT(files.size(), 2U);
  const std::string old = "an older video\n";
  std::ofstream(folder / "job.mp4") << old;
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    // A folder where the keyframe's file goes: read as missing, and no file
    // can be renamed over it.
    fs::remove(cache + "/" + name);
    fs::create_directory(cache + "/" + name);
    const Result job =
        zoomJob(2, with(args, {"-o", folder / "job.mp4", "--cache", cache}));
    EXPECT_EQ(job.status, 1);
    EXPECT_EQ(lineCount(job.err), 1) << job.err;
    EXPECT_TRUE(job.err.starts_with("mandelbrot-zoom-mpi: cannot write ") &&
                job.err.find(name) != std::string::npos)
        << job.err;
    EXPECT_EQ(readFile(folder / "job.mp4"), old);
    fs::remove(cache + "/" + name);
    std::ofstream(cache + "/" + name, std::ios::binary) << bytes;
  }
  // Rank 0's video in a folder that is not there, after the keyframes.
  const Result job =
      zoomJob(2, with(args, {"-o", folder / "none/job.mp4", "--cache", cache}));
  EXPECT_EQ(job.status, 1);
  EXPECT_EQ(lineCount(job.err), 1) << job.err;
  EXPECT_TRUE(job.err.starts_with("mandelbrot-zoom-mpi: cannot ")) << job.err;
  EXPECT_FALSE(fs::exists(folder / "none"));
  const std::vector<std::string> names = folder.names();
  EXPECT_EQ(names, (std::vector<std::string>{"alone.mp4", "alone.mp4.keyframes",
                                             "job.mp4"}));
}

TEST(MpiZoom, ABadCommandLineIsReportedOnce) {
  const Result job = zoomJob(3, {"-w", "64x", "-c", "0,0", "--to", "10"});
  EXPECT_EQ(job.status, 2);
  EXPECT_EQ(job.err, "mandelbrot-zoom-mpi: --width: '64x' is not an integer\n");
  EXPECT_TRUE(job.out.empty());
}

}  // namespace
}  // namespace mandelbrot
