// The README's gallery: every picture in docs/gallery is what the command
// shown beside it renders, pixel for pixel, and records that view.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "png_texts.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = MANDELBROT_SOURCE_DIR;
const std::string kCommand = "build/release/mandelbrot-render";

// The decoded RGB pixels of a PNG, with its size in front; empty when it
// cannot be read.
std::vector<unsigned char> pixels(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> data(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, data.data(), 0, nullptr) == 0) {
    return {};
  }
  std::string size =
      std::to_string(image.width) + "x" + std::to_string(image.height) + ":";
  data.insert(data.begin(), size.begin(), size.end());
  return data;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
    const auto rendered = pixels(out);
    ASSERT_FALSE(rendered.empty());
    EXPECT_TRUE(rendered == pixels(kSource / picture));
    EXPECT_EQ(pngtexts::textsBeforePixels(contents(kSource / picture)),
              pngtexts::textsBeforePixels(contents(out)));
  }
  fs::remove_all(scratch);
}

}  // namespace
