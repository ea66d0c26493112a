#include "shared_reference.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "report.hpp"

namespace mandelbrot {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The program's handler ends the process when memory runs out; while the
// reference is made and shared, a failed allocation throws instead, so
// that the ranks agree on it and the job ends with one line.
class ThrowingAllocation {
 public:
  ThrowingAllocation() : previous_(std::set_new_handler(nullptr)) {}
  ~ThrowingAllocation() { std::set_new_handler(previous_); }
  ThrowingAllocation(const ThrowingAllocation&) = delete;
  ThrowingAllocation& operator=(const ThrowingAllocation&) = delete;

 private:
  std::new_handler previous_;
};

// What make fails with, empty when it does not.
template <typename Make>
std::string attempt(Make make) {
  const ThrowingAllocation throwing;
  try {
    make();
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::length_error&) {
    return "out of memory";
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return {};
}

}  // namespace

std::shared_ptr<const DeepRenderer> shareDeepRenderer(
    const DeepView& view, std::int64_t radius, std::int64_t maxIterations,
    RoundExchange& ranks, DeepPreparation& cost) {
  std::shared_ptr<const DeepReference> reference;
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (ranks.rank() == 0) {
    std::atomic<std::int64_t> steps{0};
    const Clock::time_point start = Clock::now();
    error = attempt([&] {
      reference = makeDeepReference(view, radius, maxIterations, 0, &steps);
      bytes = exportDeepReference(*reference);
    });
    cost.orbitSeconds = secondsSince(start);
    cost.steps = steps.load();
  }
  // The other ranks wait for rank 0 here, without spinning.
  if (!noneFailed(ranks, error)) return nullptr;
  const Clock::time_point start = Clock::now();
  const std::uint64_t size = ranks.broadcastSize(bytes.size());
  if (!noneFailed(ranks, attempt([&] { bytes.resize(size); }))) {
    return nullptr;
  }
  ranks.broadcastBytes(bytes);
  std::shared_ptr<const DeepRenderer> renderer;
  error = attempt([&] {
    if (ranks.rank() != 0) reference = importDeepReference(bytes);
    bytes = {};
    renderer = std::make_shared<const DeepRenderer>(view, radius, maxIterations,
                                                    std::move(reference));
  });
  cost.shareSeconds = secondsSince(start);
  cost.bytes = size;
  if (!noneFailed(ranks, error)) return nullptr;
  return renderer;
}

}  // namespace mandelbrot
