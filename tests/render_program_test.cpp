// mandelbrot-render as a user runs it: what it writes, pixel for pixel and
// byte for byte, the view it records, and the progress it shows.
#include "render_program.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "mandelbrot.hpp"
#include "png_reader.hpp"
#include "view.hpp"

namespace mandelbrot {
namespace {

using namespace process;
using namespace render_program;
using namespace std::chrono_literals;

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

// viewEntries with an offset's and a palette's texts before the command.
testing_png::Entries turnedEntries(testing_png::Entries entries,
                                   const std::string& offset,
                                   const std::string& palette) {
  entries.insert(entries.end() - 1, {{"Offset", offset}, {"Palette", palette}});
  return entries;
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
      {"a deep view, every digit as typed",
       {"-w", "16", "-H", "12", "-c",
        "-1.749023437500000000000000000000000000000000000000001,+.0", "-z",
        "3.7E45", "-i", "200"},
       viewEntries("-1.749023437500000000000000000000000000000000000000001,+.0",
                   "3.7E45", "200", "32", "classic", "64",
                   "mandelbrot-render -w 16 -H 12 -c "
                   "-1.749023437500000000000000000000000000000000000000001,+.0 "
                   "-z 3.7E45 -r 32 -i 200 --coloring classic --period 64 "
                   "--deep")},
      {"--deep at a shallow zoom, smooth",
       {"-w", "20", "-H", "15", "--deep", "-z", "40", "--coloring", "smooth",
        "-r", "100", "-i", "300", "-c", "-0.5,0.25"},
       viewEntries("-0.5,0.25", "40", "300", "100", "smooth", "64",
                   "mandelbrot-render -w 20 -H 15 -c -0.5,0.25 -z 40 -r 100 "
                   "-i 300 --coloring smooth --period 64 --deep")},
      {"an offset and a palette, written only when not at their defaults",
       {"-w", "40", "-H", "30", "--coloring", "smooth", "--period", "20",
        "--offset", "7", "--palette", "Fire", "-i", "300", "-c", "-0.5,0.5",
        "-z", "100"},
       turnedEntries(
           viewEntries("-0.5,0.5", "100", "300", "32", "smooth", "20",
                       "mandelbrot-render -w 40 -H 30 -c -0.5,0.5 -z 100 -r 32 "
                       "-i 300 --coloring smooth --period 20 --offset 7 "
                       "--palette fire"),
           "7", "fire")},
      {"anti-aliased",
       {"-w", "30", "-H", "20", "--samples", "3", "-i", "200", "-z", "40"},
       [] {
         testing_png::Entries e = viewEntries(
             "0,0", "40", "200", "32", "classic", "64",
             "mandelbrot-render -w 30 -H 20 -c 0,0 -z 40 -r 32 -i 200 "
             "--coloring classic --period 64 --samples 3");
         e.insert(e.end() - 1, {"Samples", "3"});
         return e;
       }()},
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
