#include "render.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.hpp"
#include "command_line.hpp"
#include "view_record.hpp"

namespace mandelbrot {

// Options compared whole, so that a case says what every option becomes.
// gtest finds these beside RenderOptions, outside the unnamed namespace;
// static keeps them to this file.
static auto fieldsOf(const RenderOptions& o) {
  // Bound by position: a field added to RenderOptions stops this compiling
  // until it is compared too.
  const auto& [width, height, zoom, centerRe, centerIm, centerReText,
               centerImText, zoomText, radius, maxIterations, coloring, period,
               offset, gradient, samples, threads, format, output, deep,
               verbose] = o;
  return std::tie(width, height, zoom, centerRe, centerIm, centerReText,
                  centerImText, zoomText, radius, maxIterations, coloring,
                  period, offset, gradient, samples, threads, format, output,
                  deep, verbose);
}

static bool operator==(const RenderOptions& a, const RenderOptions& b) {
  return fieldsOf(a) == fieldsOf(b);
}

// The shortest text that reads back as the same double, so that two values
// that differ print differently.
static std::string shortest(double value) {
  char text[32];
  return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

static void PrintTo(const RenderOptions& o, std::ostream* out) {
  const char* coloring = "?";
  switch (o.coloring) {
    case Coloring::Classic:
      coloring = "classic";
      break;
    case Coloring::Cyclic:
      coloring = "cyclic";
      break;
    case Coloring::Smooth:
      coloring = "smooth";
      break;
  }
  const char* format = "?";
  switch (o.format) {
    case ImageFormat::Png:
      format = "png";
      break;
    case ImageFormat::Ppm:
      format = "ppm";
      break;
    case ImageFormat::Npy:
      format = "npy";
      break;
  }
  *out << "{width " << o.width << ", height " << o.height << ", zoom "
       << shortest(o.zoom) << " ('" << o.zoomText << "'), centre "
       << shortest(o.centerRe) << "," << shortest(o.centerIm) << " ('"
       << o.centerReText << "','" << o.centerImText << "'), radius " << o.radius
       << ", maxIterations " << o.maxIterations << ", coloring " << coloring
       << ", period " << o.period << ", offset " << o.offset << ", palette "
       << gradientName(o.gradient) << ", samples " << o.samples << ", threads "
       << o.threads << ", format " << format << ", output '" << o.output
       << "', deep " << o.deep << ", verbose " << o.verbose << "}";
}

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

ParsedArguments parse(const std::vector<const char*>& arguments) {
  return parseArguments(arguments);
}

TEST(ParseArguments, DefaultsAreTheProgramsRun) {
  const ParsedArguments parsed = parse({});
  ASSERT_EQ(parsed.action, CommandAction::Run);
  // Every field spelled out: RenderOptions' own defaults are under test.
  EXPECT_EQ(parsed.options, (RenderOptions{.width = 800,
                                           .height = 600,
                                           .zoom = 150.0,
                                           .centerRe = 0.0,
                                           .centerIm = 0.0,
                                           .centerReText = "0",
                                           .centerImText = "0",
                                           .zoomText = "150",
                                           .radius = 32,
                                           .maxIterations = 570,
                                           .coloring = Coloring::Classic,
                                           .period = 64,
                                           .threads = defaultThreads(),
                                           .format = ImageFormat::Png,
                                           .output = "mandelbrot.png"}));
  EXPECT_EQ(parsed.warning, "");
}

TEST(ParseArguments, ReadsShortOptionsAndTheEndOfOptions) {
  struct Case {
    const char* what;
    std::vector<const char*> arguments;
    RenderOptions options;  // fields not named keep their defaults
  };
  const std::int64_t threads = defaultThreads();
  const Case cases[] = {
      {"each with its value apart",
       {"-w", "3", "-H", "5", "-i", "7", "-t", "2", "-z", "9", "-o", "a.png"},
       {.width = 3,
        .height = 5,
        .zoom = 9.0,
        .zoomText = "9",
        .maxIterations = 7,
        .threads = 2,
        .output = "a.png"}},
      {"values attached",
       {"-w3", "-H5", "-z-150", "-oa.png"},
       {.width = 3,
        .height = 5,
        .zoom = -150.0,
        .zoomText = "-150",
        .threads = threads,
        .output = "a.png"}},
      {"a value may start with one dash",
       {"-z", "-2", "-o", "-"},
       {.zoom = -2.0, .zoomText = "-2", .threads = threads, .output = "-"}},
      {"short and long mixed, the last wins",
       {"--width", "4", "-w", "6", "--output=-x", "-o", "b"},
       {.width = 6, .threads = threads, .output = "b"}},
      {"'--' ends the options",
       {"-w", "2", "--"},
       {.width = 2, .threads = threads}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedArguments parsed = parse(c.arguments);
    ASSERT_EQ(parsed.action, CommandAction::Run) << parsed.error;
    EXPECT_EQ(parsed.options, c.options);
  }
}

TEST(ParseArguments, IgnoresBlanksAroundNumbers) {
  const ParsedArguments parsed =
      parse({"--width", " 150", "-H", "7 ", "--zoom", "\t-2.5\n",
             "--radius=  4", "--center", " -0.5 , 0.25 "});
  ASSERT_EQ(parsed.action, CommandAction::Run) << parsed.error;
  // The texts a PNG records are as typed less those blanks.
  EXPECT_EQ(parsed.options, (RenderOptions{.width = 150,
                                           .height = 7,
                                           .zoom = -2.5,
                                           .centerRe = -0.5,
                                           .centerIm = 0.25,
                                           .centerReText = "-0.5",
                                           .centerImText = "0.25",
                                           .zoomText = "-2.5",
                                           .radius = 4,
                                           .threads = defaultThreads()}));
}

TEST(ParseArguments, ReadsTheCenter) {
  struct Case {
    std::vector<const char*> arguments;
    RenderOptions options;  // fields not named keep their defaults
  };
  const std::int64_t threads = defaultThreads();
  const Case cases[] = {
      {{"--center", "-0.75,0.1"},
       {.centerRe = -0.75,
        .centerIm = 0.1,
        .centerReText = "-0.75",
        .centerImText = "0.1",
        .threads = threads}},
      {{"--center=-0.75,0.1"},
       {.centerRe = -0.75,
        .centerIm = 0.1,
        .centerReText = "-0.75",
        .centerImText = "0.1",
        .threads = threads}},
      // Any spelling strtod reads.
      {{"-c", "0x1p-3,-2e-3"},
       {.centerRe = 0.125,
        .centerIm = -2e-3,
        .centerReText = "0x1p-3",
        .centerImText = "-2e-3",
        .threads = threads}},
      // A subnormal, and a negative zero.
      {{"-c1e-320,-0"},
       {.centerRe = 1e-320,
        .centerIm = -0.0,
        .centerReText = "1e-320",
        .centerImText = "-0",
        .threads = threads}},
      // Neighbouring pixels there are the same double: the view goes deep.
      {{"-c", "1.7976931348623157e308,0"},
       {.centerRe = std::numeric_limits<double>::max(),
        .centerIm = 0.0,
        .centerReText = "1.7976931348623157e308",
        .centerImText = "0",
        .threads = threads,
        .deep = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const ParsedArguments parsed = parse(c.arguments);
    ASSERT_EQ(parsed.action, CommandAction::Run) << parsed.error;
    EXPECT_EQ(parsed.options, c.options);
    // Equal doubles, but for the sign of a zero.
    EXPECT_EQ(std::signbit(parsed.options.centerIm),
              std::signbit(c.options.centerIm));
  }
}

TEST(ParseArguments, GoesDeepPastTheDoublesAndKeepsTheTextsAsTyped) {
  const std::string digits = "-1.74" + std::string(3000, '9') + "e-1";
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    bool deep;
  };
  const Case cases[] = {
      {"the default view", {}, false},
      {"--deep at the default zoom", {"--deep"}, true},
      {"a zoom beyond the doubles", {"-z", "1e1000"}, true},
      {"a zoom a double reads as zero", {"-z", "1e-400"}, true},
      {"a zoom of zero", {"-z", "0"}, false},
      {"an infinite zoom", {"-z", "inf"}, false},
      {"a centre part beyond the doubles", {"-c", "0,-2e400"}, true},
      {"a centre part a double reads as zero", {"-c", "1e-400,0"}, false},
      {"more digits than a double holds", {"-c", digits + ",0"}, false},
      {"neighbours the same double", {"-c", "-0.75,0.1", "-z", "1e16"}, true},
      {"neighbours apart", {"-c", "-0.75,0.1", "-z", "1e15"}, false},
      {"neighbours the same double, beyond 2^53 columns",
       {"-c", "-0.75,0.1", "-z", "1e16", "-w", "1e16", "-f", "ppm"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const char*> arguments;
    for (const std::string& a : c.arguments) arguments.push_back(a.c_str());
    const ParsedArguments parsed = parse(arguments);
    ASSERT_EQ(parsed.action, CommandAction::Run) << parsed.error;
    EXPECT_EQ(parsed.options.deep, c.deep);
    EXPECT_FALSE(parsed.options.verbose);
    if (c.arguments.size() >= 2 && c.arguments[0] == "-c") {
      EXPECT_EQ(parsed.options.centerReText + "," + parsed.options.centerImText,
                c.arguments[1]);
    }
    if (c.arguments.size() == 2 && c.arguments[0] == "-z") {
      EXPECT_EQ(parsed.options.zoomText, c.arguments[1]);
    }
  }
  EXPECT_TRUE(parse({"--verbose", "-w", "3"}).options.verbose);
}

TEST(ParseArguments, ReadsTheColoringAndItsPeriod) {
  struct Case {
    std::vector<const char*> arguments;
    RenderOptions options;  // fields not named keep their defaults
  };
  const std::int64_t threads = defaultThreads();
  const Case cases[] = {
      {{"--coloring", "classic"},
       {.coloring = Coloring::Classic, .period = 64, .threads = threads}},
      {{"--coloring=cyclic", "--period", "1"},
       {.coloring = Coloring::Cyclic, .period = 1, .threads = threads}},
      {{"--period=9223372036854775807", "--coloring", "smooth"},
       {.coloring = Coloring::Smooth, .period = kMax, .threads = threads}},
      // Any case.
      {{"--coloring", "Smooth"},
       {.coloring = Coloring::Smooth, .period = 64, .threads = threads}},
      {{"--coloring=CYCLIC"},
       {.coloring = Coloring::Cyclic, .period = 64, .threads = threads}},
      {{"--coloring", "clAssic"},
       {.coloring = Coloring::Classic, .period = 64, .threads = threads}},
      {{"--offset", "9223372036854775807", "--palette", "OCEAN"},
       {.offset = kMax, .gradient = Gradient::Ocean, .threads = threads}},
      {{"--palette=grey", "--offset=0"},
       {.gradient = Gradient::Grey, .threads = threads}},
      {{"--samples", "16"}, {.samples = 16, .threads = threads}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const ParsedArguments parsed = parse(c.arguments);
    ASSERT_EQ(parsed.action, CommandAction::Run) << parsed.error;
    EXPECT_EQ(parsed.options, c.options);
  }
}

TEST(ParseArguments, ReadsIntegersWhole) {
  struct Case {
    const char* what;
    std::vector<const char*> arguments;
    RenderOptions options;  // fields not named keep their defaults
  };
  const std::int64_t threads = defaultThreads();
  const Case cases[] = {
      {"separate values",
       {"--width", "3", "--height", "5", "--radius", "0", "--max-iterations",
        "0", "--threads", "7"},
       {.width = 3,
        .height = 5,
        .radius = 0,
        .maxIterations = 0,
        .threads = 7}},
      {"values after '='",
       {"--width=9", "--height=+4", "--radius=2", "--max-iterations=1",
        "--threads=1024"},
       {.width = 9,
        .height = 4,
        .radius = 2,
        .maxIterations = 1,
        .threads = 1024}},
      {"largest values for PNG and for counts",
       {"--width", "2147483647", "--height", "2147483647", "--radius",
        "9223372036854775807", "--max-iterations", "9223372036854775807"},
       {.width = 2147483647,
        .height = 2147483647,
        .radius = kMax,
        .maxIterations = kMax,
        .threads = threads}},
      {"largest sizes for PPM",
       {"--format", "ppm", "--width", "9223372036854775807", "--height",
        "9223372036854775807"},
       {.width = kMax,
        .height = kMax,
        .threads = threads,
        .format = ImageFormat::Ppm}},
      {"the last of a repeated option wins",
       {"--width", "3", "--width", "4", "--threads", "2", "--threads", "3"},
       {.width = 4, .threads = 3}},
      {"exponents that leave no fraction",
       {"--width", "1e3", "--height", "2.5E2", "-r", "+1e+1",
        "--max-iterations", "1e6", "-t", "100e-2"},
       {.width = 1000,
        .height = 250,
        .radius = 10,
        .maxIterations = 1000000,
        .threads = 1}},
      {"exponents at the ends of 64 bits",
       {"-f", "ppm", "-w", "9.223372036854775807e18", "-r", "0e99999999999",
        "-i", "92233720368547758070000e-4"},
       {.width = kMax,
        .radius = 0,
        .maxIterations = kMax,
        .threads = threads,
        .format = ImageFormat::Ppm}},
      {"leading zeros are decimal, not octal",
       {"--width", "010", "--radius", "-0"},
       {.width = 10, .radius = 0, .threads = threads}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedArguments parsed = parse(c.arguments);
    ASSERT_EQ(parsed.action, CommandAction::Run) << parsed.error;
    EXPECT_EQ(parsed.options, c.options);
  }
}

TEST(ParseArguments, PassesTheZoomOnUnchanged) {
  struct Case {
    const char* text;
    double zoom;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"-150", -150.0},    // mirrors the image
      {"2.5e1", 25.0},     // exponent
      {"0x1p-3", 0.125},   // hexadecimal
      {"0", 0.0},          // every point at infinity, or NaN at the centre
      {"-inf", -inf},      // what the renderer does with it is its own
      {"INFINITY", inf},   // any spelling strtod reads whole
      {"1e-320", 1e-320},  // a subnormal is the number written
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedArguments parsed = parse({"--zoom", c.text});
    ASSERT_EQ(parsed.action, CommandAction::Run) << parsed.error;
    EXPECT_EQ(parsed.options.zoom, c.zoom);
  }
  const ParsedArguments nan = parse({"--zoom=nan"});
  ASSERT_EQ(nan.action, CommandAction::Run) << nan.error;
  EXPECT_TRUE(std::isnan(nan.options.zoom));
}

TEST(ParseArguments, TakesTheFormatFromTheOptionElseTheExtension) {
  struct Case {
    const char* what;
    std::vector<const char*> arguments;
    ImageFormat format;
    const char* output;
    std::string warning;
  };
  const Case cases[] = {
      {"default", {}, ImageFormat::Png, "mandelbrot.png", ""},
      {"extension .ppm",
       {"--output", "a/b.ppm"},
       ImageFormat::Ppm,
       "a/b.ppm",
       ""},
      {"extension in capitals",
       {"--output=B.PPM"},
       ImageFormat::Ppm,
       "B.PPM",
       ""},
      {"extension .npy",
       {"-o", "counts.Npy"},
       ImageFormat::Npy,
       "counts.Npy",
       ""},
      {"any other extension, with the format given",
       {"--output", "x.jpg", "-f", "PNG"},
       ImageFormat::Png,
       "x.jpg",
       ""},
      {"no extension", {"--output", "ppm"}, ImageFormat::Png, "ppm", ""},
      {"a dot in a folder is no extension",
       {"--output", "a.jpg/ppm"},
       ImageFormat::Png,
       "a.jpg/ppm",
       ""},
      {"a hidden file's dot is no extension",
       {"--output", "d/.ppm"},
       ImageFormat::Png,
       "d/.ppm",
       ""},
      {"a device", {"-o", "/dev/stdout"}, ImageFormat::Png, "/dev/stdout", ""},
      {"standard output", {"-o", "-"}, ImageFormat::Png, "-", ""},
      {"option over extension, with a warning",
       {"--format", "png", "--output", "x.ppm"},
       ImageFormat::Png,
       "x.ppm",
       "--format png disagrees with the extension of 'x.ppm'"},
      {"npy over .png",
       {"-f", "npy", "-o", "x.png"},
       ImageFormat::Npy,
       "x.png",
       "--format npy disagrees with the extension of 'x.png'"},
      {"option agreeing with the extension",
       {"-f", "ppm", "-o", "x.PPM"},
       ImageFormat::Ppm,
       "x.PPM",
       ""},
      {"option without extension",
       {"--output", "image", "--format=ppm"},
       ImageFormat::Ppm,
       "image",
       ""},
      {"option for standard output",
       {"-o-", "-fppm"},
       ImageFormat::Ppm,
       "-",
       ""},
      {"a name after '=' may start with dashes",
       {"--output=--width"},
       ImageFormat::Png,
       "--width",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedArguments parsed = parse(c.arguments);
    ASSERT_EQ(parsed.action, CommandAction::Run) << parsed.error;
    EXPECT_EQ(parsed.options, (RenderOptions{.threads = defaultThreads(),
                                             .format = c.format,
                                             .output = c.output}));
    EXPECT_EQ(parsed.warning, c.warning);
  }
}

TEST(ParseArguments, StopsAtHelpAndVersion) {
  struct Case {
    const char* what;
    std::vector<const char*> arguments;
    CommandAction action;
  };
  const Case cases[] = {
      {"help", {"--help"}, CommandAction::Help},
      {"version", {"--version"}, CommandAction::Version},
      {"-h", {"-h"}, CommandAction::Help},
      {"-V", {"-w", "3", "-V"}, CommandAction::Version},
      {"after '--' it is an argument",
       {"--", "--help"},
       CommandAction::UsageError},
      {"what follows is not read",
       {"--help", "--width", "x"},
       CommandAction::Help},
      {"the first one wins", {"--version", "--help"}, CommandAction::Version},
      {"what comes before is read",
       {"--width", "x", "--help"},
       CommandAction::UsageError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse(c.arguments).action, c.action);
  }
}

TEST(ParseArguments, ChecksSizesAgainstTheFinalFormat) {
  // The format, and with it the largest size, is known only at the end.
  const ParsedArguments png =
      parse({"--width", "2147483648", "--output", "x.png"});
  EXPECT_EQ(png.action, CommandAction::UsageError);
  EXPECT_EQ(png.error,
            "--width: 2147483648 is out of range (1 to 2147483647 for PNG)");
  const ParsedArguments ppm =
      parse({"--width", "2147483648", "--output", "x.ppm"});
  EXPECT_EQ(ppm.action, CommandAction::Run) << ppm.error;
}

TEST(InQuotes, KeepsAReportOnOneLine) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "out.png", "'out.png'"},
      {"empty", "", "''"},
      {"line feed, tab, return", "1\n2\t3\r", "'1\\n2\\t3\\r'"},
      {"other C0 controls and DEL", std::string("\0\x1b[1m\x7f", 6),
       "'\\x00\\x1b[1m\\x7f'"},
      {"valid UTF-8 passes unchanged",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\x80",
       "'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8c\x80'"},
      {"the last code point", "\xf4\x8f\xbf\xbf", "'\xf4\x8f\xbf\xbf'"},
      {"C1 controls are controls too",
       "\xc2\x9b"
       "1m\xc2\xa0",
       "'\\xc2\\x9b1m\xc2\xa0'"},
      {"a stray byte",
       "a\xff"
       "b",
       "'a\\xffb'"},
      {"a lone continuation byte", "\x80", "'\\x80'"},
      {"overlong slash", "\xc0\xaf", "'\\xc0\\xaf'"},
      {"overlong three bytes", "\xe0\x80\xaf", "'\\xe0\\x80\\xaf'"},
      {"a surrogate", "\xed\xa0\x80", "'\\xed\\xa0\\x80'"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "'\\xf4\\x90\\x80\\x80'"},
      {"cut short at the end", "\xe2\x82", "'\\xe2\\x82'"},
      {"cut short by a line feed", "\xe2\n", "'\\xe2\\n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(inQuotes(c.text), c.shown);
  }
}

TEST(ViewTexts, QuotesEveryWordTheShellWouldChange) {
  struct Case {
    const char* what;
    const char* zoom;
    const char* written;  // in the command
  };
  const Case cases[] = {
      {"a plain number", "-1.5e+3", "-1.5e+3"},
      {"parentheses", "nan(7)", "'nan(7)'"},
      {"a quote of its own", "it's", "'it'\\''s'"},
      {"nothing", "", "''"},
      {"a blank", "1 2", "'1 2'"},
      {"a variable and a pattern", "$HOME*", "'$HOME*'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RenderOptions options;
    options.zoomText = c.zoom;
    const std::string command = viewTexts(options, "x").back().text;
    const std::string written = std::string(" -z ") + c.written + " -r ";
    EXPECT_NE(command.find(written), std::string::npos) << command;
    // The shell gives the program each word as it was.
    const std::string program = "mandelbrot-render";
    ASSERT_EQ(command.substr(0, program.size()), program);
    const process::Result r = process::run(
        {"/bin/sh", "-c", "printf '%s\\n'" + command.substr(program.size())});
    EXPECT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    std::vector<std::string> words;
    for (std::string line; std::getline(lines, line);) words.push_back(line);
    const std::vector<std::string> expected = {
        "-w", "800", "-H", "600", "-c",         "0,0",     "-z",       c.zoom,
        "-r", "32",  "-i", "570", "--coloring", "classic", "--period", "64"};
    EXPECT_EQ(words, expected);
  }
}

TEST(ImageJob, GivesItsTextsToAPngAlone) {
  const ImageJob png =
      imageJob(parse({"-c", "-0.5,0.1", "-o", "x.png"}).options);
  std::vector<std::string> keywords;
  for (const PngText& t : png.texts) keywords.push_back(t.keyword);
  const std::vector<std::string> expected = {"Software",   "Center", "Zoom",
                                             "Iterations", "Radius", "Coloring",
                                             "Period",     "Command"};
  ASSERT_EQ(keywords, expected);
  EXPECT_EQ(png.texts[0].text, "mandelbrot-render " MANDELBROT_VERSION);
  EXPECT_EQ(png.texts[1].text, "-0.5,0.1");
  for (const char* name : {"x.ppm", "x.npy"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(imageJob(parse({"-o", name}).options).texts.empty());
  }
}

TEST(DefaultThreads, IsWithinTheAllowedRange) {
  EXPECT_GE(defaultThreads(), 1);
  EXPECT_LE(defaultThreads(), kMaxThreads);
}

}  // namespace
}  // namespace mandelbrot
