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

/// Where an image goes: a temporary file beside its final path that
/// replaces it when complete, or, with no temporary file, a destination that
/// is written directly (standard output, a device, a FIFO).
struct OutputFile {
  std::string path;      // as given; "-" is standard output
  std::string tempPath;  // empty when written directly
  int fd = -1;
  bool standardOutput = false;        // fd is the process's, left open
  std::vector<unsigned char> buffer;  // bytes not yet written to fd
};

/// Opens the destination of path. "-" is standard output. A regular file,
/// or no file, gets a new temporary file in its folder. Any other existing
/// name (a device, a FIFO) is opened for writing as it is, waiting for a
/// FIFO's reader. A symbolic link is replaced like a file, unless the
/// kernel's protected_symlinks rule would let it be followed: then one to
/// such a destination, or to the file standard output is, is followed, and
/// one in or through /dev or /proc is never replaced. Ends the process with
/// status 1 when path is a folder or a terminal, leads through /dev or
/// /proc to a closed descriptor, to nothing or to another regular file, or
/// cannot be opened or created.
OutputFile createOutput(const std::string& path);

/// Appends bytes to the file. Ends the process with status 1 when it cannot
/// be written.
void writeBytes(OutputFile& file, std::span<const unsigned char> bytes);

/// Writes what is buffered. A temporary file is synced, closed and renamed
/// over path, so that path holds either its old contents or the complete
/// new image; another destination is synced when it is a regular file, and
/// closed unless it is standard output. Ends the process with status 1 when
/// any step fails.
void commitOutput(OutputFile& file);

}  // namespace mandelbrot
