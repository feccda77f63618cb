/*
 * Helpers shared by the seekbook tests: whole-file write and read, a folder listing, a
 * little-endian reader for search-file numbers, a builder for definition text, and a scratch
 * folder that points TMPDIR at its own temporary folder.
 */
#pragma once
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "platform/tempfile.h"

namespace qk::seekbook::testing {

inline void WriteFile(const std::string& path, const std::string& bytes) {
  // Opens with truncation, so a Put on an existing name replaces its content.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  // A missing file reads as an empty string, and the tests rely on this for a working copy that
  // was never written.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  // A folder that cannot be opened lists as empty.
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// Reads the little-endian 32-bit value at off; the caller must keep off + 4 within s.
inline uint32_t U32(const std::string& s, std::size_t off) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[off])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[off + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[off + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[off + 3])) << 24;
}

// A definition file from its parts; `index` is the text of the index
// sections.
inline std::string Definition(const std::string& record, const std::string& index,
                              const std::string& head = "[FILE_DEFINITION]\nEXTENSION1=CSV\n",
                              const std::string& sort = "SORTTYPE=0") {
  // Sections come in the order head, [RECORD_DEFINITION], [SORT DEFINITION], then the index
  // sections; passing an empty head leaves out [FILE_DEFINITION].
  return head + "[RECORD_DEFINITION]\n" + record + "[SORT DEFINITION]\n" + sort + "\n" + index;
}

// A scratch folder that is also the process's temporary folder, so the
// working copies land where a test can see them.
class Scratch {
 public:
  // dir_ is declared before tmp_ and work_, so its path exists when they are built. TMPDIR points
  // at tmp for the object's life, and the old value comes back in the destructor.
  Scratch() : dir_("seekbook"), tmp_(dir_.path() + "/tmp"), work_(dir_.path() + "/work") {
    ::mkdir(tmp_.c_str(), 0700);
    ::mkdir(work_.c_str(), 0700);
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  ~Scratch() {
    // Whether the old value was unset or empty, TMPDIR ends up unset.
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // Path and Put both work in the work folder, kept apart from the temporary folder.
  std::string Path(const std::string& name) const { return work_ + "/" + name; }
  std::string Put(const std::string& name, const std::string& bytes) const {
    WriteFile(Path(name), bytes);
    return Path(name);
  }
  const std::string& tmp() const { return tmp_; }
  const std::string& work() const { return work_; }

 private:
  std::string old_tmpdir_;
  ScopedTempDir dir_;
  std::string tmp_;
  std::string work_;
};

}  // namespace qk::seekbook::testing
