#include "image_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "checks.hpp"

namespace mandelbrot {

namespace {

// The path the handlers must remove. Set only once the file exists and its
// path is complete, cleared before the path's storage goes away; a lock-free
// atomic pointer is safe to read from a signal handler.
std::atomic<const char*> pendingTemp{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

void removePendingTemp() {
  const char* path = pendingTemp.exchange(nullptr);
  if (path != nullptr) ::unlink(path);
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// With the default action back and the signal blocked while this runs,
// raising it again ends the process the way it would have ended without the
// handler, as soon as the handler returns.
void cleanupHandler(int signal) {
  const int savedErrno = errno;
  removePendingTemp();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
  errno = savedErrno;
}

// Every signal whose default action ends the process, besides SIGKILL and
// SIGSTOP, which cannot be caught, and SIGPIPE, which is ignored. The first
// ones are raised by a fault of the process itself: the kernel delivers
// those even when ignored, so they are handled whatever the parent set.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL,
                                 SIGTRAP, SIGSYS, SIGABRT};
constexpr int kOtherSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
    SIGTERM,   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// The real-time signals' numbers are known only at run time (the C library
// keeps the first few for itself).
template <typename Visit>
void forEachCleanupSignal(Visit visit) {
  for (const int signal : kFaultSignals) visit(signal, true);
  for (const int signal : kOtherSignals) visit(signal, false);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    visit(signal, false);
  }
}

sigset_t cleanupSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  forEachCleanupSignal([&](int signal, bool) { sigaddset(&set, signal); });
  return set;
}

// Whatever allocation fails, the partial file goes with the process.
void outOfMemoryHandler() {
  removePendingTemp();
  outOfMemory();
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string describeErrno(int error) { return std::strerror(error); }

bool named(const OutputFile& file) { return file.path != "-"; }

[[noreturn]] void failOutput(const OutputFile& file, std::string_view why) {
  failRender(1, std::string("cannot write ") +
                    (named(file) ? inQuotes(file.path) : "to standard output") +
                    ": " + std::string(why));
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
      failRender(1, "cannot write to standard output: " + describeErrno(EBADF));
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

// The length of the UTF-8 sequence at the start of text, or 0 when it is
// not one: overlong forms, surrogates and code points past U+10FFFF are not.
std::size_t utf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) -> unsigned char {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  const auto follows = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
  const unsigned char first = byte(0);
  if (first >= 0xC2 && first <= 0xDF) return follows(1) ? 2 : 0;
  if (first >= 0xE0 && first <= 0xEF) {
    const unsigned char second = byte(1);
    const bool ok = first == 0xE0   ? second >= 0xA0 && second <= 0xBF
                    : first == 0xED ? second >= 0x80 && second <= 0x9F
                                    : follows(1);
    return ok && follows(2) ? 3 : 0;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    const unsigned char second = byte(1);
    const bool ok = first == 0xF0   ? second >= 0x90 && second <= 0xBF
                    : first == 0xF4 ? second >= 0x80 && second <= 0x8F
                                    : follows(1);
    return ok && follows(2) && follows(3) ? 4 : 0;
  }
  return 0;
}

void appendHex(std::string& out, unsigned char byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

}  // namespace

void failOutOfMemory() {
  removePendingTemp();
  outOfMemory();
}

void failRender(int status, std::string_view message) {
  removePendingTemp();
  std::string line = "mandelbrot-render: ";
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, line);
  std::_Exit(status);
}

std::string inQuotes(std::string_view text) {
  std::string out = "'";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        appendHex(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t length = utf8Length(text.substr(i));
    // U+0080..U+009F are control characters too (C2 80..C2 9F).
    const bool control = length == 2 && c == 0xC2 &&
                         static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (length == 0 || control) {
      const std::size_t bytes = length == 0 ? 1 : length;
      for (std::size_t k = 0; k < bytes; ++k) {
        appendHex(out, static_cast<unsigned char>(text[i + k]));
      }
      i += bytes;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  out += '\'';
  return out;
}

void installCleanupHandlers() {
  std::set_new_handler(outOfMemoryHandler);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  struct sigaction action {};
  action.sa_handler = cleanupHandler;
  // The others wait while one handler runs; on the alternate stack where a
  // thread has one, so that a stack overflow is handled too.
  action.sa_mask = cleanupSignalSet();
  action.sa_flags = SA_ONSTACK;
  forEachCleanupSignal([&](int signal, bool fault) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) != 0) return;
    // A signal the parent chose to ignore (nohup's SIGHUP, a background
    // job's SIGINT) stays ignored.
    if (!fault && previous.sa_handler == SIG_IGN) return;
    ::sigaction(signal, &action, nullptr);
  });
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
  const std::string folder = folderOf(path);
  // Between the open and the store of its path a signal would leave the new
  // file behind, so the signals wait until the handler can find it.
  const sigset_t cleanupSignals = cleanupSignalSet();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &cleanupSignals, &previous);
  // O_EXCL makes the name ours alone; a clash with a leftover of another run
  // just moves on to the next number.
  for (int attempt = 0;; ++attempt) {
    std::string temp = folder + "/.mandelbrot-render." +
                       std::to_string(::getpid()) + "." +
                       std::to_string(attempt) + ".tmp";
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 1000) continue;
      failRender(1, "cannot create a file in " + inQuotes(folder) + ": " +
                        describeErrno(errno));
    }
    file.tempPath = std::move(temp);
    file.fd = fd;
    pendingTemp.store(file.tempPath.c_str());
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return file;
  }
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
