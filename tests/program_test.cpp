// The programs as a user runs them: exact bytes on stdout and stderr, and
// the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.hpp"

namespace {

using namespace process;

const std::string kProgram = MANDELBROT_EXE;
const std::string kProbe = SIGNAL_PROBE_EXE;

TEST(Program, PrintsTheProbePixel) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"no arguments, empty environment", {kProgram}, {}},
      {"odd arguments",
       {kProgram, "--help", "-x", "", "800", "ü", std::string(5000, 'a')},
       {}},
      {"odd environment",
       {kProgram},
       {"WIDTH=3", "LANG=tr_TR.UTF-8", "MANDELBROT=1", "=x", "junk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = run(c.args, {.env = c.env});
    EXPECT_EQ(r.out, "#FF2D00\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Program, ReportsWriteErrors) {
  struct Case {
    const char* what;
    Stdout out;
    std::string err;
  };
  const Case cases[] = {
      {"stdout is /dev/full", Stdout::kDevFull,
       "Error: unhandled exception: cannot write to standard output: "
       "No space left on device [IOError]\n"},
      {"stdout is closed", Stdout::kClosed,
       "Error: unhandled exception: cannot write to standard output: "
       "Bad file descriptor [IOError]\n"},
      {"stdout is a pipe with no reader", Stdout::kBrokenPipe,
       "SIGPIPE: Pipe closed.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = run({kProgram}, {.out = c.out});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
}

TEST(Program, ReportsAnInputOutputErrorOnTheWrite) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  const Result r = run({"/usr/bin/strace", "-o", "/dev/null", "-e",
                        "inject=write:error=EIO:when=1", kProgram});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unhandled exception: cannot write to standard output: "
            "Input/output error [IOError]\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Program, ReportsASignalDuringTheRun) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  // The signal arrives as the program writes its line, which then fails.
  const Result r =
      run({"/usr/bin/strace", "-o", "/dev/null", "-e",
           "inject=write:error=EIO:signal=SIGINT:when=1", kProgram});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "SIGINT: Interrupted by Ctrl-C.\n");
  EXPECT_EQ(r.status, 1);
}

TEST(SignalHandlers, WriteTheirMessageAndExitWithOne) {
  struct Case {
    const char* how;
    std::string err;
  };
  const Case cases[] = {
      {"SIGINT", "SIGINT: Interrupted by Ctrl-C.\n"},
      {"SIGSEGV",
       "SIGSEGV: Illegal storage access. (Attempt to read from nil?)\n"},
      {"SIGABRT", "SIGABRT: Abnormal termination.\n"},
      {"SIGFPE", "SIGFPE: Arithmetic error.\n"},
      {"SIGILL", "SIGILL: Illegal operation.\n"},
      {"SIGBUS",
       "SIGBUS: Illegal storage access. (Attempt to read from nil?)\n"},
      {"SIGPIPE", "SIGPIPE: Pipe closed.\n"},
      // The handler runs on its own stack, so even this is reported.
      {"overflow",
       "SIGSEGV: Illegal storage access. (Attempt to read from nil?)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const Result r = run({kProbe, c.how});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
