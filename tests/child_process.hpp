// Running the project's programs as a user does, for tests that check the
// exact bytes on stdout and stderr and the exit status.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace process {

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

enum class Stdout { kPipe, kClosed, kDevFull, kBrokenPipe, kPath };

// A resource limit set in the child before it runs the program, as
// prlimit(1) would.
struct Limit {
  int resource;
  rlim_t soft;
  rlim_t hard;
};

struct Launch {
  std::vector<std::string> env{};  // the child's whole environment
  std::optional<std::filesystem::path> folder{};
  Stdout out = Stdout::kPipe;
  const char* outPath = nullptr;   // opened as stdout with kPath
  const char* terminal = nullptr;  // stderr on this terminal, not a pipe
  std::vector<Limit> limits{};
  std::vector<int> ignored{};  // signals the child starts with ignored
};

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;  // the pipe, or -1 with a terminal
};

inline std::string readAll(int fd) {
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

// What posix_spawn cannot do: set resource limits and ignored signals. Between
// fork and exec only async-signal-safe calls are made.
inline pid_t forkWithLimits(char* const* argv, char* const* envp,
                            const Launch& launch, int outWrite, int errWrite) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (launch.folder && chdir(launch.folder->c_str()) != 0) _exit(127);
  switch (launch.out) {
    case Stdout::kPipe:
    case Stdout::kBrokenPipe:
      dup2(outWrite, 1);
      break;
    case Stdout::kClosed:
      close(1);
      break;
    case Stdout::kDevFull:
    case Stdout::kPath: {
      const int fd =
          open(launch.out == Stdout::kPath ? launch.outPath : "/dev/full",
               O_RDWR | O_NOCTTY);
      if (fd != 1) {
        dup2(fd, 1);
        close(fd);
      }
      break;
    }
  }
  if (launch.terminal == nullptr) {
    dup2(errWrite, 2);
  } else {
    const int fd = open(launch.terminal, O_RDWR | O_NOCTTY);
    if (fd != 2) {
      dup2(fd, 2);
      close(fd);
    }
  }
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    sigaction(signal, &byDefault, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (const int signal : launch.ignored) sigaction(signal, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const Limit& limit : launch.limits) {
    const rlimit value{limit.soft, limit.hard};
    if (setrlimit(limit.resource, &value) != 0) _exit(127);
  }
  execve(argv[0], argv, envp);
  _exit(127);
}

// Starts args[0] with default signal dispositions and an empty signal mask,
// whatever the test runner's.
inline Child start(const std::vector<std::string>& args,
                   const Launch& launch = {}) {
  int outPipe[2];
  int errPipe[2] = {-1, -1};
  EXPECT_EQ(pipe(outPipe), 0);
  if (launch.terminal == nullptr) {
    EXPECT_EQ(pipe(errPipe), 0);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (launch.folder) {
    posix_spawn_file_actions_addchdir_np(&actions, launch.folder->c_str());
  }
  switch (launch.out) {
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
    case Stdout::kPath:
      posix_spawn_file_actions_addopen(&actions, 1, launch.outPath,
                                       O_RDWR | O_NOCTTY, 0);
      break;
  }
  if (launch.terminal == nullptr) {
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, launch.terminal,
                                     O_RDWR | O_NOCTTY, 0);
  }
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  if (launch.out == Stdout::kBrokenPipe) {
    close(outPipe[0]);
    outPipe[0] = -1;
  }
  Child child;
  int spawned = 0;
  if (launch.limits.empty() && launch.ignored.empty()) {
    spawned = posix_spawn(&child.pid, argv[0], &actions, &attributes,
                          argv.data(), envp.data());
  } else {
    child.pid = forkWithLimits(argv.data(), envp.data(), launch, outPipe[1],
                               errPipe[1]);
    spawned = child.pid < 0 ? errno : 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(outPipe[1]);
  if (launch.terminal == nullptr) close(errPipe[1]);
  EXPECT_EQ(spawned, 0) << "cannot start " << args[0];
  child.out = outPipe[0];
  child.err = errPipe[0];
  return child;
}

inline int wait(const Child& child) {
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads stdout to its end, then stderr: the programs write little to either.
inline Result finish(Child& child) {
  Result result;
  if (child.out >= 0) {
    result.out = readAll(child.out);
    close(child.out);
  }
  if (child.err >= 0) {
    result.err = readAll(child.err);
    close(child.err);
  }
  result.status = wait(child);
  return result;
}

inline Result run(const std::vector<std::string>& args,
                  const Launch& launch = {}) {
  Child child = start(args, launch);
  return finish(child);
}

// Runs the program to its end, or kills it at the deadline (status 137).
inline Result runUntil(const std::vector<std::string>& args,
                       std::chrono::steady_clock::time_point deadline) {
  Child child = start(args);
  // Looked at, not reaped: finish() reaps it and reads its status.
  for (siginfo_t ended{}; waitid(P_PID, static_cast<id_t>(child.pid), &ended,
                                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
                          ended.si_pid == 0;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child.pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return finish(child);
}

// The child's first line on stdout, or what came of it before the deadline.
inline std::string firstLine(const Child& child,
                             std::chrono::steady_clock::time_point deadline) {
  std::string text;
  while (text.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{child.out, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(child.out, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

inline bool builtWithAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

inline bool straceWorks() {
  return run({"/usr/bin/strace", "-o", "/dev/null", "/bin/true"}).status == 0;
}

}  // namespace process
