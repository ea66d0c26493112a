// The zoom videos in docs/gallery: each is what the command shown for it
// writes, byte for byte, from an empty cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zoom_program.hpp"

namespace mandelbrot {
namespace {

namespace fs = std::filesystem;
using zoom_program::readFile;
using zoom_program::Scratch;

const fs::path kSource = MANDELBROT_SOURCE_DIR;

// The videos' commands in a page, by the video each one writes.
std::map<std::string, std::vector<std::string>> videoCommands(
    const fs::path& page) {
  std::ifstream in(page);
  const std::regex line(
      "^build/release/mandelbrot-zoom (.*) -o "
      "(docs/gallery/[a-z0-9-]+\\.mp4)$");
  std::map<std::string, std::vector<std::string>> commands;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    std::vector<std::string> args;
    std::istringstream words(m[1].str());
    for (std::string word; words >> word;) args.push_back(word);
    commands[m[2].str()] = args;
  }
  return commands;
}

TEST(ZoomGallery, EveryVideoIsWhatItsCommandWrites) {
  auto commands = videoCommands(kSource / "docs/zoom.md");
  // The README may show a video's command too: then it is the same one.
  for (const auto& [video, args] : videoCommands(kSource / "README.md")) {
    SCOPED_TRACE(video);
    ASSERT_EQ(commands.count(video), 1U);
    EXPECT_EQ(commands[video], args);
  }
  std::vector<std::string> videos;
  for (const auto& entry : fs::directory_iterator(kSource / "docs/gallery")) {
    if (entry.path().extension() != ".mp4") continue;
    videos.push_back("docs/gallery/" + entry.path().filename().string());
  }
  std::sort(videos.begin(), videos.end());
  std::vector<std::string> commanded;
  for (const auto& [video, args] : commands) commanded.push_back(video);
  ASSERT_FALSE(videos.empty());
  EXPECT_EQ(commanded, videos);

  for (const auto& [video, args] : commands) {
    SCOPED_TRACE(video);
    const Scratch folder;
    std::vector<std::string> run = args;
    run.insert(run.end(),
               {"--cache", folder / "cache", "-o", folder / "z.mp4"});
    const process::Result r = zoom_program::zoom(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string shown = readFile((kSource / video).string());
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(readFile(folder / "z.mp4") == shown);
  }
}

}  // namespace
}  // namespace mandelbrot
