// A keyframe file of random bytes, or a whole one with one byte changed:
// reading it back must give the keyframe stored (a change every checksum
// missed) or nothing, and never anything of another size.
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "input.hpp"
#include "keyframe_cache.hpp"

using fuzz::require;
using fuzz::take;

namespace {

using namespace mandelbrot;

const std::string& folder() {
  static const std::string path = [] {
    std::string pattern = "/tmp/mandelbrot-keyframe-fuzz-XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr);
    return pattern;
  }();
  return path;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const auto mode = take<std::uint8_t>(data, size);
  Keyframe keyframe;
  keyframe.view = {"-0.75", "0.1", "1000",
                   1 + take<std::uint8_t>(data, size) % 16,
                   1 + take<std::uint8_t>(data, size) % 16};
  const std::string path = keyframePath(folder(), keyframe);
  RgbImage stored{keyframe.view.width, keyframe.view.height, {}};
  if (mode % 2 == 0) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data),
               static_cast<std::streamsize>(size));
  } else {
    for (std::int64_t i = 0; i < stored.width * stored.height * 3; ++i) {
      stored.rgb.push_back(take<std::uint8_t>(data, size));
    }
    storeKeyframe(folder(), keyframe, stored);
    std::string bytes = readAll(path);
    const auto at = take<std::uint32_t>(data, size) % bytes.size();
    bytes[at] =
        static_cast<char>(bytes[at] ^ (1 | take<std::uint8_t>(data, size)));
    std::ofstream(path, std::ios::binary) << bytes;
  }
  const std::optional<RgbImage> read = readKeyframe(folder(), keyframe);
  if (read) {
    require(read->width == keyframe.view.width &&
            read->height == keyframe.view.height);
    if (mode % 2 == 1) require(read->rgb == stored.rgb);
  }
  return 0;
}
