// The programs as a user runs them: exact bytes on stdout and stderr, and
// the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

namespace {

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

enum class Stdout { kPipe, kClosed, kDevFull, kBrokenPipe };

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

// Runs argv[0] with the given arguments and environment, stdout as asked.
Result run(const std::vector<std::string>& args,
           const std::vector<std::string>& env = {},
           Stdout out = Stdout::kPipe) {
  int outPipe[2];
  int errPipe[2];
  EXPECT_EQ(pipe(outPipe), 0);
  EXPECT_EQ(pipe(errPipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (out) {
    case Stdout::kPipe:
    case Stdout::kBrokenPipe:
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
      break;
    case Stdout::kClosed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case Stdout::kDevFull:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  // The child starts with default signal dispositions whatever the runner's.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  if (out == Stdout::kBrokenPipe) close(outPipe[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes,
                                  argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(outPipe[1]);
  close(errPipe[1]);
  Result result;
  EXPECT_EQ(spawned, 0) << "cannot start " << args[0];
  if (spawned != 0) return result;
  // stdout first: the programs write little to either stream.
  if (out != Stdout::kBrokenPipe) {
    result.out = readAll(outPipe[0]);
    close(outPipe[0]);
  }
  result.err = readAll(errPipe[0]);
  close(errPipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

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
    const Result r = run(c.args, c.env);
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
    const Result r = run({kProgram}, {}, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
}

bool straceWorks() {
  return run({"/usr/bin/strace", "-o", "/dev/null", "/bin/true"}).status == 0;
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
