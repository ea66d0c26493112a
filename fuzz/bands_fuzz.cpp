// A random small job (size, view, colouring, format, threads) shared out
// as interleaved runs of bands, as mandelbrot-render-mpi's ranks take
// them: the bands of every share, joined by index between the header and
// the trailer with their checksums joined, must be streamImage's file byte
// for byte. Now and then the rows are wider than a band's columns, so that
// pieces of a row are shared out too.
#include <cstdint>
#include <string>
#include <vector>

#include "image_stream.hpp"
#include "input.hpp"

using fuzz::require;
using fuzz::take;

namespace {

using namespace mandelbrot;

std::string streamed(const ImageJob& job) {
  std::string file;
  streamImage(job, [&](std::span<const std::uint8_t> bytes) {
    file.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  return file;
}

std::string joined(const ImageJob& job, std::int64_t shares, std::int64_t run) {
  const BandedFile cut = bandedFile(job);
  std::vector<std::string> bands(static_cast<std::size_t>(cut.bands));
  std::vector<ZlibChecksum> checksums(bands.size());
  std::vector<char> seen(bands.size(), 0);
  for (std::int64_t share = 0; share < shares; ++share) {
    std::int64_t previous = -1;
    streamBands(
        job, {share * run, run, shares * run}, [&](const EncodedBand& band) {
          require(band.index > previous);
          previous = band.index;
          const auto b = static_cast<std::size_t>(band.index);
          require(b < bands.size() && seen[b] == 0);
          seen[b] = 1;
          bands[b].assign(reinterpret_cast<const char*>(band.bytes.data()),
                          band.bytes.size());
          checksums[b] = band.checksum;
        });
  }
  std::string file(cut.header.begin(), cut.header.end());
  ZlibChecksum whole;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    require(seen[b] != 0);
    file += bands[b];
    whole = joinChecksums(whole, checksums[b]);
  }
  const std::vector<std::uint8_t> trailer = fileTrailer(job, whole);
  return file.append(trailer.begin(), trailer.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const auto widthBits = take<std::uint16_t>(data, size);
  const auto heightBits = take<std::uint16_t>(data, size);
  const auto re = take<float>(data, size);
  const auto im = take<float>(data, size);
  const auto zoom = take<float>(data, size);
  const auto limitBits = take<std::uint8_t>(data, size);
  const auto radiusBits = take<std::uint8_t>(data, size);
  const auto choice = take<std::uint8_t>(data, size);
  const auto shareBits = take<std::uint8_t>(data, size);
  ImageJob job;
  // Mostly a few bands of whole rows (a band is 65536 pixels); sometimes
  // rows of 2 to 4 pieces, one or two of them.
  const bool wide = choice % 8 == 7;
  job.view = Viewport{static_cast<double>(re),
                      (choice & 0x80) != 0 ? 0.0 : static_cast<double>(im),
                      static_cast<double>(zoom),
                      wide ? 65537 + widthBits % 131000 : 1 + widthBits % 400,
                      wide ? 1 + heightBits % 2 : 1 + heightBits % 900};
  job.palette.coloring = static_cast<Coloring>((choice >> 3) % 3);
  job.palette.period = 1 + limitBits % 50;
  job.palette.radius = radiusBits % 40;
  job.palette.maxIterations = limitBits % 120;
  job.format = static_cast<ImageFormat>((choice >> 5) % 3);
  job.threads = 1 + shareBits % 3;
  job.texts = {{"Comment", "shared out"}};
  const std::int64_t shares = 1 + (shareBits >> 2) % 5;
  const std::int64_t run = 1 + (shareBits >> 5) % 4;
  require(joined(job, shares, run) == streamed(job));
  return 0;
}
