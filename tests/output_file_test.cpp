// The temporary file of an output several processes write, named before it
// is made: leftovers of other runs are passed over, and a name taken in
// between is refused, not shared, and left to its owner.
#include "output_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "render_program.hpp"

namespace mandelbrot {
namespace {

using render_program::readFile;
using render_program::Scratch;
using render_program::writeFile;

std::string temporary(int number) {
  return ".mandelbrot-render." + std::to_string(::getpid()) + "." +
         std::to_string(number) + ".tmp";
}

TEST(ReplacementName, PassesOverLeftoversAndIsMadeOnlyIfStillFree) {
  struct Case {
    const char* what;
    std::vector<int> leftovers;  // this process's names, already there
    bool takenMeanwhile;         // by another process, once chosen
    int chosen;
  };
  const Case cases[] = {
      {"a folder with no leftover", {}, false, 0},
      {"two leftovers in a row", {0, 1}, false, 2},
      {"a leftover past a free name", {1}, false, 0},
      {"taken between the choice and the making", {0}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch folder;
    writeFile(folder / "keep.png", "the old image");
    for (const int n : c.leftovers) writeFile(folder / temporary(n), "old");
    const std::string name = replacementName(folder / "keep.png");
    EXPECT_EQ(name, folder / temporary(c.chosen));
    if (c.takenMeanwhile) {
      writeFile(name, "another's");
      try {
        createReplacement(folder / "keep.png", name);
        ADD_FAILURE() << "made a file that was there";
      } catch (const OutputError& error) {
        EXPECT_EQ(error.reason, "File exists");
      }
      EXPECT_FALSE(removeUnfinishedOutput()) << "it is not ours";
      EXPECT_EQ(readFile(name), "another's");
      continue;
    }
    OutputFile made = createReplacement(folder / "keep.png", name);
    EXPECT_EQ(made.tempPath, name);
    ::close(made.fd);
    EXPECT_TRUE(removeUnfinishedOutput()) << "the handlers know it";
    for (const int n : c.leftovers) {
      EXPECT_EQ(readFile(folder / temporary(n)), "old");
    }
    EXPECT_EQ(readFile(folder / "keep.png"), "the old image");
  }
}

}  // namespace
}  // namespace mandelbrot
