#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "mandelbrot.hpp"

namespace mandelbrot {

enum class ImageFormat { Png, Ppm };

/// Writes "mandelbrot-render: <message>" and a line feed to standard error,
/// removes the temporary output file if there is one and ends the process
/// with status.
[[noreturn]] void failRender(int status, std::string_view message);

/// Makes SIGINT, SIGTERM, SIGHUP, SIGQUIT and the crash signals remove the
/// temporary output file, if there is one, before they end the process as
/// they would have without the handler.
void installCleanupHandlers();

/// An image file being written: a temporary file beside its final path.
struct OutputFile {
  std::string path;
  std::string tempPath;
  std::FILE* stream = nullptr;
};

/// Creates a new temporary file in the folder of path. Ends the process with
/// status 1 when path is a folder or its folder cannot take a new file.
OutputFile createOutput(const std::string& path);

/// Binary PPM (P6, maxval 255) of a width x height image. Ends the process
/// with status 1 when the stream cannot be written.
void writePpm(OutputFile& file, const Image& image, std::int64_t width,
              std::int64_t height);

/// 8-bit RGB PNG of a width x height image; both sizes must be at most
/// 2^31 - 1. Ends the process with status 1 when the stream cannot be
/// written.
void writePng(OutputFile& file, const Image& image, std::int64_t width,
              std::int64_t height);

/// Flushes, syncs and closes the temporary file and renames it over path, so
/// that path holds either its old contents or the complete new image. Ends
/// the process with status 1 when any step fails.
void commitOutput(OutputFile& file);

}  // namespace mandelbrot
