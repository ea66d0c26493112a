// mandelbrot-zoom as a user runs it: its command line, its videos as
// ffprobe and ffmpeg see them, its frames against mandelbrot-render's
// stills and the deep definition, its threads, its resumption from the
// keyframe cache, and a full disk.
#include "zoom_program.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "coloring.hpp"
#include "deep_view.hpp"

namespace mandelbrot::zoom_program {
namespace {

namespace fs = std::filesystem;

// Runs the program once for each bad command line and compares the whole of its error output, so a
// second line or a printed usage text would fail as well as a wrong message.
TEST(MandelbrotZoom, RefusesBadCommandLinesWithOneLine) {
  // A complete command by itself. A case that appends one option to it therefore has a single
  // thing to complain about, and not a missing --center or --to.
  const std::vector<std::string> ok = {"-c", "0,0", "--to", "10"};
  // Copies the base command before appending, so the cases stay independent of each other and of
  // their order.
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = ok;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;  // after "mandelbrot-zoom: "
  };
  // Many numbers sit just past a limit: 8193 against 8192, 241 against 240, 17 against 16, 52
  // against 51. "1,2,3" is split at its first comma, so the imaginary part reported is '2,3'. One
  // million seconds at 30 frames a second is 30000000 frames, over the 10000000 allowed.
  const Case cases[] = {
      {{}, "--center is needed: the point to zoom into"},
      {{"-c", "0,0"}, "--to is needed: the last frame's zoom"},
      {{"-c", "0", "--to", "10"}, "--center: '0' is not RE,IM"},
      {{"-c", "x,0", "--to", "10"}, "--center: 'x' is not a decimal in range"},
      {{"-c", "1,2,3", "--to", "10"},
       "--center: '2,3' is not a decimal in range"},
      {{"-c", "0,1e100001", "--to", "10"},
       "--center: '1e100001' is not a decimal in range"},
      {{"-c", "0,0", "--to", "-5"},
       "--to: '-5' is not a positive decimal in range"},
      {{"-c", "0,0", "--to", "0.000"},
       "--to: '0.000' is not a positive decimal in range"},
      {with({"--from", "1e-100001"}),
       "--from: '1e-100001' is not a positive decimal in range"},
      {with({"-w", "641"}),
       "--width: 641 is odd (an MP4 in yuv420p needs even sides)"},
      {with({"-H", "35"}),
       "--height: 35 is odd (an MP4 in yuv420p needs even sides)"},
      {with({"-w", "0"}), "--width: 0 is out of range (1 to 8192)"},
      {with({"-H", "8193"}), "--height: 8193 is out of range (1 to 8192)"},
      {with({"--fps", "241"}), "--fps: 241 is out of range (1 to 240)"},
      {with({"--duration", "0"}),
       "--duration: '0' is not a positive number of seconds"},
      {with({"--duration", "inf"}),
       "--duration: 'inf' is not a positive number of seconds"},
      {with({"--duration", "1e6", "--fps", "30"}),
       "--duration: more than 10000000 frames at 30 a second"},
      {with({"-i", "many"}), "--max-iterations: 'many' is not an integer"},
      {with({"-r", "0"}), "--radius: 0 is out of range (1 to 2147483647)"},
      {with({"--coloring", "grey"}),
       "--coloring: 'grey' is not a coloring (classic, cyclic or smooth)"},
      {with({"--samples", "17"}), "--samples: 17 is out of range (1 to 16)"},
      {with({"-t", "0"}), "--threads: 0 is out of range (1 to 1024)"},
      {with({"--crf", "52"}), "--crf: 52 is out of range (0 to 51)"},
      {with({"--preset", "quick"}),
       "--preset: 'quick' is not an x264 preset (ultrafast, superfast, "
       "veryfast, faster, fast, medium, slow, slower, veryslow or placebo)"},
      {with({"--exact-frames=yes"}), "--exact-frames takes no value"},
      {with({"--cache", ""}), "--cache: the name is empty"},
      {with({"-o", ""}), "--output: the name is empty"},
      {with({"--bogus"}), "unknown option '--bogus' (see --help)"},
      {with({"extra"}), "unexpected argument 'extra' (see --help)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const process::Result r = zoom(c.args);
    // A bad command line gives status 2; an output that cannot be written, in the test of outputs
    // below, gives 1. Scripts can tell the two apart by it.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "mandelbrot-zoom: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(MandelbrotZoom, PrintsHelpAndVersion) {
  const process::Result help = zoom({"--help"});
  EXPECT_EQ(help.status, 0);
  // The start of the help and one option are compared, so the rest of the text can be reworded
  // without touching this test.
  EXPECT_TRUE(help.out.starts_with("Usage: mandelbrot-zoom -c RE,IM --to Z"));
  EXPECT_NE(help.out.find("--exact-frames"), std::string::npos);
  const process::Result version = zoom({"-V"});
  EXPECT_EQ(version.status, 0);
  // The expected number comes from the build's own macro, so a new version needs no change here.
  EXPECT_EQ(version.out,
            std::string("mandelbrot-zoom ") + MANDELBROT_VERSION + "\n");
}

TEST(MandelbrotZoom, ReportsOutputsItCannotWrite) {
  const Scratch folder;
  // This regular file stands where a folder is needed: once as the cache itself, once as the
  // parent of the output.
  render_program::writeFile(folder / "file", "x");
  // A FIFO exists but is not a regular file. With no reader, an ordinary blocking open for writing
  // would hang on it, so the program has to refuse it from its type.
  ASSERT_EQ(mkfifo((folder / "fifo.mp4").c_str(), 0600), 0);
  const std::vector<std::string> view = {
      "-c", "0,0", "--to", "100", "-w", "8", "-H", "8", "--duration", "0.2"};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases without --cache show the default cache name: the output's name plus ".keyframes",
  // with a trailing slash dropped first, so "file/frames/" gives "file/frames.keyframes". That
  // folder is what the error names, so it is needed before the output itself.
  const Case cases[] = {
      {{"-o", folder / "nodir/x.mp4"},
       "cannot write '" + folder / "nodir/x.mp4.keyframes" +
           "': No such file or directory"},
      {{"-o", folder / "x.mp4", "--cache", folder / "file"},
       "cannot write '" + folder / "file" + "': it is not a folder"},
      {{"-o", folder / "fifo.mp4", "--cache", folder / "c"},
       "cannot write '" + folder / "fifo.mp4" +
           "': an MP4 is written only to a regular file"},
      {{"-o", folder / "file/frames/"},
       "cannot write '" + folder / "file/frames.keyframes" +
           "': Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = view;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const process::Result r = zoom(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "mandelbrot-zoom: " + c.err + "\n");
  }
  // The file was named as a cache folder and as a parent folder; neither run may have replaced or
  // emptied it.
  EXPECT_EQ(readFile(folder / "file"), "x");
}

// A view far from the set with a gradient that turns every count: smooth
// enough that H.264 in yuv420p keeps it well, and one that tells up from
// down and near from far.
const std::vector<std::string> kSmoothView = {
    "-c",  "0.9,0.8", "-w",   "160",        "-H",     "90",       "-i",
    "100", "-r",      "1000", "--coloring", "smooth", "--period", "1"};

// Takes the first list by value, so constants such as kSmoothView can be extended without being
// changed, and calls can be nested.
std::vector<std::string> joined(std::vector<std::string> a,
                                const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With -count_frames ffprobe decodes the stream, so nb_read_frames counts frames that could really
// be read and not a number stored in the file. The fields come out in ffprobe's own order,
// whatever the order in entries; the expected text has to follow that order.
std::string probe(const std::string& video, const std::string& entries) {
  const process::Result r = process::run(
      {kFfprobe, "-v", "error", "-count_frames", "-select_streams", "v:0",
       "-show_entries", entries, "-of", "default=noprint_wrappers=1", video});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(MandelbrotZoom, WritesPlayableH264OfTheLengthAsked) {
  struct Case {
    // Kept as text because the same strings go onto the command line and into the expected ffprobe
    // output.
    std::string fps, duration, from, to;
    std::string frames, seconds;
  };
  // The frame count is the rate times the duration: 24 x 0.5 = 12 and 30 x 0.1 = 3. The direction
  // of the zoom, or its absence, does not change it.
  const Case cases[] = {
      {"10", "1", "400", "3200", "10", "1.000000"},
      {"24", "0.5", "400", "3200", "12", "0.500000"},
      {"25", "0.4", "3200", "400", "10", "0.400000"},  // outward
      {"30", "0.1", "400", "400", "3", "0.100000"},    // standing still
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps + " fps, " + c.duration + " s, " + c.from + " to " +
                 c.to);
    const Scratch folder;
    const std::string video = folder / "z.mp4";
    const process::Result r = zoom(
        joined(kSmoothView, {"--from", c.from, "--to", c.to, "--fps", c.fps,
                             "--duration", c.duration, "-o", video}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(probe(video,
                    "stream=codec_name,pix_fmt,width,height,nb_read_frames,"
                    "duration"),
              "codec_name=h264\nwidth=160\nheight=90\npix_fmt=yuv420p\n"
              "duration=" +
                  c.seconds + "\nnb_read_frames=" + c.frames + "\n");
    // The container states its own duration apart from the stream's, and the two have to agree.
    EXPECT_EQ(probe(video, "format=duration"), "duration=" + c.seconds + "\n");
    // Faststart: the index comes before the data, so that a player can
    // start before the whole file is there.
    const std::string bytes = readFile(video);
    // If "moov" is absent, find returns npos, the largest value, and the comparison fails too.
    EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
  }
}

// Checks that the first and last frames lie exactly on --from and --to, in both directions. The
// two zooms differ by a factor of 8, so swapped or shifted ends would not pass for each other.
TEST(MandelbrotZoom, VideoEndsMatchTheStillsOfTheEndViews) {
  struct Case {
    std::string from, to;
  };
  for (const Case& c : {Case{"400", "3200"}, Case{"3200", "400"}}) {
    SCOPED_TRACE(c.from + " to " + c.to);
    const Scratch folder;
    const process::Result r =
        zoom(joined(kSmoothView, {"--from", c.from, "--to", c.to, "--fps", "10",
                                  "--duration", "1", "-o", folder / "z.mp4"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Picture> frames =
        decodedFrames(folder / "z.mp4", 160, 90);
    ASSERT_EQ(frames.size(), 10U);
    // Drops the first two entries, "-c" and its value, because the calls below give the centre
    // together with -z. The pair has to stay at the front of kSmoothView for this to work.
    const std::vector<std::string> still = {kSmoothView.begin() + 2,
                                            kSmoothView.end()};
    const Picture first = zoom_program::still(
        folder, joined({"-c", "0.9,0.8", "-z", c.from}, still));
    // Both stills go to the same still.png, the second over the first. That is harmless, as the
    // first one's pixels are already in memory.
    const Picture last = zoom_program::still(
        folder, joined({"-c", "0.9,0.8", "-z", c.to}, still));
    // H.264 and the halved colour resolution of yuv420p lose a little, so equality cannot be
    // asked. 35 dB is a mean squared error of about 20.6, or some 4.5 levels of 255.
    EXPECT_GE(psnr(first, frames.front()), 35.0);
    EXPECT_GE(psnr(last, frames.back()), 35.0);
  }
}

TEST(MandelbrotZoom, QualityOptionsReachTheEncoder) {
  const Scratch folder;
  // Returns the video's bytes, not their number, so the checks can compare either length or
  // content. The runs write to the same name, so the bytes have to be read before the next run
  // replaces them.
  const auto size = [&](const std::vector<std::string>& quality) {
    const std::vector<std::string> args = joined(
        kSmoothView, joined({"--from", "400", "--to", "3200", "--duration",
                             "0.5", "-o", folder / "z.mp4"},
                            quality));
    EXPECT_EQ(zoom(args).status, 0);
    return readFile(folder / "z.mp4");
  };
  // A higher CRF means coarser quantisation, hence a smaller file of the same frames.
  EXPECT_LT(size({"--crf", "40"}).size(), size({"--crf", "5"}).size());
  EXPECT_NE(size({"--preset", "ultrafast"}), size({"--preset", "slow"}));
  // Pins the defaults: leaving both options out must give the same bytes as asking for medium and
  // 18.
  EXPECT_EQ(size({"--preset", "medium", "--crf", "18"}), size({}));
}

// Seahorse valley: a view full of detail.
const std::vector<std::string> kDetailedView = {"-c",         "-0.7436,0.1318",
                                                "-w",         "96",
                                                "-H",         "54",
                                                "-i",         "400",
                                                "-r",         "1000",
                                                "--coloring", "smooth",
                                                "--period",   "32"};

// An output name ending in a slash gives a folder of PNG frames. PNG loses nothing, so here the
// end frames can be held to exact equality with the stills, where the video test has to allow for
// encoding loss.
TEST(MandelbrotZoom, FramesAtTheEndsAreTheStillsPixelForPixel) {
  const Scratch folder;
  const process::Result r = zoom(
      joined(kDetailedView, {"--from", "3000", "--to", "100000", "--fps", "8",
                             "--duration", "1", "-o", folder / "frames/"}));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder / "frames")) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order. The numbers are padded with zeros, so sorting by
  // name is sorting by frame.
  std::sort(names.begin(), names.end());
  // 8 frames a second for 1 second, and nothing else may lie in the folder.
  ASSERT_EQ(names.size(), 8U);
  EXPECT_EQ(names.front(), "frame-000001.png");
  EXPECT_EQ(names.back(), "frame-000008.png");
  const std::vector<std::string> still = {kDetailedView.begin() + 2,
                                          kDetailedView.end()};
  const Picture first = pngPicture(folder / "frames/frame-000001.png");
  const Picture last = pngPicture(folder / "frames/frame-000008.png");
  EXPECT_EQ(first.rgb,
            zoom_program::still(
                folder, joined({"-c", "-0.7436,0.1318", "-z", "3000"}, still))
                .rgb);
  EXPECT_EQ(last.rgb,
            zoom_program::still(
                folder, joined({"-c", "-0.7436,0.1318", "-z", "100000"}, still))
                .rgb);
}

// The mean of each n x n block of a picture's pixels (its last n - 1 rows
// and columns left out), rounded half up.
Picture blockMeans(const Picture& fine, std::int64_t n) {
  // Undoes the size N w + N - 1 of the fine still. With n = 3, a width of 290 gives (290 - 3 + 1)
  // / 3 = 96 and a height of 164 gives 54; the 2 columns and 2 rows left over are not read.
  Picture out{(fine.width - n + 1) / n, (fine.height - n + 1) / n, {}};
  const auto s = static_cast<std::size_t>(n);
  const auto stride = static_cast<std::size_t>(fine.width);
  for (std::size_t y = 0; y < static_cast<std::size_t>(out.height); ++y) {
    for (std::size_t x = 0; x < static_cast<std::size_t>(out.width); ++x) {
      for (std::size_t k = 0; k < 3; ++k) {
        std::size_t sum = 0;
        for (std::size_t sy = 0; sy < s; ++sy) {
          for (std::size_t sx = 0; sx < s; ++sx) {
            // Row y s + sy and column x s + sx of the fine picture, three bytes to a pixel. For s
            // = 3, stride 290, y = 1, sy = 2, x = 2, sx = 0 and k = 1 this is (5 x 290 + 6) x 3 +
            // 1 = 4369.
            sum += fine.rgb[((y * s + sy) * stride + x * s + sx) * 3 + k];
          }
        }
        // Adding half the divisor turns the truncating division into rounding. For n = 3 a sum of
        // 13 gives (13 + 4) / 9 = 1 and 14 gives 18 / 9 = 2; for n = 2 a sum of 2, exactly one
        // half, gives 1.
        out.rgb.push_back(
            static_cast<std::uint8_t>((sum + s * s / 2) / (s * s)));
      }
    }
  }
  return out;
}

// With --samples N a frame of doubles is mandelbrot-render's --samples N
// still, the image layer's sampled pixels; a deep one is the same mean of
// the deep still of those sub-pixels (N times the zoom, N w + N - 1 by
// N h + N - 1 pixels, the same centre).
TEST(MandelbrotZoom, SamplesAreTheImageLayersSubpixels) {
  // Far more digits than a double holds. At a zoom of 1e20 they are needed to place the view at
  // all, so the centre is passed on as text.
  const std::string spiral =
      "-0.7766105925997018565640395025529947493281703214,"
      "0.1346089616750281660567372702330578095411874962";
  struct Case {
    int samples;
    std::string center, from, to, limit;
    bool deep;
  };
  // The first two cases are shallow and are compared with a sampled still; the last one takes the
  // deep path and is compared with a block mean.
  const Case cases[] = {{2, "-0.7436,0.1318", "2500", "40000", "400", false},
                        {4, "-0.7436,0.1318", "3750", "40000", "400", false},
                        {3, spiral, "1e20", "4e20", "5000", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const Scratch folder;
    const std::string n = std::to_string(c.samples);
    // The options that must be equal in both programs. Size, zoom and samples stay out, because
    // the deep still needs other values for them.
    const std::vector<std::string> palette = {
        "-i", c.limit, "-r", "1000", "--coloring", "smooth", "--period", "32"};
    const process::Result r = zoom(
        joined(palette, {"-c", c.center, "-w", "96", "-H", "54", "--samples", n,
                         "--from", c.from, "--to", c.to, "--fps", "4",
                         "--duration", "1", "-o", folder / "frames/"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture first = pngPicture(folder / "frames/frame-000001.png");
    // An unreadable PNG comes back as an empty picture. Stopping here keeps it from being compared
    // with another empty one.
    ASSERT_EQ(first.rgb.size(), std::size_t{96 * 54 * 3});
    Picture expected;
    if (!c.deep) {
      expected = zoom_program::still(
          folder, joined({"-c", c.center, "-z", c.from, "-w", "96", "-H", "54",
                          "--samples", n},
                         palette));
    } else {
      // N times the starting zoom, written as text: "3" + "e20" is 3 x 1e20. This relies on a deep
      // case starting at 1e20; another start needs another string here.
      const std::string zoomed = n + "e20";
      const std::int64_t k = c.samples;
      // For 3 samples the still is 96 x 3 + 2 = 290 by 54 x 3 + 2 = 164 pixels, which blockMeans
      // brings back to 96 by 54.
      expected =
          blockMeans(zoom_program::still(
                         folder, joined({"-c", c.center, "-z", zoomed, "--deep",
                                         "-w", std::to_string(96 * k + k - 1),
                                         "-H", std::to_string(54 * k + k - 1)},
                                        palette)),
                     k);
    }
    EXPECT_TRUE(first.rgb == expected.rgb);
  }
}

// Makes the same zoom twice, once from keyframes and once with each frame rendered for itself, and
// compares them frame by frame. PNG output keeps encoding loss out of the figure.
TEST(MandelbrotZoom, FramesBetweenKeyframesFollowTheExactFrames) {
  const Scratch folder;
  const std::vector<std::string> args = joined(
      kSmoothView,
      {"--from", "400", "--to", "3200", "--fps", "12", "--duration", "1"});
  ASSERT_EQ(zoom(joined(args, {"-o", folder / "made/"})).status, 0);
  ASSERT_EQ(
      zoom(joined(args, {"--exact-frames", "-o", folder / "exact/"})).status,
      0);
  for (int k = 1; k <= 12; ++k) {
    SCOPED_TRACE(k);
    char name[32];
    // The name carries its own leading slash, since it is appended to the folder's name as plain
    // text. Frames are numbered from 1.
    std::snprintf(name, sizeof name, "/frame-%06d.png", k);
    // psnr gives NaN when the sizes differ or the exact frame is empty, and NaN >= 50 is false, so
    // a missing frame fails. Equal frames give infinity and pass.
    const double db = psnr(pngPicture(folder / "exact" + name),
                           pngPicture(folder / "made" + name));
    // 58 to 62 dB here; a frame 5 % off its zoom gives less than 40.
    EXPECT_GE(db, 50.0);
  }
}

TEST(MandelbrotZoom, SameBytesWhateverTheThreads) {
  for (const bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact frames" : "from keyframes");
    const Scratch folder;
    std::vector<std::string> args =
        joined(kDetailedView, {"--from", "3000", "--to", "60000", "--duration",
                               "0.5", "--fps", "12"});
    if (exact) args.push_back("--exact-frames");
    // The two outputs have different names and so different default caches; the second run cannot
    // simply read the keyframes of the first.
    const process::Result one =
        zoom(joined(args, {"-t", "1", "-o", folder / "one.mp4"}));
    const process::Result many =
        zoom(joined(args, {"-t", "7", "-o", folder / "many.mp4"}));
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(many.status, 0) << many.err;
    const std::string bytes = readFile(folder / "one.mp4");
    // Keeps the comparison below from passing on two empty or missing files.
    EXPECT_GT(bytes.size(), 1000U);
    EXPECT_TRUE(bytes == readFile(folder / "many.mp4"));
  }
}

// A run long enough to be stopped halfway: many keyframes, each slow.
std::vector<std::string> slowZoom(const std::string& output,
                                  const std::string& cache) {
  // 4 seconds at 10 a second make 40 frames. The zoom grows by 5e8, a little under 29 doublings,
  // which fits the 30 keyframes the tests expect at one per doubling with both ends. One thread
  // and 20000 iterations make them slow; --verbose prints the summary the tests compare. Changing
  // these values changes those counts.
  return {"-c",         "-0.743643887037151,0.13182590420533",
          "--from",     "200",
          "--to",       "1e11",
          "-w",         "160",
          "-H",         "90",
          "-i",         "20000",
          "-t",         "1",
          "--fps",      "10",
          "--duration", "4",
          "--verbose",  "--cache",
          cache,        "-o",
          output};
}

std::size_t keyframeFiles(const std::string& cache) {
  std::size_t n = 0;
  // The cache folder may not exist yet when a test starts polling. With an error code the iterator
  // is then simply at its end, and the count is 0, where the other constructor would throw.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(cache, ignored)) {
    n += entry.path().filename().string().starts_with("keyframe-") ? 1U : 0U;
  }
  return n;
}

// Stops a run partway, starts it again with the same options, and requires the video of a run that
// was not interrupted. The summary line shows that the kept keyframes were really used.
TEST(MandelbrotZoom, StoppedRunGoesOnFromItsKeyframes) {
  const Scratch reference;
  const process::Result whole =
      zoom(slowZoom(reference / "z.mp4", reference / "cache"));
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.err,
            "mandelbrot-zoom: 40 frames from 30 keyframes: 30 rendered, 0 "
            "read from the cache\n");
  // SIGTERM can be caught by a program and SIGKILL cannot, so the second shows that the cache
  // needs no orderly exit to be usable.
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    const Scratch folder;
    const std::string cache = folder / "cache";
    std::vector<std::string> args = {kZoom};
    const std::vector<std::string> options = slowZoom(folder / "z.mp4", cache);
    args.insert(args.end(), options.begin(), options.end());
    process::Child child = process::start(args);
    // A child that fails early would leave too few files forever. The deadline ends the wait, and
    // the check on kept then reports it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (keyframeFiles(cache) < 5 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child.pid, signal);
    const process::Result stopped = process::finish(child);
    // The shell's convention for death by a signal: 143 for SIGTERM and 137 for SIGKILL.
    EXPECT_EQ(stopped.status, 128 + signal);
    EXPECT_FALSE(fs::exists(folder / "z.mp4"));
    // Counted after the child has ended, since it may have finished more keyframes between the
    // last poll and the signal.
    const std::size_t kept = keyframeFiles(cache);
    ASSERT_GE(kept, 5U);
    // With all 30 kept, the second run would have nothing to render and would prove little about
    // resuming.
    ASSERT_LT(kept, 30U);
    const process::Result resumed = zoom(options);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    // With 6 kept, for example, the line must say 24 rendered and 6 read.
    EXPECT_EQ(resumed.err, "mandelbrot-zoom: 40 frames from 30 keyframes: " +
                               std::to_string(30 - kept) + " rendered, " +
                               std::to_string(kept) + " read from the cache\n");
    EXPECT_TRUE(readFile(folder / "z.mp4") == readFile(reference / "z.mp4"));
  }
}

TEST(MandelbrotZoom, ShowsFramesAndTimeLeftOnATerminal) {
  const std::optional<render_program::Terminal> terminal =
      render_program::openTerminal();
  if (!terminal) GTEST_SKIP() << "no pseudo-terminal here";
  const Scratch folder;
  std::vector<std::string> args = {kZoom};
  const std::vector<std::string> options =
      slowZoom(folder / "z.mp4", folder / "cache");
  args.insert(args.end(), options.begin(), options.end());
  process::Child child =
      process::start(args, {.terminal = terminal->slave.c_str()});
  // Read before the child is waited for: a terminal's buffer is finite, and a child writing to one
  // that nobody empties could block.
  const std::string shown =
      render_program::readTerminal(terminal->master, std::chrono::seconds(60));
  const process::Result r = process::finish(child);
  close(terminal->master);
  // In the pattern below a progress report starts with a carriage return and so redraws the same
  // line; the last one ends it. The earlier reports may be absent altogether, so a fast run passes
  // too, but the final one at 100% is required.
  EXPECT_EQ(r.status, 0);
  // The terminal ends each line with a carriage return and a line feed.
  EXPECT_TRUE(std::regex_match(
      shown,
      std::regex("(\rmandelbrot-zoom: [0-9]+ of 40 frames \\([0-9]+%\\), "
                 "[0-9]+\\.[0-9] s, [0-9]+ s left )*"
                 "\rmandelbrot-zoom: 40 of 40 frames \\(100%\\), "
                 "[0-9]+\\.[0-9] s, 0 s left \r\n"
                 "mandelbrot-zoom: 40 frames from 30 keyframes: 30 rendered, "
                 "0 read from the cache\r\n")))
      << shown;
}

// The start of a PNG whose header, checksum and all, claims 10^10 pixels,
// and the start of its pixels:
// had before the size is checked, they would take 30 GB.
std::string hugePngHeader() {
  // A PNG chunk's checksum covers its type and data but not its length, so the type starts the
  // string here and the length is added later.
  std::string chunk = "IHDR";
  // Width, then height: 0x000186A0 is 100000, highest byte first. The explicit length 4 is needed
  // because a C string would end at the leading zero byte.
  for (int k = 0; k < 2; ++k) chunk += std::string("\x00\x01\x86\xa0", 4);
  // Eight bits a channel, colour type 2 for RGB, then the standard compression and filter methods
  // and no interlacing.
  chunk += std::string("\x08\x02\x00\x00\x00", 5);
  // The checksum has to be right: a reader that rejects the header for a bad one would not get as
  // far as the size, which is what this file is meant to test.
  const auto crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(chunk.data()),
            static_cast<uInt>(chunk.size())));
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // The length 13 counts the data alone: two sizes of 4 bytes and the 5 bytes after them, without
  // the type.
  bytes += std::string("\x00\x00\x00\x0d", 4) + chunk;
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes += static_cast<char>((crc >> shift) & 0xFF);
  }
  // The pixels' chunk begins, as libpng reads the header up to it.
  return bytes + std::string("\x00\x00\x00\x10IDAT", 8) + std::string(16, 'x');
}

TEST(MandelbrotZoom, RendersAgainAKeyframeThatIsNotWhole) {
  const Scratch folder;
  // Half a second at 10 a second makes 5 frames, and 48000 / 3000 = 16 is four doublings, hence 5
  // keyframes.
  const std::vector<std::string> args =
      joined(kDetailedView, {"--from", "3000", "--to", "48000", "--duration",
                             "0.5", "--fps", "10", "--verbose", "--cache",
                             folder / "cache", "-o", folder / "z.mp4"});
  ASSERT_EQ(zoom(args).status, 0);
  const std::string good = readFile(folder / "z.mp4");
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder / "cache")) {
    files.push_back(entry.path());
  }
  // Sorting makes files[2] and files[3] the same keyframes in each run of the test.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 5U);
  struct Case {
    std::string what;
    std::function<std::string(std::string)> damage;
  };
  // The damage goes from broken bytes to files that are sound PNGs but wrong here: another
  // keyframe's file, and one whose stored key names another iteration limit. Being readable is
  // therefore not enough for a cached file to be used.
  const Case cases[] = {
      {"a byte of the pixels changed",
       [](std::string bytes) {
         bytes[bytes.size() / 2] ^= 1;
         return bytes;
       }},
      {"cut short", [](std::string bytes) { return bytes.substr(0, 100); }},
      {"empty", [](std::string) { return std::string(); }},
      {"another keyframe's whole file",
       [&](std::string) { return readFile(files[3].string()); }},
      {"a whole header of 100000 x 100000 pixels",
       [](std::string) { return hugePngHeader(); }},
      {"the key of another view",
       [](std::string bytes) {
         // The key lies in the file as plain text, with the 400 of kDetailedView's -i. Both texts
         // are 14 characters, so nothing after them moves. If the key were worded differently,
         // replace would throw and the test would fail.
         const std::size_t at = bytes.find("iterations 400");
         bytes.replace(at, 14, "iterations 401");
         return bytes;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = files[2].string();
    // Damages the file as the previous run left it. The last case looks for the key in it, so it
    // depends on that run having written the keyframe anew.
    render_program::writeFile(path, c.damage(readFile(path)));
    const process::Result r = zoom(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // One rendered and four read: the damage was noticed, and it did not cost the sound keyframes.
    EXPECT_EQ(r.err,
              "mandelbrot-zoom: 5 frames from 5 keyframes: 1 rendered, 4 read "
              "from the cache\n");
    EXPECT_TRUE(readFile(folder / "z.mp4") == good);
  }
}

TEST(MandelbrotZoom, FullDiskFailsWithOneLineAndKeepsTheOldFile) {
  const Scratch folder;
  const std::string disk = folder / "disk";
  fs::create_directory(disk);
  // A mount namespace of its own, with private propagation, keeps the small tmpfs from appearing
  // in the rest of the system.
  const std::vector<std::string> unshare = {"/usr/bin/unshare", "-m",
                                            "--propagation", "private"};
  // Tries the namespace with a command that does nothing, since making one can need privileges the
  // test does not have.
  if (process::run(joined(unshare, {"/bin/true"})).status != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  // The tmpfs exists only in the namespace, so what is left on it is
  // listed there.
  const std::string script =
      "mount -t tmpfs -o size=96k tmpfs \"$1\" || exit 99\n"
      "printf old > \"$1/z.mp4\"\n"
      "shift\n"
      "\"$@\"\n"
      "echo \"status $?\"\n"
      "cd \"$OLDPWD\"; ls -A \"${DISK}\"; cat \"${DISK}/z.mp4\"\n";
  struct Case {
    std::string what;
    std::string cache;
    std::string failing;  // the file the report names
  };
  // In the first case the cache shares the 96 KiB disk with the video and fills it first. In the
  // second it lies outside, so the video is what runs out of room.
  const Case cases[] = {
      {"the keyframes fill it", disk + "/z.mp4.keyframes", "keyframe-"},
      {"the video fills it", folder / "cache", "z.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // After -c and the script, "sh" becomes $0, the disk $1, and the program with its options the
    // rest. The script shifts $1 away to run "$@", so the disk's path also travels in DISK for the
    // listing afterwards.
    std::vector<std::string> args =
        joined(unshare, {"/usr/bin/env", "DISK=" + disk, "/bin/sh", "-c",
                         script, "sh", disk, kZoom});
    args = joined(args, joined(kDetailedView,
                               {"--from", "3000", "--to", "1e6", "-w", "320",
                                "-H", "180", "--duration", "2", "--cache",
                                c.cache, "-o", disk + "/z.mp4"}));
    const process::Result r = process::run(args);
    // The program's status is read from the printed line, because the shell goes on to other
    // commands after it. The listing below is cut off right after this line, so the test cannot go
    // on without it.
    ASSERT_NE(r.out.find("status 1\n"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(
        r.err.starts_with("mandelbrot-zoom: cannot write '" + disk + "/"))
        << r.err;
    EXPECT_NE(r.err.find(c.failing), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("': No space left on device\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    // The old file is whole; no temporary file is left beside it.
    const std::string listing = r.out.substr(r.out.find("status 1\n") + 9);
    // ls -A lists hidden names too, so a temporary file starting with a dot would show. "old" is
    // the content that cat prints after the names. The cache folder may remain, depending on the
    // case.
    EXPECT_TRUE(listing == "z.mp4\nold" ||
                listing == "z.mp4\nz.mp4.keyframes\nold")
        << listing;
  }
}

// Under an address-space limit too small for x264's frames at this size,
// wherever the memory runs out: status 1, a report, and no video or
// temporary file left. (x264 may print a line of its own before ours.)
TEST(MandelbrotZoom, RunningOutOfMemoryLeavesNoVideo) {
  if (process::builtWithAddressSanitizer()) {
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
  }
  // Three limits, so that memory gives out at different points of the run.
  for (const rlim_t mib : {rlim_t{200}, rlim_t{400}, rlim_t{800}}) {
    SCOPED_TRACE(mib);
    const Scratch folder;
    std::vector<std::string> args = {kZoom};
    args = joined(args, joined(kSmoothView,
                               {"--from", "400", "--to", "1600", "-w", "1920",
                                "-H", "1080", "--duration", "0.5", "--cache",
                                folder / "cache", "-o", folder / "z.mp4"}));
    // Sets both the soft and the hard limit, in bytes: 200 << 20 is 209715200.
    const process::Result r =
        process::run(args, {.limits = {{RLIMIT_AS, mib << 20, mib << 20}}});
    EXPECT_EQ(r.status, 1);
    // Anchored at the end but not at the start, which leaves room for lines printed earlier by the
    // encoder's library.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("(mandelbrot-zoom: cannot encode the video: "
                          "libx264: [^\n]+\n|out of memory)$")))
        << r.err;
    // The finished keyframes may stay, as they are of use to a later run; the cache folder must be
    // the sole entry.
    EXPECT_EQ(folder.names(), std::vector<std::string>{"cache"});
  }
}

// Frames too deep for doubles: each of the last frame's pixels is the
// colour of its own orbit in MPFR.
TEST(MandelbrotZoom, DeepFramesAreTheDefinition) {
  const Scratch folder;
  // c = i, a Misiurewicz point: every depth has detail, and few counts.
  const std::string re = "0";
  const std::string im = "1";
  // Four frames in one second, so frame-000004 is the last and lies exactly at --to, 1e17.
  const process::Result r =
      zoom({"-c",         re + "," + im, "--from",     "1e15",
            "--to",       "1e17",        "-w",         "8",
            "-H",         "6",           "-i",         "600",
            "-r",         "1000",        "--coloring", "smooth",
            "--period",   "16",          "--fps",      "4",
            "--duration", "1",           "-o",         folder / "deep/"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Picture last = pngPicture(folder / "deep/frame-000004.png");
  ASSERT_EQ(last.rgb.size(), 8U * 6 * 3);
  // The same centre strings, zoom and size as on the command line above; the two have to be
  // changed together.
  const DeepView view{re, im, "1e17", 8, 6};
  // Repeats --coloring, --period, --radius and --max-iterations of the command. A difference in
  // one of them would show as wrong colours, not as a wrong orbit.
  const Palette palette{Coloring::Smooth, 16, 1000, 600};
  std::size_t i = 0;
  for (std::int64_t y = 0; y < 6; ++y) {
    // i moves on by three bytes with each pixel and is not reset between rows, matching the
    // picture's row by row layout.
    for (std::int64_t x = 0; x < 8; ++x, i += 3) {
      EscapeState state;
      // Besides the count the call fills in state, which colorOfEscape takes as well: smooth
      // colouring needs more than the whole number of iterations.
      const std::int64_t count =
          deepPixelCount(view, x, y, 1000, 600, deepPrecision(view), &state);
      const Color color = colorOfEscape(palette, count, state);
      SCOPED_TRACE(testing::Message() << x << "," << y);
      // A colour holds red in bits 16 to 23, green in 8 to 15 and blue in the lowest eight:
      // 0x112233 is compared as 0x11, 0x22 and 0x33.
      EXPECT_EQ(last.rgb[i], (color >> 16) & 0xFF);
      EXPECT_EQ(last.rgb[i + 1], (color >> 8) & 0xFF);
      EXPECT_EQ(last.rgb[i + 2], color & 0xFF);
    }
  }
}

}  // namespace
}  // namespace mandelbrot::zoom_program
