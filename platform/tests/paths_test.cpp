/*
 * Tests the path helpers: ProgramFolder against /proc/self/exe, how Join handles slashes, and how
 * DataFolder, CommonAppDataFolder, TempFolder and RuntimeFolder choose a folder from an
 * environment variable or a fallback and create it. EnvVar sets or removes one variable for a
 * scope and puts back its earlier state afterwards. ScopedTempDir gives tests a throwaway root so
 * that the folders they create land there, and IsDir and ModeOf read back what the helpers made.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/tempfile.h"

namespace qk::paths {
namespace {

// Sets (or unsets, for nullopt) one variable for the life of the object.
class EnvVar {
 public:
  // Saves the old value before changing it so the destructor can restore it; a variable that was
  // unset before ends up unset again.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Keeps the caller's pointer rather than a copy, so the name must outlive the object, which
  // string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t ModeOf(const std::string& p) {
  struct stat st;
  // Masks to the permission bits plus setuid, setgid and sticky, so a result can be compared
  // directly with 0700; a failed stat gives 0.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PathsTest, ProgramFolderIsTheExecutablesFolder) {
  std::string f = ProgramFolder();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.front(), '/');
  EXPECT_NE(f.back(), '/');
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  // rfind at position 0 tests for a prefix: with f "/opt/qk", the executable path must begin
  // "/opt/qk/", so a sibling such as "/opt/qkx/run" does not match.
  EXPECT_EQ(std::string(exe).rfind(f + "/", 0), 0u);
}

TEST(PathsTest, JoinUsesOneSlash) {
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("a//", "//b"), "a/b");
  EXPECT_EQ(Join("/", "b"), "/b");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("/x/y", "z/w"), "/x/y/z/w");
}

TEST(PathsTest, DataFolderFromVariable) {
  ScopedTempDir tmp;
  // The trailing slash is expected to be dropped from the result, and the whole chain of folders
  // created.
  EnvVar v("QK_DATA_DIR", tmp.path() + "/data/sub/");
  EXPECT_EQ(DataFolder(), tmp.path() + "/data/sub");
  EXPECT_TRUE(IsDir(tmp.path() + "/data/sub"));
}

TEST(PathsTest, DataFolderWithoutVariableIsProgramFolderWhenWritable) {
  EnvVar v("QK_DATA_DIR", std::nullopt);
  if (::access(ProgramFolder().c_str(), W_OK | X_OK) != 0) GTEST_SKIP() << "program folder read-only";
  EXPECT_EQ(DataFolder(), ProgramFolder());
}

TEST(PathsTest, CommonAppDataFromVariable) {
  ScopedTempDir tmp;
  EnvVar v("QK_COMMON_APPDATA", tmp.path());
  EXPECT_EQ(CommonAppDataFolder(), tmp.path() + "/ZORVANE/QK/QK-D3");
  EXPECT_TRUE(IsDir(tmp.path() + "/ZORVANE/QK/QK-D3"));
}

TEST(PathsTest, CommonAppDataWithoutVariable) {
  ScopedTempDir tmp;
  EnvVar v("QK_COMMON_APPDATA", std::nullopt);
  EnvVar x("XDG_CONFIG_HOME", tmp.path());
  // Builds the expected value by the rule the test holds the helper to: /var/lib when it is
  // writable, otherwise under XDG_CONFIG_HOME.
  std::string expected = ::access("/var/lib", W_OK | X_OK) == 0
                             ? "/var/lib/ZORVANE/QK/QK-D3"
                             : tmp.path() + "/ZORVANE/QK/QK-D3";
  if (expected.rfind("/var/lib", 0) == 0 && !IsDir(expected)) {
    // Do not leave folders in the machine's /var/lib from a test.
    GTEST_SKIP() << "/var/lib is writable here";
  }
  EXPECT_EQ(CommonAppDataFolder(), expected);
}

TEST(PathsTest, TempFolder) {
  {
    EnvVar v("TMPDIR", std::nullopt);
    EXPECT_EQ(TempFolder(), "/tmp");
  }
  {
    // An empty TMPDIR is treated the same as an unset one.
    EnvVar v("TMPDIR", "");
    EXPECT_EQ(TempFolder(), "/tmp");
  }
  {
    EnvVar v("TMPDIR", "/var/tmp/");
    EXPECT_EQ(TempFolder(), "/var/tmp");
  }
}

TEST(PathsTest, RuntimeFolderFromVariable) {
  ScopedTempDir tmp;
  EnvVar v("XDG_RUNTIME_DIR", tmp.path() + "/run");
  EXPECT_EQ(RuntimeFolder(), tmp.path() + "/run");
  EXPECT_TRUE(IsDir(tmp.path() + "/run"));
  // The created runtime folder must be private to its owner.
  EXPECT_EQ(ModeOf(tmp.path() + "/run"), 0700);
}

TEST(PathsTest, RuntimeFolderFallback) {
  EnvVar v("XDG_RUNTIME_DIR", std::nullopt);
  std::string expected = "/tmp/qk-" + std::to_string(::getuid());
  EXPECT_EQ(RuntimeFolder(), expected);
  EXPECT_TRUE(IsDir(expected));
  EXPECT_EQ(ModeOf(expected), 0700);
}

TEST(PathsTest, MakeFolders) {
  ScopedTempDir tmp;
  EXPECT_TRUE(MakeFolders(tmp.path() + "/a/b/c"));
  EXPECT_TRUE(IsDir(tmp.path() + "/a/b/c"));
  EXPECT_TRUE(MakeFolders(tmp.path() + "/a/b/c"));  // already there
  ASSERT_TRUE(MakeFolders(tmp.path() + "/a/b"));
  FILE* f = std::fopen((tmp.path() + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // errno is cleared so that the ENOTDIR check below reflects this call alone.
  errno = 0;
  EXPECT_FALSE(MakeFolders(tmp.path() + "/file"));
  EXPECT_EQ(errno, ENOTDIR);
  // A path that runs through a regular file fails too, as does an empty path.
  EXPECT_FALSE(MakeFolders(tmp.path() + "/file/x"));
  EXPECT_FALSE(MakeFolders(""));
}

}  // namespace
}  // namespace qk::paths
