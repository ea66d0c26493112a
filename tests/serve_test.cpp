#include "serve.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "mandelbrot.hpp"
#include "png_reader.hpp"
#include "render_pool.hpp"
#include "requests.hpp"
#include "serve_harness.hpp"
#include "serve_options.hpp"
#include "tile_server.hpp"
#include "view.hpp"
#include "web_assets.hpp"

namespace mandelbrot {
namespace {

// How many pixels of the decoded image differ from the plain loop's: all
// of them when it is not 8-bit RGB of the view's size.
std::int64_t pixelsUnlikeThePlainLoop(const testing_png::Png& image,
                                      const Viewport& view,
                                      const Palette& palette,
                                      std::int64_t samples = 1) {
  if (image.bitDepth != 8 || image.colorType != PNG_COLOR_TYPE_RGB ||
      image.width != view.width || image.height != view.height) {
    return view.width * view.height;
  }
  std::int64_t differing = 0;
  for (std::int64_t y = 0; y < view.height; ++y) {
    for (std::int64_t x = 0; x < view.width; ++x) {
      const Color c = generateSampledPixel(view, x, y, palette, samples);
      const png_byte* p = &image.rows[static_cast<std::size_t>(y)]
                                     [static_cast<std::size_t>(3 * x)];
      const Color got = rgb(p[0], p[1], p[2]);
      differing += got != c ? 1 : 0;
    }
  }
  return differing;
}

TEST(TileViewport, PutsEveryPixelExactlyOnTheLevelsGrid) {
  struct Case {
    std::int64_t level, column, row;
  };
  const Case cases[] = {
      {0, 0, 0},              // the whole square
      {3, 5, 2},              // an inner tile
      {20, 700000, 1048575},  // last row of a middle level
      {kMaxLevel, 0, 0},      // the deepest corner at -2.5
      {kMaxLevel, (std::int64_t{1} << 45) - 1, 12345},  // the far edge
      {0, -1, 2},                                       // the margins' corner
      {44, -(std::int64_t{1} << 44), (std::int64_t{2} << 44) - 1},
      {kMaxLevel, -3 * (std::int64_t{1} << 42), -(std::int64_t{1} << 44)},
      {kMaxLevel, 13 * (std::int64_t{1} << 42) - 1,
       3 * (std::int64_t{1} << 44) - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.level << '/' << c.column << '/' << c.row);
    const Viewport view = tileViewport(c.level, c.column, c.row);
    EXPECT_EQ(view.width, kTileSize);
    EXPECT_EQ(view.height, kTileSize);
    const double spacing = std::ldexp(1.0, static_cast<int>(-6 - c.level));
    for (const std::int64_t p : {0, 1, 128, 255}) {
      const Complex z = getComplexValueForViewPixel(view, p, p);
      // Both sides are exact: the grid's points are doubles up to level 45,
      // and so is each step here (256 column alone may need 54 bits).
      const auto tile = [&](std::int64_t index) {
        return static_cast<double>(index * 256) * spacing;
      };
      const double pixel = static_cast<double>(p) * spacing;
      EXPECT_EQ(z.re, (-2.5 + tile(c.column)) + pixel);
      EXPECT_EQ(z.im, (2.0 - tile(c.row)) - pixel);
    }
    const Complex a = getComplexValueForViewPixel(view, 254, 0);
    const Complex b = getComplexValueForViewPixel(view, 255, 0);
    EXPECT_LT(a.re, b.re);  // neighbours stay apart, even at the deepest level
  }
}

TEST(ParseTile, RefusesEachBadParameterWithItsReason) {
  struct Case {
    const char* level;
    const char* column;
    const char* row;
    QueryParams query;
    const char* error;
  };
  const Case cases[] = {
      {"0", "0", "0", {}, ""},
      {"45", "35184372088831", "0", {}, ""},  // last column of the last level
      {"46", "0", "0", {}, "level: '46' is not within 0 to 45"},
      {"-1", "0", "0", {}, "level: '-1' is not a whole number"},
      {"1.0", "0", "0", {}, "level: '1.0' is not a whole number"},
      {"", "0", "0", {}, "level: '' is not a whole number"},
      {"99999999999999999999",
       "0",
       "0",
       {},
       "level: '99999999999999999999' is not a whole number"},
      {"2", "-4", "7", {}, ""},  // the margins' far corner
      {"2", "8", "0", {}, "column: '8' is not within -4 to 7"},
      {"2", "0", "-5", {}, "row: '-5' is not within -4 to 7"},
      {"2", "--1", "0", {}, "column: '--1' is not a whole number"},
      {"2", "+1", "0", {}, "column: '+1' is not a whole number"},
      {"45",
       "-13194139533313",
       "0",
       {},
       "column: '-13194139533313' is not within -13194139533312 to "
       "57174604644351"},
      {"45",
       "0",
       "52776558133248",
       {},
       "row: '52776558133248' is not within -17592186044416 to "
       "52776558133247"},
      {"2", " 1", "0", {}, "column: ' 1' is not a whole number"},
      {"2", "0x1", "0", {}, "column: '0x1' is not a whole number"},
      {"1",
       "0",
       "0",
       {{"iterations", "0"}},
       "iterations: '0' is not within 1 to 100000"},
      {"1",
       "0",
       "0",
       {{"iterations", "100001"}},
       "iterations: '100001' is not within 1 to 100000"},
      {"1", "0", "0", {{"iterations", "100000"}}, ""},
      {"1",
       "0",
       "0",
       {{"coloring", "Smooth"}},
       "coloring: 'Smooth' is not one of classic, cyclic, smooth"},
      {"1", "0", "0", {{"radius", "2"}}, "unknown parameter 'radius'"},
      {"1",
       "0",
       "0",
       {{"period", "0"}},
       "period: '0' is not within 1 to 100000"},
      {"1",
       "0",
       "0",
       {{"offset", "64"}},
       "offset: '64' is not within 0 to 63"},  // the default period's
      {"1", "0", "0", {{"offset", "5"}, {"period", "6"}}, ""},
      {"1",
       "0",
       "0",
       {{"period", "6"}, {"offset", "6"}},
       "offset: '6' is not within 0 to 5"},
      {"1", "0", "0", {{"offset", "-1"}}, "offset: '-1' is not a whole number"},
      {"1",
       "0",
       "0",
       {{"palette", "Fire"}},
       "palette: 'Fire' is not one of standard, fire, ocean, grey"},
      {"1",
       "0",
       "0",
       {{"coloring", "cyclic"}, {"coloring", "cyclic"}},
       "parameter 'coloring' is given more than once"},
      {"1",
       "0",
       "0",
       {{"coloring", std::string(60, 'x')}},
       "coloring: 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...' is not one of "
       "classic, cyclic, smooth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.level << '/' << c.column << '/' << c.row);
    EXPECT_EQ(parseTile(c.level, c.column, c.row, c.query).error, c.error);
  }
  const auto tile = parseTile("7", "3", "9",
                              {{"iterations", "1234"}, {"coloring", "smooth"}});
  EXPECT_EQ(tile.value.level, 7);
  EXPECT_EQ(tile.value.column, 3);
  EXPECT_EQ(tile.value.row, 9);
  EXPECT_EQ(tile.value.palette.maxIterations, 1234);
  EXPECT_EQ(tile.value.palette.coloring, Coloring::Smooth);
}

TEST(ParseSave, RefusesEachBadParameterWithItsReason) {
  const QueryParams good = {{"re", "-0.75"},
                            {"im", "0.1"},
                            {"zoom", "1e4"},
                            {"width", "640"},
                            {"height", "480"}};
  struct Case {
    std::string key;  // replaced or removed in good
    std::string value;
    const char* error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"re", "", "re: missing"},
      {"re", "nan", "re: 'nan' is not a finite number"},
      {"re", "inf", "re: 'inf' is not a finite number"},
      {"re", "1e999", "re: '1e999' is not a finite number"},
      {"im", "9", "im: '9' is not within -8 to 8"},
      {"zoom", "0.5", "zoom: '0.5' is not within 1 to 9.0072e+15"},
      {"zoom", "1e16", ""},  // past the doubles: a deep view
      {"zoom", "9.9e3013", ""},
      {"zoom", "1e3014", "zoom: '1e3014' is beyond 1e3014"},
      {"zoom", "-1e20", "zoom: '-1e20' is not within 1 to 9.0072e+15"},
      {"width", "0", "width: '0' is not within 1 to 4096"},
      {"height", "4097", "height: '4097' is not within 1 to 4096"},
      {"height", "", "height: missing"},
      {"iterations", "-3", "iterations: '-3' is not a whole number"},
      {"format", "ppm", "unknown parameter 'format'"},
      {"samples", "3", ""},
      {"samples", "4", "samples: '4' is not within 1 to 3"},
      {"samples", "0", "samples: '0' is not within 1 to 3"},
      {"palette", "ocean", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    QueryParams query = good;
    if (!c.key.empty()) {
      query.erase(c.key);
      if (!c.value.empty()) query.emplace(c.key, c.value);
    }
    EXPECT_EQ(parseSave(query).error, c.error);
  }
  // A deep view keeps its decimals, every digit, and is anti-aliased alike.
  const std::string re = "-0.743643887037158704752191506114774";
  const auto with = [&](std::string key, std::string value) {
    QueryParams query = {{"re", re},
                         {"im", "0.1"},
                         {"zoom", "1e20"},
                         {"width", "64"},
                         {"height", "48"}};
    query.erase(key);
    query.emplace(key, value);
    return parseSave(query);
  };
  const auto view = with("zoom", "1e20");
  EXPECT_TRUE(view.value.deep);
  EXPECT_EQ(view.value.reText, re);
  EXPECT_EQ(with("samples", "3").error, "");
  EXPECT_EQ(with("samples", "4").error, "samples: '4' is not within 1 to 3");
  EXPECT_EQ(with("re", "-0.7.").error,
            "re: '-0.7.' is not a decimal of at most 2000 characters");
  {}
  const auto save = parseSave(good);
  EXPECT_EQ(save.value.view.centerRe, -0.75);
  EXPECT_EQ(save.value.view.zoom, 1e4);
  EXPECT_EQ(save.value.view.width, 640);
  EXPECT_EQ(save.value.palette.maxIterations, kDefaultIterations);
}

TEST(ParseServeArguments, ReadsEachOptionAndRefusesBadOnes) {
  struct Case {
    std::vector<const char*> args;
    CommandAction action;
    const char* error;
  };
  const Case cases[] = {
      {{}, CommandAction::Run, ""},
      {{"--port", "0"}, CommandAction::Run, ""},
      {{"--port=65536"},
       CommandAction::UsageError,
       "--port: 65536 is out of range (0 to 65535)"},
      {{"--threads", "0"},
       CommandAction::UsageError,
       "--threads: 0 is out of range (1 to 256)"},
      {{"--cache-size", "1x"},
       CommandAction::UsageError,
       "--cache-size: '1x' is not an integer"},
      {{"--bind"}, CommandAction::UsageError, "--bind needs a value"},
      {{"--bind="}, CommandAction::UsageError, "--bind: the address is empty"},
      {{"--root", "/"},
       CommandAction::UsageError,
       "unknown option '--root' (see --help)"},
      {{"--help", "--port", "x"}, CommandAction::Help, ""},
      {{"--version"}, CommandAction::Version, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const auto parsed = parseServeArguments(c.args);
    EXPECT_EQ(parsed.action, c.action);
    EXPECT_EQ(parsed.error, c.error);
  }
  const char* const args[] = {"--bind=::1",  "--port",       "9000",
                              "--threads=3", "--cache-size", "5"};
  const auto parsed = parseServeArguments(args);
  EXPECT_EQ(parsed.options.bind, "::1");
  EXPECT_EQ(parsed.options.port, 9000);
  EXPECT_EQ(parsed.options.threads, 3);
  EXPECT_EQ(parsed.options.cacheBytes, 5 << 20);
}

TEST(TileServer, AnswersEachBadRequestWithItsStatusAndReason) {
  RunningServer running;
  const std::string longPath = "/tile/" + std::string(9000, '1') + "/0/0.png";
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/tile/3/16/0.png", 400, "column: '16' is not within -8 to 15\n"},
      {"GET", "/tile/x/0/0.png", 400, "level: 'x' is not a whole number\n"},
      {"GET", "/tile/1/0/0.png?iterations=1e3", 400,
       "iterations: '1e3' is not a whole number\n"},
      {"GET", "/tile/1/0/0.png?coloring=%2Fetc%2Fpasswd", 400,
       "coloring: '/etc/passwd' is not one of classic, cyclic, smooth\n"},
      {"GET", "/view.png?re=0&im=0&zoom=10&width=99999&height=1", 400,
       "width: '99999' is not within 1 to 4096\n"},
      {"GET", "/?x=1", 400, "the page takes no parameters\n"},
      {"GET", "/tile/1/0/0", 404, "no such page\n"},
      {"GET", "/tile/1/0/0/0.png", 404, "no such page\n"},
      {"GET", "/../../etc/passwd", 404, "no such page\n"},
      {"GET", "/index.html", 404, "no such page\n"},
      {"POST", "/", 405, "method 'POST' is not allowed\n"},
      {"PUT", "/tile/0/0/0.png", 405, "method 'PUT' is not allowed\n"},
      {"DELETE", "/", 405, "method 'DELETE' is not allowed\n"},
      {"OPTIONS", "/", 405, "method 'OPTIONS' is not allowed\n"},
      {"FROB", "/", 405, "method 'FROB' is not allowed\n"},
      {"GET", longPath.c_str(), 414, "address too long\n"},
      // Repeated and empty names, however the query spells them.
      {"GET", "/tile/1/0/0.png?iterations=5&iterations=5", 400,
       "parameter 'iterations' is given more than once\n"},
      {"GET", "/tile/1/0/0.png?coloring=smooth&iterations=5&coloring=smooth",
       400, "parameter 'coloring' is given more than once\n"},
      {"GET", "/tile/1/0/0.png?=", 400, "unknown parameter ''\n"},
      {"GET", "/tile/1/0/0.png?&&", 400, "unknown parameter ''\n"},
      {"GET", "/tile/1/0/0.png?=5&iterations=5", 400, "unknown parameter ''\n"},
      {"GET", "/view.png?re=0&im=0&zoom=10&width=9&height=9&re=0", 400,
       "parameter 're' is given more than once\n"},
      {"GET", "/?=", 400, "the page takes no parameters\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto res = testing_http::fetch(running.port(), c.method, c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->header("cache-control"), "no-store");
    EXPECT_EQ(res->header("content-type"), "text/plain; charset=utf-8");
    if (c.status == 405) {
      EXPECT_EQ(res->header("allow"), "GET, HEAD");
    }
  }
}

TEST(TileServer, ServesTilesWithThePixelsOfTheirViewport) {
  RunningServer running;
  struct Case {
    std::int64_t level, column, row;
    const char* query;
    Palette palette;
  };
  const Case cases[] = {
      {0, 0, 0, "", Palette{Coloring::Classic, 64, 32, kDefaultIterations}},
      {4, 4, 6, "?coloring=smooth&iterations=300",
       Palette{Coloring::Smooth, 64, 32, 300}},
      {9, 223, 262, "?coloring=cyclic&iterations=1000",
       Palette{Coloring::Cyclic, 64, 32, 1000}},  // the seahorse valley
      {2, -1, 5, "?iterations=50",
       Palette{Coloring::Classic, 64, 32, 50}},  // in the margin
      {6, 30, 29, "?coloring=smooth&period=40&offset=13&palette=ocean",
       Palette{Coloring::Smooth, 40, 32, 570, 13, Gradient::Ocean}},
      {6, 30, 29, "?palette=fire&offset=3&period=7&coloring=cyclic",
       Palette{Coloring::Cyclic, 7, 32, 570, 3, Gradient::Fire}},
  };
  for (const Case& c : cases) {
    const std::string path = "/tile/" + std::to_string(c.level) + "/" +
                             std::to_string(c.column) + "/" +
                             std::to_string(c.row) + ".png" + c.query;
    SCOPED_TRACE(path);
    const auto res = running.get(path);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->header("content-type"), "image/png");
    EXPECT_EQ(res->header("cache-control"),
              "public, max-age=31536000, immutable");
    const std::optional<testing_png::Png> image =
        testing_png::readPngBytes(res->body);
    ASSERT_TRUE(image);
    // Tiles stay lean: no texts.
    EXPECT_EQ(testing_png::textsBeforePixels(*image), testing_png::Entries{});
    ASSERT_EQ(image->width, kTileSize);
    ASSERT_EQ(image->height, kTileSize);
    EXPECT_EQ(pixelsUnlikeThePlainLoop(
                  *image, tileViewport(c.level, c.column, c.row), c.palette),
              0);
    // A second request is the cached file, the same bytes.
    const auto again = running.get(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, res->body);
  }
  const auto whole = running.get("/tile/0/0/0.png");
  const auto head =
      testing_http::fetch(running.port(), "HEAD", "/tile/0/0/0.png");
  ASSERT_TRUE(head);
  ASSERT_TRUE(whole);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "image/png");
  EXPECT_EQ(head->header("content-length"), std::to_string(whole->body.size()));
}

TEST(TileServer, SavesTheViewItIsAskedFor) {
  RunningServer running;
  struct Case {
    const char* query;
    Viewport view;
    Palette palette;
    testing_png::Entries texts;  // the request's own strings
    std::int64_t samples = 1;
  };
  const Case cases[] = {
      {"re=-0.7453&im=0.1127&zoom=3000&width=97&height=41&iterations=800"
       "&coloring=smooth",
       Viewport{-0.7453, 0.1127, 3000.0, 97, 41},
       Palette{Coloring::Smooth, 64, 32, 800},
       {{"Software", "mandelbrot-serve " MANDELBROT_VERSION},
        {"Center", "-0.7453,0.1127"},
        {"Zoom", "3000"},
        {"Iterations", "800"},
        {"Radius", "32"},
        {"Coloring", "smooth"},
        {"Period", "64"},
        {"Command",
         "mandelbrot-render -w 97 -H 41 -c -0.7453,0.1127 -z 3000 -r 32 "
         "-i 800 --coloring smooth --period 64"}}},
      {"re=-7.4530000000000001e-1&im=1.127E-1&zoom=3e3&width=60&height=33",
       Viewport{-0.7453, 0.1127, 3000.0, 60, 33},
       Palette{Coloring::Classic, 64, 32, kDefaultIterations},
       {{"Software", "mandelbrot-serve " MANDELBROT_VERSION},
        {"Center", "-7.4530000000000001e-1,1.127E-1"},
        {"Zoom", "3e3"},
        {"Iterations", "570"},
        {"Radius", "32"},
        {"Coloring", "classic"},
        {"Period", "64"},
        {"Command",
         "mandelbrot-render -w 60 -H 33 -c -7.4530000000000001e-1,1.127E-1 "
         "-z 3e3 -r 32 -i 570 --coloring classic --period 64"}}},
      {"re=-0.1011&im=0.9563&zoom=2000&width=40&height=30&coloring=cyclic"
       "&period=20&offset=4&palette=grey&samples=3",
       Viewport{-0.1011, 0.9563, 2000.0, 40, 30},
       Palette{Coloring::Cyclic, 20, 32, 570, 4, Gradient::Grey},
       {{"Software", "mandelbrot-serve " MANDELBROT_VERSION},
        {"Center", "-0.1011,0.9563"},
        {"Zoom", "2000"},
        {"Iterations", "570"},
        {"Radius", "32"},
        {"Coloring", "cyclic"},
        {"Period", "20"},
        {"Offset", "4"},
        {"Palette", "grey"},
        {"Samples", "3"},
        {"Command",
         "mandelbrot-render -w 40 -H 30 -c -0.1011,0.9563 -z 2000 -r 32 "
         "-i 570 --coloring cyclic --period 20 --offset 4 --palette grey "
         "--samples 3"}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto res = running.get(std::string("/view.png?") + c.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // No name: the page's link gives the file its name.
    EXPECT_EQ(res->header("content-disposition"), "attachment");
    EXPECT_EQ(res->header("content-type"), "image/png");
    EXPECT_EQ(res->header("cache-control"), "no-store");
    const std::optional<testing_png::Png> image =
        testing_png::readPngBytes(res->body);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, c.view.width);
    ASSERT_EQ(image->height, c.view.height);
    EXPECT_EQ(pixelsUnlikeThePlainLoop(*image, c.view, c.palette, c.samples),
              0);
    const testing_png::Entries texts = testing_png::textsBeforePixels(*image);
    EXPECT_EQ(texts, c.texts);
    ASSERT_FALSE(texts.empty());
    // Its command renders the same pixels.
    char folder[] = "/tmp/mandelbrot-serve-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string bin =
        std::filesystem::path(MANDELBROT_RENDER_EXE).parent_path().string();
    const process::Result r = process::run(
        {"/bin/sh", "-c", texts.back().second},
        {.env = {"PATH=" + bin + ":/usr/bin:/bin"}, .folder = folder});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const std::optional<testing_png::Png> rendered =
        testing_png::readPngFile(std::string(folder) + "/mandelbrot.png");
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(rendered->width, image->width);
    EXPECT_EQ(rendered->height, image->height);
    EXPECT_TRUE(rendered->rows == image->rows);
  }
}

TEST(TileServer, ServesThePageFromTheProgram) {
  RunningServer running;
  for (const WebAsset& asset : webAssets()) {
    SCOPED_TRACE(std::string(asset.path));
    const auto res = running.get(asset.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->header("content-type"), asset.contentType);
    EXPECT_EQ(res->header("cache-control"), "no-cache");
    EXPECT_EQ(res->body, asset.body);
  }
  const auto page = running.get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<script src=\"/explorer.js\">"),
            std::string::npos);
}

TEST(TileServer, PageKnowsTheServersLimits) {
  std::string_view script;
  for (const WebAsset& asset : webAssets()) {
    if (asset.path == "/explorer.js") script = asset.body;
  }
  for (const std::string& line :
       {"const MAX_LEVEL = " + std::to_string(kMaxLevel) + ";",
        "const MAX_ITERATIONS = " + std::to_string(kMaxIterations) + ";",
        "const MAX_SAVE_SIDE = " + std::to_string(kMaxSaveSide) + ";",
        "const MAX_PERIOD = " + std::to_string(kMaxPeriod) + ";",
        "const MAX_DEEP_LEVEL = " + std::to_string(kMaxDeepLevel) + ";",
        "const MAX_DECIMAL = " + std::to_string(kMaxDecimalLength) + ";",
        "it: " + std::to_string(kDefaultIterations)}) {
    EXPECT_NE(script.find(line), std::string_view::npos) << line;
  }
}

TEST(TileServer, KeepsTheCacheWithinItsBytes) {
  ServeOptions options = RunningServer::defaults();
  options.cacheBytes = 30000;  // a handful of tiles
  RunningServer running(options);
  std::int64_t served = 0;
  for (std::int64_t column = 0; column < 32; ++column) {
    const auto res =
        running.get("/tile/5/" + std::to_string(column) + "/15.png");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    served += static_cast<std::int64_t>(res->body.size());
    EXPECT_LE(running.server().cachedBytes(), options.cacheBytes);
  }
  EXPECT_GT(served, 3 * options.cacheBytes);  // it had to let tiles go
  EXPECT_GT(running.server().cachedBytes(), options.cacheBytes / 2);
}

// Jobs whose first holds the pool's one thread from the moment it starts
// until release(), so that what the pool does meanwhile is not a matter of
// the machine's timing. Each job's PNG is its index; finished holds the
// indices in the order the jobs ran.
struct HeldJobs {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool released = false;
  std::vector<int> finished;
  std::vector<std::shared_ptr<TileJob>> jobs;

  explicit HeldJobs(int count) {
    for (int i = 0; i < count; ++i) {
      auto job = std::make_shared<TileJob>();
      job->render = [this, i] {
        std::unique_lock lock(mutex);
        if (i == 0) {
          started = true;
          changed.notify_all();
          changed.wait(lock, [&] { return released; });
        }
        finished.push_back(i);
        return std::make_shared<const std::string>(std::to_string(i));
      };
      jobs.push_back(std::move(job));
    }
  }

  void awaitStart() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started; });
  }

  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};

// While the one thread renders the first job, three more arrive; they are
// taken newest first. The first job holds the thread until all are queued,
// so no timing of the machine changes the order.
TEST(RenderPool, RendersTheNewestWaitingJobFirst) {
  HeldJobs held(4);
  RenderPool pool(1, 8, 600.0,
                  [&](const std::shared_ptr<TileJob>& job, Png png) {
                    job->finish(std::move(png));
                  });
  ASSERT_TRUE(pool.submit(held.jobs[0]));
  held.awaitStart();
  for (std::size_t i = 1; i < 4; ++i) ASSERT_TRUE(pool.submit(held.jobs[i]));
  held.release();
  for (const auto& job : held.jobs) ASSERT_NE(job->wait(), nullptr);
  EXPECT_EQ(held.finished, (std::vector<int>{0, 3, 2, 1}));
}

// Each job's outcome, as the server's own finish passes it on.
void finishJob(const std::shared_ptr<TileJob>& job, Png png) {
  job->finish(std::move(png));
}

// With the one thread held, the queue fills however fast the machine: a job
// past its room is refused at once, and those queued still run.
TEST(RenderPool, RefusesJobsOnceItsQueueIsFull) {
  HeldJobs held(4);
  RenderPool pool(1, 2, 600.0, finishJob);
  ASSERT_TRUE(pool.submit(held.jobs[0]));
  held.awaitStart();
  EXPECT_TRUE(pool.submit(held.jobs[1]));
  EXPECT_TRUE(pool.submit(held.jobs[2]));
  EXPECT_FALSE(pool.submit(held.jobs[3]));
  held.release();
  for (std::size_t i = 0; i < 3; ++i) ASSERT_NE(held.jobs[i]->wait(), nullptr);
  EXPECT_EQ(held.finished, (std::vector<int>{0, 2, 1}));
}

// Those that waited past the limit are given up, oldest first, as the next
// job is queued and while the thread is still held; the later ones stay and
// run. With the newest taken first, the oldest would otherwise wait for as
// long as a flood lasts. Each pause is over half the limit, so the first two
// have waited past it and the next two not: a stall of the machine up to
// 0.45 of the limit changes nothing.
TEST(RenderPool, GivesUpTheJobsThatWaitedTooLong) {
  constexpr double kLimit = 2.0;
  const auto pause = std::chrono::duration<double>(0.55 * kLimit);
  HeldJobs held(6);
  RenderPool pool(1, 8, kLimit, finishJob);
  const auto& jobs = held.jobs;
  ASSERT_TRUE(pool.submit(jobs[0]));
  held.awaitStart();
  for (std::size_t i : {1U, 2U}) ASSERT_TRUE(pool.submit(jobs[i]));
  std::this_thread::sleep_for(pause);
  for (std::size_t i : {3U, 4U}) ASSERT_TRUE(pool.submit(jobs[i]));
  std::this_thread::sleep_for(pause);
  ASSERT_TRUE(pool.submit(jobs[5]));
  for (std::size_t i = 1; i < 6; ++i) {
    SCOPED_TRACE(i);
    std::lock_guard lock(jobs[i]->mutex);
    EXPECT_EQ(jobs[i]->done, i < 3);  // before the release
  }
  held.release();
  for (std::size_t i : {1U, 2U}) EXPECT_EQ(jobs[i]->wait(), nullptr);
  for (std::size_t i : {3U, 4U, 5U}) EXPECT_NE(jobs[i]->wait(), nullptr);
  EXPECT_EQ(held.finished, (std::vector<int>{0, 5, 4, 3}));
}

// The pool's refusals reach the client as 503s that say which, and leave
// nothing in flight: a queue with no room refuses every tile, and a limit of
// no wait at all gives up every tile before the render thread takes it.
TEST(TileServer, AnswersBusyWithWhyItDidNotRenderTheTile) {
  struct Case {
    std::int64_t queueLength;
    double maxTileWaitSeconds;
    std::string body;
  };
  for (const Case& c : {Case{0, 600.0, "busy: the render queue is full\n"},
                        Case{8, 0.0, "busy: the tile waited too long\n"}}) {
    SCOPED_TRACE(c.body);
    ServeOptions options = RunningServer::defaults();
    options.threads = 1;
    options.queueLength = c.queueLength;
    options.maxTileWaitSeconds = c.maxTileWaitSeconds;
    RunningServer running(options);
    for (const char* tile : {"2/1/1", "2/1/1", "3/2/2"}) {
      const auto res = running.get(std::string("/tile/") + tile + ".png");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 503);
      EXPECT_EQ(res->body, c.body);
    }
    EXPECT_EQ(running.server().tilesInFlight(), 0);
    EXPECT_EQ(running.server().cachedBytes(), 0);
  }
}

// A connection waiting for a tile is answered from whichever thread ends
// the job, or at once when it has ended already.
TEST(TileJob, CallsEachWaiterOnceWithTheOutcome) {
  TileJob job;
  std::vector<std::string> seen;
  const auto waiter = [&](const char* who) {
    return [&, who](const TileJob& finished) {
      seen.push_back(std::string(who) + ":" +
                     (finished.png ? *finished.png : "null"));
    };
  };
  job.whenFinished(waiter("before"));
  job.whenFinished(waiter("also before"));
  EXPECT_TRUE(seen.empty());
  job.finish(std::make_shared<const std::string>("png"));
  job.whenFinished(waiter("after"));
  EXPECT_EQ(seen, (std::vector<std::string>{"before:png", "also before:png",
                                            "after:png"}));
}

// Stopping lets the job under way finish and gives up those waiting, so
// that no connection is left waiting; nothing is taken afterwards. The
// first job holds the one thread until submit() shows the pool stopping.
TEST(RenderPool, StopGivesUpWaitingJobsAndTakesNoMore) {
  HeldJobs held(3);
  RenderPool pool(1, 1 << 20, 600.0,
                  [&](const std::shared_ptr<TileJob>& job, Png png) {
                    job->finish(std::move(png));
                  });
  const auto& jobs = held.jobs;
  ASSERT_TRUE(pool.submit(jobs[0]));
  held.awaitStart();
  ASSERT_TRUE(pool.submit(jobs[1]));
  ASSERT_TRUE(pool.submit(jobs[2]));
  std::thread stopper([&] { pool.stop(); });
  std::vector<std::shared_ptr<TileJob>> probes;
  for (;;) {
    auto probe = std::make_shared<TileJob>();
    if (!pool.submit(probe)) break;
    probes.push_back(probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  held.release();
  stopper.join();
  ASSERT_NE(jobs[0]->wait(), nullptr);
  EXPECT_EQ(*jobs[0]->png, "0");
  EXPECT_EQ(jobs[1]->wait(), nullptr);
  EXPECT_EQ(jobs[2]->wait(), nullptr);
  for (const auto& probe : probes) EXPECT_EQ(probe->wait(), nullptr);
}

// A render that throws is its own failure, told apart from a job given up
// for waiting: the client learns why, not that the server was busy.
TEST(RenderPool, KeepsWhyARenderFailed) {
  std::vector<std::shared_ptr<TileJob>> finished;
  std::mutex mutex;
  RenderPool pool(1, 4, 60.0,
                  [&](const std::shared_ptr<TileJob>& job, Png png) {
                    {
                      std::lock_guard lock(mutex);
                      finished.push_back(job);
                    }
                    job->finish(std::move(png));
                  });
  auto failing = std::make_shared<TileJob>();
  failing->render = []() -> Png { throw std::runtime_error("no memory"); };
  auto working = std::make_shared<TileJob>();
  working->render = [] { return std::make_shared<const std::string>("png"); };
  ASSERT_TRUE(pool.submit(failing));
  ASSERT_TRUE(pool.submit(working));
  EXPECT_EQ(failing->wait(), nullptr);
  EXPECT_EQ(failing->failure, "no memory");
  ASSERT_NE(working->wait(), nullptr);
  EXPECT_EQ(*working->png, "png");
  EXPECT_EQ(working->failure, "");
}

TEST(MandelbrotServe, RefusesBadOptionsAndPrintsHelp) {
  const auto bad = process::run({MANDELBROT_SERVE_EXE, "--port", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "mandelbrot-serve: --port: 'x' is not an integer\n");
  const auto help = process::run({MANDELBROT_SERVE_EXE, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, serveUsage());
  const auto version = process::run({MANDELBROT_SERVE_EXE, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "mandelbrot-serve " MANDELBROT_VERSION "\n");
}

// --- The port, as the program takes it ---

// No test here waits longer than this for the program.
constexpr auto kProgramLimit = std::chrono::seconds(20);

// A socket listening on 127.0.0.1 at any free port, closed with it.
class HeldPort {
 public:
  explicit HeldPort(bool reusePort) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    EXPECT_GE(fd_, 0);
    const int yes = 1;
    if (reusePort) setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address),
                     sizeof address),
              0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = -1;
};

// Runs the program to its end, or kills it at the limit (status 137).
process::Result runBounded(const std::vector<std::string>& args) {
  return process::runUntil(args,
                           std::chrono::steady_clock::now() + kProgramLimit);
}

TEST(MandelbrotServe, RefusesAPortAnotherSocketListensOn) {
  struct Case {
    const char* what;
    bool reusePort;
  };
  for (const Case& c : {Case{"a plain socket", false},
                        // A server that set it too would share the port.
                        Case{"a socket with SO_REUSEPORT", true}}) {
    SCOPED_TRACE(c.what);
    const HeldPort held(c.reusePort);
    const std::string port = std::to_string(held.port());
    const process::Result r =
        runBounded({MANDELBROT_SERVE_EXE, "--port", port, "--threads", "1"});
    EXPECT_EQ(r.err, "mandelbrot-serve: cannot listen on 127.0.0.1:" + port +
                         ": Address already in use\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(MandelbrotServe, TakesAnyFreePortAndItAgainRightAfterAStop) {
  int port = 0;
  for (const char* run : {"--port 0", "the same port again"}) {
    SCOPED_TRACE(run);
    process::Child child =
        process::start({MANDELBROT_SERVE_EXE, "--port", std::to_string(port),
                        "--threads", "1"});
    const std::string line = testing_http::firstLine(child, kProgramLimit);
    const int bound = testing_http::portOfOpenLine(line);
    if (port == 0) {
      EXPECT_GT(bound, 0) << line;
    } else {
      EXPECT_EQ(bound, port) << line;
    }
    if (bound > 0) {
      // The server closes this connection first, so the port keeps it in
      // TIME_WAIT after the stop: the restart must bind over it.
      const auto page = testing_http::get(bound, "/");
      ASSERT_TRUE(page);
      EXPECT_EQ(page->status, 200);
      port = bound;
    }
    kill(child.pid, SIGTERM);
    const process::Result r = process::finish(child);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 128 + SIGTERM);
    if (bound <= 0) break;
  }
}

}  // namespace
}  // namespace mandelbrot
