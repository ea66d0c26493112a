// streamImage against the whole view rendered in memory: the PNG decoded by
// libpng and by libspng, the PPM and NPY bytes exactly.
#include "image_stream.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <spng.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "deep_renderer.hpp"
#include "mandelbrot.hpp"
#include "mirror_store.hpp"
#include "png_reader.hpp"
#include "render.hpp"
#include "view.hpp"

namespace mandelbrot {
namespace {

std::string streamed(const ImageJob& job, const PngEncoding& encoding = {}) {
  std::string file;
  streamImageWith(job, encoding, [&](std::span<const std::uint8_t> bytes) {
    file.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  return file;
}

std::vector<std::uint8_t> renderedRgb(const ImageJob& job) {
  const Viewport& v = job.view;
  std::vector<std::uint8_t> rgb(
      static_cast<std::size_t>(3 * v.width * v.height));
  ViewScratch scratch;
  renderView(v, job.palette, PixelRange{0, v.width, 0, v.height}, rgb, scratch);
  return rgb;
}

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// libpng, which also checks every chunk's CRC and the zlib trailer: 8-bit
// RGB rows, one after another.
std::optional<Decoded> decodeWithLibpng(const std::string& file) {
  const std::optional<testing_png::Png> png = testing_png::readPngBytes(file);
  if (!png || png->bitDepth != 8 || png->colorType != PNG_COLOR_TYPE_RGB ||
      png->interlace != PNG_INTERLACE_NONE) {
    return std::nullopt;
  }
  Decoded image{png->width, png->height, {}};
  for (const auto& row : png->rows) {
    image.rgb.insert(image.rgb.end(), row.begin(), row.end());
  }
  return image;
}

// libspng, a decoder of its own, told to check the CRCs and the Adler-32.
std::optional<Decoded> decodeWithSpng(const std::string& file) {
  spng_ctx* ctx = spng_ctx_new(0);
  Decoded image;
  std::size_t size = 0;
  spng_ihdr ihdr{};
  const bool ok =
      ctx != nullptr &&
      spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR) == 0 &&
      spng_set_png_buffer(ctx, file.data(), file.size()) == 0 &&
      spng_get_ihdr(ctx, &ihdr) == 0 && ihdr.bit_depth == 8 &&
      ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR &&
      spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0 &&
      (image.rgb.resize(size), true) &&
      spng_decode_image(ctx, image.rgb.data(), size, SPNG_FMT_RGB8, 0) == 0;
  spng_ctx_free(ctx);
  if (!ok) return std::nullopt;
  image.width = ihdr.width;
  image.height = ihdr.height;
  return image;
}

std::string ppmOf(const ImageJob& job) {
  const std::vector<std::uint8_t> rgb = renderedRgb(job);
  return "P6\n" + std::to_string(job.view.width) + " " +
         std::to_string(job.view.height) + "\n255\n" +
         std::string(rgb.begin(), rgb.end());
}

struct Npy {
  std::string dict;
  std::vector<std::int64_t> values;
};

// The NumPy format, version 1.0: magic, version, a little-endian 2-byte
// header length, the header (a Python dict) ending in a line feed so that
// the data starts at a multiple of 64, then the array's bytes.
std::optional<Npy> parseNpy(const std::string& file) {
  if (file.size() < 10 ||
      file.compare(0, 8, std::string("\x93NUMPY\x01\x00", 8)) != 0) {
    return std::nullopt;
  }
  const std::size_t length =
      static_cast<unsigned char>(file[8]) +
      256 * static_cast<std::size_t>(static_cast<unsigned char>(file[9]));
  const std::size_t data = 10 + length;
  if (data % 64 != 0 || file.size() < data || file[data - 1] != '\n' ||
      (file.size() - data) % 8 != 0) {
    return std::nullopt;
  }
  Npy npy;
  npy.dict = file.substr(10, length);
  npy.values.resize((file.size() - data) / 8);
  for (std::size_t i = 0; i < npy.values.size(); ++i) {
    std::uint64_t v = 0;
    for (int k = 7; k >= 0; --k) {
      v = v << 8 | static_cast<unsigned char>(
                       file[data + 8 * i + static_cast<std::size_t>(k)]);
    }
    npy.values[i] = static_cast<std::int64_t>(v);
  }
  return npy;
}

std::string npyDict(std::int64_t width, std::int64_t height) {
  return "{'descr': '<i8', 'fortran_order': False, 'shape': (" +
         std::to_string(height) + ", " + std::to_string(width) + "), }";
}

std::vector<std::int64_t> countsOf(const ImageJob& job) {
  const Viewport& v = job.view;
  std::vector<std::int64_t> counts(
      static_cast<std::size_t>(v.width * v.height));
  escapeCounts(fastestRowKernel(), v, job.palette.radius,
               job.palette.maxIterations, PixelRange{0, v.width, 0, v.height},
               counts);
  return counts;
}

std::uint32_t bigEndian(const std::string& file, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    v = v << 8 | static_cast<unsigned char>(file[at + k]);
  }
  return v;
}

// The file's structure, which decoders may not look at once they have
// every row: each chunk's CRC, and the IDAT data one zlib stream that ends,
// with its Adler-32, exactly where the data does. Returns the reason it is
// not, or an empty string.
std::string pngStructureError(const std::string& file) {
  if (file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return "no signature";
  std::string idat;
  std::string last;
  for (std::size_t at = 8; at < file.size();) {
    if (file.size() - at < 12) return "a truncated chunk";
    const std::size_t length = bigEndian(file, at);
    if (file.size() - at - 12 < length) return "a truncated chunk";
    const auto* bytes = reinterpret_cast<const Bytef*>(file.data() + at + 4);
    if (crc32(0, bytes, static_cast<uInt>(length + 4)) !=
        bigEndian(file, at + 8 + length)) {
      return "a wrong CRC";
    }
    last = file.substr(at + 4, 4);
    if (last == "IDAT") idat += file.substr(at + 8, length);
    at += 12 + length;
  }
  if (last != "IEND") return "no IEND at the end";
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return "no inflater";
  std::vector<Bytef> out(1 << 16);
  z.next_in = reinterpret_cast<Bytef*>(idat.data());
  z.avail_in = static_cast<uInt>(idat.size());
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    status = inflate(&z, Z_NO_FLUSH);
  }
  const bool whole = z.avail_in == 0;
  inflateEnd(&z);
  if (status != Z_STREAM_END) return "a zlib stream that does not end well";
  return whole ? "" : "data after the zlib stream";
}

void expectPngHolds(const std::string& file, const ImageJob& job,
                    const std::vector<std::uint8_t>& rgb) {
  EXPECT_EQ(pngStructureError(file), "");
  const auto width = static_cast<std::uint32_t>(job.view.width);
  const auto height = static_cast<std::uint32_t>(job.view.height);
  const std::optional<Decoded> png = decodeWithLibpng(file);
  ASSERT_TRUE(png.has_value()) << "libpng cannot read it";
  EXPECT_EQ(png->width, width);
  EXPECT_EQ(png->height, height);
  EXPECT_TRUE(png->rgb == rgb) << "libpng's pixels differ";
  const std::optional<Decoded> second = decodeWithSpng(file);
  ASSERT_TRUE(second.has_value()) << "libspng cannot read it";
  EXPECT_EQ(second->width, width);
  EXPECT_EQ(second->height, height);
  EXPECT_TRUE(second->rgb == rgb) << "libspng's pixels differ";
}

struct Case {
  const char* what;
  Viewport view;
  Palette palette;
};

Palette classic(std::int64_t radius, std::int64_t maxIterations) {
  return Palette{Coloring::Classic, 64, radius, maxIterations};
}

// Shapes that cut the bands every way: whole rows, rows cut into column
// pieces (65536 columns each), several bands of one column; views on the
// real axis, whose lower rows are copies of the upper ones, with even and
// odd heights.
const Case kCases[] = {
    {"odd sizes", {0.0, 0.0, 20.0, 81, 47}, classic(32, 200)},
    {"one pixel", {0.0, 0.0, 150.0, 1, 1}, classic(32, 570)},
    {"a tall column over several bands",
     {-0.5, 0.0, 30000.0, 1, 150001},
     classic(32, 60)},
    {"a row cut into four pieces",
     {-0.75, 0.0, 90000.0, 200003, 1},
     classic(32, 80)},
    {"two rows cut into two pieces",
     {-0.6, 0.1, 60000.0, 65537, 2},
     classic(32, 80)},
    {"off the axis, smooth",
     {-0.74, 0.12, 3000.0, 203, 151},
     Palette{Coloring::Smooth, 40, 64, 400}},
    {"cyclic, negative zoom",
     {0.25, -0.3, -90.0, 150, 97},
     Palette{Coloring::Cyclic, 17, 8, 300}},
    {"radius 0: every count is 0", {0.0, 0.0, 2.0, 9, 5}, classic(0, 570)},
    {"no iterations: all black", {0.0, 0.0, 2.0, 9, 5}, classic(32, 0)},
    {"on the axis, even height, smooth",
     {-0.5, 0.0, 40.0, 90, 64},
     Palette{Coloring::Smooth, 30, 16, 200}},
    {"on the axis, one row per band",
     {-0.5, 0.0, 30000.0, 65536, 5},
     classic(32, 40)},
    {"counts beyond the colour table",
     {-0.7436, 0.1318, 2.0e5, 120, 90},
     classic(32, 6000)},
};

TEST(StreamImage, WritesTheViewAsPngPpmAndNpy) {
  for (const Case& c : kCases) {
    ImageJob job{c.view, c.palette, ImageFormat::Png, 3};
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> rgb = renderedRgb(job);
    expectPngHolds(streamed(job), job, rgb);
    job.format = ImageFormat::Ppm;
    EXPECT_TRUE(streamed(job) == ppmOf(job)) << "PPM bytes differ";
    job.format = ImageFormat::Npy;
    const std::optional<Npy> npy = parseNpy(streamed(job));
    ASSERT_TRUE(npy.has_value()) << "not an NPY file";
    EXPECT_EQ(npy->dict.substr(0, npy->dict.find_last_not_of(" \n") + 1),
              npyDict(c.view.width, c.view.height));
    EXPECT_TRUE(npy->values == countsOf(job)) << "counts differ";
  }
}

// Texts at the edges of what a tEXt holds: the longest keyword, one of two
// words, Latin-1 beyond ASCII, an empty text.
const std::vector<PngText> kTexts = {
    {"Software", "mandelbrot-render 1.0.0"},
    {std::string(79, 'K'), "the longest keyword"},
    {"Creation Time", ""},
    {"Comment", "caf\xE9 \xA0\xFF ~!"},
};

testing_png::Entries entriesOf(const std::vector<PngText>& texts) {
  testing_png::Entries entries;
  for (const PngText& t : texts) entries.emplace_back(t.keyword, t.text);
  return entries;
}

TEST(StreamImage, GivesTheSameBytesForEveryThreadCount) {
  for (const Case& c : kCases) {
    for (const ImageFormat format :
         {ImageFormat::Png, ImageFormat::Ppm, ImageFormat::Npy}) {
      SCOPED_TRACE(testing::Message()
                   << c.what << ", format " << static_cast<int>(format));
      const std::string one = streamed({c.view, c.palette, format, 1, kTexts});
      for (const std::int64_t threads : {2, 7, 16}) {
        EXPECT_TRUE(streamed({c.view, c.palette, format, threads, kTexts}) ==
                    one)
            << threads << " threads";
      }
    }
  }
}

TEST(StreamImage, WritesItsTextsBeforeThePixels) {
  const Case* cases[] = {&kCases[0], &kCases[3], &kCases[5]};
  for (const Case* c : cases) {
    SCOPED_TRACE(c->what);
    ImageJob job{c->view, c->palette, ImageFormat::Png, 4, kTexts};
    const std::string png = streamed(job);
    EXPECT_EQ(testing_png::textsBeforePixels(png), entriesOf(kTexts));
    expectPngHolds(png, job, renderedRgb(job));
    // The other formats have no place for them.
    for (const ImageFormat format : {ImageFormat::Ppm, ImageFormat::Npy}) {
      job.format = format;
      const std::string with = streamed(job);
      job.texts.clear();
      EXPECT_TRUE(with == streamed(job)) << static_cast<int>(format);
      job.texts = kTexts;
    }
  }
}

TEST(StreamImage, RefusesTextsThatAreNotPrintableLatin1) {
  const std::string keyword =
      "a PNG text's keyword is not 1 to 79 printable Latin-1 characters";
  const std::string text = "the PNG text of Comment is not printable Latin-1";
  struct Refused {
    const char* what;
    PngText entry;
    std::string message;
  };
  const Refused cases[] = {
      {"no keyword", {"", "x"}, keyword},
      {"a keyword of 80 characters", {std::string(80, 'K'), "x"}, keyword},
      {"a leading space", {" Zoom", "x"}, keyword},
      {"a trailing space", {"Zoom ", "x"}, keyword},
      {"two spaces in a row", {"Creation  Time", "x"}, keyword},
      {"a no-break space in the keyword", {"Creation\xA0Time", "x"}, keyword},
      {"a NUL in the keyword", {std::string("Zo\0om", 5), "x"}, keyword},
      {"a line feed in the keyword", {"Zo\nom", "x"}, keyword},
      {"a line feed in the text", {"Comment", "two\nlines"}, text},
      {"a tab", {"Comment", "a\tb"}, text},
      {"a NUL in the text", {"Comment", std::string("a\0b", 3)}, text},
      {"DEL", {"Comment", "a\x7F"}, text},
      {"a C1 control", {"Comment", "caf\xC3\x85"}, text},
  };
  const Viewport view{-0.5, 0.1, 40.0, 30, 20};
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    ImageJob job{view, classic(32, 100), ImageFormat::Png, 2, kTexts};
    job.texts.push_back(c.entry);
    int calls = 0;
    const ByteSink sink = [&](std::span<const std::uint8_t>) { ++calls; };
    try {
      streamImage(job, sink);
      ADD_FAILURE() << "written";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    EXPECT_EQ(calls, 0);
    // A PPM has no texts to refuse.
    job.format = ImageFormat::Ppm;
    EXPECT_TRUE(streamed(job) == ppmOf(job));
  }
}

TEST(StreamImage, MirrorsOnlyTheRowsItKeeps) {
  // 16 MiB of rows are kept for their images: 128 rows of these counts,
  // short of the upper half's 145, so the lower rows farthest from the
  // middle are rendered again.
  ImageJob job{
      {-0.5, 0.0, 6000.0, 16384, 290}, classic(32, 25), ImageFormat::Npy, 1};
  const std::vector<std::int64_t> expected = countsOf(job);
  for (const std::int64_t threads : {1, 7}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    job.threads = threads;
    const std::optional<Npy> npy = parseNpy(streamed(job));
    ASSERT_TRUE(npy.has_value());
    EXPECT_TRUE(npy->values == expected) << "counts differ";
  }
}

TEST(StreamImage, WritesAnNpyFileThatNumpyReads) {
  const char* python = "/usr/bin/python3";
  if (process::run({python, "-c", "import numpy"}).status != 0) {
    GTEST_SKIP() << "no numpy for " << python;
  }
  // Odd sizes, so that a transposed or Fortran-ordered reading shows.
  const ImageJob job{
      {-0.5, 0.1, 20.0, 37, 23}, classic(32, 100), ImageFormat::Npy, 2};
  const std::string path =
      (std::filesystem::temp_directory_path() /
       ("stream-test-" + std::to_string(getpid()) + ".npy"))
          .string();
  std::ofstream(path, std::ios::binary) << streamed(job);
  const process::Result r =
      process::run({python, "-c",
                    "import sys, numpy\n"
                    "a = numpy.load(sys.argv[1])\n"
                    "sys.stdout.write(f'{a.dtype.str} {a.shape} "
                    "{a.flags.c_contiguous}\\n')\n"
                    "sys.stdout.flush()\n"
                    "sys.stdout.buffer.write(a.astype('<i8').tobytes())\n",
                    path});
  std::remove(path.c_str());
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.status, 0);
  const std::string header = "<i8 (23, 37) True\n";
  ASSERT_TRUE(r.out.starts_with(header)) << r.out.substr(0, 40);
  const std::vector<std::int64_t> counts = countsOf(job);
  std::string expected;
  for (const std::int64_t c : counts) {
    auto v = static_cast<std::uint64_t>(c);
    for (int k = 0; k < 8; ++k, v >>= 8)
      expected += static_cast<char>(v & 0xFF);
  }
  EXPECT_TRUE(r.out.substr(header.size()) == expected);
}

TEST(StreamImage, GivesTheDefaultImageOfGenerateImage) {
  RenderOptions options;
  options.threads = 4;
  const Image image = generateImage(800, 600, 150.0, 32, 570);
  std::vector<std::uint8_t> rgb;
  for (const auto& row : image) {
    for (const Color color : row) {
      rgb.push_back(static_cast<std::uint8_t>(color >> 16));
      rgb.push_back(static_cast<std::uint8_t>((color >> 8) & 0xFF));
      rgb.push_back(static_cast<std::uint8_t>(color & 0xFF));
    }
  }
  const ImageJob job = imageJob(options);
  expectPngHolds(streamed(job), job, rgb);
}

TEST(StreamImageWith, EveryCompressionDecodesToThePixels) {
  const ImageJob job{
      {-0.5, 0.0, 60.0, 157, 61}, classic(32, 300), ImageFormat::Png, 2};
  const std::vector<std::uint8_t> rgb = renderedRgb(job);
  for (const PngFilter filter :
       {PngFilter::None, PngFilter::Sub, PngFilter::Up}) {
    for (const PngStrategy strategy :
         {PngStrategy::Default, PngStrategy::Filtered, PngStrategy::Rle,
          PngStrategy::HuffmanOnly}) {
      for (const int level : {0, 1, 6, 9}) {
        SCOPED_TRACE(testing::Message()
                     << "filter " << static_cast<int>(filter) << ", strategy "
                     << static_cast<int>(strategy) << ", level " << level);
        expectPngHolds(streamed(job, {level, strategy, filter}), job, rgb);
      }
    }
  }
}

TEST(StreamImage, PassesOnWhatTheSinkThrows) {
  // Every band, also the last, and the header: the workers must stop
  // however far they are.
  const ImageJob job{
      {0.0, 0.0, 3000.0, 2000, 900}, classic(32, 200), ImageFormat::Png, 8};
  for (const int failAt : {1, 2, 10, 30}) {
    SCOPED_TRACE(failAt);
    int calls = 0;
    EXPECT_THROW(streamImage(job,
                             [&](std::span<const std::uint8_t>) {
                               if (++calls == failAt) {
                                 throw std::runtime_error("disk full");
                               }
                             }),
                 std::runtime_error);
    EXPECT_EQ(calls, failAt);
  }
}

struct DeepCase {
  const char* what;
  DeepView view;
  Palette palette;
};

// The deep definition's counts of every pixel, and their colours.
struct DeepPixels {
  std::vector<std::int64_t> counts;
  std::vector<std::uint8_t> rgb;
};

// On a few threads, each taking every few pixels: the definition is slow.
DeepPixels deepDefinition(const DeepCase& c) {
  const DeepView& v = c.view;
  const std::int64_t bits = deepPrecision(v);
  const auto n = static_cast<std::size_t>(v.width * v.height);
  DeepPixels pixels{std::vector<std::int64_t>(n),
                    std::vector<std::uint8_t>(3 * n)};
  constexpr std::size_t kThreads = 6;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < n; i += kThreads) {
        const auto x = static_cast<std::int64_t>(i) % v.width;
        const auto y = static_cast<std::int64_t>(i) / v.width;
        EscapeState state;
        pixels.counts[i] = deepPixelCount(
            v, x, y, c.palette.radius, c.palette.maxIterations, bits, &state);
        const Color color = colorOfEscape(c.palette, pixels.counts[i], state);
        for (std::size_t k = 0; k < 3; ++k) {
          pixels.rgb[3 * i + k] =
              static_cast<std::uint8_t>((color >> (16 - 8 * k)) & 0xFF);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return pixels;
}

// Every way a deep view's bands are cut: whole rows in one band and in
// several, the rows below the axis copied from those above it (a centre
// exactly on it, however spelled) or rendered (just off it), and a row cut
// into pieces, which for PNG renders a pixel left of each piece.
const DeepCase kDeepCases[] = {
    {"deep, one band, classic",
     {"-0.743643887037", "0.131825904205", "1e20", 32, 24},
     classic(32, 300)},
    {"deep, one band, smooth",
     {"-0.743643887037", "0.131825904205", "1e20", 32, 24},
     Palette{Coloring::Smooth, 40, 64, 300}},
    {"on the axis spelled -0.0e7, bands mirrored",
     {"-1.5", "-0.0e7", "80", 128, 41},
     Palette{Coloring::Smooth, 16, 32, 40}},
    {"just off the axis, bands rendered",
     {"-1.5", "0.002", "80", 128, 41},
     Palette{Coloring::Cyclic, 7, 32, 40}},
    {"a row cut into two pieces",
     {"-0.75", "0.1", "1e5", 65546, 1},
     classic(32, 40)},
};

TEST(StreamImage, WritesDeepViewsAsTheirDefinition) {
  for (const DeepCase& c : kDeepCases) {
    SCOPED_TRACE(c.what);
    const DeepPixels expected = deepDefinition(c);
    ImageJob job{{0.0, 0.0, 1.0, c.view.width, c.view.height},
                 c.palette,
                 ImageFormat::Png,
                 7};
    job.deep = std::make_shared<const DeepRenderer>(c.view, c.palette.radius,
                                                    c.palette.maxIterations);
    expectPngHolds(streamed(job), job, expected.rgb);
    job.format = ImageFormat::Ppm;
    job.threads = 3;
    EXPECT_TRUE(streamed(job) ==
                "P6\n" + std::to_string(c.view.width) + " " +
                    std::to_string(c.view.height) + "\n255\n" +
                    std::string(expected.rgb.begin(), expected.rgb.end()))
        << "PPM bytes differ";
    job.format = ImageFormat::Npy;
    job.threads = 5;
    const std::optional<Npy> npy = parseNpy(streamed(job));
    ASSERT_TRUE(npy.has_value()) << "not an NPY file";
    EXPECT_TRUE(npy->values == expected.counts) << "counts differ";
  }
}

TEST(DeepMirrorsRows, OnlyOnAnImaginaryPartOfExactlyZero) {
  const struct {
    const char* im;
    bool mirrored;
  } cases[] = {
      {"0", true},         {"-0", true},      {"+0.000", true},
      {".0e-99999", true}, {"0e5", true},     {"00.00E+3", true},
      {"1e-99999", false}, {"-0.001", false}, {"0.0000000001", false},
      {"10e-5", false},    {"0.5e0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.im);
    EXPECT_EQ(image_detail::deepMirrorsRows({"-0.75", c.im, "1e30", 8, 6}),
              c.mirrored);
  }
}

TEST(StreamImage, RunsFromManyThreadsAtOnce) {
  const ImageJob tile{
      {-0.5, 0.0, 300.0, 256, 256}, classic(32, 570), ImageFormat::Png, 1};
  const std::string expected = streamed(tile);
  std::vector<std::string> files(6);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < files.size(); ++i) {
    callers.emplace_back([&, i] {
      ImageJob job = tile;
      job.threads = static_cast<std::int64_t>(i % 3) + 1;
      files[i] = streamed(job);
    });
  }
  for (auto& caller : callers) caller.join();
  for (const std::string& file : files) EXPECT_TRUE(file == expected);
}

// Sampled views: sizes that cut the bands into whole rows and pieces and
// the sub-pixels into several runs of a row, every colouring, and sides of
// 2, 3 and 16.
struct SampledCase {
  const char* what;
  Viewport view;
  Palette palette;
  std::int64_t samples;
};
const SampledCase kSampled[] = {
    {"odd sizes, classic", {-0.5, 0.0, 60.0, 37, 23}, classic(32, 200), 2},
    {"the real axis, smooth",
     {-0.75, 0.0, 300.0, 40, 30},
     Palette{Coloring::Smooth, 40, 32, 300, 5, Gradient::Fire},
     3},
    {"a row of pieces, each many runs of sub-pixels",
     {-0.75, 0.1, 90000.0, 70001, 2},
     Palette{Coloring::Cyclic, 17, 8, 60, 3, Gradient::Ocean},
     2},
    {"sixteen a side", {-0.1011, 0.9563, 2000.0, 9, 7}, classic(32, 500), 16},
};

// Every sampled pixel is its definition's, and the mean of the blocks of a
// render of the sub-pixels' own view, bit for bit.
TEST(StreamImage, SamplesEachPixelAsTheMeanOfItsSubPixels) {
  for (const SampledCase& c : kSampled) {
    SCOPED_TRACE(c.what);
    const std::int64_t n = c.samples;
    ImageJob job{c.view, c.palette, ImageFormat::Ppm, 3, {}, n};
    const std::string sampled = streamed(job);
    const std::string header = "P6\n" + std::to_string(c.view.width) + " " +
                               std::to_string(c.view.height) + "\n255\n";
    ASSERT_EQ(sampled.substr(0, header.size()), header);
    const auto* pixels =
        reinterpret_cast<const std::uint8_t*>(sampled.data() + header.size());
    const Viewport fine = sampleView(c.view, n);
    EXPECT_EQ(fine.width, n * c.view.width + n - 1);
    const std::vector<std::uint8_t> big =
        renderedRgb(ImageJob{fine, c.palette, ImageFormat::Ppm, 1});
    std::int64_t apart = 0;
    std::int64_t undefined = 0;
    for (std::int64_t y = 0; y < c.view.height; ++y) {
      for (std::int64_t x = 0; x < c.view.width; ++x) {
        const std::uint8_t* p = pixels + 3 * (y * c.view.width + x);
        for (int k = 0; k < 3; ++k) {
          std::int64_t sum = 0;
          for (std::int64_t j = 0; j < n; ++j) {
            for (std::int64_t i = 0; i < n; ++i) {
              sum += big[static_cast<std::size_t>(
                  3 * ((n * y + j) * fine.width + n * x + i) + k)];
            }
          }
          apart += (sum + n * n / 2) / (n * n) != p[k] ? 1 : 0;
        }
        // The definition, at a few pixels of the wide case.
        if (c.view.width < 100 || x % 997 == 0) {
          const Color want = generateSampledPixel(c.view, x, y, c.palette, n);
          undefined += want != rgb(p[0], p[1], p[2]) ? 1 : 0;
        }
      }
    }
    EXPECT_EQ(apart, 0);
    EXPECT_EQ(undefined, 0);
    job.format = ImageFormat::Png;
    const std::optional<Decoded> png = decodeWithLibpng(streamed(job));
    ASSERT_TRUE(png.has_value());
    EXPECT_TRUE(std::equal(png->rgb.begin(), png->rgb.end(), pixels))
        << "the PNG's pixels are not the PPM's";
  }
}

// Every band of the job's file through streamBands, the bands shared out
// as `shares` interleaved selections of runs of `run` bands, joined back
// by index between the header and the trailer.
std::string joinedShares(const ImageJob& job, std::int64_t shares,
                         std::int64_t run) {
  const BandedFile cut = bandedFile(job);
  std::vector<std::optional<std::string>> bands(
      static_cast<std::size_t>(cut.bands));
  std::vector<ZlibChecksum> checksums(bands.size());
  for (std::int64_t share = 0; share < shares; ++share) {
    std::int64_t previous = -1;
    streamBands(
        job, {share * run, run, shares * run}, [&](const EncodedBand& band) {
          EXPECT_GT(band.index, previous) << "out of order";
          previous = band.index;
          auto& slot = bands.at(static_cast<std::size_t>(band.index));
          EXPECT_FALSE(slot.has_value()) << "band " << band.index;
          slot.emplace(reinterpret_cast<const char*>(band.bytes.data()),
                       band.bytes.size());
          checksums[static_cast<std::size_t>(band.index)] = band.checksum;
          if (job.format != ImageFormat::Png) {
            EXPECT_EQ(
                band.bytes.size() % static_cast<std::size_t>(cut.bytesPerPixel),
                0u);
          }
        });
  }
  std::string file(cut.header.begin(), cut.header.end());
  ZlibChecksum whole;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    if (!bands[b]) {
      ADD_FAILURE() << "band " << b << " is missing";
      return {};
    }
    file += *bands[b];
    whole = joinChecksums(whole, checksums[b]);
  }
  const std::vector<std::uint8_t> trailer = fileTrailer(job, whole);
  return file.append(trailer.begin(), trailer.end());
}

TEST(StreamBands, SharesJoinIntoTheStreamedFile) {
  for (const Case& c : kCases) {
    for (const ImageFormat format :
         {ImageFormat::Png, ImageFormat::Ppm, ImageFormat::Npy}) {
      const ImageJob job{c.view, c.palette, format, 1, kTexts};
      const std::string expected = streamed(job);
      for (const std::int64_t shares : {1, 2, 3, 4}) {
        for (const std::int64_t run : {1, 2, 5}) {
          SCOPED_TRACE(testing::Message()
                       << c.what << ", format " << static_cast<int>(format)
                       << ", " << shares << " shares of runs of " << run);
          ImageJob threaded = job;
          threaded.threads = 1 + (shares + run) % 3;
          EXPECT_TRUE(joinedShares(threaded, shares, run) == expected);
        }
      }
    }
  }
}

TEST(StreamBands, PutsRawBandsAtTheirFirstPixel) {
  // A tall column, rows in pieces and rows of a band each: each band's
  // bytes are in the file at the header plus its pixels before it.
  for (const std::size_t k :
       {std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{10}}) {
    for (const ImageFormat format : {ImageFormat::Ppm, ImageFormat::Npy}) {
      SCOPED_TRACE(testing::Message() << kCases[k].what << ", format "
                                      << static_cast<int>(format));
      const ImageJob job{kCases[k].view, kCases[k].palette, format, 2};
      const std::string file = streamed(job);
      const BandedFile cut = bandedFile(job);
      EXPECT_TRUE(
          file.compare(0, cut.header.size(),
                       std::string(cut.header.begin(), cut.header.end())) == 0);
      std::int64_t bands = 0;
      streamBands(job, {1, 2, 3}, [&](const EncodedBand& band) {
        ++bands;
        const auto at =
            cut.header.size() +
            static_cast<std::size_t>(cut.bytesPerPixel * band.firstPixel);
        EXPECT_TRUE(
            file.compare(at, band.bytes.size(),
                         reinterpret_cast<const char*>(band.bytes.data()),
                         band.bytes.size()) == 0)
            << "band " << band.index;
      });
      EXPECT_GT(bands, 0);
    }
  }
}

TEST(StreamBands, RefusesSelectionsThatAreNotRunsInTurn) {
  const ImageJob job{
      {-0.5, 0.0, 3000.0, 300, 2000}, classic(32, 50), ImageFormat::Png, 2};
  const std::int64_t bands = bandedFile(job).bands;
  ASSERT_GT(bands, 3);
  struct Selection {
    const char* what;
    BandSelection selection;
    std::int64_t count;  // bands given, or -1 for refused
  };
  const Selection cases[] = {
      {"a negative first band", {-1, 1, 2}, -1},
      {"empty runs", {0, 0, 1}, -1},
      {"runs that overlap the next", {2, 2, 3}, -1},
      {"the last run's place", {2, 1, 3}, (bands - 3) / 3 + 1},
      {"every band", {0, 4, 4}, bands},
      {"past the last band", {bands, 1, bands + 1}, 0},
  };
  for (const Selection& c : cases) {
    SCOPED_TRACE(c.what);
    std::int64_t calls = 0;
    const BandSink sink = [&](const EncodedBand&) { ++calls; };
    if (c.count < 0) {
      EXPECT_THROW(streamBands(job, c.selection, sink), std::invalid_argument);
      EXPECT_EQ(calls, 0);
    } else {
      streamBands(job, c.selection, sink);
      EXPECT_EQ(calls, c.count);
    }
  }
}

TEST(StreamImage, RefusesJobsItCannotWrite) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Refused {
    const char* what;
    ImageJob job;
    bool tooLarge;  // length_error, else invalid_argument
  };
  const Refused cases[] = {
      {"no width", {{0.0, 0.0, 1.0, 0, 5}, {}, ImageFormat::Png, 1}, false},
      {"negative height",
       {{0.0, 0.0, 1.0, 5, -1}, {}, ImageFormat::Ppm, 1},
       false},
      {"no threads", {{0.0, 0.0, 1.0, 5, 5}, {}, ImageFormat::Png, 0}, false},
      {"too wide for PNG",
       {{0.0, 0.0, 1.0, 2147483648, 1}, {}, ImageFormat::Png, 1},
       false},
      {"PPM beyond 63 bits",
       {{0.0, 0.0, 1.0, max, 2}, {}, ImageFormat::Ppm, 1},
       true},
      {"no samples",
       {{0.0, 0.0, 1.0, 5, 5}, {}, ImageFormat::Png, 1, {}, 0},
       false},
      {"more samples than a side may have",
       {{0.0, 0.0, 1.0, 5, 5}, {}, ImageFormat::Png, 1, {}, 17},
       false},
      {"counts averaged",
       {{0.0, 0.0, 1.0, 5, 5}, {}, ImageFormat::Npy, 1, {}, 2},
       false},
      {"sub-pixels beyond 63 bits",
       {{0.0, 0.0, 1.0, max / 3, 1}, {}, ImageFormat::Ppm, 1, {}, 4},
       true},
      {"NPY beyond 63 bits",
       {{0.0, 0.0, 1.0, std::int64_t{1} << 31, std::int64_t{1} << 29},
        {},
        ImageFormat::Npy,
        1},
       true},
  };
  std::vector<Refused> refused(std::begin(cases), std::end(cases));
  refused.push_back({"a deep view of another size",
                     {{0.0, 0.0, 1.0, 5, 4}, {}, ImageFormat::Png, 1},
                     false});
  refused.back().job.deep = std::make_shared<const DeepRenderer>(
      DeepView{"0", "0", "1", 5, 5}, 2, 10);
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    const ByteSink sink = [&](std::span<const std::uint8_t>) { ++calls; };
    if (c.tooLarge) {
      EXPECT_THROW(streamImage(c.job, sink), std::length_error);
    } else {
      EXPECT_THROW(streamImage(c.job, sink), std::invalid_argument);
    }
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
}  // namespace mandelbrot
