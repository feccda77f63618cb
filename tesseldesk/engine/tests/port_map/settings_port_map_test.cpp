// The settings model in a process run under a port map, as a test or a
// check beside a real installation runs: QK_PORT_MAP moves 65021 and 65003
// (this program's test environment sets it). What the settings file holds
// never follows the map.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/data_protect.h"
#include "platform/ini_profile.h"
#include "platform/port_map.h"
#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/fake_units.h"

namespace tesseldesk {
namespace {

TEST(SettingsUnderAPortMap, TheFileKeepsTheFixedPortsAndOnlyTheQueryPortMoves) {
  ASSERT_EQ(qk::MapPort(65021), 41021) << "QK_PORT_MAP is set by the test's environment";
  testing::EngineSandbox box;
  testing::ScopedFakeUnits units;
  const std::string ini = ProfilePath();
  auto protect = std::make_shared<const qk::DataProtect>(box.root() + "/key/machine.key");

  // No file: the defaults, saved as they are.
  CParamData p(ini, protect);
  p.LoadAll();
  EXPECT_EQ(p.SysParam.DefRfPort, 65003);
  EXPECT_EQ(p.SysParam.DefNIPort, 65021);
  EXPECT_EQ(p.SysParam.NameIpQueryPort(), 41021);
  ASSERT_TRUE(p.SaveAll());
  {
    qk::ini::Snapshot snap(ini);
    EXPECT_EQ(snap.GetInt("SystemParam", "DefRfPort", 0), 65003);
    EXPECT_EQ(snap.GetInt("SystemParam", "DefNIPort", 0), 65021);
  }

  // A port the operator stored is not a fixed one: used and kept as given.
  std::ofstream(ini, std::ios::binary | std::ios::trunc) << "[SystemParam]\r\nDefNIPort=9021\r\n";
  CParamData q(ini, protect);
  q.LoadAll();
  EXPECT_EQ(q.SysParam.NameIpQueryPort(), 9021);
  ASSERT_TRUE(q.SaveAll());
  EXPECT_EQ(qk::ini::Snapshot(ini).GetInt("SystemParam", "DefNIPort", 0), 9021);
}

}  // namespace
}  // namespace tesseldesk
