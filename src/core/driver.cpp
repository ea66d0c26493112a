#include "driver.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checks.hpp"
#include "colors.hpp"
#include "mandelbrot.hpp"

namespace mandelbrot {

namespace {

struct SignalMessage {
  int signal;
  std::string_view text;  // with its line feed, written in one call
};

constexpr SignalMessage kSignalMessages[] = {
    {SIGINT, "SIGINT: Interrupted by Ctrl-C.\n"},
    {SIGSEGV, "SIGSEGV: Illegal storage access. (Attempt to read from nil?)\n"},
    {SIGABRT, "SIGABRT: Abnormal termination.\n"},
    {SIGFPE, "SIGFPE: Arithmetic error.\n"},
    {SIGILL, "SIGILL: Illegal operation.\n"},
    {SIGBUS, "SIGBUS: Illegal storage access. (Attempt to read from nil?)\n"},
    {SIGPIPE, "SIGPIPE: Pipe closed.\n"},
};

// A stack overflow leaves no room on the normal stack for the handler.
alignas(16) char alternateStack[64 * 1024];

// Only async-signal-safe calls: write and _exit.
extern "C" void reportSignal(int signal) {
  for (const auto& message : kSignalMessages) {
    if (message.signal == signal) {
      [[maybe_unused]] auto written =
          ::write(STDERR_FILENO, message.text.data(), message.text.size());
      break;
    }
  }
  ::_exit(1);
}

}  // namespace

void writeLine(std::initializer_list<std::string_view> strings) {
  int error = 0;
  auto check = [&error](bool ok) {
    if (!ok && error == 0) error = errno != 0 ? errno : EIO;
  };
  flockfile(stdout);
  errno = 0;
  for (auto s : strings) {
    check(std::fwrite(s.data(), 1, s.size(), stdout) == s.size());
  }
  check(std::fputc('\n', stdout) != EOF);
  check(std::fflush(stdout) == 0);
  funlockfile(stdout);
  if (error != 0) {
    char message[256];
    std::snprintf(message, sizeof message,
                  "cannot write to standard output: %s", std::strerror(error));
    fatalError("IOError", message);
  }
}

void installSignalHandlers() {
  stack_t stack{};
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_handler = reportSignal;
  action.sa_flags = SA_ONSTACK;
  sigfillset(&action.sa_mask);
  for (const auto& message : kSignalMessages) {
    sigaction(message.signal, &action, nullptr);
  }
}

int run() {
  installSignalHandlers();
  constexpr RunParameters p;
  const Image image =
      generateImage(p.width, p.height, p.zoom, p.radius, p.maxIterations);
  const auto& row = image[static_cast<std::size_t>(
      checkedIndex(0, static_cast<std::int64_t>(image.size())))];
  const Color probe = row[static_cast<std::size_t>(
      checkedIndex(0, static_cast<std::int64_t>(row.size())))];
  writeLine({toString(probe)});
  return 0;
}

}  // namespace mandelbrot
