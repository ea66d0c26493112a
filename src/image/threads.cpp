/*
 * Runs one shared callable on several POSIX threads with a chosen stack size, each with its own
 * alternate signal stack. The constructor stores the callable before it starts any thread, since
 * start calls it through the owner at once. Joining in the destructor keeps the callable and the
 * signal stacks alive until the threads are done with them.
 */
#include "threads.hpp"

#include <pthread.h>
#include <signal.h>

#include <system_error>

namespace mandelbrot {

namespace {

// The cleanup handler makes a few system calls; 64 KiB is ample even for a
// sanitizer's runtime.
constexpr std::size_t kSignalStackBytes = std::size_t{64} << 10;

}  // namespace

struct Workers::Thread {
  Workers* owner = nullptr;
  std::int64_t index = 0;
  pthread_t handle{};
  bool running = false;
  std::unique_ptr<char[]> signalStack;

  static void* start(void* argument) {
    auto* self = static_cast<Thread*>(argument);
    // An alternate signal stack belongs to the calling thread, so it is set here and not by the
    // constructor.
    stack_t alternate{};
    alternate.ss_sp = self->signalStack.get();
    alternate.ss_size = kSignalStackBytes;
    ::sigaltstack(&alternate, nullptr);
    self->owner->work_(self->index);
    // The stack is freed after the join; no handler may use it by then.
    alternate.ss_flags = SS_DISABLE;
    ::sigaltstack(&alternate, nullptr);
    return nullptr;
  }
};

Workers::Workers(std::int64_t count, std::size_t stackBytes,
                 std::function<void(std::int64_t)> work,
                 const std::function<void()>& abandon)
    : work_(std::move(work)) {
  pthread_attr_t attributes;
  int error = ::pthread_attr_init(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category());
  error = ::pthread_attr_setstacksize(&attributes, stackBytes);
  threads_.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count && error == 0; ++i) {
    auto thread = std::make_unique<Thread>();
    thread->owner = this;
    thread->index = i;
    thread->signalStack = std::make_unique<char[]>(kSignalStackBytes);
    error = ::pthread_create(&thread->handle, &attributes, &Thread::start,
                             thread.get());
    // The failed record is dropped here, so join never meets a handle that pthread_create did not
    // fill.
    if (error != 0) break;
    thread->running = true;
    // Only the pointer moves; the record the new thread is already using keeps its address.
    threads_.push_back(std::move(thread));
  }
  ::pthread_attr_destroy(&attributes);
  // A throwing constructor gets no destructor call, so the join has to happen here. abandon comes
  // first, or join could wait forever for workers that are still expecting work.
  if (error != 0) {
    if (abandon) abandon();
    join();
    throw std::system_error(error, std::generic_category());
  }
}

Workers::~Workers() { join(); }

// The running flag makes a second call harmless, as when the destructor follows an explicit join;
// a pthread may be joined only once.
void Workers::join() {
  for (const auto& thread : threads_) {
    if (!thread->running) continue;
    ::pthread_join(thread->handle, nullptr);
    thread->running = false;
  }
}

}  // namespace mandelbrot
