/*
 * Passes finished frames one by one to a video encoder or to numbered PNG files. The constructor's
 * choice is held in video_: when it is null, add() writes into folder_ and finish() has nothing to
 * do.
 */
#include "frame_sink.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output_file.hpp"
#include "png_file.hpp"

#ifndef MANDELBROT_VERSION
#error "MANDELBROT_VERSION must be defined by the build"
#endif

namespace mandelbrot {

void makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return;
  // Saved at once, since the stat below may overwrite errno.
  const int error = errno;
  struct stat status {};
  if (error == EEXIST && ::stat(path.c_str(), &status) == 0 &&
      S_ISDIR(status.st_mode)) {
    return;
  }
  throw OutputError(
      OutputError::Step::Write, path,
      error == EEXIST ? "it is not a folder" : std::strerror(error));
}

FrameSink::FrameSink(const std::string& output, bool pngFrames,
                     const VideoSettings& video) {
  if (pngFrames) {
    // Trailing slashes go, but a lone "/" stays: "out//" becomes "out".
    folder_ = output;
    while (folder_.size() > 1 && folder_.ends_with('/')) folder_.pop_back();
    makeFolder(folder_);
  } else {
    video_ = std::make_unique<VideoEncoder>(output, video);
  }
}

void FrameSink::add(const RgbImage& frame) {
  if (video_) {
    video_->addFrame(frame.rgb);
    return;
  }
  // 7 characters, up to 19 digits, ".png" and the final null make at most 31.
  char name[32];
  std::snprintf(name, sizeof name, "/frame-%06lld.png",
                static_cast<long long>(next_++));
  writePngFile(
      folder_ + name, frame,
      {{"Software", std::string("mandelbrot-zoom ") + MANDELBROT_VERSION}});
}

void FrameSink::finish() {
  if (video_) video_->finish();
}

}  // namespace mandelbrot
