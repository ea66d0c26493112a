// Times whole processes side by side: each round runs every program once,
// in turn, its output to /dev/null, and the medians of the rounds are
// printed with each program's ratio to the first.
//   whole_run ROUNDS FLOOR PROGRAM...
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace {

// One run of path, in milliseconds; ends the process if it cannot run or
// does not exit with status 0.
double runOnce(const char* path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "whole_run: %s: cannot run\n", path);
    std::exit(1);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "whole_run: %s: failed\n", path);
    std::exit(1);
  }
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::atoi(argv[1]) <= 0) {
    std::fprintf(stderr, "usage: whole_run ROUNDS FLOOR PROGRAM...\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const int programs = argc - 2;
  std::vector<std::vector<double>> times(static_cast<std::size_t>(programs));
  for (int r = 0; r < rounds; ++r) {
    for (int p = 0; p < programs; ++p) {
      times[static_cast<std::size_t>(p)].push_back(runOnce(argv[2 + p]));
    }
  }
  const double floor = median(times[0]);
  for (int p = 0; p < programs; ++p) {
    const auto& t = times[static_cast<std::size_t>(p)];
    std::printf("%-40s median %.3f ms (min %.3f, max %.3f): %.2f x %s\n",
                argv[2 + p], median(t), *std::min_element(t.begin(), t.end()),
                *std::max_element(t.begin(), t.end()), median(t) / floor,
                argv[2]);
  }
  return 0;
}
