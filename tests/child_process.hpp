// Running the project's programs as a user does, for tests that check the
// exact bytes on stdout and stderr and the exit status.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace process {

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

enum class Stdout { kPipe, kClosed, kDevFull, kBrokenPipe };

struct Launch {
  std::vector<std::string> env{};  // the child's whole environment
  std::optional<std::filesystem::path> folder{};
  Stdout out = Stdout::kPipe;
  const char* terminal = nullptr;  // stderr on this terminal, not a pipe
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
  const int spawned = posix_spawn(&child.pid, argv[0], &actions, &attributes,
                                  argv.data(), envp.data());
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
