#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace qk {

// mkstemp in `folder` (default: paths::TempFolder()) with the given name
// prefix; the file is created mode 0600 and its descriptor returned open
// (O_CLOEXEC) with its path. nullopt (errno set) on failure.
struct TempFile {
  int fd = -1;
  std::string path;
};
std::optional<TempFile> MakeTempFile(const std::string& prefix, const std::string& folder = "");

// A temporary file that names its owner: "<prefix><pid>.XXXXXX" (pid in
// decimal) made like MakeTempFile, its descriptor holding an exclusive flock
// for as long as it (or a duplicate) stays open. A file whose owner was
// killed is then told from one still in use by RemoveOrphanedTempFiles.
std::optional<TempFile> MakeOwnedTempFile(const std::string& prefix, const std::string& folder = "");

// Removes the files MakeOwnedTempFile(prefix, folder) made whose owner is
// gone: the pid in the name no longer runs and no descriptor holds the
// file's lock. A file whose owner still runs stays, open or not (a pid that
// was reused keeps its file: never a false removal). Only regular files of
// the calling user; links are never followed. The number removed.
std::size_t RemoveOrphanedTempFiles(const std::string& folder, const std::string& prefix);

// mkdtemp: a new folder, mode 0700. nullopt on failure.
std::optional<std::string> MakeTempDir(const std::string& prefix, const std::string& folder = "");

// Removes a folder tree (for tests and work folders). Symlinks are removed,
// never followed. Returns false when something could not be removed.
bool RemoveTree(const std::string& path);

// An owned temporary folder removed when the object dies (tests use it).
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix = "qk");
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qk
