// The session's end by a signal reaches a wait on another process on the
// very thread it interrupts: that thread's loop cannot see the signal while
// it waits, so the handler itself begins the received-file stop.
#include "tesseldesk/ui/session_end.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/testing/files.h"
#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/recv_journal.h"
#include "tesseldesk/engine/recv_wait.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/lock_holder.h"
#include "tesseldesk/ui/widgets/tests/qt_test_env.h"

namespace tesseldesk::ui {
namespace {

using Clock = std::chrono::steady_clock;

// The real file system, counting the tries for the lock of `path`.
class TriesSpy : public recvfs::Fs {
 public:
  explicit TriesSpy(std::string path) : path_(std::move(path)) {}
  int Flock(int fd, int operation) override {
    char link[64], at[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, at, sizeof at);
    if (n > 0 && std::string(at, static_cast<std::size_t>(n)) == path_) ++tries;
    return recvfs::Fs::Flock(fd, operation);
  }
  std::atomic<int> tries{0};

 private:
  std::string path_;
};

TEST(SessionEnd, TheSignalEndsAJournalLockWaitOnTheThreadItInterruptsWithinTheStopsBound) {
  TestApp();
  tesseldesk::testing::EngineSandbox box;
  tesseldesk::testing::ResetReceivedFileStop();
  int error = 0;
  std::shared_ptr<RecvJournal> journal = RecvJournal::Open(box.data() + "/", &error);
  ASSERT_NE(journal, nullptr) << error;
  // Another process stopped while it records.
  const std::string lock = box.data() + "/_spool/lock";
  tesseldesk::testing::LockHolder holder(lock, LOCK_EX);
  ASSERT_TRUE(holder.held());
  TriesSpy spy(lock);
  recvfs::Set(&spy);
  struct Restore {
    ~Restore() {
      recvfs::Set(nullptr);
      tesseldesk::testing::ResetReceivedFileStop();
    }
  } restore;
  SessionEndWatcher watcher;  // the handlers in place, the signals let through

  // A terminal's version is spooled on the thread the signal comes to.
  const std::string file = box.temp() + "/A.DAT";
  qk::testing::WriteAll(file, "v1");
  VersionMeta meta;
  meta.name = "A.DAT";
  meta.recv_folder = box.root() + "/recv/";
  std::optional<SpooledVersion> spooled;
  Clock::time_point ended;
  std::thread page([&] {
    int e = 0;
    spooled = journal->Spool(file, meta, &e);
    ended = Clock::now();
  });
  const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
  while (spy.tries.load() < 2 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(spy.tries.load(), 2) << "the spool never waited for the journal's lock";
  const Clock::time_point signalled = Clock::now();
  ASSERT_EQ(::pthread_kill(page.native_handle(), SIGTERM), 0);
  page.join();  // the wait's own bound (5 s) ends it in any case

  EXPECT_FALSE(spooled.has_value()) << "refused: nothing recorded";
  EXPECT_TRUE(ReceivedFileStopping());
  // One second more once the stop begins, with room for a loaded machine.
  const double after = std::chrono::duration<double>(ended - signalled).count();
  EXPECT_LT(after, 2.5) << "the wait went on " << after << " s after the signal";
  EXPECT_EQ(qk::testing::ReadAll(file), "v1") << "the file is back where it was";
}

}  // namespace
}  // namespace tesseldesk::ui
