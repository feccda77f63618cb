// The library as a program sees it: only the public header, linked against
// libTesselRapt.so, so every member used here must leave the library.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "raptlib/tessel_rapt.h"

namespace {

TEST(TesselRaptExports, InterfaceThroughTheSharedLibrary) {
  char tmpl[] = "/tmp/raptexpXXXXXX";
  // The three variables point data, the registry and IPC names at the temporary folder and at a
  // prefix made from the process id, so this run shares no store with other processes. The folder
  // path checked below follows from QK_DATA_DIR.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ::setenv("QK_DATA_DIR", dir.c_str(), 1);
  ::setenv("QK_REGISTRY_ROOT", (dir + "/reg").c_str(), 1);
  ::setenv("QK_IPC_PREFIX", ("rx" + std::to_string(::getpid()) + "_").c_str(), 1);

  CRaptIF rif;
  EXPECT_EQ(std::string(rif.GetFolderPath()), dir + "/Apps");
  ASSERT_EQ(rif.SetRaptInfo(0x0100000Au, "desk", 1, nullptr), 0);
  CRaptInfo r;
  r.GetBaseInfo().ip = 0x0100000Au;
  r.GetHostInfo().TMModel = 10;  // a model the file reader takes
  r.GetHostInfo().MACAddress[5] = 1;
  std::strcpy(r.GetBaseInfo().comment, "desk");
  ASSERT_EQ(rif.DeleteRaptInfo(0x0100000Au), 0);
  ASSERT_EQ(
      rif.SetRaptInfo(r.GetBaseInfo(), r.GetHostInfo(), r.GetSecurityInfo(), r.GetAdvanceInfo()),
      0);
  mylist<CRaptInfo> list;
  ASSERT_EQ(rif.GetRaptInfoList(&list), 0);
  ASSERT_EQ(list.count, 1);
  char ip[16];
  EXPECT_STREQ(GetIPString(ip, list.data[0].GetIp()), "10.0.0.1");
  EXPECT_TRUE(list.data[0] == list.data[0]);

  const std::string path = dir + "/terms.xml";
  ASSERT_EQ(CreateTermManageFile(path.c_str(), list), 0);
  mylist<CRaptInfo> back;
  int skipped = -1;
  ASSERT_EQ(ReadTermManageFile(path.c_str(), &back, &skipped), 0);
  ASSERT_EQ(CRaptIF::WriteTermInfoList(path.c_str(), &back, &skipped), 0);
  // The list holds two records: ReadTermManageFile appended one, and WriteTermInfoList appended
  // the same file's record again to the list that already held it.
  EXPECT_EQ(back.count, 2);
  EXPECT_STREQ(back.data[1].GetTitle(), "desk");
  // Both ways of releasing a list's buffer are exported: RaptFree on the data, or the list's own
  // Free.
  RaptFree(list.data);
  back.Free();

  CAPPInfo app("x.sb2", AppTypeSB2, "T", 0x0105);
  char version[8];
  EXPECT_STREQ(app.GetVersion(version), "1.05");
  EXPECT_FALSE(app != app);
  rif.DeleteHWnd();
  std::filesystem::remove_all(dir);
}

}  // namespace
