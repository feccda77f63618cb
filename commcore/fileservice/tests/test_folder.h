#pragma once
// What the file-service tests share: a private folder per test (optionally
// holding the process's temporary folder) and whole-file reads and writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/tempfile.h"
#include "platform/testing/files.h"

namespace qktest {

using qk::testing::ReadAll;
using qk::testing::WriteAll;
using qk::testing::ListDir;

// Also true for a dangling symlink.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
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
