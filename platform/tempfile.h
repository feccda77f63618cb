#pragma once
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
