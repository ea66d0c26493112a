#include "cleanup.hpp"

#include <gmp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "checks.hpp"
#include "output_file.hpp"

namespace mandelbrot {

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The lines of reportSignalsThatRemove by signal, or null: published whole,
// never freed, so that a handler reads only finished strings.
std::atomic<const std::vector<std::string>*> removalReports{nullptr};
static_assert(
    std::atomic<const std::vector<std::string>*>::is_always_lock_free);

// With the default action back and the signal blocked while this runs,
// raising it again ends the process the way it would have ended without the
// handler, as soon as the handler returns.
void cleanupHandler(int signal) {
  const int savedErrno = errno;
  const std::vector<std::string>* reports = removalReports.load();
  if (removeUnfinishedOutput() && reports != nullptr) {
    writeAll(STDERR_FILENO, (*reports)[static_cast<std::size_t>(signal)]);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
  errno = savedErrno;
}

// Every signal whose default action ends the process, besides SIGKILL and
// SIGSTOP, which cannot be caught, and SIGPIPE, which is ignored. The first
// ones are raised by a fault of the process itself: the kernel delivers
// those even when ignored, so they are handled whatever the parent set.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL,
                                 SIGTRAP, SIGSYS, SIGABRT};
constexpr int kOtherSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
    SIGTERM,   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// The real-time signals' numbers are known only at run time (the C library
// keeps the first few for itself).
template <typename Visit>
void forEachCleanupSignal(Visit visit) {
  for (const int signal : kFaultSignals) visit(signal, true);
  for (const int signal : kOtherSignals) visit(signal, false);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    visit(signal, false);
  }
}

sigset_t cleanupSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  forEachCleanupSignal([&](int signal, bool) { sigaddset(&set, signal); });
  return set;
}

// Whatever allocation fails, the partial file goes with the process.
void outOfMemoryHandler() {
  removeUnfinishedOutput();
  outOfMemory();
}

// GMP, and MPFR over it, would print a line of its own and abort when the
// memory runs out: the deep views' numbers end the process as new does.
void* allocateNumber(std::size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) outOfMemoryHandler();
  return block;
}

void* reallocateNumber(void* block, std::size_t, std::size_t size) {
  void* moved = std::realloc(block, size);
  if (moved == nullptr) outOfMemoryHandler();
  return moved;
}

void freeNumber(void* block, std::size_t) { std::free(block); }

}  // namespace

void failOutOfMemory() {
  removeUnfinishedOutput();
  outOfMemory();
}

void failRender(int status, std::string_view message) {
  removeUnfinishedOutput();
  std::string line = "mandelbrot-render: ";
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, line);
  std::_Exit(status);
}

void installCleanupHandlers() {
  std::set_new_handler(outOfMemoryHandler);
  mp_set_memory_functions(allocateNumber, reallocateNumber, freeNumber);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  struct sigaction action {};
  action.sa_handler = cleanupHandler;
  // The others wait while one handler runs; on the alternate stack where a
  // thread has one, so that a stack overflow is handled too.
  action.sa_mask = cleanupSignalSet();
  action.sa_flags = SA_ONSTACK;
  forEachCleanupSignal([&](int signal, bool fault) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0) return;
    // A signal the parent chose to ignore (nohup's SIGHUP, a background
    // job's SIGINT) stays ignored.
    if (!fault && previous.sa_handler == SIG_IGN) return;
    ::sigaction(signal, &action, nullptr);
  });
}

void reportSignalsThatRemove(const std::function<std::string(int)>& line) {
  auto* reports = new std::vector<std::string>(NSIG);
  forEachCleanupSignal([&](int signal, bool) {
    (*reports)[static_cast<std::size_t>(signal)] = line(signal) + '\n';
  });
  removalReports.store(reports);
}

}  // namespace mandelbrot
