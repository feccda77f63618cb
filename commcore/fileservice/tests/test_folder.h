#pragma once
// What the file-service tests share: a private folder per test (optionally
// holding the process's temporary folder) and whole-file reads and writes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tempfile.h"

namespace qktest {

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Also true for a dangling symlink.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in a folder, sorted; empty when it cannot be read.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh folder per test; P(name) is a path inside it.
class FolderTest : public ::testing::Test {
 protected:
  explicit FolderTest(const char* prefix) : dir_(prefix) {}
  ~FolderTest() override {
    if (tmpdir_set_) ::unsetenv("TMPDIR");
  }
  std::string P(const std::string& name) const { return dir_.path() + "/" + name; }

  // Creates the subfolders, mode 0755.
  void MakeFolders(std::initializer_list<const char*> subs) {
    for (const char* sub : subs) ASSERT_EQ(::mkdir(P(sub).c_str(), 0755), 0) << sub;
  }
  // Points TMPDIR at P("tmp") (made here) until the test ends, so work files
  // land where the test can see them.
  void UseTempFolder() {
    MakeFolders({"tmp"});
    ::setenv("TMPDIR", P("tmp").c_str(), 1);
    tmpdir_set_ = true;
  }

  qk::ScopedTempDir dir_;

 private:
  bool tmpdir_set_ = false;
};

}  // namespace qktest
