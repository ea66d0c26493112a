#include "image_file.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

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

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV,
                                   SIGBUS, SIGABRT, SIGFPE, SIGILL};

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string describeErrno(int error) { return std::strerror(error); }

[[noreturn]] void failWrite(const OutputFile& file, int error) {
  failRender(1, "cannot write '" + file.path + "': " + describeErrno(error));
}

void writeBytes(OutputFile& file, const void* data, std::size_t size) {
  if (size == 0) return;
  if (std::fwrite(data, 1, size, file.stream) != size) {
    failWrite(file, errno != 0 ? errno : EIO);
  }
}

// One row of the image as R, G, B bytes, taken from the packed 0xRRGGBB.
void packRow(const std::vector<Color>& row, std::vector<unsigned char>& out) {
  std::size_t i = 0;
  for (const Color c : row) {
    out[i++] = static_cast<unsigned char>((c >> 16) & 0xFF);
    out[i++] = static_cast<unsigned char>((c >> 8) & 0xFF);
    out[i++] = static_cast<unsigned char>(c & 0xFF);
  }
}

std::vector<unsigned char> rowBuffer(const Image& image, std::int64_t width,
                                     std::int64_t height) {
  if (static_cast<std::int64_t>(image.size()) != height) {
    failRender(1, "image has the wrong number of rows");
  }
  // width * 3 fits: the caller has allocated height rows of width 8-byte
  // values, and height is at least 1.
  return std::vector<unsigned char>(static_cast<std::size_t>(width) * 3);
}

[[noreturn]] void pngError(png_structp png, png_const_charp message) {
  const auto* file = static_cast<const OutputFile*>(png_get_error_ptr(png));
  failRender(1, "cannot write '" + file->path + "': " + message);
}

void pngWarning(png_structp, png_const_charp) {}

void pngWrite(png_structp png, png_bytep data, png_size_t size) {
  auto* file = static_cast<OutputFile*>(png_get_io_ptr(png));
  writeBytes(*file, data, size);
}

void pngFlush(png_structp) {}

}  // namespace

void failRender(int status, std::string_view message) {
  removePendingTemp();
  std::string line = "mandelbrot-render: ";
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, line);
  std::_Exit(status);
}

void installCleanupHandlers() {
  struct sigaction action {};
  action.sa_handler = cleanupHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (const int signal : kCleanupSignals) {
    ::sigaction(signal, &action, nullptr);
  }
}

OutputFile createOutput(const std::string& path) {
  OutputFile file;
  file.path = path;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    failRender(1, "cannot write '" + path + "': " + describeErrno(EISDIR));
  }
  const std::string folder = folderOf(path);
  // Between the open and the store of its path a signal would leave the new
  // file behind, so the signals wait until the handler can find it.
  sigset_t cleanupSignals;
  sigemptyset(&cleanupSignals);
  for (const int signal : kCleanupSignals) sigaddset(&cleanupSignals, signal);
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
      failRender(1, "cannot create a file in '" + folder +
                        "': " + describeErrno(errno));
    }
    file.tempPath = std::move(temp);
    pendingTemp.store(file.tempPath.c_str());
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    file.stream = ::fdopen(fd, "wb");
    if (file.stream == nullptr) failWrite(file, errno);
    return file;
  }
}

void writePpm(OutputFile& file, const Image& image, std::int64_t width,
              std::int64_t height) {
  std::vector<unsigned char> bytes = rowBuffer(image, width, height);
  const std::string header =
      "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  writeBytes(file, header.data(), header.size());
  for (const auto& row : image) {
    packRow(row, bytes);
    writeBytes(file, bytes.data(), bytes.size());
  }
}

void writePng(OutputFile& file, const Image& image, std::int64_t width,
              std::int64_t height) {
  std::vector<unsigned char> bytes = rowBuffer(image, width, height);
  // Every libpng failure reaches pngError, which ends the process: there is
  // no longjmp back into this frame.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &file,
                                            pngError, pngWarning);
  if (png == nullptr) failRender(1, "cannot start the PNG encoder");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) failRender(1, "cannot start the PNG encoder");
  png_set_write_fn(png, &file, pngWrite, pngFlush);
  // The default limits are far below what the format holds.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width),
               static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (const auto& row : image) {
    packRow(row, bytes);
    png_write_row(png, bytes.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
}

void commitOutput(OutputFile& file) {
  if (std::fflush(file.stream) != 0) failWrite(file, errno);
  // The data must be on disk before the rename is, or a crash could leave
  // the new name pointing at an empty file.
  if (::fsync(::fileno(file.stream)) != 0) failWrite(file, errno);
  const int closed = std::fclose(file.stream);
  file.stream = nullptr;
  if (closed != 0) failWrite(file, errno);
  if (::rename(file.tempPath.c_str(), file.path.c_str()) != 0) {
    failWrite(file, errno);
  }
  pendingTemp.store(nullptr);
}

}  // namespace mandelbrot
