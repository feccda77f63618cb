#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

// Whole-buffer reads and writes over POSIX descriptors, and the crash-safe
// file replacement the settings stores share.
namespace qk::fileio {

// Writes all `n` bytes, resuming after short writes and EINTR. False on any
// failure (errno set; EIO when the descriptor takes nothing).
bool WriteAll(int fd, const void* data, std::size_t n);
inline bool WriteAll(int fd, std::string_view bytes) {
  return WriteAll(fd, bytes.data(), bytes.size());
}

// Reads until `n` bytes or the end of the file: the count, or -1 (errno set).
ssize_t ReadFull(int fd, void* buf, std::size_t n);

// Appends everything up to the end of the file to `out`. False (errno set)
// on a read error; what was read before it stays in `out`.
bool ReadAll(int fd, std::string& out);

// Copies the rest of `in` (from its offset to its end) to `out`. False
// (errno set) at the first failure.
bool CopyRest(int in, int out);

// The whole file at `path` into `out` (cleared first). False (errno set)
// when it cannot be opened or read; a missing file gives ENOENT.
bool ReadFile(const std::string& path, std::string& out);

// Replaces `path` with `bytes` crash-safe: a hidden temporary file in the
// same folder created with `mode`, fsync, rename over the old file, fsync of
// the folder. On failure the old file is untouched, the temporary file is
// gone and errno tells the first error. The temporary file is an owned one
// (platform/tempfile.h) named ".<file name>.<pid>.XXXXXX"; what writers of
// the same file that were killed mid-write left is removed first.
bool WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// Removes the temporary files that WriteFileAtomic(path) left when its
// writer was killed; those of writers still running stay. For a program's
// start. The number removed.
std::size_t RemoveOrphanedAtomicTemps(const std::string& path);

}  // namespace qk::fileio
