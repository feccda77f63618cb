#include "platform/trailing_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/tempfile.h"
#include "platform/unique_fd.h"

namespace qk {
namespace {

// A disk whose syncs note the file's size, can be held until released and
// can fail.
struct FakeDisk {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<off_t> sizes;  // what each sync found written
  bool hold = false;
  int fail_with = 0;
};
FakeDisk* g_disk = nullptr;

int FakeSync(int fd) {
  std::unique_lock<std::mutex> lock(g_disk->mu);
  struct stat st {};
  ::fstat(fd, &st);
  g_disk->sizes.push_back(st.st_size);
  g_disk->cv.notify_all();
  // Held at most for a while, so that a writer wrongly waiting here fails
  // the test instead of hanging it.
  g_disk->cv.wait_for(lock, std::chrono::seconds(20), [] { return !g_disk->hold; });
  if (g_disk->fail_with == 0) return 0;
  errno = g_disk->fail_with;
  return -1;
}

class TrailingSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_disk = &disk_;
    auto tf = MakeTempFile("tsync", dir_.path());
    ASSERT_TRUE(tf);
    fd_.reset(tf->fd);
  }
  void TearDown() override { g_disk = nullptr; }

  // Appends n bytes and tells `ts`.
  bool Write(TrailingSync& ts, std::size_t n) {
    const std::string bytes(n, 'x');
    EXPECT_TRUE(fileio::WriteAll(fd_.get(), bytes));
    return ts.Wrote(fd_.get(), n);
  }
  // Waits (generously) until the disk has seen `n` syncs.
  void AwaitSyncs(std::size_t n) {
    std::unique_lock<std::mutex> lock(disk_.mu);
    ASSERT_TRUE(disk_.cv.wait_for(lock, std::chrono::seconds(20), [&] { return disk_.sizes.size() >= n; }));
  }
  void Release() {
    std::lock_guard<std::mutex> lock(disk_.mu);
    disk_.hold = false;
    disk_.cv.notify_all();
  }
  std::vector<off_t> Sizes() {
    std::lock_guard<std::mutex> lock(disk_.mu);
    return disk_.sizes;
  }

  FakeDisk disk_;
  ScopedTempDir dir_{"tsync"};
  UniqueFd fd_;
};

TEST_F(TrailingSyncTest, AFileSmallerThanAChunkIsLeftToTheFinalSync) {
  TrailingSync ts(100, &FakeSync);
  EXPECT_TRUE(Write(ts, 60));
  EXPECT_TRUE(Write(ts, 39));
  EXPECT_TRUE(ts.Finish());
  EXPECT_TRUE(Sizes().empty());
}

// The writer goes on while a sync runs; what it asks for meanwhile becomes
// one sync after it, which sees everything written up to then.
TEST_F(TrailingSyncTest, SyncsFollowTheWriterWithoutHoldingItUp) {
  disk_.hold = true;
  TrailingSync ts(100, &FakeSync);
  EXPECT_TRUE(Write(ts, 70));
  EXPECT_TRUE(Write(ts, 70));  // 140: the first chunk is full
  AwaitSyncs(1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Write(ts, 100));  // while the disk is held
  Release();
  AwaitSyncs(2);
  EXPECT_TRUE(ts.Finish());
  EXPECT_EQ(Sizes(), (std::vector<off_t>{140, 640}));
  // Finished: further writes ask for nothing.
  EXPECT_TRUE(Write(ts, 500));
  EXPECT_EQ(Sizes().size(), 2u);
}

// A failed sync fails the writer (from its next write on) and Finish; a
// file that cannot be synced this way is left to the final sync.
TEST_F(TrailingSyncTest, AFailedSyncIsReportedAndAnUnsupportedOneIsNot) {
  struct Case {
    int err;
    bool ok;
  } cases[] = {{EIO, false}, {ENOSPC, false}, {EINVAL, true}, {EROFS, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    {
      std::lock_guard<std::mutex> lock(disk_.mu);
      disk_.sizes.clear();
      disk_.fail_with = c.err;
    }
    TrailingSync ts(100, &FakeSync);
    // The write that asks for the sync may already hear of its failure.
    const bool first = Write(ts, 100);
    if (c.ok) {
      EXPECT_TRUE(first);
    }
    AwaitSyncs(1);
    if (!c.ok) {
      // The failure reaches the writer once the sync has returned.
      bool told = false;
      for (int i = 0; i < 20000 && !told; ++i) {
        errno = 0;
        told = !Write(ts, 0);
        if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(told);
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_TRUE(Write(ts, 300) == c.ok);
    errno = 0;
    EXPECT_EQ(ts.Finish(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(Sizes().size(), 1u);  // nothing more is synced after the first answer
  }
}

TEST_F(TrailingSyncTest, RealSyncsLeaveTheFileAsWritten) {
  TrailingSync ts(4096);
  std::string all;
  for (int i = 0; i < 40; ++i) {
    const std::string piece(1000 + i, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(fileio::WriteAll(fd_.get(), piece));
    ASSERT_TRUE(ts.Wrote(fd_.get(), piece.size()));
    all += piece;
  }
  EXPECT_TRUE(ts.Finish());
  std::string got;
  ASSERT_EQ(::lseek(fd_.get(), 0, SEEK_SET), 0);
  ASSERT_TRUE(fileio::ReadAll(fd_.get(), got));
  EXPECT_EQ(got, all);
}

}  // namespace
}  // namespace qk
