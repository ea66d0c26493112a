// PNG compression settings side by side on one real render: the time of
// streamImageWith into memory for each (rendering included, as the tool
// pays it), the file's size, and the same pixels encoded by libpng with its
// defaults on one thread, as mandelbrot-render did before it streamed.
// Rounds alternate between the settings; medians are printed.
//
//   stream_compression [WIDTH HEIGHT ZOOM MAX_ITERATIONS THREADS ROUNDS]
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "image_stream.hpp"

namespace {

using mandelbrot::ImageFormat;
using mandelbrot::ImageJob;
using mandelbrot::PngEncoding;
using mandelbrot::PngFilter;
using mandelbrot::PngStrategy;

struct Setting {
  const char* name;
  PngEncoding encoding;
};

const Setting kSettings[] = {
    {"level 1, RLE, Up", {1, PngStrategy::Rle, PngFilter::Up}},
    {"level 1, RLE, Sub", {1, PngStrategy::Rle, PngFilter::Sub}},
    {"level 1, RLE, None", {1, PngStrategy::Rle, PngFilter::None}},
    {"level 9, RLE, Up", {9, PngStrategy::Rle, PngFilter::Up}},
    {"level 1, default, Up", {1, PngStrategy::Default, PngFilter::Up}},
    {"level 6, default, Up", {6, PngStrategy::Default, PngFilter::Up}},
    {"level 6, filtered, Up", {6, PngStrategy::Filtered, PngFilter::Up}},
    {"Huffman only, Up", {1, PngStrategy::HuffmanOnly, PngFilter::Up}},
};

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Result {
  std::vector<double> times;
  std::size_t bytes = 0;
};

Result& timeStream(const ImageJob& job, const PngEncoding& encoding,
                   Result& result) {
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  mandelbrot::streamImageWith(
      job, encoding,
      [&](std::span<const std::uint8_t> part) { bytes += part.size(); });
  result.times.push_back(seconds(start));
  result.bytes = bytes;
  return result;
}

void countBytes(png_structp png, png_bytep, png_size_t size) {
  *static_cast<std::size_t*>(png_get_io_ptr(png)) += size;
}

void noFlush(png_structp) {}

// libpng with its defaults (adaptive filters, zlib level 6, Z_FILTERED)
// over the PPM's pixels; returns the PNG's size.
std::size_t encodeWithLibpng(const std::string& ppm, std::int64_t width,
                             std::int64_t height) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::size_t bytes = 0;
  png_set_write_fn(png, &bytes, countBytes, noFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width),
               static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t header =
      ppm.size() - static_cast<std::size_t>(3 * width * height);
  for (std::int64_t y = 0; y < height; ++y) {
    png_write_row(png, reinterpret_cast<png_const_bytep>(ppm.data()) + header +
                           static_cast<std::size_t>(3 * width * y));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arg = [&](int i, const char* fallback) {
    return i < argc ? argv[i] : fallback;
  };
  ImageJob job;
  job.view.width = std::atoll(arg(1, "8000"));
  job.view.height = std::atoll(arg(2, "6000"));
  job.view.zoom = std::atof(arg(3, "2000"));
  job.palette.maxIterations = std::atoll(arg(4, "5000"));
  job.threads = std::atoll(
      arg(5, std::to_string(std::max(1u, std::thread::hardware_concurrency()))
                 .c_str()));
  const int rounds = std::atoi(arg(6, "3"));
  std::printf(
      "%lld x %lld, zoom %g, %lld iterations, %lld threads, %d rounds\n",
      static_cast<long long>(job.view.width),
      static_cast<long long>(job.view.height), job.view.zoom,
      static_cast<long long>(job.palette.maxIterations),
      static_cast<long long>(job.threads), rounds);

  std::vector<Result> results(std::size(kSettings));
  Result ppm;
  std::vector<double> libpngTimes;
  std::size_t libpngBytes = 0;
  std::string pixels;
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t s = 0; s < std::size(kSettings); ++s) {
      job.format = ImageFormat::Png;
      timeStream(job, kSettings[s].encoding, results[s]);
    }
    // The render alone: PPM bytes, counted.
    job.format = ImageFormat::Ppm;
    timeStream(job, PngEncoding{}, ppm);
    // The same bytes kept, untimed, for libpng.
    if (pixels.empty()) {
      mandelbrot::streamImage(job, [&](std::span<const std::uint8_t> part) {
        pixels.append(reinterpret_cast<const char*>(part.data()), part.size());
      });
    }
    const auto encode = std::chrono::steady_clock::now();
    libpngBytes = encodeWithLibpng(pixels, job.view.width, job.view.height);
    libpngTimes.push_back(seconds(encode));
  }
  std::printf("%-34s %10s %14s\n", "setting", "median s", "bytes");
  for (std::size_t s = 0; s < std::size(kSettings); ++s) {
    std::printf("PNG %-30s %10.3f %14zu\n", kSettings[s].name,
                median(results[s].times), results[s].bytes);
  }
  std::printf("%-34s %10.3f %14zu\n", "PPM, bytes counted (render alone)",
              median(ppm.times), ppm.bytes);
  std::printf("%-34s %10.3f %14zu\n", "libpng defaults, encode alone, 1 thread",
              median(libpngTimes), libpngBytes);
  return 0;
}
