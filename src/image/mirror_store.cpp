#include "mirror_store.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace mandelbrot::image_detail {

namespace {

// At most this many bytes of rendered rows are kept for their mirror images.
constexpr std::int64_t kMirrorBytes = std::int64_t{16} << 20;

}  // namespace

// Rows y and height - y of a view centred on the real axis have the same
// counts (the kernel's mirror argument, which holds for the same views),
// and so the same colours: the smooth colouring reads |z|, which the
// conjugate states share. The file goes out in order, so a row of the upper
// half must be kept until its image in the lower half is written: the rows
// just above the middle, up to kMirrorBytes of them, are kept, and the
// bands of whole rows that they mirror are copied instead of rendered.
// Which rows are copied changes no byte of the file.
MirrorStore::MirrorStore(std::int64_t height, std::int64_t from,
                         std::int64_t upper, std::size_t rowBytes,
                         std::int64_t rowsPerBand)
    : height_(height),
      from_(from),
      upper_(upper),
      rowBytes_(rowBytes),
      rowsPerBand_(rowsPerBand),
      firstBand_(from / rowsPerBand) {
  rows_.allocate(static_cast<std::size_t>(upper - from) * rowBytes);
  done_.assign(
      static_cast<std::size_t>((upper - 1) / rowsPerBand - firstBand_ + 1), 0);
}

bool MirrorStore::mirrors(const PixelRange& r) const {
  return r.yBegin >= upper_ && r.yEnd - 1 <= height_ - from_;
}

void MirrorStore::keep(const Band& band, const std::uint8_t* pixels) {
  const PixelRange& r = band.range;
  const std::int64_t begin = std::max(r.yBegin, from_);
  const std::int64_t end = std::min(r.yEnd, upper_);
  if (begin >= end) return;
  std::memcpy(rowAt(begin), pixels + offset(begin - r.yBegin),
              offset(end - begin));
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    done_[static_cast<std::size_t>(band.index - firstBand_)] = 1;
  }
  ready_.notify_all();
}

void MirrorStore::copy(const PixelRange& r, std::uint8_t* pixels) {
  {
    const std::int64_t first = (height_ - (r.yEnd - 1)) / rowsPerBand_;
    const std::int64_t last = (height_ - r.yBegin) / rowsPerBand_;
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] {
      if (failed_) return true;
      for (std::int64_t b = first; b <= last; ++b) {
        if (done_[static_cast<std::size_t>(b - firstBand_)] == 0) {
          return false;
        }
      }
      return true;
    });
    if (failed_) throw std::runtime_error("a band was not rendered");
  }
  for (std::int64_t y = r.yBegin; y < r.yEnd; ++y) {
    std::memcpy(pixels + offset(y - r.yBegin), rowAt(height_ - y), rowBytes_);
  }
}

void MirrorStore::fail() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
  }
  ready_.notify_all();
}

std::size_t MirrorStore::offset(std::int64_t rows) const {
  return static_cast<std::size_t>(rows) * rowBytes_;
}

std::uint8_t* MirrorStore::rowAt(std::int64_t y) {
  return rows_.data.get() + offset(y - from_);
}

// The deep definition computes row y's imaginary part as
// centerIm + ((height - 2y) / 2) / zoom: the offsets of rows y and height - y
// are exact negatives, and a quotient rounded to nearest is odd in its
// numerator, so with a zero centre the two points are exact conjugates.
// Each step of their orbits stays so: the squares are equal, and 2 re im +
// cim, rounded to nearest, changes sign exactly with im and cim. The counts
// are equal and the states conjugate, whatever the precision.
bool deepMirrorsRows(const DeepView& view) {
  const std::string& im = view.centerIm;
  const std::size_t exponent = im.find_first_of("eE");
  return im.find_first_of("123456789") >= exponent;
}

std::unique_ptr<MirrorStore> makeMirrorStore(bool symmetric,
                                             std::int64_t bytesPerPixel,
                                             const Layout& layout) {
  if (!symmetric || layout.pieces > 1 || layout.bands == 1) {
    return nullptr;
  }
  // Rows [upper, height) are the images of rows [1, height - upper].
  const std::int64_t upper = layout.height / 2 + 1;
  const std::int64_t rowBytes = bytesPerPixel * layout.width;
  const std::int64_t rows =
      std::min(layout.height - upper, kMirrorBytes / rowBytes);
  if (rows <= 0) return nullptr;
  return std::make_unique<MirrorStore>(layout.height, upper - rows, upper,
                                       static_cast<std::size_t>(rowBytes),
                                       layout.rowsPerBand);
}

}  // namespace mandelbrot::image_detail
