#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/address_token.h"

namespace {

std::string Bin(const char* name) {
  const char* d = std::getenv("QK_TEST_BIN_DIR");
  return std::string(d ? d : ".") + "/" + name;
}

TEST(ProcessTest, ChildInheritsNoDescriptorsBeyondStandardOnes) {
  // A descriptor without close-on-exec would leak into the child otherwise.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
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
  EXPECT_EQ(qk::ExitStatusToResult(*code), -306);

  // A child that keeps running: "window 0" waits for messages forever.
  auto q = qk::Process::SpawnPath(Bin("ipc_peer"), {"window", "0"});
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->Wait(0));
  EXPECT_TRUE(q->IsRunning());
  EXPECT_EQ(qk::QueryPid(q->pid()), qk::PidState::kRunning);
  EXPECT_TRUE(q->Terminate(-306));
  EXPECT_EQ(q->Wait(10000), 206);
  EXPECT_FALSE(q->Terminate(0));
  EXPECT_EQ(qk::QueryPid(q->pid()), qk::PidState::kNoSuchProcess);
}

TEST(ProcessTest, ResultMappingAndRefusedNames) {
  EXPECT_EQ(qk::ExitStatusToResult(193), -319);
  EXPECT_EQ(qk::ExitStatusToResult(206), -306);
  EXPECT_EQ(qk::ExitStatusToResult(192), 192);
  EXPECT_EQ(qk::ExitStatusToResult(207), 207);
  EXPECT_EQ(qk::ExitStatusToResult(1), 1);
  EXPECT_FALSE(qk::Process::Spawn("../bin/ipc_peer", {}));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(qk::Process::Spawn("", {}));
  EXPECT_FALSE(qk::Process::Spawn("no-such-program-here", {}));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(qk::Process::SpawnPath("relative/path", {}));
}

TEST(AddressTokenTest, ValuesResolveIntoTheirOwnView) {
  char a[8856], b[100];
  uint32_t ta = qk::RegisterAddressToken(a, sizeof a);
  uint32_t tb = qk::RegisterAddressToken(b, sizeof b);
  ASSERT_NE(ta, 0u);
  ASSERT_NE(tb, 0u);
  EXPECT_EQ(qk::ResolveAddressToken(ta + 4 + 168, 28), a + 4 + 168);
  EXPECT_EQ(qk::ResolveAddressToken(tb, 100), b);
  EXPECT_EQ(qk::ResolveAddressToken(ta + 8856 - 4, 4), a + 8852);
  EXPECT_EQ(qk::ResolveAddressToken(ta + 8856 - 4, 5), nullptr);  // runs past the view
  EXPECT_EQ(qk::ResolveAddressToken(ta - 1, 1), nullptr);
  EXPECT_EQ(qk::ResolveAddressToken(0, 1), nullptr);
  // A copy takes the same bounds and leaves the target alone when refused.
  a[8852] = 'x';
  char got[4] = {'-', '-', '-', '-'};
  EXPECT_FALSE(qk::CopyFromAddressToken(ta + 8856 - 4, got, 5));
  EXPECT_EQ(got[0], '-');
  EXPECT_TRUE(qk::CopyFromAddressToken(ta + 8856 - 4, got, 4));
  EXPECT_EQ(got[0], 'x');
  qk::UnregisterAddressToken(ta);
  EXPECT_EQ(qk::ResolveAddressToken(ta + 4, 4), nullptr);
  EXPECT_FALSE(qk::CopyFromAddressToken(ta + 8856 - 4, got, 4));
  EXPECT_EQ(qk::ResolveAddressToken(tb + 1, 4), b + 1);
  qk::UnregisterAddressToken(tb);
  EXPECT_EQ(qk::RegisterAddressToken(nullptr, 4), 0u);
}

}  // namespace
