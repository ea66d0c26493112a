// Built only with MANDELBROT_COVERAGE, which links every program with
// --wrap for _exit, _Exit and raise: calls to them land here first. Processes
// that end through them (fatal reports, signal handlers, death tests, the
// children the tests run) skip the exit-time flush of the gcov counters, so
// they write them here. Writing is not async-signal-safe; a coverage build
// accepts that.

#include <sys/resource.h>

extern "C" {

void __gcov_dump();
void __gcov_reset();
[[noreturn]] void __real__exit(int status);
[[noreturn]] void __real__Exit(int status);
int __real_raise(int signal);

// The counters are merged into the files and cleared, so that a handler the
// raise runs still has its own counts written when it ends the process.
// Under a file size limit (a test of that limit) the files would be cut
// short and spoil every later merge, so that process's counts are left out.
static void flushCoverage() {
  rlimit size{};
  if (getrlimit(RLIMIT_FSIZE, &size) == 0 && size.rlim_cur != RLIM_INFINITY) {
    return;
  }
  __gcov_dump();
  __gcov_reset();
}

[[noreturn]] void __wrap__exit(int status) {
  flushCoverage();
  __real__exit(status);
}

[[noreturn]] void __wrap__Exit(int status) {
  flushCoverage();
  __real__Exit(status);
}

int __wrap_raise(int signal) {
  flushCoverage();
  return __real_raise(signal);
}

}  // extern "C"
