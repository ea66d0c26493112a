// mandelbrot-render when things go wrong: folders it cannot write, a full
// disk, too little memory, signals and write errors, each reported on one
// line and leaving no file behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "png_reader.hpp"
#include "render_program.hpp"
#include "view.hpp"

namespace mandelbrot {
namespace {

using namespace process;
using namespace render_program;
using namespace std::chrono_literals;

// The three cases share one folder, so a file left behind by one run would also fail the name
// check of the runs after it.
TEST(MandelbrotRender, ReportsFoldersItCannotWrite) {
  Scratch folder;
  writeFile(folder / "plain", "not a folder");
  fs::create_directory(folder / "sub");
  struct Case {
    const char* what;
    std::string output;
    std::string err;
  };
  // The message names whatever blocks the write. In the first two cases that is the parent folder,
  // where no file can be created. In the third the parent is writable and the output path itself
  // is the obstacle, so the full path is quoted.
  const Case cases[] = {
      {"missing folder", folder / "missing/x.png",
       "cannot create a file in '" + folder / "missing" +
           "': No such file or directory"},
      {"a file as the folder", folder / "plain/x.png",
       "cannot create a file in '" + folder / "plain" + "': Not a directory"},
      {"the output is a folder", folder / "sub",
       "cannot write '" + folder / "sub" + "': Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r =
        run({kRender, "--width", "4", "--height", "4", "--output", c.output});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mandelbrot-render: " + c.err + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"plain", "sub"}));
    EXPECT_TRUE(fs::is_empty(folder / "sub"));
  }
}

TEST(MandelbrotRender, ReportsAFolderWithoutWritePermission) {
  // Root bypasses permission bits, so the run would succeed and the expected error would never
  // come.
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  Scratch folder;
  // Read and execute stay on so that the path can still be entered and names() can still list the
  // folder; only creating an entry fails.
  fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const Result r = run({kRender, "--output", folder / "x.png"});
  EXPECT_EQ(r.err, "mandelbrot-render: cannot create a file in '" +
                       folder.path().string() + "': Permission denied\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(folder.names().empty());
}

TEST(MandelbrotRender, ReportsAPathWithALineFeedOnOneLine) {
  Scratch folder;
  // The folder's name holds a real line feed, which the message must show as a backslash and an n.
  // The escape byte sits in the file name, and since the error quotes only the folder, it does not
  // appear in the expected text.
  const Result r = run({kRender, "--output", folder / "a\nb/\x1b[1m.png"});
  EXPECT_EQ(r.err, "mandelbrot-render: cannot create a file in '" +
                       folder / "a\\nb" + "': No such file or directory\n");
  EXPECT_EQ(r.status, 1);
}

TEST(MandelbrotRender, ReportsFailuresOfTheFileAndLeavesNothing) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    const char* what;
    const char* inject;
    const char* reason;
  };
  const Case cases[] = {
      // The image's bytes are the first write of a plain build; the
      // sanitizer runtime makes writes of its own before them.
      {"the disk fills", "inject=write:error=ENOSPC:when=1",
       "No space left on device"},
      {"the data cannot reach the disk", "inject=fsync:error=EIO",
       "Input/output error"},
      {"the rename is refused", "inject=rename:error=EACCES",
       "Permission denied"},
  };
  for (const auto& c : cases) {
    // Only the write case depends on which write comes first, so a sanitizer build skips that one
    // and still runs the fsync and rename cases.
    const bool onWrite = std::string_view(c.inject).starts_with("inject=write");
    if (onWrite && builtWithAddressSanitizer()) continue;
    for (const char* format : {"png", "ppm"}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << format);
      Scratch folder;
      writeFile(folder / "out", "the old image");
      // strace makes the chosen system call fail and exits with the traced program's status, so
      // r.status is the renderer's. Its trace goes to /dev/null because standard error is compared
      // exactly, and -f extends the tracing to threads the program starts.
      const Result r =
          run({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", c.inject,
               kRender, "--width", "64", "--height", "48", "--format", format,
               "--output", folder / "out"});
      EXPECT_EQ(r.err, "mandelbrot-render: cannot write '" + folder / "out" +
                           "': " + c.reason + "\n");
      EXPECT_EQ(r.status, 1);
      // One name left means the temporary file is gone; the old contents, checked next, mean that
      // nothing was moved over the target.
      EXPECT_EQ(folder.names(), std::vector<std::string>{"out"});
      EXPECT_EQ(readFile(folder / "out"), "the old image");
    }
  }
}

TEST(MandelbrotRender, LeavesAnExistingFileAloneWhenItFails) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  // Status 2 stands for a command line that is refused, 1 for a run that fails after its options
  // were accepted.
  const Case cases[] = {
      {"bad value", {"--width", "12x"}, 2},
      {"bad option after the output", {"--zoom", "1", "--frobnicate"}, 2},
      {"out of memory",
       {"--format", "ppm", "--width", "9223372036854775807"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    writeFile(folder / "keep.png", "the old image");
    // The output option comes first, so a parser going from left to right already knows the target
    // when it meets the bad argument.
    std::vector<std::string> args = {kRender, "--output", folder / "keep.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"keep.png"});
    EXPECT_EQ(readFile(folder / "keep.png"), "the old image");
  }
}

TEST(MandelbrotRender, ReportsAStandardOutputItCannotWrite) {
  struct Case {
    const char* what;
    Stdout out;
    const char* reason;
  };
  const Case cases[] = {
      {"a pipe nobody reads", Stdout::kBrokenPipe, "Broken pipe"},
      {"a full device", Stdout::kDevFull, "No space left on device"},
      {"closed", Stdout::kClosed, "Bad file descriptor"},
  };
  // Each kind of broken output is tried with both options, six runs in all. Printing help or the
  // version must also end with status 1 when the text cannot be delivered.
  for (const auto& c : cases) {
    for (const char* option : {"--help", "--version"}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << option);
      const Result r = run({kRender, option}, {.out = c.out});
      EXPECT_EQ(r.err, std::string("mandelbrot-render: cannot write to "
                                   "standard output: ") +
                           c.reason + "\n");
      EXPECT_EQ(r.status, 1);
    }
  }
}

TEST(MandelbrotRender, ReportsExhaustedMemory) {
  // No byte count fits the file: refused before any allocation.
  {
    // At three bytes a pixel, two rows of 2^63 - 1 pixels need about 5.5e19 bytes, more than even
    // an unsigned 64-bit count can hold (about 1.8e19).
    Scratch folder;
    const Result r =
        run({kRender, "--format", "ppm", "--width", "9223372036854775807",
             "--height", "2", "--output", folder / "huge"});
    // This is the whole message: unlike the other errors it has neither the program's name in
    // front nor a line feed at the end, and the comparison is exact.
    EXPECT_EQ(r.err, "out of memory");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(folder.names().empty());
  }
  if (builtWithAddressSanitizer()) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
  }
  // A band for each of 1024 threads, about 1.2 GiB, under 128 MiB.
  Scratch folder;
  const rlim_t bytes = rlim_t{128} << 20;
  const Result r = run({kRender, "--width", "65536", "--height", "2048",
                        "--threads", "1024", "--output", folder / "huge.png"},
                       {.limits = {{RLIMIT_AS, bytes, bytes}}});
  EXPECT_EQ(r.err, "out of memory");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(folder.names().empty());
}

// Whether the PNG at path holds the view's pixels, read a row at a time and
// compared a slice of rows at a time, so that a tall image needs little
// memory here either.
void expectPngHoldsView(const std::string& path, const Viewport& view,
                        const Palette& palette) {
  // The size checks come before any buffer is made, because the loop below takes its row length
  // and row count from the view and not from the file. An ASSERT that fails here leaves only this
  // function; the calling test goes on.
  testing_png::Reader png(testing_png::Reader::File{path});
  ASSERT_TRUE(png.ok()) << png.error();
  ASSERT_EQ(png.header().width, view.width);
  ASSERT_EQ(png.header().height, view.height);
  ASSERT_EQ(png.header().rowBytes, 3 * view.width);
  // A single pass means the image is not interlaced, so rows arrive from top to bottom, as the
  // slices below need them.
  ASSERT_EQ(png.passes(), 1);
  // Counted in rows, not bytes: 4,000,000 rows make three slices of 1,048,576 and a last one of
  // 854,272. Each buffer can reach 3 MiB per pixel of width, which suits an image that is narrow
  // or has few rows, but not one that is both wide and tall.
  constexpr std::int64_t kSlice = 1 << 20;
  const auto stride = static_cast<std::size_t>(3 * view.width);
  std::vector<std::uint8_t> read;
  std::vector<std::uint8_t> expected;
  ViewScratch scratch;
  for (std::int64_t y = 0; y < view.height; y += kSlice) {
    const std::int64_t end = std::min(view.height, y + kSlice);
    const auto rows = static_cast<std::size_t>(end - y);
    // Both buffers shrink for a short last slice, so the comparison covers exactly the rows of
    // this slice and no stale bytes from the one before.
    read.resize(rows * stride);
    expected.resize(rows * stride);
    ASSERT_TRUE(png.readRows(read)) << png.error();
    // The range is half open, columns 0 to width and rows y to end, so neighbouring slices neither
    // overlap nor leave a gap.
    renderView(view, palette, PixelRange{0, view.width, y, end}, expected,
               scratch);
    ASSERT_TRUE(read == expected) << "rows from " << y;
  }
  ASSERT_TRUE(png.finish()) << png.error();
}

TEST(MandelbrotRender, RendersAnyShapeInBoundedMemory) {
  if (builtWithAddressSanitizer()) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
  }
  struct Case {
    const char* what;
    Viewport view;
    // The zoom as the command line takes it. It must denote the same number as the zoom in view,
    // since the program renders from this text and the expected pixels come from view.
    const char* zoomText;
    const char* name;
    rlim_t mebibytes;
  };
  // Each of these failed before the image was streamed: 4 million rows,
  // as a vector of colours each, took 224 MB; the 10^7 x 1 image took
  // 80 MB and its row of bytes 30 MB more.
  const Case cases[] = {
      {"a tall column", {0.0, 0.0, 8.0e5, 1, 4000000}, "8e5", "tall.png", 96},
      {"a long row as PNG",
       {0.0, 0.0, 2.0e6, 10000000, 1},
       "2e6",
       "wide.png",
       64},
      {"a long row as PPM",
       {0.0, 0.0, 2.0e6, 10000000, 1},
       "2e6",
       "wide.ppm",
       64},
  };
  // The 30 must equal the --max-iterations passed below. No colour option is passed, so the other
  // values have to match what the program uses by default.
  const Palette palette{Coloring::Classic, 64, 32, 30};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    const rlim_t bytes = c.mebibytes << 20;
    const Result r = run({kRender, "--width", std::to_string(c.view.width),
                          "--height", std::to_string(c.view.height), "--zoom",
                          c.zoomText, "--max-iterations", "30", "--threads",
                          "4", "--output", folder / c.name},
                         {.limits = {{RLIMIT_AS, bytes, bytes}}});
    // Checked before the status, whose ASSERT ends the test, so that a failing run still shows its
    // error text.
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    if (std::string_view(c.name).ends_with(".png")) {
      expectPngHoldsView(folder / c.name, c.view, palette);
      continue;
    }
    // One row is enough because the PPM case is one row high, and the header below is spelled out
    // for that size. A PPM case of another shape would need its own header and all its rows.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(3 * c.view.width));
    ViewScratch scratch;
    renderView(c.view, palette, PixelRange{0, c.view.width, 0, 1}, rgb,
               scratch);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, some 30 MB each, on
    // a mismatch.
    EXPECT_TRUE(readFile(folder / c.name) ==
                "P6\n10000000 1\n255\n" + std::string(rgb.begin(), rgb.end()));
  }
}

TEST(MandelbrotRender, RendersTheDefaultImageIn128MiB) {
  if (builtWithAddressSanitizer()) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
  }
  // 64 worker threads would reserve 512 MiB at the default 8 MiB stack each.
  Scratch folder;
  const rlim_t bytes = rlim_t{128} << 20;
  const Result r =
      run({kRender, "--threads", "64", "--output", folder / "m.png"},
          {.limits = {{RLIMIT_AS, bytes, bytes}}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The run was given neither size, zoom nor iterations, so these arguments restate the program's
  // defaults and must change along with them.
  expectPngHolds(folder / "m.png", generateImage(800, 600, 150.0, 32, 570),
                 800);
}

// Waits until the folder holds a file besides the given one.
bool waitForTemporaryFile(const Scratch& folder, std::size_t names) {
  // Polls for about ten seconds, 1000 times 10 ms, then gives up with false. The count passed in
  // is what the folder held before the start: 1 with an old image in place, 0 for an empty folder.
  for (int i = 0; i < 1000; ++i) {
    if (folder.names().size() > names) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(MandelbrotRender, AnInterruptedRunLeavesNoFileBehind) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    Scratch folder;
    writeFile(folder / "out.png", "the old image");
    // Started without waiting, as the signal must reach a running program; finish() later collects
    // its output and status.
    Child child = start(endlessRender(folder / "out.png"));
    // The temporary file exists while the render runs, beside the old one.
    ASSERT_TRUE(waitForTemporaryFile(folder, 1));
    // Past the second after which a terminal would see progress.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(kill(child.pid, signal), 0);
    const Result r = finish(child);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");  // stderr is no terminal: no progress
    // The number a shell would show for a death by this signal: 130 for SIGINT, 143 for SIGTERM,
    // 129 for SIGHUP.
    EXPECT_EQ(r.status, 128 + signal);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out.png"});
    EXPECT_EQ(readFile(folder / "out.png"), "the old image");
  }
}

TEST(MandelbrotRender, RemovesTheFileWhenALimitEndsTheRun) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Limit limit;
    int signal;
  };
  const Case cases[] = {
      // 120 011 bytes of PPM against a 10 000-byte limit.
      {"file size",
       {kRender, "--width", "200", "--height", "200", "--output", "out.ppm"},
       {RLIMIT_FSIZE, 10000, 10000},
       SIGXFSZ},
      // The soft limit signals; the hard one would kill outright.
      {"processor time",
       endlessRender("out.ppm"),
       {RLIMIT_CPU, 1, 60},
       SIGXCPU},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    // The outputs are relative names, since the cases are built before the folder exists, so the
    // run works inside it. The core limit of 0 matters because both signals dump core by default,
    // and a core file there would fail the check for an empty folder.
    const Result r = run(c.args, {.folder = folder.path(),
                                  .limits = {c.limit, {RLIMIT_CORE, 0, 0}}});
    // Crossing the file size limit has to end the run by its signal, not show up as a reported
    // write error.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 128 + c.signal);
    EXPECT_TRUE(folder.names().empty());
  }
}

TEST(MandelbrotRender, EverySignalThatEndsTheRunRemovesTheFile) {
  // Every signal whose default action ends a process, but SIGKILL and
  // SIGPIPE; the core-dumping ones dump nothing here (no core limit).
  std::vector<int> signals = {
      SIGHUP,  SIGINT,    SIGQUIT, SIGILL,   SIGTRAP,      SIGABRT,
      SIGBUS,  SIGFPE,    SIGUSR1, SIGSEGV,  SIGUSR2,      SIGALRM,
      SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,  SIGVTALRM,    SIGPROF,
      SIGIO,   SIGPWR,    SIGSYS,  SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
  for (const int signal : signals) {
    SCOPED_TRACE(testing::Message() << signal << " " << strsignal(signal));
    Scratch folder;
    writeFile(folder / "out.png", "the old image");
    Child child = start(endlessRender(folder / "out.png"),
                        {.limits = {{RLIMIT_CORE, 0, 0}}});
    // The signal follows within moments of the file's appearance, without the pause of the
    // interrupt test, so the program's cleanup has to be armed by the time the file has a name.
    // Even SIGSEGV or SIGFPE is sent by kill here and not raised by a faulting instruction.
    ASSERT_TRUE(waitForTemporaryFile(folder, 1));
    ASSERT_EQ(kill(child.pid, signal), 0);
    const Result r = finish(child);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 128 + signal);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out.png"});
    EXPECT_EQ(readFile(folder / "out.png"), "the old image");
  }
}

TEST(MandelbrotRender, KeepsRenderingThroughSignalsItIgnores) {
  struct Case {
    const char* what;
    int signal;
    std::vector<int> ignoredOnEntry;
  };
  const Case cases[] = {
      // A closed pipe is a write error instead; a sent SIGPIPE is nothing.
      {"SIGPIPE", SIGPIPE, {}},
      // As nohup starts it: SIGHUP changes nothing, SIGTERM still cleans up.
      {"SIGHUP ignored on entry", SIGHUP, {SIGHUP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    // An ignored signal stays ignored across exec, so the program starts with the disposition it
    // would inherit from nohup.
    Child child =
        start(endlessRender(folder / "out.png"), {.ignored = c.ignoredOnEntry});
    ASSERT_TRUE(waitForTemporaryFile(folder, 0));
    ASSERT_EQ(kill(child.pid, c.signal), 0);
    // Gives a signal that wrongly ends the program time to do so before the check.
    std::this_thread::sleep_for(300ms);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, and its pid once it has ended.
    EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << "it ended";
    // The render would not end by itself. SIGTERM stops it and also shows that ignoring the first
    // signal left the cleanup for this one working.
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    const Result r = finish(child);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_TRUE(folder.names().empty());
  }
}

}  // namespace
}  // namespace mandelbrot
