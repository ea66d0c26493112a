#pragma once

#include <mpi.h>

#include <cstdint>
#include <span>
#include <string>

namespace mandelbrot {

/// A file the ranks of a job write through MPI-IO, each at its own offsets.
struct SharedFile {
  std::string path;
  MPI_File handle = MPI_FILE_NULL;
};

/// Makes ROMIO, where Open MPI has it, the job's MPI-IO unless the user
/// chose: it reports a failed write to the caller alone, where OMPIO also
/// prints a line of its own. For before MPI's start.
void preferQuietMpiIo();

/// Opens path, which exists, for writing on every rank of comm (each rank
/// calls it); returns why this rank could not, or "" when it could.
std::string openShared(MPI_Comm comm, const std::string& path,
                       SharedFile& file);

/// Writes bytes at offset; returns the system's reason when it cannot
/// ("No space left on device"), or "".
std::string writeShared(SharedFile& file, std::uint64_t offset,
                        std::span<const std::uint8_t> bytes);

/// Syncs the file to its disk and closes it on every rank that opened it
/// (each calls it); returns why this rank could not, or "".
std::string closeShared(SharedFile& file);

}  // namespace mandelbrot
