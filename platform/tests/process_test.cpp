/*
 * Tests starting helper programs by name or by absolute path, waiting on them with a timeout,
 * ending them, and turning raw exit statuses into result codes. The helper programs come from the
 * folder that `Bin` resolves.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Helper programs sit in the folder named by QK_TEST_BIN_DIR. Without that variable, the current
// directory is used.
std::string Bin(const char* name) {
  const char* d = std::getenv("QK_TEST_BIN_DIR");
  return std::string(d ? d : ".") + "/" + name;
}

TEST(ProcessTest, ChildInheritsNoDescriptorsBeyondStandardOnes) {
  // A descriptor without close-on-exec would leak into the child otherwise.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // The descriptor is still open while the child starts and is closed only afterwards, so a leak
  // would reach the child.
  auto p = qk::Process::SpawnPath(Bin("ipc_peer"), {"fds"});
  ::close(leaky);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(10000), 0);
  EXPECT_FALSE(p->IsRunning());
}

TEST(ProcessTest, ExitCodesAndTermination) {
  auto p = qk::Process::SpawnPath(Bin("ipc_peer"), {"exit", "206"});
  ASSERT_TRUE(p);
  auto code = p->Wait(10000);
  ASSERT_TRUE(code);
  // The shown cases fit status minus 512 for 193 and 206, for example 206 - 512 = -306, while 192,
  // 207 and 1 pass through unchanged.
  EXPECT_EQ(qk::ExitStatusToResult(*code), -306);

  // A child that keeps running: "window 0" waits for messages forever.
  auto q = qk::Process::SpawnPath(Bin("ipc_peer"), {"window", "0"});
  ASSERT_TRUE(q);
  // A zero timeout only polls, and a child that is still running gives no exit code.
  EXPECT_FALSE(q->Wait(0));
  EXPECT_TRUE(q->IsRunning());
  EXPECT_EQ(qk::QueryPid(q->pid()), qk::PidState::kRunning);
  EXPECT_TRUE(q->Terminate(-306));
  // Terminating with -306 is seen as exit status 206, which is the reverse of the mapping above
  // (-306 + 512).
  EXPECT_EQ(q->Wait(10000), 206);
  // Once the child has been reaped, a second Terminate has nothing to end and returns false.
  EXPECT_FALSE(q->Terminate(0));
  EXPECT_EQ(qk::QueryPid(q->pid()), qk::PidState::kNoSuchProcess);
}

TEST(ProcessTest, ResultMappingAndRefusedNames) {
  EXPECT_EQ(qk::ExitStatusToResult(193), -319);
  EXPECT_EQ(qk::ExitStatusToResult(206), -306);
  EXPECT_EQ(qk::ExitStatusToResult(192), 192);
  EXPECT_EQ(qk::ExitStatusToResult(207), 207);
  EXPECT_EQ(qk::ExitStatusToResult(1), 1);
  // A bare name containing a path separator is refused with EINVAL. A name that is not found gives
  // ENOENT, and `SpawnPath` refuses any path that is not absolute.
  EXPECT_FALSE(qk::Process::Spawn("../bin/ipc_peer", {}));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(qk::Process::Spawn("", {}));
  EXPECT_FALSE(qk::Process::Spawn("no-such-program-here", {}));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(qk::Process::SpawnPath("relative/path", {}));
}

}  // namespace
