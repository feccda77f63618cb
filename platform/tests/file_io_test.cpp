#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/tempfile.h"
#include "platform/testing/files.h"

namespace qk::fileio {
namespace {

std::vector<std::string> Names(const std::string& folder) { return qk::testing::ListDir(folder); }

mode_t ModeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FileIo, AtomicWriteCreatesAndReplacesWithTheGivenMode) {
  ScopedTempDir dir("fio");
  const std::string path = dir.path() + "/data.bin";
  const std::string first("one\0two", 7);
  ASSERT_TRUE(WriteFileAtomic(path, first, 0600));
  EXPECT_EQ(ModeOf(path), 0600u);
  std::string got = "stale";
  ASSERT_TRUE(ReadFile(path, got));
  EXPECT_EQ(got, first);

  ASSERT_TRUE(WriteFileAtomic(path, "second"));
  EXPECT_EQ(ModeOf(path), 0644u);
  ASSERT_TRUE(ReadFile(path, got));
  EXPECT_EQ(got, "second");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"data.bin"});
}

TEST(FileIo, FailedAtomicWriteLeavesOldStateAndSaysWhy) {
  ScopedTempDir dir("fio");
  errno = 0;
  EXPECT_FALSE(WriteFileAtomic(dir.path() + "/missing/x", "x"));
  EXPECT_EQ(errno, ENOENT);

  // A folder in the way: the rename fails, the temporary file goes.
  ASSERT_EQ(::mkdir((dir.path() + "/sub").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileAtomic(dir.path() + "/sub/keep", "kept"));
  errno = 0;
  EXPECT_FALSE(WriteFileAtomic(dir.path() + "/sub", "x"));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"sub"});
  std::string got;
  ASSERT_TRUE(ReadFile(dir.path() + "/sub/keep", got));
  EXPECT_EQ(got, "kept");
}

TEST(FileIo, TemporaryFilesOfKilledWritersAreSwept) {
  ScopedTempDir dir("fio");
  const std::string path = dir.path() + "/IP-NicknameTable.xml";
  // Writers killed half-way: their temporary files (named as the header
  // says) stay behind with nobody to finish them.
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto f = MakeOwnedTempFile(".IP-NicknameTable.xml.", dir.path());
      if (f) (void)!::write(f->fd, "<Ro", 3);
      ::raise(SIGKILL);
    }
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  }
  // A writer that is still at work.
  auto live = MakeOwnedTempFile(".IP-NicknameTable.xml.", dir.path());
  ASSERT_TRUE(live);
  std::vector<std::string> before = Names(dir.path());
  ASSERT_EQ(before.size(), 3u);

  EXPECT_EQ(RemoveOrphanedAtomicTemps(path), 2u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{live->path.substr(dir.path().size() + 1)});

  // The next write sweeps as well, and leaves only its result and the live file.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)MakeOwnedTempFile(".IP-NicknameTable.xml.", dir.path());
    ::raise(SIGKILL);
  }
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  ASSERT_TRUE(WriteFileAtomic(path, "<Root/>"));
  std::vector<std::string> expected = {"IP-NicknameTable.xml", live->path.substr(dir.path().size() + 1)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(dir.path()), expected);
  ::close(live->fd);
}

TEST(FileIo, ReadErrorsKeepErrno) {
  ScopedTempDir dir("fio");
  std::string got = "stale";
  errno = 0;
  EXPECT_FALSE(ReadFile(dir.path() + "/none", got));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(got, "");
  errno = 0;
  EXPECT_FALSE(ReadFile(dir.path(), got));  // a folder cannot be read
  EXPECT_EQ(errno, EISDIR);

  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_FALSE(WriteAll(fd, "x"));
  EXPECT_EQ(errno, EBADF);
  ::close(fd);
}

// A pipe takes only part of a large buffer per write and gives back part
// per read: both loops must resume.
TEST(FileIo, PipeTransfersResumeAfterShortCalls) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
  bool wrote = false;
  std::thread writer([&] {
    wrote = WriteAll(p[1], data);
    ::close(p[1]);
  });
  std::string head(100, '\0');
  EXPECT_EQ(ReadFull(p[0], head.data(), head.size()), 100);
  std::string rest;
  EXPECT_TRUE(ReadAll(p[0], rest));
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(head + rest, data);
  // At the end of the file ReadFull gives what there was.
  char more[8];
  EXPECT_EQ(ReadFull(p[0], more, sizeof more), 0);
  ::close(p[0]);
}

}  // namespace
}  // namespace qk::fileio
