// mandelbrot-render-mpi under mpirun as a child process: the files it
// writes against mandelbrot-render's for the same options, and a job that
// fails — a rank killed, a full disk, a bad command line — ending with one
// line and leaving no file behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "mpi_job.hpp"
#include "render_program.hpp"

namespace mandelbrot {
namespace {

using namespace process;
using namespace render_program;
using mpi_job::finishJob;
using mpi_job::mpiLaunch;
using mpi_job::runJob;
using namespace std::chrono_literals;

const std::string kRenderMpi = MANDELBROT_RENDER_MPI_EXE;

std::vector<std::string> mpirun(int ranks, const std::vector<std::string>& args,
                                const std::string& program = kRenderMpi) {
  return mpi_job::mpirun(ranks, program, args);
}

const Launch kMpiLaunch = mpiLaunch();

struct View {
  const char* what;
  std::vector<std::string> args;
};

// Past 10^38, where a delta is no longer a double, beside a branch point of
// the dendrite.
const std::vector<std::string> kDeeperView = {
    "-w",
    "48",
    "-H",
    "40",
    "-c",
    "-0.101096363845622161025785445738622565463805442826253483876931,"
    "0.956286510809141500771096057729977435809833336510529170034314",
    "-z",
    "1e40",
    "-i",
    "1000",
    "--coloring",
    "cyclic",
    "--period",
    "20"};

// Sizes that cut into bands unevenly, a single row, rows cut into pieces,
// fewer bands than ranks, a view mandelbrot-render mirrors, each colouring.
const View kViews[] = {
    {"rows in bands of 65, the last short",
     {"-w", "1000", "-H", "777", "-c", "-0.7436,0.1318", "-z", "20000", "-i",
      "1500"}},
    {"one row", {"-w", "3001", "-H", "1", "-c", "-0.75,0.1", "-z", "2000"}},
    {"wide rows in pieces",
     {"-w", "70001", "-H", "3", "-c", "-0.75,0", "-z", "20000", "-i", "200",
      "--coloring", "smooth"}},
    {"fewer bands than ranks", {"-w", "5", "-H", "3", "-z", "1.5", "-i", "30"}},
    {"on the axis, mirrored",
     {"-w", "600", "-H", "451", "-c", "-0.5,0", "-z", "200", "-i", "800",
      "--coloring", "cyclic", "--period", "20"}},
    {"a tall column",
     {"-w", "1", "-H", "150001", "-c", "-0.5,0", "-z", "30000", "-i", "60"}},
    {"a deep view, in small bands",
     {"-w", "48", "-H", "40", "-c", "-0.74364388703715870475,0.13182590420531",
      "-z", "1e18", "-i", "600", "--coloring", "smooth"}},
    {"a deeper view, its reference sent as bytes", kDeeperView},
    {"a deep view anti-aliased, its sub-pixels' reference shared",
     {"-w", "40", "-H", "30", "-c", "-0.74364388703715870475,0.13182590420531",
      "-z", "1e18", "-i", "600", "--coloring", "smooth", "--samples", "2"}},
};

class MpiRenderRanks : public testing::TestWithParam<int> {};

TEST_P(MpiRenderRanks, WritesMandelbrotRendersFile) {
  const int ranks = GetParam();
  Scratch folder;
  for (const View& view : kViews) {
    for (const std::string format : {"png", "ppm", "npy"}) {
      // Counts are not averaged.
      if (format == "npy" && std::find(view.args.begin(), view.args.end(),
                                       "--samples") != view.args.end()) {
        continue;
      }
      std::vector<std::string> args = view.args;
      args.insert(args.end(), {"-f", format});
      std::vector<std::string> plain = {kRender, "-o", folder / "plain"};
      plain.insert(plain.end(), args.begin(), args.end());
      ASSERT_EQ(run(plain).status, 0);
      const std::string expected = readFile(folder / "plain");
      ASSERT_FALSE(expected.empty());
      for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(testing::Message() << view.what << ", " << format << ", "
                                        << threads << " threads");
        std::vector<std::string> shared = args;
        shared.insert(shared.end(), {"-t", threads, "-o", folder / "mpi"});
        const Result r = runJob(mpirun(ranks, shared));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(readFile(folder / "mpi") == expected) << "bytes differ";
        EXPECT_EQ(folder.names(), (std::vector<std::string>{"mpi", "plain"}));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ranks, MpiRenderRanks, testing::Values(1, 2, 4));

// The ranks mpirun started, by rank: its children that carry a rank.
std::vector<pid_t> ranksOf(pid_t launcher, int ranks) {
  std::vector<pid_t> found(static_cast<std::size_t>(ranks), -1);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string stat = readFile(dir + "/stat");
    // The parent is the fourth field, after the name in parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos ||
        std::atoi(stat.c_str() + close + 4) != launcher) {
      continue;
    }
    const std::string environ = readFile(dir + "/environ");
    const std::string key = std::string("OMPI_COMM_WORLD_RANK=");
    for (std::size_t at = 0; at < environ.size();
         at = environ.find('\0', at) + 1) {
      if (environ.compare(at, key.size(), key) == 0) {
        const int rank = std::atoi(environ.c_str() + at + key.size());
        if (rank >= 0 && rank < ranks) {
          found[static_cast<std::size_t>(rank)] = pid;
        }
        break;
      }
      if (environ.find('\0', at) == std::string::npos) break;
    }
  }
  closedir(proc);
  return found;
}

// Whether the folder holds a temporary file: the render is under way.
bool writing(const Scratch& folder) {
  for (const std::string& name : folder.names()) {
    if (name.ends_with(".tmp")) return true;
  }
  return false;
}

TEST(MpiRender, EndsTheJobWithOneLineWhenARankIsKilled) {
  const std::regex line(
      "mandelbrot-render-mpi: rank [0-9]+ stopped by SIGTERM before the image "
      "was complete; the unfinished file is removed\n");
  for (const int victim : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "rank " << victim << " killed");
    Scratch folder;
    writeFile(folder / "keep.png", "the old image");
    // endlessRender's slow pixel keeps one rank busy, the others waiting
    // for its round.
    std::vector<std::string> args = endlessRender(folder / "keep.png");
    args.erase(args.begin());
    Child child = start(mpirun(3, args), kMpiLaunch);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<pid_t> pids;
    while (std::chrono::steady_clock::now() < deadline) {
      pids = ranksOf(child.pid, 3);
      if (writing(folder) &&
          std::find(pids.begin(), pids.end(), -1) == pids.end()) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(pids[static_cast<std::size_t>(victim)], -1) << "no such rank";
    ASSERT_TRUE(writing(folder));
    // Every rank knew the file's name before it was made.
    kill(pids[static_cast<std::size_t>(victim)], SIGKILL);
    const Result r = finishJob(child, deadline);
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
    EXPECT_EQ(folder.names(), std::vector<std::string>{"keep.png"});
    EXPECT_EQ(readFile(folder / "keep.png"), "the old image");
  }
}

// A rank lost at each moment of making the file, by the probe's own
// SIGKILL there: the survivors, which mpirun stops with SIGTERM, remove the
// file if it exists, and only then is there a line, which says so.
TEST(MpiRender, LeavesNoFileWhenARankIsKilledAsTheFileIsMade) {
  const std::string line =
      "mandelbrot-render-mpi: rank [12] stopped by SIGTERM before the image "
      "was complete; the unfinished file is removed\n";
  struct Case {
    const char* what;
    const char* moment;
    int victim;
    std::string err;  // a pattern
  };
  const Case cases[] = {
      {"rank 0 has chosen the name, no other rank has it", "named", 0, ""},
      {"rank 2 has the name, the file is not made", "known", 2, ""},
      {"rank 0 has just made the file", "made", 0, line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    writeFile(folder / "keep.png", "the old image");
    Launch launch = kMpiLaunch;
    launch.env.push_back(std::string("MANDELBROT_KILL_AT=") + c.moment);
    launch.env.push_back("MANDELBROT_KILL_RANK=" + std::to_string(c.victim));
    const Result r =
        runJob(mpirun(3, {"-w", "300", "-H", "200", "-o", folder / "keep.png"},
                      MPI_MOMENT_PROBE_EXE),
               60s, launch);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    EXPECT_EQ(folder.names(), std::vector<std::string>{"keep.png"});
    EXPECT_EQ(readFile(folder / "keep.png"), "the old image");
  }
}

TEST(MpiRender, ReportsWhatItCannotDoOnOneLine) {
  Scratch folder;
  writeFile(folder / "keep.png", "the old image");
  ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"a bad value",
       {"--width", "12x"},
       "--width: '12x' is not an integer",
       2},
      {"standard output",
       {"-o", "-"},
       "cannot write to standard output: only a regular file can be written "
       "by several processes at once",
       1},
      {"a FIFO, which is never opened",
       {"-o", folder / "fifo"},
       "cannot write '" + folder / "fifo" +
           "': only a regular file can be written by several processes at "
           "once",
       1},
      {"a missing folder",
       {"-o", folder / "missing/x.png"},
       "cannot create a file in '" + folder / "missing" +
           "': No such file or directory",
       1},
      {"a file too large to have a size",
       {"-w", "9223372036854775807", "-H", "2", "-o", folder / "huge.ppm"},
       "out of memory",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = runJob(mpirun(3, c.args));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mandelbrot-render-mpi: " + c.err + "\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"fifo", "keep.png"}));
    EXPECT_EQ(readFile(folder / "keep.png"), "the old image");
  }
}

// Quoted for sh -c.
std::string shellWords(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    line += " '";
    for (const char c : word) {
      line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    line += '\'';
  }
  return line;
}

TEST(MpiRender, ReportsAFullDiskOnOneLine) {
  if (geteuid() != 0) GTEST_SKIP() << "a small disk needs a mount: root";
  // In a chroot "/" is no mount point and its propagation cannot change:
  // no disk is mounted where it might reach the machine's own.
  if (run({"/usr/bin/unshare", "--mount", "--propagation", "private",
           "/bin/true"})
          .status != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  // A 64 KiB disk of its own in a private mount namespace, holding an old
  // file; what the folder holds afterwards is listed from inside it.
  struct Case {
    const char* what;
    const char* name;
    int ranks;
  };
  const Case cases[] = {
      {"PNG, 2 ranks", "keep.png", 2},
      {"PPM, 3 ranks", "keep.ppm", 3},
      {"NPY, 4 ranks", "keep.npy", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    const std::string output = folder / c.name;
    const std::string job = shellWords(mpirun(
        c.ranks, {"-w", "1000", "-H", "777", "-c", "-0.7436,0.1318", "-z",
                  "20000", "-i", "1500", "-t", "2", "-o", output}));
    const std::string script =
        "mount -t tmpfs -o size=64k tmpfs '" + folder.path().string() +
        "' || exit 99; cd '" + folder.path().string() +
        "' && printf 'the old image' > " + c.name + " &&" + job +
        "; status=$?; ls -A; cat " + c.name + "; exit $status";
    const Result r = runJob({"/usr/bin/unshare", "--mount", "--propagation",
                             "private", "/bin/sh", "-c", script});
    if (r.status == 99) GTEST_SKIP() << "no tmpfs here";
    EXPECT_EQ(r.err, "mandelbrot-render-mpi: cannot write '" + output +
                         "': No space left on device\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(c.name) + "\nthe old image");
  }
}

TEST(MpiRender, ReportsAFailedSyncOrRenameOnOneLine) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  // Injected into every process of the job: each rank's sync of its
  // writes, and rank 0's rename of the whole file.
  struct Case {
    const char* what;
    const char* inject;
    const char* reason;
  };
  const Case cases[] = {
      {"the data cannot reach the disk", "inject=fsync:error=EIO",
       "Input/output error"},
      {"the rename is refused", "inject=rename:error=EACCES",
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    writeFile(folder / "keep.png", "the old image");
    std::vector<std::string> line = {"/usr/bin/strace", "-f", "-o",
                                     "/dev/null",       "-e", c.inject};
    const std::vector<std::string> job = mpirun(
        3, {"-w", "300", "-H", "200", "-t", "2", "-o", folder / "keep.png"});
    line.insert(line.end(), job.begin(), job.end());
    const Result r = runJob(line);
    EXPECT_EQ(r.err, "mandelbrot-render-mpi: cannot write '" +
                         folder / "keep.png" + "': " + c.reason + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"keep.png"});
    EXPECT_EQ(readFile(folder / "keep.png"), "the old image");
  }
}

TEST(MpiRender, WarnsOnceAsMandelbrotRenderDoes) {
  Scratch folder;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string warning;
  };
  const Case cases[] = {
      {"a format the name contradicts",
       {"-w", "40", "-H", "30", "-f", "ppm", "-o", folder / "x.png"},
       "--format ppm disagrees with the extension of '" + folder / "x.png" +
           "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> plain = {kRender};
    plain.insert(plain.end(), c.args.begin(), c.args.end());
    const Result expected = run(plain);
    ASSERT_EQ(expected.status, 0);
    const std::string file = readFile(folder / "x.png");
    const Result r = runJob(mpirun(3, c.args));
    EXPECT_EQ(r.err, "mandelbrot-render-mpi: warning: " + c.warning + "\n");
    EXPECT_EQ(expected.err, "mandelbrot-render: warning: " + c.warning + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(readFile(folder / "x.png") == file) << "bytes differ";
  }
}

// What mandelbrot-render's --verbose line says, as the pattern the
// mpirun job's line must match: the same precision, reference orbit steps
// (the ranks' own, added up: one orbit's), pixels and redone.
std::string verbosePattern(const std::string& plainLine, int ranks) {
  const std::string number = "[0-9]+";
  const std::string time = "[0-9]+\\.[0-9]{2} s";
  const std::string on =
      " on " + std::to_string(ranks) + (ranks == 1 ? " rank" : " ranks");
  std::smatch m;
  if (std::regex_match(plainLine, m,
                       std::regex("mandelbrot-render: rendered in doubles: (" +
                                  number + ") pixels in " + time + "\n"))) {
    return "mandelbrot-render-mpi: rendered in doubles" + on + ": " +
           m[1].str() + " pixels in " + time + "\n";
  }
  if (std::regex_match(
          plainLine, m,
          std::regex("mandelbrot-render: rendered deep at (" + number +
                     ") bits: reference orbit of (" + number + ") steps in " +
                     time + ", (" + number + ") pixels counted in " + time +
                     ", (" + number + ") redone \\((" + number +
                     ") by the definition\\)\n"))) {
    return "mandelbrot-render-mpi: rendered deep at " + m[1].str() + " bits" +
           on + ": reference orbit of " + m[2].str() + " steps in " + time +
           " on rank 0, [1-9][0-9]* bytes sent and imported in " + time + ", " +
           m[3].str() + " pixels counted in " + time + ", " + m[4].str() +
           " redone \\(" + m[5].str() + " by the definition\\)\n";
  }
  ADD_FAILURE() << "mandelbrot-render said " << plainLine;
  return "";
}

TEST(MpiRender, ComputesTheReferenceOrbitOnce) {
  Scratch folder;
  const View views[] = {
      {"a deep view", kDeeperView},
      {"a view in doubles",
       {"-w", "300", "-H", "200", "-c", "-0.75,0.1", "-z", "2000"}},
  };
  for (const View& view : views) {
    std::vector<std::string> plain = {kRender, "--verbose", "-o",
                                      folder / "plain.png"};
    plain.insert(plain.end(), view.args.begin(), view.args.end());
    const Result expected = run(plain);
    ASSERT_EQ(expected.status, 0);
    for (const int ranks : {1, 2, 4}) {
      SCOPED_TRACE(testing::Message()
                   << view.what << ", " << ranks << " ranks");
      std::vector<std::string> args = view.args;
      args.insert(args.end(),
                  {"--verbose", "-t", "2", "-o", folder / "mpi.png"});
      const Result r = runJob(mpirun(ranks, args));
      EXPECT_TRUE(std::regex_match(
          r.err, std::regex(verbosePattern(expected.err, ranks))))
          << r.err << "against " << expected.err;
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(readFile(folder / "mpi.png") ==
                  readFile(folder / "plain.png"))
          << "bytes differ";
    }
  }
}

// Rank 0 alone under an address-space limit that its reference orbit
// outgrows, or rank 1 alone under one that the orbit's bytes do: the job
// agrees on the failure and ends with one line, before any file is made.
TEST(MpiRender, EndsWithOneLineWhenAReferenceDoesNotFit) {
  if (builtWithAddressSanitizer()) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
  }
  struct Case {
    const char* what;
    int limited;
    const char* iterations;
    const char* limit;
  };
  const Case cases[] = {
      {"rank 0 computing the orbit", 0, "100000000", "--as=268435456"},
      {"rank 1 receiving its bytes", 1, "4000000", "--as=134217728"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    writeFile(folder / "keep.png", "the old image");
    // Inside the main cardioid: the orbit never escapes.
    const std::vector<std::string> args = {kRenderMpi,
                                           "-c",
                                           "-0.1,0.1",
                                           "-z",
                                           "1e30",
                                           "-w",
                                           "2",
                                           "-H",
                                           "2",
                                           "-i",
                                           c.iterations,
                                           "-o",
                                           folder / "keep.png"};
    std::vector<std::string> line = {MPIEXEC_EXE,       "-q",
                                     "--oversubscribe", "--allow-run-as-root",
                                     "--bind-to",       "none"};
    for (int rank = 0; rank < 3; ++rank) {
      if (rank > 0) line.push_back(":");
      line.insert(line.end(), {"-n", "1"});
      if (rank == c.limited)
        line.insert(line.end(), {"/usr/bin/prlimit", c.limit});
      line.insert(line.end(), args.begin(), args.end());
    }
    // Millions of steps of the orbit: minutes in an instrumented build.
    const Result r = runJob(line, 200s);
    EXPECT_EQ(r.err, "mandelbrot-render-mpi: out of memory\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"keep.png"});
    EXPECT_EQ(readFile(folder / "keep.png"), "the old image");
  }
}

// Both MPI programs, before MPI's start, limit Open MPI to its own message
// layer unless the environment chose: the layers it loads, as its verbose
// selection lists them.
TEST(MpiPrograms, PreferOpenMpisOwnMessageLayer) {
  struct Case {
    const char* what;
    std::string program;
    const char* choice;  // OMPI_MCA_pml, or null
    std::set<std::string> loaded;
  };
  const Case cases[] = {
      {"mandelbrot-render-mpi", kRenderMpi, nullptr, {"ob1"}},
      {"mandelbrot-zoom-mpi", MANDELBROT_ZOOM_MPI_EXE, nullptr, {"ob1"}},
      {"mandelbrot-render-mpi, the user's choice",
       kRenderMpi,
       "ob1,cm",
       {"cm", "ob1"}},
      {"mandelbrot-zoom-mpi, the user's choice",
       MANDELBROT_ZOOM_MPI_EXE,
       "ob1,cm",
       {"cm", "ob1"}},
  };
  const std::regex found("found loaded component ([a-z0-9_]+)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Launch launch = kMpiLaunch;
    launch.env.push_back("OMPI_MCA_pml_base_verbose=10");
    if (c.choice != nullptr) {
      launch.env.push_back(std::string("OMPI_MCA_pml=") + c.choice);
    }
    const Result r = runJob(mpirun(2, {"--version"}, c.program), 60s, launch);
    EXPECT_EQ(r.status, 0);
    const std::string said = r.out + r.err;
    std::set<std::string> loaded;
    for (auto m = std::sregex_iterator(said.begin(), said.end(), found);
         m != std::sregex_iterator(); ++m) {
      loaded.insert((*m)[1].str());
    }
    EXPECT_EQ(loaded, c.loaded) << said;
  }
}

TEST(MpiRender, PrintsItsVersionAndHelpOnce) {
  const Result version = runJob(mpirun(3, {"--version"}));
  EXPECT_EQ(version.out,
            std::string("mandelbrot-render-mpi ") + MANDELBROT_VERSION + "\n");
  EXPECT_EQ(version.status, 0);
  const Result help = runJob(mpirun(2, {"--help"}));
  EXPECT_TRUE(help.out.starts_with(
      "Usage: mpirun [MPIRUN OPTION]... mandelbrot-render-mpi [OPTION]...\n"));
  EXPECT_EQ(help.out.find("Usage:", 1), std::string::npos) << "twice";
  EXPECT_NE(help.out.find("--max-iterations N"), std::string::npos);
  EXPECT_EQ(help.status, 0);
}

}  // namespace
}  // namespace mandelbrot
