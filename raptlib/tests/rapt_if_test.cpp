/*
 * Tests CRaptIF against the process's CUpdateManager. The fixture sets the watch folder in the
 * registry and places two applications there before it creates the interface. Each test seeds
 * terminal records straight into the store with StoreTerminalList, calls the interface, and checks
 * the result codes, the stored list, and the notifications a NotifySink receives after NotifyHWnd.
 * A notification is the pair (1, address) when one fixed address changed, and (1, 0) for a DHCP
 * record or a whole-list change. Further tests cover the terminal-management file in both
 * directions, CP932 file names, and reading that file while no manager runs.
 */
#include "raptlib/rapt_if.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/registered_message.h"
#include "platform/registry.h"
#include "raptlib/term_manage_file.h"
#include "raptlib/tests/rapt_test_util.h"
#include "raptlib/update_manager.h"

namespace {

using rapttest::DhcpRecord;
using rapttest::FixedRecord;
using rapttest::Ip;
using rapttest::kMustArrive;
using rapttest::kMustNotArrive;
using rapttest::NotifySink;
using rapttest::TestEnv;
using rapttest::WriteAll;

// Two-byte versions as {first, second}, matching the 1.00 and 2.00 that Sb2Bytes and Sb3Bytes
// write.
const unsigned char kV10[2] = {1, 0};
const unsigned char kV20[2] = {2, 0};

// The process's manager started on a private environment whose watch folder
// holds "Alpha.sb2" (v1.00) and "Beta.sb3" (v2.00, QK-T4); stopped after
// each test.
class RaptIF : public ::testing::Test {
 protected:
  void SetUp() override {
    // The WatchFolder value is written before the CRaptIF is constructed, so the manager it leaves
    // started scans env.apps() with the two files already there.
    qk::reg::Registry reg(qk::reg::Hive::kCurrentUser);
    ASSERT_TRUE(reg.CreateKey(kRaptRegistryKey));
    ASSERT_TRUE(reg.WriteString(kRaptRegistryKey, "WatchFolder", env.apps()));
    WriteAll(env.apps() + "/Alpha.sb2", rapttest::Sb2Bytes("Alpha", 1, 0));
    WriteAll(env.apps() + "/Beta.sb3", rapttest::Sb3Bytes("Beta", 2, 0, 0, 0, 0));
    rif = std::make_unique<CRaptIF>();
  }
  // The interface goes first, and the manager is then stopped explicitly, because destroying a
  // CRaptIF leaves it running; each test therefore starts from a stopped manager.
  void TearDown() override {
    rif.reset();
    CUpdateManager::Instance().Stop();
  }

  // Copies the records out and releases the library buffer with RaptFree, so callers get values
  // and no buffer is leaked.
  std::vector<CRaptInfo> Terminals() {
    mylist<CRaptInfo> list;
    EXPECT_EQ(rif->GetRaptInfoList(&list), 0);
    std::vector<CRaptInfo> out(list.data, list.data + list.count);
    RaptFree(list.data);
    return out;
  }
  void Store(const std::vector<CRaptInfo>& records) {
    ASSERT_EQ(CUpdateManager::Instance().StoreTerminalList(records, 0), 0);
  }
  // Every registration must return the id of the registered message "_RAPT_UNIQUE_MESSAGE_ID_",
  // which is what the sink listens for.
  void Register(NotifySink& sink) {
    uint32_t id = 0;
    ASSERT_EQ(rif->NotifyHWnd(sink.hwnd(), &id), 0);
    EXPECT_EQ(id, qk::RegisterWindowMessage("_RAPT_UNIQUE_MESSAGE_ID_"));
  }

  TestEnv env;
  std::unique_ptr<CRaptIF> rif;
};

// Applications are listed as Alpha.sb2 and then Beta.sb3; the flag-0 SB3 file has model group 1.
// Registering the same window again returns RAPT_DUPLICATE.
TEST_F(RaptIF, LifetimeAndLists) {
  EXPECT_EQ(std::string(rif->GetFolderPath()), env.apps());
  EXPECT_TRUE(CUpdateManager::Instance().started());
  {
    CRaptIF other;
    CRaptIF copy(other);
  }
  EXPECT_TRUE(CUpdateManager::Instance().started());  // destruction leaves it running

  mylist<CAPPInfo> apps;
  ASSERT_EQ(rif->GetAPPInfoList(&apps), 0);
  ASSERT_EQ(apps.count, 2);
  EXPECT_STREQ(apps.data[0].GetFilename(), "Alpha.sb2");
  EXPECT_EQ(apps.data[1].GetModel(), ModelGroup1);
  RaptFree(apps.data);

  NotifySink sink;
  Register(sink);
  uint32_t id = 0;
  EXPECT_EQ(rif->NotifyHWnd(sink.hwnd(), &id), RAPT_DUPLICATE);

  // A copy made while the manager is stopped does not start it.
  CUpdateManager::Instance().Stop();
  CRaptIF copy(*rif);
  EXPECT_FALSE(CUpdateManager::Instance().started());
  mylist<CRaptInfo> list;
  EXPECT_EQ(copy.GetRaptInfoList(&list), RAPT_READ_FAILED);
}

// A lookup by address needs exactly one visible record. The address stored twice and the hidden
// record both give RAPT_NOT_FOUND, yet the hidden record is still found by MAC address. The output
// pointers may be null.
TEST_F(RaptIF, GetByAddressMacAndNickname) {
  const CAPPInfo alpha("Alpha.sb2", AppTypeSB2, "Alpha", kV10, 0);
  CRaptInfo a = FixedRecord(Ip(10, 0, 0, 1), 3, alpha);
  CRaptInfo hidden = FixedRecord(Ip(10, 0, 0, 2), 1);
  hidden.GetBaseInfo().monitorState = MONITOR_STATE_HIDDEN;
  CRaptInfo twin = FixedRecord(Ip(10, 0, 0, 9));
  Store({a, hidden, twin, twin, DhcpRecord("walker", 0x31)});

  CAPPInfo app;
  int16_t priority = 0;
  int state = 0;
  ASSERT_EQ(rif->GetAPPInfo(Ip(10, 0, 0, 1), &app, &priority, &state), 0);
  EXPECT_TRUE(app == alpha);
  EXPECT_EQ(priority, 3);
  EXPECT_EQ(state, STATE_NO_NEW_APP);  // as stored
  EXPECT_EQ(rif->GetAPPInfo(Ip(10, 0, 0, 1), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(rif->GetAPPInfo(Ip(10, 0, 0, 9), &app, &priority, &state), RAPT_NOT_FOUND);  // two
  EXPECT_EQ(rif->GetAPPInfo(Ip(10, 0, 0, 2), &app, &priority, &state), RAPT_NOT_FOUND);  // hidden
  EXPECT_EQ(rif->GetAPPInfoByMac(hidden.GetHostInfo().MACAddress, &app, &priority, &state), 0);
  EXPECT_EQ(priority, 1);
  EXPECT_EQ(rif->GetAPPInfoByNickname("walker", &app, &priority, &state), 0);
  EXPECT_TRUE(app.IsInvalid());
  // Nicknames must match in full; a prefix finds nothing.
  EXPECT_EQ(rif->GetAPPInfoByNickname("walk", &app, &priority, &state), RAPT_NOT_FOUND);
}

// The reported application has no file name and an unknown model, yet it matches the assigned
// Alpha 1.00, so the state becomes STATE_UP_TO_DATE and the address is notified.
TEST_F(RaptIF, SetAppInfoRecordsTheCurrentApplication) {
  const CAPPInfo alpha("Alpha.sb2", AppTypeSB2, "Alpha", kV10, 0);
  Store({FixedRecord(Ip(10, 0, 0, 1), 0, alpha), DhcpRecord("walker", 0x31)});
  NotifySink sink;
  Register(sink);

  // A terminal reports the application (no file name, as queries carry).
  CAPPInfo reported("", AppTypeSB2, "Alpha", kV10, ModelUnknown);
  ASSERT_EQ(rif->SetAPPInfo(Ip(10, 0, 0, 1), reported), 0);
  EXPECT_EQ(sink.Next(kMustArrive), std::make_pair(uint64_t{1}, uint64_t{Ip(10, 0, 0, 1)}));
  int state = -1;
  ASSERT_EQ(rif->GetAPPInfo(Ip(10, 0, 0, 1), nullptr, nullptr, &state), 0);
  EXPECT_EQ(state, STATE_UP_TO_DATE);
  // Already the current one: nothing written, nobody told.
  ASSERT_EQ(rif->SetAPPInfo(Ip(10, 0, 0, 1), reported), 0);
  EXPECT_FALSE(sink.Next(kMustNotArrive));

  EXPECT_EQ(rif->SetAPPInfo(Ip(10, 0, 0, 7), reported), RAPT_NOT_FOUND);
  // The DHCP record has no fixed address, so its notification carries 0. Setting an empty CAPPInfo
  // by MAC address clears the current application.
  ASSERT_EQ(rif->SetAPPInfoByNickname("walker", reported), 0);
  EXPECT_EQ(sink.Next(kMustArrive), std::make_pair(uint64_t{1}, uint64_t{0}));
  ASSERT_EQ(rif->SetAPPInfoByMac(Terminals()[1].GetHostInfo().MACAddress, CAPPInfo()), 0);
  CAPPInfo cur;
  Terminals()[1].GetCurInfo(&cur);
  EXPECT_TRUE(cur.IsInvalid());
}

// The name "alpha.SB2" is matched to the store's "Alpha.sb2" regardless of case, and the stored
// file name, model and version come from the store's entry; the state stays STATE_CUR_UNKNOWN
// until a terminal reports.
TEST_F(RaptIF, SetRaptInfoByAddress) {
  NotifySink sink;
  Register(sink);
  // A new address: appended, told with that address.
  ASSERT_EQ(rif->SetRaptInfo(Ip(10, 0, 0, 5), "desk 5", 2, "alpha.SB2"), 0);
  EXPECT_EQ(sink.Next(kMustArrive), std::make_pair(uint64_t{1}, uint64_t{Ip(10, 0, 0, 5)}));
  CAPPInfo app;
  int16_t priority = 0;
  int state = 0;
  ASSERT_EQ(rif->GetAPPInfo(Ip(10, 0, 0, 5), &app, &priority, &state), 0);
  EXPECT_STREQ(app.GetFilename(), "Alpha.sb2");  // the store's entry
  EXPECT_EQ(app.GetModel(), ModelGroup0);
  EXPECT_EQ(priority, 2);
  EXPECT_EQ(state, STATE_CUR_UNKNOWN);

  // A name the store does not hold keeps the earlier assignment.
  ASSERT_EQ(rif->SetRaptInfo(Ip(10, 0, 0, 5), "renamed", 1, "Missing.sb2"), 0);
  ASSERT_EQ(rif->GetAPPInfo(Ip(10, 0, 0, 5), &app, &priority, &state), 0);
  EXPECT_STREQ(app.GetFilename(), "Alpha.sb2");
  EXPECT_EQ(priority, 1);
  EXPECT_STREQ(Terminals()[0].GetTitle(), "renamed");
  // No name: no application.
  ASSERT_EQ(rif->SetRaptInfo(Ip(10, 0, 0, 5), "renamed", 1, nullptr), 0);
  ASSERT_EQ(rif->GetAPPInfo(Ip(10, 0, 0, 5), &app, &priority, &state), 0);
  EXPECT_TRUE(app.IsInvalid());
  EXPECT_EQ(state, STATE_NO_NEW_APP);

  EXPECT_EQ(rif->DeleteRaptInfo(Ip(10, 0, 0, 5)), 0);
  EXPECT_EQ(rif->DeleteRaptInfo(Ip(10, 0, 0, 5)), RAPT_NOT_FOUND);
}

// A new application given only by file name is completed from the store's entry: its title,
// version and model.
TEST_F(RaptIF, SetRaptInfoByParts) {
  CRaptInfo r = DhcpRecord("scanner", 0x44);
  // Assigned by file name: the store's title, version and model replace it.
  r.GetBaseInfo().newApp = CAPPInfo("BETA.SB3", AppTypeSB3, "", nullptr, ModelUnknown);
  ASSERT_EQ(
      rif->SetRaptInfo(r.GetBaseInfo(), r.GetHostInfo(), r.GetSecurityInfo(), r.GetAdvanceInfo()),
      0);
  CAPPInfo app;
  ASSERT_EQ(rif->GetAPPInfoByMac(r.GetHostInfo().MACAddress, &app, nullptr, nullptr), 0);
  EXPECT_TRUE(app == CAPPInfo("Beta.sb3", AppTypeSB3, "Beta", kV20, ModelGroup1));
  // The same MAC address again: replaced, not appended.
  std::strcpy(r.GetBaseInfo().comment, "second");
  ASSERT_EQ(
      rif->SetRaptInfo(r.GetBaseInfo(), r.GetHostInfo(), r.GetSecurityInfo(), r.GetAdvanceInfo()),
      0);
  ASSERT_EQ(Terminals().size(), 1u);
  EXPECT_STREQ(Terminals()[0].GetTitle(), "second");
  // Deleting by nickname removed the only record, so the same MAC address then finds nothing.
  EXPECT_EQ(rif->DeleteRaptInfoByNickname("scanner"), 0);
  EXPECT_EQ(rif->DeleteRaptInfoByMac(r.GetHostInfo().MACAddress), RAPT_NOT_FOUND);
}

TEST_F(RaptIF, SetRaptInfoListRebuildsAndReplaces) {
  Store({FixedRecord(Ip(10, 0, 0, 99))});
  NotifySink sink;
  Register(sink);
  mylist<CRaptInfo> list;
  CRaptInfo a = FixedRecord(Ip(10, 0, 0, 1), 0, CAPPInfo("alpha.sb2", AppTypeSB2, "", nullptr, -1));
  a.GetBaseInfo().curApp = CAPPInfo("x", AppTypeSB2, "Alpha", kV10, 0);
  list.Add(a);
  list.Add(DhcpRecord("walker", 0x31));
  ASSERT_EQ(rif->SetRaptInfoList(&list), 0);
  EXPECT_EQ(sink.Next(kMustArrive), std::make_pair(uint64_t{1}, uint64_t{0}));
  // Rebuilt in place: the store's application, STATE recomputed.
  CAPPInfo app;
  list.data[0].GetNewInfo(&app);
  EXPECT_STREQ(app.GetTitle(), "Alpha");
  EXPECT_EQ(list.data[0].GetState(), STATE_UP_TO_DATE);
  EXPECT_EQ(list.data[1].GetState(), STATE_NO_NEW_APP);
  std::vector<CRaptInfo> stored = Terminals();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[0] == list.data[0]);
  list.Free();

  // A list of 1025 records is refused with RAPT_WRITE_FAILED, and the two stored records stay.
  for (int i = 0; i < 1025; ++i) list.Add(CRaptInfo());
  EXPECT_EQ(rif->SetRaptInfoList(&list), RAPT_WRITE_FAILED);
  list.Free();
  EXPECT_EQ(Terminals().size(), 2u);
}

TEST_F(RaptIF, TerminalManagementFileBothWays) {
  // Five valid entries and two invalid ones replace the store.
  std::vector<CRaptInfo> records;
  for (int i = 0; i < 7; ++i) {
    CRaptInfo r =
        FixedRecord(Ip(10, 0, 1, i + 1), 1, CAPPInfo("Alpha.sb2", AppTypeSB2, "Alpha", kV10, 0));
    if (i == 2 || i == 5) r.GetHostInfo().TMModel = 2;  // refused by the reader
    records.push_back(r);
  }
  const std::string path = env.root() + "/terms.xml";
  ASSERT_EQ(CreateTermManageFile(path, records.data(), int(records.size())), 0);
  Store({FixedRecord(Ip(10, 9, 9, 9))});
  NotifySink sink;
  Register(sink);
  ASSERT_EQ(rif->WriteTermInfoFile(path.c_str()), 0);
  EXPECT_EQ(sink.Next(kMustArrive), std::make_pair(uint64_t{1}, uint64_t{0}));
  std::vector<CRaptInfo> stored = Terminals();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[4].GetIp(), Ip(10, 0, 1, 7));
  EXPECT_EQ(stored[0].GetState(), STATE_CUR_UNKNOWN);  // the application is in the store

  // The store written out and read back into a list.
  const std::string out = env.root() + "/out.xml";
  ASSERT_EQ(rif->ReadTermInfoFile(out.c_str()), 0);
  mylist<CRaptInfo> list;
  int skipped = -1;
  ASSERT_EQ(CRaptIF::WriteTermInfoList(out.c_str(), &list, &skipped), 0);
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(list.count, 5);
  list.Free();

  // A target in a missing folder and a missing source each fail without touching the store, which
  // still holds five records.
  EXPECT_EQ(rif->ReadTermInfoFile((env.root() + "/missing/x.xml").c_str()), RAPT_FILE_WRITE_FAILED);
  EXPECT_EQ(rif->WriteTermInfoFile((env.root() + "/none.xml").c_str()), RAPT_FILE_READ_FAILED);
  EXPECT_EQ(Terminals().size(), 5u);
}

// Two scans must each log a refused name only once, with a message that mentions CP932. The name
// in CP932 is what GetAPPInfoList returns and what SetRaptInfo accepts.
TEST_F(RaptIF, ApplicationNamesAreCp932FromTheFolderToTheFile) {
  // "テスト.sb2" on the file system (UTF-8); Hangul and the WAVE DASH have no
  // CP932 code of their own, so those two files cannot be named to a
  // terminal.
  const std::string test_sb2 = "\x83\x65\x83\x58\x83\x67.sb2";  // CP932
  WriteAll(env.apps() + "/\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88.sb2",
           rapttest::Sb2Bytes("Test", 3, 1));
  WriteAll(env.apps() + "/\xed\x95\x9c.sb2", rapttest::Sb2Bytes("Hangul", 1, 0));
  WriteAll(env.apps() + "/a\xe3\x80\x9c.sb2", rapttest::Sb2Bytes("Wave", 1, 0));
  testing::internal::CaptureStderr();
  CUpdateManager::Instance().ScanWatchFolder();
  CUpdateManager::Instance().ScanWatchFolder();
  const std::string said = testing::internal::GetCapturedStderr();
  for (const char* refused : {"\"\xed\x95\x9c.sb2\"", "\"a\xe3\x80\x9c.sb2\""}) {
    const std::size_t at = said.find(refused);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(refused, at + 1), std::string::npos) << "said once: " << said;
  }
  EXPECT_NE(said.find("CP932"), std::string::npos) << said;

  mylist<CAPPInfo> apps;
  ASSERT_EQ(rif->GetAPPInfoList(&apps), 0);
  std::vector<std::string> names;
  for (int i = 0; i < apps.count; ++i) names.push_back(apps.data[i].GetFilename());
  apps.Free();
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha.sb2", test_sb2, "Beta.sb3"}));

  // Assigned by its CP932 name, written to the terminal-management file as
  // Shift_JIS and read back to the same assignment.
  Store({FixedRecord(Ip(10, 0, 0, 7))});  // a terminal model and a MAC address, as the file needs
  ASSERT_EQ(rif->SetRaptInfo(Ip(10, 0, 0, 7), "jp", 0, test_sb2.c_str()), 0);
  ASSERT_EQ(Terminals().size(), 1u);
  EXPECT_EQ(Terminals()[0].GetState(), STATE_CUR_UNKNOWN);
  const std::string path = env.root() + "/jp.xml";
  // The file carries the name as raw Shift_JIS bytes, and reading it back finds the same store
  // entry, with version 0x0301.
  ASSERT_EQ(rif->ReadTermInfoFile(path.c_str()), 0);
  EXPECT_NE(rapttest::ReadAll(path).find("<filename>" + test_sb2 + "</filename>"),
            std::string::npos);
  mylist<CRaptInfo> list;
  int skipped = -1;
  ASSERT_EQ(CRaptIF::WriteTermInfoList(path.c_str(), &list, &skipped), 0);
  EXPECT_EQ(skipped, 0);
  ASSERT_EQ(list.count, 1);
  CAPPInfo assigned;
  list.data[0].GetNewInfo(&assigned);
  EXPECT_EQ(list.data[0].GetState(), STATE_CUR_UNKNOWN) << "found in the application store";
  list.Free();
  EXPECT_EQ(std::string(assigned.GetFilename()), test_sb2);
  EXPECT_EQ(assigned.GetVersion(), 0x0301);
}

// WriteTermInfoList is static and leaves the manager stopped. With no application store, a named
// application is kept but flagged STATE_FILE_MISSING.
TEST(RaptIFWithoutManager, ReadsTheFileWithoutStartingAnything) {
  TestEnv env;
  std::vector<CRaptInfo> records = {
      FixedRecord(Ip(10, 0, 0, 1), 1, CAPPInfo("Alpha.sb2", AppTypeSB2, "Alpha", kV10, 0)),
      DhcpRecord("walker", 0x31)};
  const std::string path = env.root() + "/terms.xml";
  ASSERT_EQ(CreateTermManageFile(path, records.data(), 2), 0);
  mylist<CRaptInfo> list;
  int skipped = -1;
  ASSERT_EQ(CRaptIF::WriteTermInfoList(path.c_str(), &list, &skipped), 0);
  EXPECT_FALSE(CUpdateManager::Instance().started());
  ASSERT_EQ(list.count, 2);
  // No application store: the named application shows missing, and stays.
  EXPECT_EQ(list.data[0].GetState(), STATE_CUR_UNKNOWN | STATE_FILE_MISSING);
  CAPPInfo app;
  list.data[0].GetNewInfo(&app);
  EXPECT_STREQ(app.GetFilename(), "Alpha.sb2");
  EXPECT_EQ(list.data[1].GetState(), STATE_NO_NEW_APP);
  list.Free();
  EXPECT_EQ(CRaptIF::WriteTermInfoList((env.root() + "/none.xml").c_str(), &list, &skipped),
            RAPT_FILE_READ_FAILED);
}

}  // namespace
