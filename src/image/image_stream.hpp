#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "coloring.hpp"
#include "deep_renderer.hpp"
#include "kernel.hpp"

namespace mandelbrot {

/// The files an image can be written as: 8-bit RGB PNG, binary PPM (P6,
/// maxval 255), or the escape counts as a NumPy .npy array (int64
/// little-endian, shape (height, width), C order).
enum class ImageFormat { Png, Ppm, Npy };

/// A PNG tEXt entry: a keyword of 1 to 79 printable Latin-1 characters
/// without leading, trailing or consecutive spaces, and a text of printable
/// Latin-1 characters (no line feeds or other controls).
struct PngText {
  std::string keyword;
  std::string text;
};

/// Escape counts, and states where the span is not empty, of a range of an
/// image's pixels, from any thread: a render the kernel does not make.
using CountSource = std::function<void(
    const PixelRange&, std::span<std::int64_t>, std::span<EscapeState>)>;

/// One image to make: the view, its colours and the file's format; a PNG
/// carries the texts, in order, before its pixels, and other formats ignore
/// them. With samples N above 1 each pixel is generateSampledPixel's, the
/// mean of its N x N sub-pixels' colours (PNG and PPM only: counts are not
/// averaged). With deep set, the counts and states come from it (made for
/// the palette's radius and limit, its view deepSampleView of a view of
/// view's size: that view itself for samples 1); with a source, from the
/// source, and samples must be 1; either way view gives only the size.
struct ImageJob {
  Viewport view;
  Palette palette;
  ImageFormat format = ImageFormat::Png;
  std::int64_t threads = 1;
  std::vector<PngText> texts = {};
  std::int64_t samples = 1;  // a side, 1 to kMaxImageSamples
  CountSource source = {};
  std::shared_ptr<const DeepRenderer> deep = nullptr;
};

/// The most samples a side an ImageJob may ask for.
constexpr std::int64_t kMaxImageSamples = 16;

/// Takes the file's bytes in order, a piece at a time.
using ByteSink = std::function<void(std::span<const std::uint8_t>)>;

/// How the PNG's rows are filtered: None, Sub, or Up (Sub on the first row
/// of each band, which has no row above it in the band).
enum class PngFilter { None, Sub, Up };

/// zlib's strategies, by name.
enum class PngStrategy { Default, Filtered, Rle, HuffmanOnly };

/// The PNG compression: a zlib level (0 to 9), strategy and row filter.
struct PngEncoding {
  int level = 1;
  PngStrategy strategy = PngStrategy::Rle;
  PngFilter filter = PngFilter::Up;
};

/// Renders the job in bands on job.threads threads and gives the whole file
/// to sink, in order. Memory stays bounded by the band size and the thread
/// count. rowsDone, when given, is advanced as rows are written (for
/// progress). All memory is had before the first byte goes to sink. Throws
/// std::invalid_argument for a size or thread count below 1, a deep view
/// of another size, samples out of range or above 1 for NPY or a source, a
/// PNG size
/// above 2^31 - 1, or a PNG text that is not as PngText says or does not
/// fit in a chunk, before any byte goes to sink; std::length_error when the
/// file's size does not fit in 63 bits, std::bad_alloc when the memory cannot
/// be had, std::system_error when a thread cannot be started, and passes on
/// what sink throws, after stopping the workers. Ends the process as
/// escapeCounts and colorOfEscape do for a palette they reject.
void streamImage(const ImageJob& job, const ByteSink& sink,
                 std::atomic<std::int64_t>* rowsDone = nullptr);

/// streamImage with the given PNG compression; streamImage uses the
/// default PngEncoding.
void streamImageWith(const ImageJob& job, const PngEncoding& encoding,
                     const ByteSink& sink,
                     std::atomic<std::int64_t>* rowsDone = nullptr);

/// The Adler-32 and length of bytes before compression, as zlib's trailer
/// sums them.
struct ZlibChecksum {
  std::uint32_t adler = 1;  // of no bytes
  std::uint64_t length = 0;
};

/// The checksum of the bytes of first followed by those of then.
ZlibChecksum joinChecksums(const ZlibChecksum& first, const ZlibChecksum& then);

/// A job's file as streamImage writes it, cut for bands encoded apart: the
/// bytes before the first band, the number of bands, and the bytes of a
/// pixel before compression (3, or 8 for NPY). A PPM or NPY band's bytes go
/// at header.size() + bytesPerPixel * its first pixel's index.
struct BandedFile {
  std::vector<std::uint8_t> header;
  std::int64_t bands = 0;
  std::int64_t bytesPerPixel = 3;
};

/// The cut of the job's file; throws as streamImage does for a job it
/// refuses, and std::bad_alloc.
BandedFile bandedFile(const ImageJob& job);

/// The bytes after the last band of the job's file, whose bands' checksums
/// join into whole: a PNG's zlib trailer and IEND; none for PPM and NPY.
std::vector<std::uint8_t> fileTrailer(const ImageJob& job,
                                      const ZlibChecksum& whole);

/// Runs of `run` consecutive bands, one run every `every` bands from band
/// `first`: runs of every other band from 0 to N - 1 are the N bands' share.
struct BandSelection {
  std::int64_t first = 0;
  std::int64_t run = 1;
  std::int64_t every = 1;
};

/// One band of a file as streamImage writes it: its index, its first
/// pixel's index (y * width + x), its bytes (a PNG's: one IDAT chunk), and
/// the checksum of a PNG band's rows before compression (none for others).
struct EncodedBand {
  std::int64_t index = 0;
  std::int64_t firstPixel = 0;
  std::span<const std::uint8_t> bytes;
  ZlibChecksum checksum;
};

/// Takes the selected bands in order; the bytes last until it returns.
using BandSink = std::function<void(const EncodedBand&)>;

/// Renders the selected bands of the job's file on job.threads threads of
/// its own and gives each to sink in order, on the calling thread, which
/// may wait: the threads go on meanwhile, up to 4 bands each. The bands of
/// every selection that covers each band once join, in order and between
/// bandedFile's header and fileTrailer, into streamImage's file. Throws as
/// streamImage does, and std::invalid_argument for a selection with first
/// below 0, run below 1 or every below first + run.
void streamBands(const ImageJob& job, const BandSelection& selection,
                 const BandSink& sink);

}  // namespace mandelbrot
