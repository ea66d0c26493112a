#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image_stream.hpp"

namespace mandelbrot {

/// Writes "mandelbrot-render: <message>" and a line feed to standard error,
/// removes the temporary output file if there is one and ends the process
/// with status.
[[noreturn]] void failRender(int status, std::string_view message);

/// Removes the temporary output file if there is one and ends the process
/// with outOfMemory().
[[noreturn]] void failOutOfMemory();

/// The text between single quotes, with control characters and bytes that
/// are not UTF-8 written as escapes (\n, \t, \xHH), so that a report that
/// shows it stays on one line.
std::string inQuotes(std::string_view text);

/// Makes every signal whose default action ends the process (SIGKILL and
/// SIGSTOP aside) remove the temporary output file, if there is one, before
/// it ends the process as it would have without the handler; a signal
/// ignored on entry stays ignored. SIGPIPE is ignored, so that a write to a
/// closed pipe fails and is reported. A failed allocation removes the file
/// too and ends the process with outOfMemory().
void installCleanupHandlers();

/// An image file being written: a temporary file beside its final path.
struct OutputFile {
  std::string path;
  std::string tempPath;
  int fd = -1;
  std::vector<unsigned char> buffer;  // bytes not yet written to fd
};

/// Creates a new temporary file in the folder of path. Ends the process with
/// status 1 when path is a folder or its folder cannot take a new file.
OutputFile createOutput(const std::string& path);

/// Appends bytes to the file. Ends the process with status 1 when it cannot
/// be written.
void writeBytes(OutputFile& file, std::span<const unsigned char> bytes);

/// Writes what is buffered, syncs and closes the temporary file and renames
/// it over path, so that path holds either its old contents or the complete
/// new image. Ends the process with status 1 when any step fails.
void commitOutput(OutputFile& file);

}  // namespace mandelbrot
