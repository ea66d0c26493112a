// mandelbrot-render as a user runs it: exit status, exact stderr, and the
// files it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "mandelbrot.hpp"
#include "png_reader.hpp"
#include "view.hpp"

namespace mandelbrot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRender = MANDELBROT_RENDER_EXE;

using namespace process;

// A fresh empty folder per test, removed afterwards.
class Scratch {
 public:
  Scratch() {
    std::string pattern =
        (fs::temp_directory_path() / "mandelbrot-render-test-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return (path_ / name).string();
  }
  // Every name in the folder, hidden ones included, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(path_)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  fs::path path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

struct Geometry {
  std::int64_t width = 800;
  std::int64_t height = 600;
  double zoom = 150.0;
  std::int64_t radius = 32;
  std::int64_t maxIterations = 570;
};

std::vector<std::string> renderArgs(const Geometry& g, const char* zoomText) {
  return {kRender,
          "--width",
          std::to_string(g.width),
          "--height",
          std::to_string(g.height),
          "--zoom",
          zoomText,
          "--radius",
          std::to_string(g.radius),
          "--max-iterations",
          std::to_string(g.maxIterations)};
}

// The R, G, B bytes of one row of colours.
std::vector<unsigned char> rgbBytes(const std::vector<Color>& row) {
  std::vector<unsigned char> bytes;
  for (const Color c : row) {
    bytes.push_back(static_cast<unsigned char>(c >> 16));
    bytes.push_back(static_cast<unsigned char>((c >> 8) & 0xFF));
    bytes.push_back(static_cast<unsigned char>(c & 0xFF));
  }
  return bytes;
}

void expectPngHolds(const std::string& path, const Image& expected,
                    std::int64_t width) {
  const std::optional<testing_png::Png> png = testing_png::readPngFile(path);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, static_cast<png_uint_32>(width));
  EXPECT_EQ(png->height, static_cast<png_uint_32>(expected.size()));
  EXPECT_EQ(png->bitDepth, 8);
  EXPECT_EQ(png->colorType, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(png->interlace, PNG_INTERLACE_NONE);
  ASSERT_EQ(png->rows.size(), expected.size());
  for (std::size_t y = 0; y < expected.size(); ++y) {
    ASSERT_EQ(png->rows[y], rgbBytes(expected[y])) << "row " << y;
  }
}

TEST(MandelbrotRender, WritesTheDefaultImageToTheCurrentFolder) {
  Scratch folder;
  const Result r = run({kRender}, {.folder = folder.path()});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"mandelbrot.png"});
  const std::optional<testing_png::Png> png =
      testing_png::readPngFile(folder / "mandelbrot.png");
  ASSERT_TRUE(png.has_value());
  ASSERT_EQ(png->height, 600u);
  // The program's probe pixel, #FF2D00, and the black centre.
  EXPECT_EQ(png->rows[0][0], 0xFF);
  EXPECT_EQ(png->rows[0][1], 0x2D);
  EXPECT_EQ(png->rows[0][2], 0x00);
  EXPECT_EQ(png->rows[300][3 * 400], 0);
  EXPECT_EQ(png->rows[300][3 * 400 + 1], 0);
  EXPECT_EQ(png->rows[300][3 * 400 + 2], 0);
  const Image expected = generateImage(800, 600, 150.0, 32, 570);
  expectPngHolds(folder / "mandelbrot.png", expected, 800);
  // The picture the README shows is this same image, and says so.
  const std::string shown = MANDELBROT_SOURCE_DIR "/docs/mandelbrot.png";
  expectPngHolds(shown, expected, 800);
  EXPECT_EQ(
      testing_png::textsBeforePixels(readFile(shown)),
      testing_png::textsBeforePixels(readFile(folder / "mandelbrot.png")));
}

// The entries mandelbrot-render writes, in their order.
testing_png::Entries viewEntries(const std::string& center,
                                 const std::string& zoom,
                                 const std::string& iterations,
                                 const std::string& radius,
                                 const std::string& coloring,
                                 const std::string& period,
                                 const std::string& command) {
  return {{"Software", "mandelbrot-render " MANDELBROT_VERSION},
          {"Center", center},
          {"Zoom", zoom},
          {"Iterations", iterations},
          {"Radius", radius},
          {"Coloring", coloring},
          {"Period", period},
          {"Command", command}};
}

// A shell that finds the program by its name, as a user's would.
Launch shellIn(const fs::path& folder) {
  return {.env = {"PATH=" + fs::path(kRender).parent_path().string() +
                  ":/usr/bin:/bin"},
          .folder = folder};
}

TEST(MandelbrotRender, RecordsTheViewInThePngAndHowToRenderItAgain) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;  // all but the output
    testing_png::Entries texts;
  };
  const Case cases[] = {
      {"the defaults",
       {},
       viewEntries("0,0", "150", "570", "32", "classic", "64",
                   "mandelbrot-render -w 800 -H 600 -c 0,0 -z 150 -r 32 -i 570 "
                   "--coloring classic --period 64")},
      {"a long centre, as typed but for the blanks around its numbers",
       {"-w", "64", "-H", "48", "-c",
        " -0.74360000000000001000000000000000000000001 ,\t0.1318 ", "-z",
        "33000", "-i", "900", "-t", "3"},
       viewEntries("-0.74360000000000001000000000000000000000001,0.1318",
                   "33000", "900", "32", "classic", "64",
                   "mandelbrot-render -w 64 -H 48 -c "
                   "-0.74360000000000001000000000000000000000001,0.1318 "
                   "-z 33000 -r 32 -i 900 --coloring classic --period 64")},
      {"a negative zoom, written in a long option's own word",
       {"--width=50", "--height=30", "--zoom=-90", "--center=0.25,-0.3"},
       viewEntries("0.25,-0.3", "-90", "570", "32", "classic", "64",
                   "mandelbrot-render -w 50 -H 30 -c 0.25,-0.3 -z -90 -r 32 "
                   "-i 570 --coloring classic --period 64")},
      {"cyclic, a zoom in hexadecimal",
       {"-w", "40", "-H", "30", "--coloring", "cyclic", "--period", "17", "-r",
        "8", "-i", "300", "-z", "0x1p7", "-c", "-0.5,0"},
       viewEntries("-0.5,0", "0x1p7", "300", "8", "cyclic", "17",
                   "mandelbrot-render -w 40 -H 30 -c -0.5,0 -z 0x1p7 -r 8 "
                   "-i 300 --coloring cyclic --period 17")},
      {"smooth",
       {"-w", "45", "-H", "31", "--coloring", "smooth", "--period", "40", "-r",
        "1000", "-i", "400", "-z", "3000", "-c", "-0.74,0.12"},
       viewEntries("-0.74,0.12", "3000", "400", "1000", "smooth", "40",
                   "mandelbrot-render -w 45 -H 31 -c -0.74,0.12 -z 3000 "
                   "-r 1000 -i 400 --coloring smooth --period 40")},
      {"a zoom the shell must be given in quotes",
       {"-w", "6", "-H", "4", "-z", "nan(7)", "-i", "50"},
       viewEntries("0,0", "nan(7)", "50", "32", "classic", "64",
                   "mandelbrot-render -w 6 -H 4 -c 0,0 -z 'nan(7)' -r 32 "
                   "-i 50 --coloring classic --period 64")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    std::vector<std::string> args{kRender};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    args.insert(args.end(), {"-o", folder / "view.png"});
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string png = readFile(folder / "view.png");
    const testing_png::Entries texts = testing_png::textsBeforePixels(png);
    EXPECT_EQ(texts, c.texts);
    ASSERT_FALSE(texts.empty());
    // The command, run by a shell in a folder of its own, writes the same
    // file: the same pixels, and the same texts since it records itself.
    Scratch again;
    const Result rerun =
        run({"/bin/sh", "-c", texts.back().second}, shellIn(again.path()));
    EXPECT_EQ(rerun.err, "");
    EXPECT_EQ(rerun.status, 0);
    EXPECT_EQ(again.names(), std::vector<std::string>{"mandelbrot.png"});
    EXPECT_TRUE(readFile(again / "mandelbrot.png") == png);
  }
}

TEST(MandelbrotRender, WritesThePixelsOfGenerateImageAsPng) {
  struct Case {
    const char* what;
    Geometry geometry;
    const char* zoomText;
  };
  const Case cases[] = {
      {"odd sizes", {81, 47, 20.0, 32, 200}, "20"},
      {"negative zoom mirrors", {64, 39, -17.5, 32, 100}, "-17.5"},
      {"one pixel", {1, 1, 150.0, 32, 570}, "150"},
      {"a single row, wider than tall", {257, 1, 60.0, 32, 570}, "60"},
      {"radius 0: every count is 0", {9, 5, 2.0, 0, 570}, "2"},
      {"no iterations: all black", {9, 5, 2.0, 32, 0}, "2"},
      {"zoom 0 as the renderer gives it", {6, 4, 0.0, 32, 50}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    std::vector<std::string> args = renderArgs(c.geometry, c.zoomText);
    args.insert(args.end(), {"--output", folder / "out.png"});
    const Result r = run(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out.png"});
    const Geometry& g = c.geometry;
    expectPngHolds(
        folder / "out.png",
        generateImage(g.width, g.height, g.zoom, g.radius, g.maxIterations),
        g.width);
  }
}

TEST(MandelbrotRender, WritesExactPpmBytes) {
  const Image image = generateImage(5, 3, 1.5, 4, 30);
  std::string expected = "P6\n5 3\n255\n";
  for (const auto& row : image) {
    const std::vector<unsigned char> bytes = rgbBytes(row);
    expected.append(bytes.begin(), bytes.end());
  }
  ASSERT_EQ(expected.size(), 11u + 5 * 3 * 3);
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    const char* name;
  };
  const Case cases[] = {
      {"chosen by the extension", {}, "small.ppm"},
      {"chosen by the option", {"--format", "ppm"}, "small.img"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    std::vector<std::string> args = {
        kRender,        "--width",  "5", "--height",         "3",  "--zoom",
        "1.5",          "--radius", "4", "--max-iterations", "30", "--output",
        folder / c.name};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(folder / c.name), expected);
  }
}

TEST(MandelbrotRender, GivesTheSameFileForEveryThreadCount) {
  for (const char* format : {"png", "ppm"}) {
    SCOPED_TRACE(format);
    Scratch folder;
    std::vector<std::string> files;
    for (const char* threads : {"1", "2", "7"}) {
      const std::string file = folder / (std::string("t") + threads);
      const Result r =
          run({kRender, "--width", "203", "--height", "151", "--zoom", "55",
               "--max-iterations", "300", "--format", format, "--threads",
               threads, "--output", file});
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      files.push_back(readFile(file));
    }
    EXPECT_FALSE(files[0].empty());
    EXPECT_EQ(files[1], files[0]);
    EXPECT_EQ(files[2], files[0]);
  }
}

TEST(MandelbrotRender, PrintsHelpAndVersion) {
  Scratch folder;
  const Result help = run({kRender, "--help"}, {.folder = folder.path()});
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: mandelbrot-render [OPTION]...\n"))
      << help.out;
  // Every option with its default and range.
  for (const char* text : {"-w, --width N",
                           "default 800",
                           "1 to 2147483647 for PNG",
                           "-H, --height N",
                           "default 600",
                           "-z, --zoom Z",
                           "default 150",
                           "-c, --center RE,IM",
                           "default 0,0",
                           "-r, --radius N",
                           "default 32",
                           "-i, --max-iterations N",
                           "default 570",
                           "0 to\n",
                           "--coloring NAME",
                           "classic",
                           "cyclic",
                           "smooth",
                           "--period N",
                           "default 64",
                           "9223372036854775807",
                           "-t, --threads N",
                           "1 to 1024",
                           "-f, --format FORMAT",
                           "png, ppm or npy",
                           "-o, --output FILE",
                           "default mandelbrot.png",
                           "- is standard",
                           "-h, --help",
                           "-V, --version",
                           "row 0 of the file holds the largest imaginary",
                           "the imaginary axis\npoints up"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  for (const char* option : {"--version", "-V"}) {
    const Result version = run({kRender, option}, {.folder = folder.path()});
    EXPECT_EQ(version.out,
              std::string("mandelbrot-render ") + MANDELBROT_VERSION + "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.status, 0);
  }
  EXPECT_EQ(run({kRender, "-h"}).out, help.out);
  EXPECT_TRUE(folder.names().empty());
}

TEST(MandelbrotRender, RejectsBadCommandLines) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string max = "9223372036854775807";
  const Case cases[] = {
      {"unknown option",
       {"--colour", "red"},
       "unknown option '--colour' (see --help)"},
      {"unknown short option", {"-x", "3"}, "unknown option '-x' (see --help)"},
      {"a flag with more after it",
       {"-help"},
       "unknown option '-help' (see --help)"},
      {"a lone dash", {"-"}, "unexpected argument '-' (see --help)"},
      {"an option after '--'",
       {"--", "--width", "3"},
       "unexpected argument '--width' (see --help)"},
      {"a short option's missing value", {"-o"}, "--output needs a value"},
      {"a short option's bad value",
       {"-t", "x"},
       "--threads: 'x' is not an integer"},
      {"two flags in one", {"-hV"}, "unknown option '-hV' (see --help)"},
      {"stray argument",
       {"out.png"},
       "unexpected argument 'out.png' (see --help)"},
      {"missing value at the end", {"--width"}, "--width needs a value"},
      {"missing value before an option",
       {"--output", "--width", "3"},
       "--output needs a value"},
      {"value for a flag", {"--help=yes"}, "--help takes no value"},
      {"trailing junk", {"--width", "12x"}, "--width: '12x' is not an integer"},
      {"a line feed is shown escaped",
       {"--width", "1\n2"},
       "--width: '1\\n2' is not an integer"},
      {"so is a byte that is not UTF-8",
       {"--colour\xff"},
       "unknown option '--colour\\xff' (see --help)"},
      {"not a number",
       {"--height", "many"},
       "--height: 'many' is not an integer"},
      {"a fraction for an integer",
       {"--radius", "2.5"},
       "--radius: '2.5' is not an integer"},
      {"empty value",
       {"--max-iterations="},
       "--max-iterations: '' is not an integer"},
      {"a blank inside",
       {"--width", "1 2"},
       "--width: '1 2' is not an integer"},
      {"blanks alone", {"--zoom", " \t"}, "--zoom: ' \\t' is not a number"},
      {"hexadecimal integer",
       {"--threads", "0x10"},
       "--threads: '0x10' is not an integer"},
      {"beyond 64 bits",
       {"--radius", "9223372036854775808"},
       "--radius: '9223372036854775808' does not fit in 64 bits"},
      {"beyond 64 bits below",
       {"--width", "-9223372036854775809"},
       "--width: '-9223372036854775809' does not fit in 64 bits"},
      {"zero width",
       {"--width", "0"},
       "--width: 0 is out of range (1 to 2147483647 for PNG)"},
      {"negative height",
       {"--height", "-3", "--format", "ppm"},
       "--height: -3 is out of range (1 to " + max + " for PPM)"},
      {"too wide for PNG",
       {"--width", "2147483648"},
       "--width: 2147483648 is out of range (1 to 2147483647 for PNG)"},
      {"negative radius",
       {"--radius", "-1"},
       "--radius: -1 is out of range (0 to " + max + ")"},
      {"negative iteration limit",
       {"--max-iterations", "-570"},
       "--max-iterations: -570 is out of range (0 to " + max + ")"},
      {"no threads",
       {"--threads", "0"},
       "--threads: 0 is out of range (1 to 1024)"},
      {"too many threads",
       {"--threads", "1025"},
       "--threads: 1025 is out of range (1 to 1024)"},
      {"zoom with junk",
       {"--zoom", "1.5.2"},
       "--zoom: '1.5.2' is not a number"},
      {"zoom beyond a double",
       {"--zoom", "1e999"},
       "--zoom: '1e999' is beyond the range of a double"},
      {"unknown format",
       {"--format", "gif"},
       "--format: 'gif' is not a format (png, ppm or npy)"},
      {"an extension that names no format",
       {"--output", "x.jpg"},
       "--output: 'x.jpg' does not end in .png, .ppm or .npy (or give "
       "--format png, ppm or npy)"},
      {"an empty extension",
       {"-o", "dir.d/x."},
       "--output: 'dir.d/x.' does not end in .png, .ppm or .npy (or give "
       "--format png, ppm or npy)"},
      {"an exponent that leaves a fraction",
       {"--max-iterations", "15e-1"},
       "--max-iterations: '15e-1' is not an integer"},
      {"an exponent beyond 64 bits",
       {"--radius", "1e19"},
       "--radius: '1e19' does not fit in 64 bits"},
      {"an exponent one beyond 64 bits",
       {"--radius", "9.223372036854775808e18"},
       "--radius: '9.223372036854775808e18' does not fit in 64 bits"},
      {"an exponent beyond 64 bits below",
       {"--width", "-9.223372036854775809e18"},
       "--width: '-9.223372036854775809e18' does not fit in 64 bits"},
      {"an exponent out of range",
       {"--threads", "2e3"},
       "--threads: 2000 is out of range (1 to 1024)"},
      {"an exponent with no digits",
       {"--width", "1e"},
       "--width: '1e' is not an integer"},
      {"an exponent with no mantissa",
       {"--width", "e5"},
       "--width: 'e5' is not an integer"},
      {"too large for NPY",
       {"-f", "npy", "-H", "0"},
       "--height: 0 is out of range (1 to " + max + " for NPY)"},
      {"a centre without a comma",
       {"--center", "-0.75"},
       "--center: '-0.75' is not RE,IM"},
      {"a centre with junk",
       {"--center=1,2i"},
       "--center: '2i' is not a number"},
      {"a centre with three parts",
       {"-c", "1,2,3"},
       "--center: '2,3' is not a number"},
      {"an empty part", {"-c", ",1"}, "--center: '' is not a number"},
      {"an infinite centre", {"-c", "inf,0"}, "--center: 'inf' is not finite"},
      {"a NaN centre", {"-c", "0,nan"}, "--center: 'nan' is not finite"},
      {"a centre beyond a double",
       {"-c", "0,-1e999"},
       "--center: '-1e999' is beyond the range of a double"},
      {"unknown coloring",
       {"--coloring", "Smoothe"},
       "--coloring: 'Smoothe' is not a coloring (classic, cyclic or smooth)"},
      {"period zero",
       {"--period", "0"},
       "--period: 0 is out of range (1 to " + max + ")"},
      {"empty file name", {"--output="}, "--output: the file name is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    std::vector<std::string> args = {kRender};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args, {.folder = folder.path()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mandelbrot-render: " + c.err + "\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(folder.names().empty());
  }
}

TEST(MandelbrotRender, ReportsFoldersItCannotWrite) {
  Scratch folder;
  writeFile(folder / "plain", "not a folder");
  fs::create_directory(folder / "sub");
  struct Case {
    const char* what;
    std::string output;
    std::string err;
  };
  const Case cases[] = {
      {"missing folder", folder / "missing/x.png",
       "cannot create a file in '" + folder / "missing" +
           "': No such file or directory"},
      {"a file as the folder", folder / "plain/x.png",
       "cannot create a file in '" + folder / "plain" + "': Not a directory"},
      {"the output is a folder", folder / "sub",
       "cannot write '" + folder / "sub" + "': Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r =
        run({kRender, "--width", "4", "--height", "4", "--output", c.output});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mandelbrot-render: " + c.err + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"plain", "sub"}));
    EXPECT_TRUE(fs::is_empty(folder / "sub"));
  }
}

TEST(MandelbrotRender, ReportsAFolderWithoutWritePermission) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  Scratch folder;
  fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const Result r = run({kRender, "--output", folder / "x.png"});
  EXPECT_EQ(r.err, "mandelbrot-render: cannot create a file in '" +
                       folder.path().string() + "': Permission denied\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(folder.names().empty());
}

TEST(MandelbrotRender, ReportsFailuresOfTheFileAndLeavesNothing) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    const char* what;
    const char* inject;
    const char* reason;
  };
  const Case cases[] = {
      // The image's bytes are the first write of a plain build; the
      // sanitizer runtime makes writes of its own before them.
      {"the disk fills", "inject=write:error=ENOSPC:when=1",
       "No space left on device"},
      {"the data cannot reach the disk", "inject=fsync:error=EIO",
       "Input/output error"},
      {"the rename is refused", "inject=rename:error=EACCES",
       "Permission denied"},
  };
  for (const auto& c : cases) {
    const bool onWrite = std::string_view(c.inject).starts_with("inject=write");
    if (onWrite && builtWithAddressSanitizer()) continue;
    for (const char* format : {"png", "ppm"}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << format);
      Scratch folder;
      writeFile(folder / "out", "the old image");
      const Result r =
          run({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", c.inject,
               kRender, "--width", "64", "--height", "48", "--format", format,
               "--output", folder / "out"});
      EXPECT_EQ(r.err, "mandelbrot-render: cannot write '" + folder / "out" +
                           "': " + c.reason + "\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(folder.names(), std::vector<std::string>{"out"});
      EXPECT_EQ(readFile(folder / "out"), "the old image");
    }
  }
}

TEST(MandelbrotRender, LeavesAnExistingFileAloneWhenItFails) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"bad value", {"--width", "12x"}, 2},
      {"bad option after the output", {"--zoom", "1", "--frobnicate"}, 2},
      {"out of memory",
       {"--format", "ppm", "--width", "9223372036854775807"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    writeFile(folder / "keep.png", "the old image");
    std::vector<std::string> args = {kRender, "--output", folder / "keep.png"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"keep.png"});
    EXPECT_EQ(readFile(folder / "keep.png"), "the old image");
  }
}

TEST(MandelbrotRender, ReportsExhaustedMemory) {
  // No byte count fits the file: refused before any allocation.
  {
    Scratch folder;
    const Result r =
        run({kRender, "--format", "ppm", "--width", "9223372036854775807",
             "--height", "2", "--output", folder / "huge"});
    EXPECT_EQ(r.err, "out of memory");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(folder.names().empty());
  }
  if (builtWithAddressSanitizer()) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
  }
  // A band for each of 1024 threads, about 1.2 GiB, under 128 MiB.
  Scratch folder;
  const rlim_t bytes = rlim_t{128} << 20;
  const Result r = run({kRender, "--width", "65536", "--height", "2048",
                        "--threads", "1024", "--output", folder / "huge.png"},
                       {.limits = {{RLIMIT_AS, bytes, bytes}}});
  EXPECT_EQ(r.err, "out of memory");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(folder.names().empty());
}

// Whether the PNG at path holds the view's pixels, read a row at a time and
// compared a slice of rows at a time, so that a tall image needs little
// memory here either.
void expectPngHoldsView(const std::string& path, const Viewport& view,
                        const Palette& palette) {
  testing_png::Reader png(testing_png::Reader::File{path});
  ASSERT_TRUE(png.ok()) << png.error();
  ASSERT_EQ(png.header().width, view.width);
  ASSERT_EQ(png.header().height, view.height);
  ASSERT_EQ(png.header().rowBytes, 3 * view.width);
  ASSERT_EQ(png.passes(), 1);
  constexpr std::int64_t kSlice = 1 << 20;
  const auto stride = static_cast<std::size_t>(3 * view.width);
  std::vector<std::uint8_t> read;
  std::vector<std::uint8_t> expected;
  ViewScratch scratch;
  for (std::int64_t y = 0; y < view.height; y += kSlice) {
    const std::int64_t end = std::min(view.height, y + kSlice);
    const auto rows = static_cast<std::size_t>(end - y);
    read.resize(rows * stride);
    expected.resize(rows * stride);
    ASSERT_TRUE(png.readRows(read)) << png.error();
    renderView(view, palette, PixelRange{0, view.width, y, end}, expected,
               scratch);
    ASSERT_TRUE(read == expected) << "rows from " << y;
  }
  ASSERT_TRUE(png.finish()) << png.error();
}

TEST(MandelbrotRender, RendersAnyShapeInBoundedMemory) {
  if (builtWithAddressSanitizer()) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
  }
  struct Case {
    const char* what;
    Viewport view;
    const char* zoomText;
    const char* name;
    rlim_t mebibytes;
  };
  // Each of these failed before the image was streamed: 4 million rows,
  // as a vector of colours each, took 224 MB; the 10^7 x 1 image took
  // 80 MB and its row of bytes 30 MB more.
  const Case cases[] = {
      {"a tall column", {0.0, 0.0, 8.0e5, 1, 4000000}, "8e5", "tall.png", 96},
      {"a long row as PNG",
       {0.0, 0.0, 2.0e6, 10000000, 1},
       "2e6",
       "wide.png",
       64},
      {"a long row as PPM",
       {0.0, 0.0, 2.0e6, 10000000, 1},
       "2e6",
       "wide.ppm",
       64},
  };
  const Palette palette{Coloring::Classic, 64, 32, 30};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    const rlim_t bytes = c.mebibytes << 20;
    const Result r = run({kRender, "--width", std::to_string(c.view.width),
                          "--height", std::to_string(c.view.height), "--zoom",
                          c.zoomText, "--max-iterations", "30", "--threads",
                          "4", "--output", folder / c.name},
                         {.limits = {{RLIMIT_AS, bytes, bytes}}});
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    if (std::string_view(c.name).ends_with(".png")) {
      expectPngHoldsView(folder / c.name, c.view, palette);
      continue;
    }
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(3 * c.view.width));
    ViewScratch scratch;
    renderView(c.view, palette, PixelRange{0, c.view.width, 0, 1}, rgb,
               scratch);
    EXPECT_TRUE(readFile(folder / c.name) ==
                "P6\n10000000 1\n255\n" + std::string(rgb.begin(), rgb.end()));
  }
}

// A render that takes far longer than any test. Pixel (8, 32) is c = -3/4,
// where the main cardioid meets the period-2 bulb: its orbit creeps toward
// the cycle without settling for billions of steps, and nothing but the limit
// ends it, while the interior points of the other rows end at once.
std::vector<std::string> endlessRender(const std::string& output) {
  return {kRender,
          "--width",
          "64",
          "--height",
          "64",
          "--zoom",
          "32",
          "--max-iterations",
          "9223372036854775807",
          "--threads",
          "2",
          "--output",
          output};
}

// Waits until the folder holds a file besides the given one.
bool waitForTemporaryFile(const Scratch& folder, std::size_t names) {
  for (int i = 0; i < 1000; ++i) {
    if (folder.names().size() > names) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(MandelbrotRender, AnInterruptedRunLeavesNoFileBehind) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    Scratch folder;
    writeFile(folder / "out.png", "the old image");
    Child child = start(endlessRender(folder / "out.png"));
    // The temporary file exists while the render runs, beside the old one.
    ASSERT_TRUE(waitForTemporaryFile(folder, 1));
    // Past the second after which a terminal would see progress.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(kill(child.pid, signal), 0);
    const Result r = finish(child);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");  // stderr is no terminal: no progress
    EXPECT_EQ(r.status, 128 + signal);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out.png"});
    EXPECT_EQ(readFile(folder / "out.png"), "the old image");
  }
}

TEST(MandelbrotRender, RendersTheDefaultImageIn128MiB) {
  if (builtWithAddressSanitizer()) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
  }
  // 64 worker threads would reserve 512 MiB at the default 8 MiB stack each.
  Scratch folder;
  const rlim_t bytes = rlim_t{128} << 20;
  const Result r =
      run({kRender, "--threads", "64", "--output", folder / "m.png"},
          {.limits = {{RLIMIT_AS, bytes, bytes}}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  expectPngHolds(folder / "m.png", generateImage(800, 600, 150.0, 32, 570),
                 800);
}

TEST(MandelbrotRender, RemovesTheFileWhenALimitEndsTheRun) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Limit limit;
    int signal;
  };
  const Case cases[] = {
      // 120 011 bytes of PPM against a 10 000-byte limit.
      {"file size",
       {kRender, "--width", "200", "--height", "200", "--output", "out.ppm"},
       {RLIMIT_FSIZE, 10000, 10000},
       SIGXFSZ},
      // The soft limit signals; the hard one would kill outright.
      {"processor time",
       endlessRender("out.ppm"),
       {RLIMIT_CPU, 1, 60},
       SIGXCPU},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    const Result r = run(c.args, {.folder = folder.path(),
                                  .limits = {c.limit, {RLIMIT_CORE, 0, 0}}});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 128 + c.signal);
    EXPECT_TRUE(folder.names().empty());
  }
}

TEST(MandelbrotRender, EverySignalThatEndsTheRunRemovesTheFile) {
  // Every signal whose default action ends a process, but SIGKILL and
  // SIGPIPE; the core-dumping ones dump nothing here (no core limit).
  std::vector<int> signals = {
      SIGHUP,  SIGINT,    SIGQUIT, SIGILL,   SIGTRAP,      SIGABRT,
      SIGBUS,  SIGFPE,    SIGUSR1, SIGSEGV,  SIGUSR2,      SIGALRM,
      SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,  SIGVTALRM,    SIGPROF,
      SIGIO,   SIGPWR,    SIGSYS,  SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
  for (const int signal : signals) {
    SCOPED_TRACE(testing::Message() << signal << " " << strsignal(signal));
    Scratch folder;
    writeFile(folder / "out.png", "the old image");
    Child child = start(endlessRender(folder / "out.png"),
                        {.limits = {{RLIMIT_CORE, 0, 0}}});
    ASSERT_TRUE(waitForTemporaryFile(folder, 1));
    ASSERT_EQ(kill(child.pid, signal), 0);
    const Result r = finish(child);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 128 + signal);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out.png"});
    EXPECT_EQ(readFile(folder / "out.png"), "the old image");
  }
}

TEST(MandelbrotRender, KeepsRenderingThroughSignalsItIgnores) {
  struct Case {
    const char* what;
    int signal;
    std::vector<int> ignoredOnEntry;
  };
  const Case cases[] = {
      // A closed pipe is a write error instead; a sent SIGPIPE is nothing.
      {"SIGPIPE", SIGPIPE, {}},
      // As nohup starts it: SIGHUP changes nothing, SIGTERM still cleans up.
      {"SIGHUP ignored on entry", SIGHUP, {SIGHUP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    Child child =
        start(endlessRender(folder / "out.png"), {.ignored = c.ignoredOnEntry});
    ASSERT_TRUE(waitForTemporaryFile(folder, 0));
    ASSERT_EQ(kill(child.pid, c.signal), 0);
    std::this_thread::sleep_for(300ms);
    int status = 0;
    EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << "it ended";
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    const Result r = finish(child);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_TRUE(folder.names().empty());
  }
}

TEST(MandelbrotRender, ReportsAStandardOutputItCannotWrite) {
  struct Case {
    const char* what;
    Stdout out;
    const char* reason;
  };
  const Case cases[] = {
      {"a pipe nobody reads", Stdout::kBrokenPipe, "Broken pipe"},
      {"a full device", Stdout::kDevFull, "No space left on device"},
      {"closed", Stdout::kClosed, "Bad file descriptor"},
  };
  for (const auto& c : cases) {
    for (const char* option : {"--help", "--version"}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << option);
      const Result r = run({kRender, option}, {.out = c.out});
      EXPECT_EQ(r.err, std::string("mandelbrot-render: cannot write to "
                                   "standard output: ") +
                           c.reason + "\n");
      EXPECT_EQ(r.status, 1);
    }
  }
}

TEST(MandelbrotRender, ReportsAPathWithALineFeedOnOneLine) {
  Scratch folder;
  const Result r = run({kRender, "--output", folder / "a\nb/\x1b[1m.png"});
  EXPECT_EQ(r.err, "mandelbrot-render: cannot create a file in '" +
                       folder / "a\\nb" + "': No such file or directory\n");
  EXPECT_EQ(r.status, 1);
}

struct Terminal {
  int master = -1;
  std::string slave;
};

std::optional<Terminal> openTerminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    if (master >= 0) close(master);
    return std::nullopt;
  }
  return Terminal{master, ptsname(master)};
}

// Everything the terminal shows within the time, or until its last writer
// closes it.
std::string readTerminal(int master, std::chrono::milliseconds time,
                         const std::string& until = "") {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed its side
    text.append(buffer, static_cast<std::size_t>(n));
    if (!until.empty() && text.find(until) != std::string::npos) break;
  }
  return text;
}

// The exact PPM of a small render, as WritesExactPpmBytes builds it.
std::string smallPpm() {
  const Image image = generateImage(5, 3, 1.5, 4, 30);
  std::string bytes = "P6\n5 3\n255\n";
  for (const auto& row : image) {
    const std::vector<unsigned char> rgb = rgbBytes(row);
    bytes.append(rgb.begin(), rgb.end());
  }
  return bytes;
}

std::vector<std::string> smallRender(const std::string& output) {
  return {kRender, "-w", "5",  "-H", "3",   "-z", "1.5", "-r",
          "4",     "-i", "30", "-f", "ppm", "-o", output};
}

// A link of the test's own made as /dev/stdout is, to /proc/self/fd/1: a
// program that wrongly replaced it replaces only this one, not the
// machine's /dev/stdout.
std::string stdoutLink(const Scratch& links) {
  const std::string link = links / "stdout";
  fs::create_symlink("/proc/self/fd/1", link);
  return link;
}

TEST(MandelbrotRender, WritesToStandardOutput) {
  Scratch links;
  const std::string link = stdoutLink(links);
  for (const std::string& output : {std::string("-"), link}) {
    SCOPED_TRACE(output);
    Scratch folder;
    const Result r = run(smallRender(output), {.folder = folder.path()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, smallPpm());
    EXPECT_TRUE(folder.names().empty());
    EXPECT_TRUE(fs::is_symlink(link));
  }
  // Standard output redirected to a file: that file is written, and the
  // link stays the link it is.
  for (const std::string& output : {std::string("-"), link}) {
    SCOPED_TRACE(output + " into a file");
    Scratch folder;
    writeFile(folder / "out", "");
    const std::string path = folder / "out";
    const Result r = run(smallRender(output),
                         {.out = Stdout::kPath, .outPath = path.c_str()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(path), smallPpm());
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out"});
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(links.names(), std::vector<std::string>{"stdout"});
  }
}

TEST(MandelbrotRender, WritesIntoAFifoAsItIsRead) {
  Scratch folder;
  const std::string fifo = folder / "pipe.ppm";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Child child = start(smallRender(fifo));
  // The program waits in its open until this reader comes.
  const int reader = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  const std::string received = readAll(reader);
  close(reader);
  const Result r = finish(child);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(received, smallPpm());
  struct stat status {};
  ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(folder.names(), std::vector<std::string>{"pipe.ppm"});
}

TEST(MandelbrotRender, ReportsAFifoWhoseReaderLeaves) {
  Scratch folder;
  const std::string fifo = folder / "pipe.ppm";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // 3 MB of PPM, far beyond a pipe's buffer; the reader takes a few bytes
  // and goes.
  Child child = start({kRender, "-w", "1000", "-H", "1000", "-o", fifo});
  const int reader = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  char some[8];
  EXPECT_EQ(read(reader, some, sizeof some), 8);
  close(reader);
  const Result r = finish(child);
  EXPECT_EQ(r.err,
            "mandelbrot-render: cannot write '" + fifo + "': Broken pipe\n");
  EXPECT_EQ(r.status, 1);
}

TEST(MandelbrotRender, WritesToADeviceWithoutReplacingIt) {
  struct stat before {};
  ASSERT_EQ(stat("/dev/null", &before), 0);
  ASSERT_TRUE(S_ISCHR(before.st_mode));
  const Result r = run({kRender, "-w", "64", "-H", "48", "-o", "/dev/null"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  struct stat after {};
  ASSERT_EQ(lstat("/dev/null", &after), 0);
  EXPECT_TRUE(S_ISCHR(after.st_mode));
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  EXPECT_EQ(after.st_ino, before.st_ino);
  for (const auto& entry : fs::directory_iterator("/dev")) {
    EXPECT_FALSE(
        entry.path().filename().string().starts_with(".mandelbrot-render."))
        << entry.path();
  }
}

TEST(MandelbrotRender, ReplacesASymbolicLinkToAFile) {
  struct Case {
    const char* what;
    bool targetExists;
  };
  for (const Case& c : {Case{"to a file", true}, Case{"dangling", false}}) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    if (c.targetExists) writeFile(folder / "target", "the old image");
    fs::create_symlink("target", folder / "link");
    const Result r = run(smallRender(folder / "link"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::is_symlink(folder / "link"));
    EXPECT_EQ(readFile(folder / "link"), smallPpm());
    if (c.targetExists) {
      EXPECT_EQ(readFile(folder / "target"), "the old image");
      EXPECT_EQ(folder.names(), (std::vector<std::string>{"link", "target"}));
    } else {
      EXPECT_EQ(folder.names(), std::vector<std::string>{"link"});
    }
  }
}

TEST(MandelbrotRender, WritesThroughASymbolicLinkToADeviceOrFifo) {
  {
    SCOPED_TRACE("a device");
    Scratch folder;
    fs::create_symlink("/dev/null", folder / "link");
    const Result r = run(smallRender(folder / "link"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_symlink(folder / "link"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_EQ(folder.names(), std::vector<std::string>{"link"});
  }
  SCOPED_TRACE("a FIFO");
  Scratch folder;
  const std::string fifo = folder / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("pipe", folder / "link");
  Child child = start(smallRender(folder / "link"));
  const int reader = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  const std::string received = readAll(reader);
  close(reader);
  const Result r = finish(child);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(received, smallPpm());
  EXPECT_TRUE(fs::is_symlink(folder / "link"));
}

TEST(MandelbrotRender, ReplacesAnotherUsersLinkInASharedFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "making another user's link needs root";
  // As in /tmp: anyone may add names, only owners remove them. A link
  // planted there by someone else is not followed, even to a device.
  Scratch folder;
  fs::permissions(folder.path(), fs::perms::all | fs::perms::sticky_bit);
  fs::create_symlink("/dev/null", folder / "link");
  ASSERT_EQ(lchown((folder / "link").c_str(), 65534, 65534), 0);
  const Result r = run(smallRender(folder / "link"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::is_symlink(folder / "link"));
  EXPECT_EQ(readFile(folder / "link"), smallPpm());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(MandelbrotRender, RefusesToWriteToATerminal) {
  const std::optional<Terminal> terminal = openTerminal();
  if (!terminal) GTEST_SKIP() << "no pseudo-terminal here";
  Scratch links;
  const std::string link = stdoutLink(links);
  struct Case {
    const char* what;
    std::string output;
    std::string err;
  };
  const Case cases[] = {
      {"standard output", "-",
       "cannot write to standard output: it is a terminal (redirect it, or "
       "name a file with --output)"},
      {"a link to it", link, "cannot write '" + link + "': it is a terminal"},
      {"the terminal by name", terminal->slave,
       "cannot write '" + terminal->slave + "': it is a terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    Child child =
        start({kRender, "-o", c.output}, {.folder = folder.path(),
                                          .out = Stdout::kPath,
                                          .outPath = terminal->slave.c_str()});
    // Drained, and the program ended, so that one that did write cannot
    // hang the test; a program that has exited keeps its status.
    const std::string shown = readTerminal(terminal->master, 300ms);
    kill(child.pid, SIGKILL);
    const Result r = finish(child);
    EXPECT_EQ(r.err, "mandelbrot-render: " + c.err + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(shown, "");
    EXPECT_TRUE(folder.names().empty());
  }
  close(terminal->master);
}

TEST(MandelbrotRender, WarnsOfAFormatItsNameContradicts) {
  Scratch folder;
  const Result r = run(smallRender(folder / "small.png"));
  EXPECT_EQ(r.err,
            "mandelbrot-render: warning: --format ppm disagrees with "
            "the extension of '" +
                folder / "small.png" + "'\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile(folder / "small.png"), smallPpm());
}

TEST(MandelbrotRender, RendersTheCenterAndColoringGiven) {
  Scratch folder;
  const Result r = run({kRender, "-w", "41", "-H", "23", "-z", "90", "-c",
                        "-0.75,0.1", "--coloring", "smooth", "--period", "24",
                        "-i", "300", "-o", folder / "view.ppm"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const Viewport view{-0.75, 0.1, 90.0, 41, 23};
  const Palette palette{Coloring::Smooth, 24, 32, 300};
  std::string expected = "P6\n41 23\n255\n";
  for (std::int64_t y = 0; y < 23; ++y) {
    std::vector<Color> row;
    for (std::int64_t x = 0; x < 41; ++x) {
      row.push_back(generateViewPixel(view, x, y, palette));
    }
    const std::vector<unsigned char> bytes = rgbBytes(row);
    expected.append(bytes.begin(), bytes.end());
  }
  EXPECT_EQ(readFile(folder / "view.ppm"), expected);
}

TEST(MandelbrotRender, WritesEscapeCountsForAnNpyName) {
  for (const char* name : {"counts.npy", "COUNTS.NPY"}) {
    SCOPED_TRACE(name);
    Scratch folder;
    const Result r = run({kRender, "-w", "7", "-H", "5", "-z", "3", "-c",
                          "-0.5,0.25", "-i", "40", "-o", folder / name});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const std::string file = readFile(folder / name);
    ASSERT_TRUE(file.starts_with("\x93NUMPY")) << file;
    ASSERT_NE(file.find("'shape': (5, 7)"), std::string::npos) << file;
    // The counts are the file's last 7 * 5 int64s, little-endian.
    ASSERT_GE(file.size(), 35u * 8);
    const std::string data = file.substr(file.size() - 35 * 8);
    const Viewport view{-0.5, 0.25, 3.0, 7, 5};
    for (std::int64_t i = 0; i < 35; ++i) {
      std::uint64_t bits = 0;
      for (int b = 7; b >= 0; --b) {
        bits = bits << 8 | static_cast<unsigned char>(
                               data[static_cast<std::size_t>(8 * i + b)]);
      }
      const Complex c = getComplexValueForViewPixel(view, i % 7, i / 7);
      EXPECT_EQ(static_cast<std::int64_t>(bits), escapeOrbit(c, 32, 40).count)
          << i;
    }
  }
}

TEST(MandelbrotRender, ShowsProgressOnATerminalAfterASecond) {
  const std::optional<Terminal> terminal = openTerminal();
  if (!terminal) GTEST_SKIP() << "no pseudo-terminal here";
  Scratch folder;
  Child child = start(endlessRender(folder / "out.png"),
                      {.terminal = terminal->slave.c_str()});
  const auto started = std::chrono::steady_clock::now();
  const std::string shown = readTerminal(terminal->master, 20s, " s");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  const Result r = finish(child);
  close(terminal->master);
  EXPECT_GE(waited, 900ms);
  EXPECT_TRUE(std::regex_match(
      shown, std::regex("(\rmandelbrot-render: [0-9]+ of 64 rows "
                        "\\([0-9]+%\\), [0-9]+\\.[0-9] s)+")))
      << shown;
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_TRUE(folder.names().empty());
}

TEST(MandelbrotRender, ShowsNoProgressForAQuickRender) {
  const std::optional<Terminal> terminal = openTerminal();
  if (!terminal) GTEST_SKIP() << "no pseudo-terminal here";
  Scratch folder;
  Child child = start({kRender, "--width", "40", "--height", "30", "--output",
                       folder / "out.png"},
                      {.terminal = terminal->slave.c_str()});
  const Result r = finish(child);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readTerminal(terminal->master, 200ms), "");
  close(terminal->master);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"out.png"});
}

}  // namespace
}  // namespace mandelbrot

namespace mandelbrot {
namespace {

TEST(MandelbrotRender, WarnsWhenTheZoomIsTooDeepAndStillRenders) {
  struct Case {
    const char* center;
    const char* zoom;
    bool warned;
  };
  const Case cases[] = {
      {"-0.75,0.1", "1e15", false},  // pixels 1e-15 apart, doubles 1.1e-16
      {"-0.75,0.1", "1e16", true},   // pixels closer than the doubles
      {"1.5,0", "5e15", true},       // coarser doubles at 1.5
      {"0.75,0", "5e15", false},     // the same zoom, finer doubles
  };
  const std::string warning =
      "mandelbrot-render: warning: the zoom is too deep at this centre: some "
      "neighbouring pixels are the same point\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.center << " zoom " << c.zoom);
    Scratch folder;
    const Result r = run({kRender, "-w", "40", "-H", "30", "-c", c.center, "-z",
                          c.zoom, "-o", folder / "deep.png"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.warned ? warning : "");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"deep.png"});
  }
}

}  // namespace
}  // namespace mandelbrot

// --- Links through /dev and /proc, tried on a /dev of the test's own ---
//
// Each run is in a mount namespace of its own with a tmpfs on /dev, so that
// a program that wrongly replaced /dev/stdout replaces only that tmpfs's.

namespace mandelbrot {
namespace {

const std::vector<std::string> kShellPath = {
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

// The command that starts a program in a private mount namespace where
// mounting works: as root, or as root of a user namespace; empty when
// neither is permitted.
std::vector<std::string> privateMounts() {
  if (!fs::exists("/usr/bin/unshare")) return {};
  for (std::vector<std::string> command :
       {std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation",
                                 "private"},
        std::vector<std::string>{"/usr/bin/unshare", "-r", "-m",
                                 "--propagation", "private"}}) {
    std::vector<std::string> probe = command;
    probe.insert(probe.end(), {"/bin/sh", "-c", "mount -t tmpfs tmpfs /dev"});
    if (run(probe, {.env = kShellPath}).status == 0) return command;
  }
  return {};
}

// What /dev holds and what became of the run of `command` (a shell line on
// "$@", the program and its arguments), in a /dev that is a new tmpfs with
// /dev/fd and /dev/stdout made as the system makes them, then `setup`.
struct DevRun {
  std::string before;  // every entry: type, path, size, link target
  std::string after;   // "status N" and the entries again
  std::string err;
};

DevRun runOnOwnDev(const std::vector<std::string>& unshare,
                   const std::string& setup, const std::string& command,
                   const std::vector<std::string>& program) {
  const std::string script =
      "set -e\n"
      "mount -t tmpfs tmpfs /dev\n"
      "mkdir /dev/shm\n"
      "ln -s /proc/self/fd /dev/fd\n"
      "ln -s /proc/self/fd/1 /dev/stdout\n" +
      setup +
      "\n"
      "list() { find /dev -mindepth 1 -printf '%y %p %s %l\\n' | "
      "LC_ALL=C sort; }\n"
      "list\n"
      "echo --\n"
      "set +e\n" +
      command +
      "\n"
      "echo \"status $?\"\n"
      "list\n";
  std::vector<std::string> args = unshare;
  args.insert(args.end(), {"/bin/sh", "-c", script, "sh"});
  args.insert(args.end(), program.begin(), program.end());
  const Result r = run(args, {.env = kShellPath});
  const std::size_t cut = r.out.find("--\n");
  if (cut == std::string::npos) return {"", r.out, r.err};
  return {r.out.substr(0, cut), r.out.substr(cut + 3), r.err};
}

TEST(MandelbrotRender, NeverReplacesALinkThroughDevOrProc) {
  const std::vector<std::string> unshare = privateMounts();
  if (unshare.empty()) GTEST_SKIP() << "no private mount namespace here";
  struct Case {
    const char* what;
    const char* setup;
    const char* output;
    const char* command;
    const char* reason;
  };
  const Case cases[] = {
      // The machine's /dev/stdout, as root, with standard output closed.
      {"/dev/stdout, standard output closed", "", "/dev/stdout", "\"$@\" >&-",
       "cannot write to standard output: Bad file descriptor"},
      // The descriptor's own name, missing while it is closed.
      {"/dev/fd/1, standard output closed", "", "/dev/fd/1", "\"$@\" >&-",
       "cannot write to standard output: Bad file descriptor"},
      // A link of a user's to /dev/stdout leads to the closed descriptor.
      {"a link to /dev/stdout, standard output closed",
       "ln -s ../stdout /dev/shm/mine", "/dev/shm/mine", "\"$@\" >&-",
       "cannot write to standard output: Bad file descriptor"},
      // Standard output open: another closed descriptor, named by the path
      // (closed by the shell, as the test may have been given it open).
      {"a link to /dev/fd/5, closed", "ln -s fd/5 /dev/five", "/dev/five",
       "\"$@\" >&2 5>&-", "cannot write '/dev/five': Bad file descriptor"},
      {"/proc/self/fd/7, closed", "", "/proc/self/fd/7", "\"$@\" >&2 7>&-",
       "cannot write '/proc/self/fd/7': Bad file descriptor"},
      // Links into /dev and /proc whose targets are missing.
      {"a link into /dev to nothing", "ln -s sr0 /dev/cdrom", "/dev/cdrom",
       "\"$@\" >&2", "cannot write '/dev/cdrom': No such file or directory"},
      {"a link into /proc to nothing", "ln -s /proc/self/none /dev/gone",
       "/dev/gone", "\"$@\" >&2",
       "cannot write '/dev/gone': No such file or directory"},
      // A descriptor open on a regular file that is not standard output's:
      // neither replaced nor written through.
      {"a descriptor on another regular file", "echo old >/dev/shm/old",
       "/dev/fd/4", "\"$@\" 4>>/dev/shm/old >&2",
       "cannot write '/dev/fd/4': a link through /dev or /proc is followed "
       "only to a device, a FIFO or standard output's file"},
      {"a link in /dev to a regular file",
       "echo old >/dev/shm/old && ln -s shm/old /dev/image", "/dev/image",
       "\"$@\" >&2",
       "cannot write '/dev/image': a link through /dev or /proc is followed "
       "only to a device, a FIFO or standard output's file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DevRun r =
        runOnOwnDev(unshare, c.setup, c.command, smallRender(c.output));
    EXPECT_EQ(r.err, "mandelbrot-render: " + std::string(c.reason) + "\n");
    // The same entries, the links to the same targets: nothing replaced,
    // nothing left.
    EXPECT_EQ(r.after, "status 1\n" + r.before);
    EXPECT_NE(r.before.find("l /dev/stdout 15 /proc/self/fd/1\n"),
              std::string::npos)
        << r.before;
  }
}
TEST(MandelbrotRender, StillWritesThroughDevStdoutToItsFile) {
  const std::vector<std::string> unshare = privateMounts();
  if (unshare.empty()) GTEST_SKIP() << "no private mount namespace here";
  for (const char* output : {"/dev/stdout", "/dev/fd/1"}) {
    SCOPED_TRACE(output);
    Scratch folder;
    const DevRun r = runOnOwnDev(
        unshare, "", "\"$@\" >'" + folder / "out" + "'", smallRender(output));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.after, "status 0\n" + r.before);
    EXPECT_EQ(readFile(folder / "out"), smallPpm());
  }
}

}  // namespace
}  // namespace mandelbrot
