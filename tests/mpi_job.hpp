// What the tests of the MPI programs under mpirun share: the environment
// and the line of a job on this one machine, and a job bounded in time.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

namespace mpi_job {

inline process::Launch mpiLaunch() {
  process::Launch launch{.env = {"PATH=/usr/bin:/bin", "HOME=/tmp"}};
  // Open MPI keeps memory to the end that LeakSanitizer takes for leaks, in
  // components it has unloaded by then, where no suppression can name them.
  if (process::builtWithAddressSanitizer()) {
    launch.env.push_back("ASAN_OPTIONS=detect_leaks=0");
  }
  return launch;
}

// mpirun as a user on this one machine runs it: ranks beyond the cores,
// as root (CI's user), and the rank's threads free to use every core;
// -q keeps mpirun's own reports of a failed job out of stderr.
inline std::vector<std::string> mpirun(int ranks, const std::string& program,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> line = {MPIEXEC_EXE,
                                   "-q",
                                   "-n",
                                   std::to_string(ranks),
                                   "--oversubscribe",
                                   "--allow-run-as-root",
                                   "--bind-to",
                                   "none",
                                   program};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// The started job's end, or its kill at the deadline, which fails the test.
inline process::Result finishJob(
    process::Child& child, std::chrono::steady_clock::time_point deadline) {
  // Looked at, not reaped: finish() reaps it and reads its status.
  for (siginfo_t ended{}; waitid(P_PID, static_cast<id_t>(child.pid), &ended,
                                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
                          ended.si_pid == 0;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the job did not end in time";
      kill(child.pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return process::finish(child);
}

// The program, or mpirun's job of it, killed if it outlasts the limit.
inline process::Result runJob(
    const std::vector<std::string>& line,
    std::chrono::seconds limit = std::chrono::seconds(60),
    const process::Launch& launch = mpiLaunch()) {
  process::Child child = process::start(line, launch);
  return finishJob(child, std::chrono::steady_clock::now() + limit);
}

}  // namespace mpi_job
