// mandelbrot-render's command line as a user types it: help, version, the
// exact message for each bad one, and the warnings of a render that goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.hpp"
#include "render_program.hpp"

namespace mandelbrot {
namespace {

using namespace process;
using namespace render_program;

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
                           "--offset N",
                           "--palette NAME",
                           "fire, ocean or grey",
                           "--samples N",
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
      {"a zoom beyond a deep view's",
       {"--zoom", "1e100001"},
       "--zoom: '1e100001' is not a positive decimal of exponent -100000 to "
       "100000 (a deep view needs one)"},
      {"a negative zoom past the doubles",
       {"-c", "-0.75,0.1", "--zoom", "-1e16"},
       "--zoom: '-1e16' is not a positive decimal of exponent -100000 to "
       "100000 (a deep view needs one)"},
      {"--deep with a zoom that is no decimal",
       {"--deep", "--zoom", "inf"},
       "--zoom: 'inf' is not a positive decimal of exponent -100000 to "
       "100000 (a deep view needs one)"},
      {"--deep with a zoom of zero",
       {"--zoom", "0.0e5", "--deep"},
       "--zoom: '0.0e5' is not a positive decimal of exponent -100000 to "
       "100000 (a deep view needs one)"},
      {"--deep with a centre in hexadecimal",
       {"--deep", "-c", "0x1p-3,0"},
       "--center: '0x1p-3' is not a decimal of exponent -100000 to 100000 (a "
       "deep view needs one)"},
      {"--deep with radius 0",
       {"--deep", "-r", "0"},
       "--radius: 0 is out of range for a deep view (1 to " + max + ")"},
      {"a value for --deep", {"--deep=yes"}, "--deep takes no value"},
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
      {"a centre beyond a deep view's",
       {"-c", "0,-1e100001"},
       "--center: '-1e100001' is not a decimal of exponent -100000 to 100000 "
       "(a deep view needs one)"},
      {"unknown coloring",
       {"--coloring", "Smoothe"},
       "--coloring: 'Smoothe' is not a coloring (classic, cyclic or smooth)"},
      {"period zero",
       {"--period", "0"},
       "--period: 0 is out of range (1 to " + max + ")"},
      {"a negative offset",
       {"--offset", "-1"},
       "--offset: -1 is out of range (0 to " + max + ")"},
      {"unknown palette",
       {"--palette", "sepia"},
       "--palette: 'sepia' is not a palette (standard, fire, ocean or grey)"},
      {"no samples",
       {"--samples", "0"},
       "--samples: 0 is out of range (1 to 16)"},
      {"samples of counts",
       {"--samples", "2", "-o", "x.npy"},
       "--samples: 2 is for colours, and NPY holds counts, which are not "
       "averaged"},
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

}  // namespace
}  // namespace mandelbrot
