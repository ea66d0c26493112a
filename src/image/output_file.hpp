#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mandelbrot {

/// Why an output could not be made or written: the step that failed, the
/// path (a folder for CreateIn; empty for standard output) and the system's
/// reason ("No such file or directory").
struct OutputError : std::runtime_error {
  enum class Step { Write, CreateIn };
  OutputError(Step failed, std::string where, std::string why);
  Step step;
  std::string path;
  std::string reason;
};

/// Removes the temporary file of the output being made, if there is one,
/// and returns whether this call removed it. Async-signal-safe: for the
/// handlers of a signal that ends the process.
bool removeUnfinishedOutput();

/// Makes removeUnfinishedOutput remove tempPath, the temporary file of an
/// output another process made and this one writes too; "" forgets it.
void adoptUnfinishedOutput(const std::string& tempPath);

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

/// The name of the temporary file for path, not yet made, where other
/// processes write too, each at its own offsets, and know the name before
/// the file exists: path must be a regular file or no file. Any
/// destination createOutput would write directly (standard output, a
/// device, a FIFO, a link followed to one) is refused with OutputError
/// before it is opened, as are the names createOutput refuses.
std::string replacementName(const std::string& path);

/// Makes tempPath, replacementName's name for path, as the temporary file
/// that replaces path when complete. Throws OutputError when it cannot be
/// made, or exists already.
OutputFile createReplacement(const std::string& path,
                             const std::string& tempPath);

/// Appends bytes to the file. Throws OutputError when it cannot be written.
void writeBytes(OutputFile& file, std::span<const unsigned char> bytes);

/// Writes what is buffered. A temporary file is synced, closed and renamed
/// over path, so that path holds either its old contents or the complete
/// new image; another destination is synced when it is a regular file, and
/// closed unless it is standard output. Throws OutputError when any step
/// fails.
void commitOutput(OutputFile& file);

}  // namespace mandelbrot
