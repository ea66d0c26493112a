// The README's gallery: every picture in docs/gallery is what the command
// shown beside it renders, pixel for pixel, and records that view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "png_reader.hpp"

namespace {

namespace fs = std::filesystem;
using mandelbrot::testing_png::Header;
using mandelbrot::testing_png::Png;
using mandelbrot::testing_png::readPngFile;
using mandelbrot::testing_png::textsBeforePixels;

const fs::path kSource = MANDELBROT_SOURCE_DIR;
const std::string kCommand = "build/release/mandelbrot-render";

// The gallery's commands in the README, by the picture each one writes.
std::map<std::string, std::vector<std::string>> galleryCommands() {
  std::ifstream readme(kSource / "README.md");
  const std::regex line("^" + kCommand +
                        " (.*) -o (docs/gallery/[a-z-]+\\.png)$");
  std::map<std::string, std::vector<std::string>> commands;
  for (std::string text; std::getline(readme, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    std::vector<std::string> args{MANDELBROT_RENDER_EXE};
    std::istringstream words(m[1].str());
    for (std::string word; words >> word;) args.push_back(word);
    commands[m[2].str()] = args;
  }
  return commands;
}

TEST(Gallery, EveryPictureIsWhatItsCommandRenders) {
  const auto commands = galleryCommands();
  // Every picture has its command, and every command its picture.
  std::vector<std::string> pictures;
  for (const auto& entry : fs::directory_iterator(kSource / "docs/gallery")) {
    // The videos are mandelbrot-zoom's, and its tests hold them.
    if (entry.path().extension() != ".png") continue;
    pictures.push_back("docs/gallery/" + entry.path().filename().string());
  }
  std::sort(pictures.begin(), pictures.end());
  std::vector<std::string> commanded;
  for (const auto& [picture, args] : commands) commanded.push_back(picture);
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(commanded, pictures);

  std::string pattern =
      (fs::temp_directory_path() / "mandelbrot-gallery-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path scratch = pattern;
  for (const auto& [picture, command] : commands) {
    SCOPED_TRACE(picture);
    std::vector<std::string> args = command;
    const fs::path out = scratch / fs::path(picture).filename();
    args.insert(args.end(), {"-o", out.string()});
    const process::Result r = process::run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::optional<Png> rendered = readPngFile(out.string());
    const std::optional<Png> shown = readPngFile((kSource / picture).string());
    ASSERT_TRUE(rendered && shown);
    EXPECT_EQ(static_cast<const Header&>(*rendered),
              static_cast<const Header&>(*shown));
    EXPECT_TRUE(rendered->rows == shown->rows);
    EXPECT_EQ(textsBeforePixels(*shown), textsBeforePixels(*rendered));
  }
  fs::remove_all(scratch);
}

}  // namespace
