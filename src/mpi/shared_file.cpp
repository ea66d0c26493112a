#include "shared_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mandelbrot {

namespace {

std::string mpiReason(int code) {
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  MPI_Error_string(code, text, &length);
  return std::string(text, static_cast<std::size_t>(length));
}

// MPI-IO reports a failed write by its class alone (MPI_ERR_IO for a full
// disk as for a failed one), so the system is asked again for its reason:
// the same step, on a descriptor of the file's own. It repeats what failed
// and changes nothing else; should it succeed, MPI's words are kept.
template <typename Step>
std::string systemReason(const SharedFile& file, int code, Step step) {
  const int fd = ::open(file.path.c_str(), O_WRONLY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (!step(fd)) error = errno;
    ::close(fd);
  }
  return error != 0 ? std::strerror(error) : mpiReason(code);
}

bool writeAll(int fd, std::uint64_t offset,
              std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// MPI counts in int: writes go in pieces well below that.
constexpr std::size_t kMostPerWrite = std::size_t{1} << 30;

}  // namespace

void preferQuietMpiIo() {
  // Above OMPIO's 30; a user's own setting stays.
  ::setenv("OMPI_MCA_io_romio321_priority", "40", 0);
}

std::string openShared(MPI_Comm comm, const std::string& path,
                       SharedFile& file) {
  file.path = path;
  const int code = MPI_File_open(comm, path.c_str(), MPI_MODE_WRONLY,
                                 MPI_INFO_NULL, &file.handle);
  if (code == MPI_SUCCESS) return {};
  file.handle = MPI_FILE_NULL;
  return systemReason(file, code, [](int) { return true; });
}

std::string writeShared(SharedFile& file, std::uint64_t offset,
                        std::span<const std::uint8_t> bytes) {
  const auto retry = [&](int fd) { return writeAll(fd, offset, bytes); };
  while (!bytes.empty()) {
    const std::size_t size = std::min(bytes.size(), kMostPerWrite);
    MPI_Status status;
    const int code = MPI_File_write_at(
        file.handle, static_cast<MPI_Offset>(offset), bytes.data(),
        static_cast<int>(size), MPI_BYTE, &status);
    if (code != MPI_SUCCESS) return systemReason(file, code, retry);
    int written = 0;
    MPI_Get_count(&status, MPI_BYTE, &written);
    // A write that takes nothing would never end.
    if (written <= 0) return systemReason(file, MPI_ERR_IO, retry);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

std::string closeShared(SharedFile& file) {
  if (file.handle == MPI_FILE_NULL) return {};
  std::string error;
  const int synced = MPI_File_sync(file.handle);
  if (synced != MPI_SUCCESS) {
    error = systemReason(file, synced, [](int fd) { return ::fsync(fd) == 0; });
  }
  const int closed = MPI_File_close(&file.handle);
  if (closed != MPI_SUCCESS && error.empty()) error = mpiReason(closed);
  file.handle = MPI_FILE_NULL;
  return error;
}

}  // namespace mandelbrot
