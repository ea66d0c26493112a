// Installs the program's own signal handlers, then raises the signal named
// by its argument, or overflows its stack for "overflow".
#include <csignal>
#include <cstdio>
#include <cstring>

#include "driver.hpp"

namespace {

// Far deeper than any stack; volatile so that the compiler cannot know.
volatile int depthLimit = 1 << 30;

// Each frame keeps a live buffer, so the recursion can be neither folded
// into a loop nor kept within the stack.
int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == depthLimit) return 0;
  return recurse(depth + 1) + frame[0];
}

struct Named {
  const char* name;
  int signal;
};

constexpr Named kSignals[] = {
    {"SIGINT", SIGINT},   {"SIGSEGV", SIGSEGV}, {"SIGABRT", SIGABRT},
    {"SIGFPE", SIGFPE},   {"SIGILL", SIGILL},   {"SIGBUS", SIGBUS},
    {"SIGPIPE", SIGPIPE},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  mandelbrot::installSignalHandlers();
  if (std::strcmp(argv[1], "overflow") == 0) return recurse(0);
  for (const auto& named : kSignals) {
    if (std::strcmp(argv[1], named.name) == 0) std::raise(named.signal);
  }
  return 2;
}
