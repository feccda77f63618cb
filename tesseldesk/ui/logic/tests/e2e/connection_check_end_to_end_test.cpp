// The connection check with the real communication library and its client
// host program: a wireless terminal registered by name, with no Name-IP
// service to resolve it, must not be checked against any address (0.0.0.0
// would reach this PC), while one registered by address is connected to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/children.h"
#include "platform/testing/loopback.h"
#include "platform/thread_queue.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/ui/logic/tests/pump_until.h"
#include "tesseldesk/ui/logic/uc_search_core.h"

namespace tesseldesk::ui {
namespace {

using tesseldesk::testing::PumpUntil;

class ResultsView : public UCSearchView {
 public:
  void AppendItem(const std::string&, const std::string&) override { res.emplace_back(); }
  void SetItemRes(int i, const std::string& text) override { res.at(i) = text; }
  void SetItemChecked(int, bool) override {}
  void SetCheckButtonText(const std::string& text) override { button = text; }
  void EnableCheckButton(bool) override {}
  void EnableBackButton(bool) override {}
  void PumpMessages() override { qk::ThreadQueue::Current().PumpPending(); }
  void EndDialog() override {}

  std::vector<std::string> res;
  std::string button;
};

SCommTarget Wireless(const std::string& name, uint16_t port, const std::string& address) {
  SCommTarget t;
  t.head.kind = QKPORT_RF;
  t.head.port = port;
  t.SetAddressText(address);
  t.name = name;
  return t;
}

TEST(ConnectionCheckEndToEnd, AnUnresolvedTerminalNameConnectsNowhere) {
  testing::EngineSandbox sandbox;
  const std::string prefix = "tdc" + std::to_string(::getpid()) + "_";
  ::setenv("QK_IPC_PREFIX", prefix.c_str(), 1);
  qk::testing::LoopbackListener by_name, by_address;
  // Held, so no Name-IP service (another test's) can be there to answer.
  const qk::testing::ReservedLoopbackPort no_service(SOCK_DGRAM);
  ASSERT_NE(no_service.port(), 0);

  CParamData settings(sandbox.root() + "/TesselDesk.ini");
  // Completed from its name as registration does: address 0.0.0.0.
  settings.ManualParam.targets = {Wireless("HT-NOWHERE", by_name.port(), "0.0.0.0"),
                                  Wireless("127.0.0.1", by_address.port(), "127.0.0.1")};
  // The unit at the address: takes each connection and closes it, so that
  // its check ends soon, whatever the load on this machine.
  std::atomic<bool> stop{false};
  std::atomic<int> reached{0};
  std::thread unit([&] {
    while (!stop) {
      const int fd = by_address.Accept(50);
      if (fd < 0) continue;
      ++reached;
      ::close(fd);
    }
  });
  ResultsView view;
  {
    UCSearchCore core(view, settings);
    core.mode = UCSearchCore::kAddressMode;
    core.search_timeout = 60;
    core.comm_timeout = 60;
    core.ni_port = no_service.port();
    core.OnInitDialog();
    core.SetAllChecked(true);
    core.OnCheckClicked();
    EXPECT_EQ(view.button, "キャンセル");
    EXPECT_TRUE(PumpUntil([&] { return view.button == "接続確認"; }));
  }
  stop = true;
  unit.join();
  EXPECT_EQ(view.res.at(0), " NG ");
  EXPECT_GE(reached.load(), 1) << "the check by address connects (so a connection would be seen)";
  const int stray = by_name.Accept(0);
  EXPECT_LT(stray, 0) << "no connection for a name that did not resolve";
  if (stray >= 0) ::close(stray);
  EXPECT_TRUE(PumpUntil([] { return qk::testing::RunningChildren(::getpid(), "QKCommClient").empty(); }))
      << "no host outlives its check";
  ::unsetenv("QK_IPC_PREFIX");
}

}  // namespace
}  // namespace tesseldesk::ui
