#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "band_layout.hpp"
#include "buffer.hpp"
#include "deep_view.hpp"
#include "kernel.hpp"

namespace mandelbrot::image_detail {

/// The rendered rows of the upper half of a view centred on the real axis,
/// kept for the bands of the lower half that are their mirror images, so
/// that those are copied instead of rendered. Shared by the workers.
class MirrorStore {
 public:
  /// Keeps rows [from, upper) of an image of height rows, rowBytes each (the
  /// colours, or the counts for NPY), cut in bands of rowsPerBand rows;
  /// throws std::bad_alloc when the memory cannot be had.
  MirrorStore(std::int64_t height, std::int64_t from, std::int64_t upper,
              std::size_t rowBytes, std::int64_t rowsPerBand);

  /// Whether the band's rows are all images of kept rows.
  bool mirrors(const PixelRange& r) const;

  /// Keeps those of the band's rendered rows that are kept, from its pixels,
  /// rowBytes a row.
  void keep(const Band& band, const std::uint8_t* pixels);

  /// Waits until the images of the band's rows are kept and copies them into
  /// pixels; throws std::runtime_error once fail has been called.
  void copy(const PixelRange& r, std::uint8_t* pixels);

  /// Releases the waiting copies when a worker has failed.
  void fail();

 private:
  std::size_t offset(std::int64_t rows) const;
  std::uint8_t* rowAt(std::int64_t y);

  std::int64_t height_;
  std::int64_t from_;
  std::int64_t upper_;
  std::size_t rowBytes_;
  std::int64_t rowsPerBand_;
  std::int64_t firstBand_;
  Buffer<std::uint8_t> rows_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<char> done_;  // per band from firstBand_
  bool failed_ = false;
};

/// Whether rows y and height - y of the deep view (a valid one) have the
/// same counts and conjugate states by the deep definition: its centre's
/// imaginary part is exactly zero.
bool deepMirrorsRows(const DeepView& view);

/// The store for an image cut as layout, bytesPerPixel bytes a pixel, whose
/// rows y and height - y are mirror images when symmetric; null when they
/// are not, its rows are cut into pieces, not one row fits the budget, or
/// it is one band (which the kernel mirrors within itself). Throws
/// std::bad_alloc when the memory cannot be had.
std::unique_ptr<MirrorStore> makeMirrorStore(bool symmetric,
                                             std::int64_t bytesPerPixel,
                                             const Layout& layout);

}  // namespace mandelbrot::image_detail
