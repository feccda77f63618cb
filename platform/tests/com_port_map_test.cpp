/*
 * Tests ComPortMap, which maps COM numbers to device paths and back. Lookups try the override
 * string first, then the map file of COMn=path lines, then ttyS(n-1) under the device folder. A
 * map is built from a map file path, an override string and a device folder, or with no arguments
 * from the environment. Asking ComNumber to assign appends a line to the map file, so another map
 * object reading that file sees the same number.
 */
#include "platform/com_port_map.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/tempfile.h"

namespace qk {
namespace {

// Reads the whole file into one string, so the map file's exact bytes can be compared after
// assignments.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ComPortMap, ResolvesOverridesThenMapFileThenTtyS) {
  ScopedTempDir dir("cpm");
  std::string map = dir.path() + "/com_ports.map";
  // The file mixes CRLF and LF ends, holds a line without '=' and holds COM300, which lies beyond
  // the port range; of its entries only COM5 is expected to be usable, since COM91 is overridden.
  std::ofstream(map) << "COM5=/dev/ttyUSB3\r\nCOM91=/dev/ignored\r\ngarbage\nCOM300=/dev/x\n";
  // Override entries are split on ';' with spaces allowed and a lower-case prefix accepted, as
  // com92 shows; COM0 and the entry without '=' must not spoil the rest.
  ComPortMap m({map, "COM91=/dev/pts/7; com92 = /dev/pts/9;COM0=/dev/zero;bad", "/dev"});
  EXPECT_EQ(m.DevicePath(91), "/dev/pts/7");  // override beats map file
  EXPECT_EQ(m.DevicePath(92), "/dev/pts/9");
  EXPECT_EQ(m.DevicePath(5), "/dev/ttyUSB3");
  // With no override or map entry, COM n falls back to ttyS(n-1): COM1 gives ttyS0 and COM255
  // gives ttyS254.
  EXPECT_EQ(m.DevicePath(1), "/dev/ttyS0");
  EXPECT_EQ(m.DevicePath(255), "/dev/ttyS254");
  // Numbers outside the low byte of a port word are refused, never folded.
  EXPECT_EQ(m.DevicePath(0), std::nullopt);
  EXPECT_EQ(m.DevicePath(256), std::nullopt);
  EXPECT_EQ(m.DevicePath(300), std::nullopt);
  EXPECT_EQ(m.DevicePath(-1), std::nullopt);

  // The reverse lookup follows the same order, and a ttyS name maps to its number plus one, so
  // ttyS3 is COM4; a device found in none of them has no number.
  EXPECT_EQ(m.ComNumber("/dev/pts/9"), 92);
  EXPECT_EQ(m.ComNumber("/dev/ttyUSB3"), 5);
  EXPECT_EQ(m.ComNumber("/dev/ttyS3"), 4);
  EXPECT_EQ(m.ComNumber("/dev/ttyACM0"), std::nullopt);
}

TEST(ComPortMap, AssignsStableNumbersKeptInTheMapFile) {
  ScopedTempDir dir("cpm");
  std::string map = dir.path() + "/com_ports.map";
  std::ofstream(map) << "COM33=/dev/ttyUSB0";  // no final line break
  ComPortMap m({map, "COM34=/dev/pts/1", "/dev"});
  // Passing true asks for a number to be assigned and recorded.
  auto a = m.ComNumber("/dev/ttyACM0", true);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 35);  // 33 taken by the file, 34 by the override
  // Asking again for the same device returns its recorded number, not a new one.
  EXPECT_EQ(m.ComNumber("/dev/ttyACM0", true), 35);
  EXPECT_EQ(m.ComNumber("/dev/ttyACM1", true), 36);
  // A file without a final line break gains one before the appended entries, and the override's
  // COM34 is never written to the file.
  EXPECT_EQ(ReadAll(map), "COM33=/dev/ttyUSB0\nCOM35=/dev/ttyACM0\nCOM36=/dev/ttyACM1\n");
  // A second map object (another process) sees the same numbers.
  ComPortMap m2({map, "", "/dev"});
  EXPECT_EQ(m2.DevicePath(35), "/dev/ttyACM0");
  EXPECT_EQ(m2.ComNumber("/dev/ttyACM1"), 36);
}

TEST(ComPortMap, NoNumberLeftOrNoMapFile) {
  ScopedTempDir dir("cpm");
  std::string map = dir.path() + "/com_ports.map";
  {
    std::ofstream f(map);
    // Writes every number from kFirstAssigned through kMaxCom, so none is left to assign.
    for (int n = ComPortMap::kFirstAssigned; n <= ComPortMap::kMaxCom; ++n) f << "COM" << n << "=/dev/x" << n << "\n";
  }
  ComPortMap full({map, "", "/dev"});
  EXPECT_EQ(full.ComNumber("/dev/ttyUSB9", true), std::nullopt);
  // Without a map file, or with one whose folder does not exist, a number cannot be recorded, so
  // assignment fails.
  ComPortMap none({"", "", "/dev"});
  EXPECT_EQ(none.ComNumber("/dev/ttyUSB9", true), std::nullopt);
  ComPortMap unwritable({dir.path() + "/missing/dir/map", "", "/dev"});
  EXPECT_EQ(unwritable.ComNumber("/dev/ttyUSB9", true), std::nullopt);
}

TEST(ComPortMap, EnvironmentOverrideIsReadByDefault) {
  ScopedTempDir dir("cpm");
  // The default constructor reads these variables; QK_COM_MAP supplies the override string.
  setenv("QK_COMMON_APPDATA", dir.path().c_str(), 1);
  setenv("QK_COM_MAP", "COM91=/dev/pts/77", 1);
  ComPortMap m;
  EXPECT_EQ(m.DevicePath(91), "/dev/pts/77");
  unsetenv("QK_COM_MAP");
}

}  // namespace
}  // namespace qk
