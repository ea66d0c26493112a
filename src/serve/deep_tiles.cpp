/*
 * Turns a deep tile's level, column and row into a pixel range of one huge view centred on an
 * anchor, and supplies renderers that share a costly reference orbit per anchor and radius. A
 * renderer request checks its view, then looks up the reference in a mutex-guarded list ordered by
 * recent use. A miss publishes a future under the lock and computes with the lock released, so
 * other threads wait only for the reference they need. Finished references are then charged
 * against the byte capacity.
 */
#include "deep_tiles.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <vector>

#include "deep_reference.hpp"
#include "serve_limits.hpp"

namespace mandelbrot {

// Works on decimal digits because 2^n soon outgrows built-in integers. For n = 4 the digit 8
// doubles to 16, leaving 6 and carrying 1, so the digits {6, 1} read backwards give "16".
std::string powerOfTwoText(std::int64_t n) {
  // Little-endian decimal digits, doubled n times: a deep level's few
  // thousand digits at most.
  std::vector<char> digits{1};
  for (std::int64_t k = 0; k < n; ++k) {
    int carry = 0;
    for (char& d : digits) {
      // At most 2 * 9 + 1 = 19, so the carry is 0 or 1 and one new digit per doubling is enough.
      const int v = 2 * d + carry;
      d = static_cast<char>(v % 10);
      carry = v / 10;
    }
    if (carry != 0) digits.push_back(static_cast<char>(carry));
  }
  std::string text;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    text += static_cast<char>('0' + *it);
  }
  return text;
}

DeepView deepLevelView(const std::string& re, const std::string& im,
                       std::int64_t level) {
  return DeepView{re, im, powerOfTwoText(6 + level), kDeepSide, kDeepSide};
}

PixelRange deepTileRange(std::int64_t column, std::int64_t row) {
  // Tile (0, 0) starts at the view's centre pixel, and column -1 spans x from 2^39 - 256 to 2^39.
  const std::int64_t x = kDeepSide / 2 + kTileSize * column;
  const std::int64_t y = kDeepSide / 2 + kTileSize * row;
  return PixelRange{x, x + kTileSize, y, y + kTileSize};
}

DeepReferenceSpan deepReferenceSpan(std::int64_t level,
                                    std::int64_t maxIterations) {
  std::int64_t limit = maxIterations;
  // Below 8 the step would be 0 and the division would fail; from 8 to 15 it would be 1 and change
  // nothing.
  if (limit >= 16) {
    const auto step = static_cast<std::int64_t>(
        std::bit_floor(static_cast<std::uint64_t>(limit)) / 8);
    // For 570 the step is 512 / 8 = 64 and the limit becomes 576. The cap stops rounding from
    // passing kMaxIterations, yet never goes below what was asked.
    limit = std::min((limit + step - 1) / step * step,
                     std::max(maxIterations, kMaxIterations));
  }
  return {limit, std::max(kMaxLevel + 1, level - 16),
          std::min(kMaxDeepLevel, level + 16)};
}

namespace {

// The anchor's view a reference's table is built for: at its shallowest
// level, 2^22 pixels a side, so that its reach holds every tile the page
// shows before it anchors anew (a million pixels from the anchor). Tiles
// beyond it still get their counts, with fewer steps skipped.
constexpr std::int64_t kReferenceSide = std::int64_t{1} << 22;

bool covers(const DeepReferenceSpan& span, std::int64_t level,
            std::int64_t maxIterations) {
  return maxIterations <= span.maxIterations && level >= span.shallowest &&
         level <= span.finest;
}

// The smallest span containing both, so requests for either level range find one entry instead of
// replacing each other's in turn. Levels 84 to 116 joined with 104 to 136 give 84 to 136.
DeepReferenceSpan joined(const DeepReferenceSpan& a,
                         const DeepReferenceSpan& b) {
  return {std::max(a.maxIterations, b.maxIterations),
          std::min(a.shallowest, b.shallowest), std::max(a.finest, b.finest)};
}

// Counts vector capacity rather than size, since that is what is allocated.
std::int64_t memoryOf(const DeepReference& reference) {
  const auto& orbit = reference.orbit;
  return static_cast<std::int64_t>(
      sizeof reference + orbit.values.capacity() * sizeof(double) +
      orbit.errorExponents.capacity() * sizeof(std::int32_t) +
      orbit.tiny.capacity() * sizeof(deep_detail::TinyValue) +
      reference.table.memory());
}

}  // namespace

std::unique_ptr<const DeepRenderer> DeepReferences::renderer(
    const std::string& re, const std::string& im, std::int64_t level,
    std::int64_t radius, std::int64_t maxIterations) {
  const DeepView view = deepLevelView(re, im, level);
  // Checked before get(), so a refused view neither adds an entry nor counts as made.
  if (const auto error = deepViewError(view)) {
    throw std::invalid_argument(*error);
  }
  // The key is the coordinates' text, so the same point written as 0.5 and 0.50 gets two
  // references.
  Reference reference = get(re + ',' + im + ',' + std::to_string(radius), re,
                            im, radius, level, maxIterations);
  return std::make_unique<const DeepRenderer>(view, radius, maxIterations,
                                              std::move(reference));
}

DeepReferences::Reference DeepReferences::get(
    const std::string& key, const std::string& re, const std::string& im,
    std::int64_t radius, std::int64_t level, std::int64_t maxIterations) {
  std::promise<Reference> promise;
  std::shared_future<Reference> waited;
  DeepReferenceSpan span = deepReferenceSpan(level, maxIterations);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.key == key; });
    if (it != entries_.end() && covers(it->span, level, maxIterations)) {
      entries_.splice(entries_.begin(), entries_, it);
      waited = it->reference;
    } else {
      if (it != entries_.end()) {
        // The new one serves all the old one did.
        span = joined(span, it->span);
        // Zero if the old reference is still being made. Threads already waiting on it hold their
        // own copy of the future, so erasing the entry does not disturb them.
        bytes_ -= it->bytes;
        entries_.erase(it);
      }
      // The key can pass to a replacement entry while this one is being made; the id tells keep()
      // and the failure path which entry is theirs.
      id = ++made_;
      entries_.push_front(Entry{key, span, promise.get_future().share(), id});
    }
  }
  // Waits outside the lock, as the maker needs the mutex to finish its bookkeeping. A failure in
  // the maker is rethrown here.
  if (waited.valid()) return waited.get();
  try {
    const DeepView anchor{re, im, powerOfTwoText(6 + span.shallowest),
                          kReferenceSide, kReferenceSide};
    // Precision follows the finest level, whose pixels are closest together, while the anchor's
    // view above follows the shallowest, which reaches furthest.
    const std::int64_t bits =
        deepPrecision(deepLevelView(re, im, span.finest)) + 64;
    Reference made =
        makeDeepReference(anchor, radius, span.maxIterations, bits);
    promise.set_value(made);
    keep(id, memoryOf(*made));
    return made;
  } catch (...) {
    // Those waiting get the same failure, and the next asks again.
    promise.set_exception(std::current_exception());
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
    throw;
  }
}

void DeepReferences::keep(std::uint64_t id, std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return;  // replaced or let go meanwhile
  // Its bytes are not yet in bytes_, so nothing is subtracted; the caller and any waiters still
  // share the reference.
  if (bytes > capacity_) {
    entries_.erase(it);
    return;
  }
  it->bytes = bytes;
  bytes_ += bytes;
  // bytes_ is the sum over the entries. An unfinished entry counts 0 and may be dropped too, in
  // which case its maker's keep() finds no id and returns.
  while (bytes_ > capacity_) {
    bytes_ -= entries_.back().bytes;
    entries_.pop_back();
  }
}

std::int64_t DeepReferences::made() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(made_);
}

std::int64_t DeepReferences::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace mandelbrot
