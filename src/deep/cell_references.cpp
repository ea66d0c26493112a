#include "cell_references.hpp"

#include <algorithm>

#include "placement.hpp"
#include "reference_orbit.hpp"
#include "wide_perturbation.hpp"

namespace mandelbrot::deep_detail {

namespace {

// Past this limit an orbit takes over 5 MiB, and a pixel left to the
// definition costs as much as several.
constexpr std::int64_t kMaxCellSteps = std::int64_t{1} << 18;

// What the kept orbits may hold in all; past it, further ones are made for
// the pixel that asks and dropped after it, with the same outcome.
constexpr std::size_t kKeptBytes = std::size_t{256} << 20;

// An orbit's step: Z in doubles, the rest of it in two more, and its
// error's exponent.
constexpr std::size_t kBytesPerStep = 4 * sizeof(double) + sizeof(std::int32_t);

std::size_t bytesOf(const ReferenceOrbit& orbit) {
  return static_cast<std::size_t>(orbit.length()) * kBytesPerStep +
         orbit.tiny.size() * sizeof(TinyValue);
}

}  // namespace

struct CellReferences::Cell {
  ReferenceOrbit orbit;
  Placement placed;
  Perturbation setup;
};

struct CellReferences::Slot {
  std::once_flag once;
  std::shared_ptr<const Cell> cell;
};

CellReferences::CellReferences(const DeepView& view, std::int64_t side,
                               std::int64_t radius, std::int64_t maxIterations,
                               std::int64_t bits, bool extendedAlways)
    : view_(view),
      side_(side),
      radius_(radius),
      maxIterations_(maxIterations),
      bits_(bits),
      extendedAlways_(extendedAlways),
      enabled_(maxIterations <= kMaxCellSteps),
      cellBytes_(
          static_cast<std::size_t>(std::min(maxIterations, kMaxCellSteps) + 2) *
          kBytesPerStep) {}

CellReferences::~CellReferences() = default;

std::shared_ptr<const CellReferences::Cell> CellReferences::make(
    std::int64_t column, std::int64_t row) const {
  const DeepPoint point = deepPixelPoint(view_, column * side_ + side_ / 2,
                                         row * side_ + side_ / 2, bits_);
  auto cell = std::make_shared<Cell>();
  cell->orbit = computeReferenceOrbit(point.re, point.im, bits_, radius_,
                                      maxIterations_, nullptr, true);
  cell->placed = place(view_, cell->orbit);
  cell->setup.orbit = &cell->orbit;
  cell->setup.radius = radius_;
  cell->setup.maxIterations = maxIterations_;
  cell->setup.extendedAlways = extendedAlways_;
  const std::lock_guard lock(mutex_);
  ++made_;
  return cell;
}

std::shared_ptr<const CellReferences::Cell> CellReferences::cellOf(
    std::int64_t column, std::int64_t row) const {
  std::shared_ptr<Slot> slot;
  {
    const std::lock_guard lock(mutex_);
    const auto found = slots_.find({column, row});
    if (found != slots_.end()) {
      slot = found->second;
    } else if (bytes_ + cellBytes_ <= kKeptBytes) {
      bytes_ += cellBytes_;
      slot = std::make_shared<Slot>();
      slots_.emplace(std::pair{column, row}, slot);
    }
  }
  if (slot == nullptr) return make(column, row);
  std::call_once(slot->once, [&] {
    slot->cell = make(column, row);
    // Most orbits end well before the limit: keep room for others.
    const std::lock_guard lock(mutex_);
    bytes_ -= cellBytes_ - std::min(cellBytes_, bytesOf(slot->cell->orbit));
  });
  return slot->cell;
}

PixelOutcome CellReferences::perturb(std::int64_t x, std::int64_t y,
                                     bool states) const {
  if (!enabled_) return {};
  const std::shared_ptr<const Cell> cell = cellOf(x / side_, y / side_);
  const std::optional<PixelDelta> pixel = pixelDelta(view_, cell->placed, x, y);
  if (!pixel) return {};
  Perturbation setup = cell->setup;
  setup.states = states;
  const PixelOutcome outcome = perturbPixel(setup, *pixel);
  if (outcome.vouched || setup.extendedAlways) return outcome;
  // Where the doubles' rounding leaves the count undecided, double-doubles
  // mostly decide it, at a fraction of the definition's cost.
  const std::optional<WidePixel> wide =
      pixelDeltaWide(view_, cell->placed, x, y);
  return wide ? perturbPixelWide(setup, *wide) : PixelOutcome{};
}

std::int64_t CellReferences::made() const {
  const std::lock_guard lock(mutex_);
  return made_;
}

}  // namespace mandelbrot::deep_detail
