#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mandelbrot {

OutputError::OutputError(Step failed, std::string where, std::string why)
    : std::runtime_error((failed == Step::CreateIn ? "cannot create a file in "
                          : where.empty() ? "cannot write to standard output"
                                          : "cannot write ") +
                         where + ": " + why),
      step(failed),
      path(std::move(where)),
      reason(std::move(why)) {}

namespace {

// The path the handlers must remove. Set only once the file exists and its
// path is complete, cleared before the path's storage goes away; a lock-free
// atomic pointer is safe to read from a signal handler.
std::atomic<const char*> pendingTemp{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string describeErrno(int error) { return std::strerror(error); }

bool named(const OutputFile& file) { return file.path != "-"; }

[[noreturn]] void failOutput(const OutputFile& file, std::string_view why) {
  throw OutputError(OutputError::Step::Write, named(file) ? file.path : "",
                    std::string(why));
}

[[noreturn]] void failWrite(const OutputFile& file, int error) {
  failOutput(file, describeErrno(error));
}

// Image bytes would garble the screen, and can even drive the terminal.
void refuseTerminal(const OutputFile& file) {
  if (::isatty(file.fd) != 1) return;
  failOutput(file, named(file) ? "it is a terminal"
                               : "it is a terminal (redirect it, or name a "
                                 "file with --output)");
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The kernel's protected_symlinks rule, which may be off: in a folder
// anyone may write to but only owners delete from (/tmp), a link is
// followed only when it is ours or the folder owner's. Another user's link
// there could point at a disk or a system file; it is replaced instead.
bool mayFollow(const std::string& path, const struct stat& link) {
  struct stat folder {};
  if (::stat(folderOf(path).c_str(), &folder) != 0) return false;
  const bool shared =
      (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// Replacing a device or a FIFO with a regular file would break whatever
// uses it, so it is opened and written as it is. Neither truncation nor
// creation is asked for, and a link is followed only when one was seen and
// checked: if the name changes in between, the open fails or the check
// after it does, before a byte is written.
OutputFile openDirect(OutputFile file, const struct stat& expected,
                      bool viaLink) {
  file.fd = ::open(file.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC |
                                          (viaLink ? 0 : O_NOFOLLOW));
  if (file.fd < 0) failWrite(file, errno);
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) failWrite(file, errno);
  if (!sameFile(opened, expected)) {
    failOutput(file, "it changed while it was being opened");
  }
  refuseTerminal(file);
  return file;
}

OutputFile useStandardOutput(OutputFile file) {
  file.fd = STDOUT_FILENO;
  file.standardOutput = true;
  refuseTerminal(file);
  return file;
}

// A regular file, new or old, is replaced; what else the name holds
// decides whether it is written directly.
enum class Destination { Replace, Direct, DirectViaLink, StandardOutput };

// As many links as the kernel follows in one lookup before ELOOP.
constexpr int kMaxLinks = 40;

std::string readLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The folder path is in, with its links resolved when it exists (/dev/fd
// is /proc/<pid>/fd), as written when it does not.
std::string realFolderOf(const std::string& path) {
  const std::string folder = folderOf(path);
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return folder;
  std::string resolved = real;
  std::free(real);
  return resolved;
}

bool inSystemFolder(const std::string& folder) {
  for (const std::string_view root : {"/dev", "/proc"}) {
    if (folder.starts_with(root) &&
        (folder.size() == root.size() || folder[root.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// The descriptor a path names through /proc/self/fd, /dev/fd or
// /proc/thread-self/fd, or -1. Such a name vanishes when the descriptor is
// closed, so the folder, not the name, has to tell.
int descriptorNamed(const std::string& path) {
  const std::string folder = realFolderOf(path);
  const std::string process = "/proc/" + std::to_string(::getpid());
  const bool ours =
      folder == process + "/fd" ||
      (folder.starts_with(process + "/task/") && folder.ends_with("/fd"));
  const std::string_view name =
      std::string_view(path).substr(path.rfind('/') + 1);
  int descriptor = -1;
  const auto [end, error] =
      std::from_chars(name.data(), name.data() + name.size(), descriptor);
  if (!ours || error != std::errc() || end != name.data() + name.size()) {
    return -1;
  }
  return descriptor;
}

// What a path leads to, link by link.
struct LinkChain {
  int descriptor = -1;  // the first descriptor named on the way, or -1
  bool system = false;  // the path or a link's target lies in /dev or /proc
};

LinkChain followLinks(const std::string& path) {
  LinkChain chain;
  std::string step = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    if (chain.descriptor < 0) chain.descriptor = descriptorNamed(step);
    if (inSystemFolder(realFolderOf(step))) chain.system = true;
    struct stat entry {};
    if (::lstat(step.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) break;
    std::string target = readLink(step);
    if (target.empty()) break;
    step = target.front() == '/' ? target : folderOf(step) + "/" + target;
  }
  return chain;
}

// A link through /dev or /proc is the system's or stands for one of its
// names (/dev/stdout, /dev/fd/N): a regular file in its place would stand
// in for that name for the whole machine, so it is never replaced. It is
// followed to a device or a FIFO; one to a closed descriptor, to nothing or
// to a regular file (standard output's aside, taken before) is refused.
Destination systemLinkDestination(const OutputFile& file,
                                  const LinkChain& chain, int statError,
                                  const struct stat& target) {
  if (chain.descriptor >= 0 && ::fcntl(chain.descriptor, F_GETFD) < 0 &&
      errno == EBADF) {
    if (chain.descriptor == STDOUT_FILENO) {
      throw OutputError(OutputError::Step::Write, "", describeErrno(EBADF));
    }
    failWrite(file, EBADF);
  }
  if (statError != 0) failWrite(file, statError);
  if (S_ISDIR(target.st_mode)) failWrite(file, EISDIR);
  if (!S_ISREG(target.st_mode)) return Destination::DirectViaLink;
  failOutput(file,
             "a link through /dev or /proc is followed only to a device, a "
             "FIFO or standard output's file");
}

Destination destinationOf(const OutputFile& file, struct stat& target) {
  if (!named(file)) return Destination::StandardOutput;
  struct stat entry {};
  const bool exists = ::lstat(file.path.c_str(), &entry) == 0;
  const int missing = exists ? 0 : errno;
  if (exists && S_ISREG(entry.st_mode)) return Destination::Replace;
  if (exists && !S_ISLNK(entry.st_mode)) {
    if (S_ISDIR(entry.st_mode)) failWrite(file, EISDIR);
    target = entry;
    return Destination::Direct;
  }
  // Another user's link in a shared folder is replaced whatever it points
  // to: only the link goes, and it is not ours to follow.
  if (exists && !mayFollow(file.path, entry)) return Destination::Replace;
  const LinkChain chain = followLinks(file.path);
  // A name in /proc/self/fd or /dev/fd is missing while its descriptor is
  // closed: that, not the folder's refusal of a new file, is the reason.
  if (!exists) {
    if (chain.descriptor < 0) return Destination::Replace;
    return systemLinkDestination(file, chain, missing, target);
  }
  const int statError = ::stat(file.path.c_str(), &target) != 0 ? errno : 0;
  // /dev/stdout while standard output is a file: replacing the link would
  // take /dev/stdout away; the file the shell opened is what is meant.
  struct stat out {};
  if (statError == 0 && S_ISREG(target.st_mode) &&
      ::fstat(STDOUT_FILENO, &out) == 0 && sameFile(out, target)) {
    return Destination::StandardOutput;
  }
  if (chain.system) {
    return systemLinkDestination(file, chain, statError, target);
  }
  // A dangling link elsewhere is replaced like a file.
  if (statError != 0) return Destination::Replace;
  if (S_ISDIR(target.st_mode)) failWrite(file, EISDIR);
  if (!S_ISREG(target.st_mode)) return Destination::DirectViaLink;
  return Destination::Replace;
}

// Large enough that a write call costs little per byte, small enough to be
// had before the render starts.
constexpr std::size_t kBufferBytes = std::size_t{64} << 10;

void writeOrFail(const OutputFile& file, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failWrite(file, errno);
    if (n == 0) failWrite(file, EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void flushBuffer(OutputFile& file) {
  writeOrFail(file, file.buffer);
  file.buffer.clear();
}

// The temporary file of another process's output, for the handlers.
std::string adoptedTemp;

std::string temporaryName(const std::string& folder, int attempt) {
  return folder + "/.mandelbrot-render." + std::to_string(::getpid()) + "." +
         std::to_string(attempt) + ".tmp";
}

// O_EXCL makes a name ours alone; a clash with a leftover of another run
// moves on to the next number, up to this many.
constexpr int kMostAttempts = 1000;

// Makes temp, beside file.path, and has the handlers remove it: 0, or the
// errno of the failed open. The path outlives the moves of file: a name
// this long is never stored within the string.
int openTemporary(OutputFile& file, std::string temp) {
  // Between the open and the store of its path a signal would leave the new
  // file behind, so the signals wait until a handler can find it.
  sigset_t every;
  sigfillset(&every);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &every, &previous);
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  const int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    file.tempPath = std::move(temp);
    file.fd = fd;
    pendingTemp.store(file.tempPath.c_str());
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

// A new temporary file beside file.path, for the handlers to remove.
OutputFile createTemporary(OutputFile file) {
  const std::string folder = folderOf(file.path);
  for (int attempt = 0;; ++attempt) {
    const int error = openTemporary(file, temporaryName(folder, attempt));
    if (error == 0) return file;
    if (error == EEXIST && attempt < kMostAttempts) continue;
    throw OutputError(OutputError::Step::CreateIn, folder,
                      describeErrno(error));
  }
}

// Refuses what several processes cannot write at their own offsets.
void checkReplaceable(const OutputFile& file) {
  struct stat target {};
  if (destinationOf(file, target) != Destination::Replace) {
    failOutput(file,
               "only a regular file can be written by several processes at "
               "once");
  }
}

}  // namespace

bool removeUnfinishedOutput() {
  const char* path = pendingTemp.exchange(nullptr);
  return path != nullptr && ::unlink(path) == 0;
}

void adoptUnfinishedOutput(const std::string& tempPath) {
  // The handlers never see the string while it changes.
  pendingTemp.store(nullptr);
  adoptedTemp = tempPath;
  if (!adoptedTemp.empty()) pendingTemp.store(adoptedTemp.c_str());
}

OutputFile createOutput(const std::string& path) {
  OutputFile file;
  file.path = path;
  file.buffer.reserve(kBufferBytes);
  struct stat target {};
  switch (destinationOf(file, target)) {
    case Destination::StandardOutput:
      return useStandardOutput(std::move(file));
    case Destination::Direct:
      return openDirect(std::move(file), target, false);
    case Destination::DirectViaLink:
      return openDirect(std::move(file), target, true);
    case Destination::Replace:
      break;
  }
  return createTemporary(std::move(file));
}

std::string replacementName(const std::string& path) {
  OutputFile file;
  file.path = path;
  checkReplaceable(file);
  // The first number free now: should another process take it before the
  // file is made, the creation fails rather than share it. Any other
  // failure to look is the creation's to report.
  const std::string folder = folderOf(path);
  int attempt = 0;
  struct stat entry {};
  while (attempt < kMostAttempts &&
         ::lstat(temporaryName(folder, attempt).c_str(), &entry) == 0) {
    ++attempt;
  }
  return temporaryName(folder, attempt);
}

OutputFile createReplacement(const std::string& path,
                             const std::string& tempPath) {
  OutputFile file;
  file.path = path;
  const int error = openTemporary(file, tempPath);
  if (error != 0) {
    throw OutputError(OutputError::Step::CreateIn, folderOf(path),
                      describeErrno(error));
  }
  return file;
}

void writeBytes(OutputFile& file, std::span<const unsigned char> bytes) {
  if (file.buffer.size() + bytes.size() > kBufferBytes) {
    flushBuffer(file);
    if (bytes.size() >= kBufferBytes) {
      writeOrFail(file, bytes);
      return;
    }
  }
  // Within the capacity reserved at creation: no allocation here.
  file.buffer.insert(file.buffer.end(), bytes.begin(), bytes.end());
}

void commitOutput(OutputFile& file) {
  flushBuffer(file);
  if (file.tempPath.empty()) {
    if (file.standardOutput) return;
    struct stat status {};
    if (::fstat(file.fd, &status) == 0 && S_ISREG(status.st_mode) &&
        ::fsync(file.fd) != 0) {
      failWrite(file, errno);
    }
    const int closed = ::close(file.fd);
    file.fd = -1;
    if (closed != 0) failWrite(file, errno);
    return;
  }
  // The data must be on disk before the rename is, or a crash could leave
  // the new name pointing at an empty file.
  if (::fsync(file.fd) != 0) failWrite(file, errno);
  const int closed = ::close(file.fd);
  file.fd = -1;
  if (closed != 0) failWrite(file, errno);
  if (::rename(file.tempPath.c_str(), file.path.c_str()) != 0) {
    failWrite(file, errno);
  }
  pendingTemp.store(nullptr);
}

}  // namespace mandelbrot
