/*
 * Tests for the shared record store and the update manager built on it, run against the isolated
 * folders and settings that TestEnv provides. The CSharedStore tests open two or three views of
 * one store and check that a write through one is read through another, with capacity limits,
 * file-backed against memory-only storage, and rejection of damaged counts. The Manager fixture
 * starts a CUpdateManager on the test settings and drives terminal look-ups, window notifications,
 * migration of the older record layout, watch-folder scanning and concurrent writers. A NotifySink
 * window receives the posted notifications, read back as pairs of numbers with kMustArrive or
 * kMustNotArrive as the wait.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/byte_fields.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "raptlib/record_codec.h"
#include "raptlib/shared_store.h"
#include "raptlib/tests/rapt_test_util.h"
#include "raptlib/update_manager.h"

namespace {

using rapttest::DhcpRecord;
using rapttest::FixedRecord;
using rapttest::Ip;
using rapttest::kMustArrive;
using rapttest::kMustNotArrive;
using rapttest::NotifySink;
using rapttest::ReadAll;
using rapttest::TestEnv;
using rapttest::WriteAll;

// Returns -1 when stat fails, so a missing file can be told apart from an empty one.
off_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Builds the bytes of an sb2 application file with the given title, major 1 and the given minor
// number; varying the minor keeps otherwise equal files distinct.
std::string Sb2(const std::string& title, uint8_t minor = 0) {
  return rapttest::Sb2Bytes(title, 1, minor);
}

// The fourth and fifth arguments are true here and false in MemoryOnlyStore; the last argument
// reports whether the store was newly made.
TEST(SharedStore, FileBackedStoreIsSharedAndBounded) {
  TestEnv env;
  const std::string path = env.data() + "/s_INFO.bin";
  CSharedStore a;
  bool created = false;
  ASSERT_EQ(a.Open(path, 1024, kRaptInfoSize, true, true, &created), kStoreOk);
  EXPECT_TRUE(created);
  // The file is sized for the full capacity at once: 970760 is 8 header bytes plus 1024 slots of
  // 948 bytes, the record size that WriteOldStore's 824 + 12 + 112 byte split implies.
  EXPECT_EQ(FileSize(path), 970760);
  std::string bytes = ReadAll(path);
  // A new store starts with a count of 0 in its first little-endian word and 100 in its second.
  EXPECT_EQ(qk::LoadU32LE(reinterpret_cast<const uint8_t*>(bytes.data())), 0u);
  EXPECT_EQ(qk::LoadU32LE(reinterpret_cast<const uint8_t*>(bytes.data()) + 4), 100u);
  // Opening an object that already holds an open view is refused rather than silently remapped.
  EXPECT_EQ(a.Open(path, 1024, kRaptInfoSize, true, true), kStoreNoView);

  // A second view of the same file sees what the first wrote.
  CSharedStore b;
  ASSERT_EQ(b.Open(path, 1024, kRaptInfoSize, true, true, &created), kStoreOk);
  EXPECT_FALSE(created);
  std::vector<CRaptInfo> list = {FixedRecord(Ip(1, 1, 1, 1)), DhcpRecord("n", 2)};
  ASSERT_EQ(a.Write(list), kStoreOk);
  std::vector<CRaptInfo> got;
  ASSERT_EQ(b.Read(&got), kStoreOk);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1] == list[1]);

  // Too long: refused, nothing written.
  EXPECT_EQ(a.Write(std::vector<CRaptInfo>(1025)), kStoreFailed);
  ASSERT_EQ(b.Read(&got), kStoreOk);
  EXPECT_EQ(got.size(), 2u);
  // A stored count above the capacity is a damaged store: not read.
  std::vector<uint8_t> raw;
  int count = 0;
  {
    // Corrupts the count word at offset 0 behind the store's back, writing 5000 into a 1024-slot
    // store.
    int fd = ::open(path.c_str(), O_WRONLY);
    uint8_t n[4];
    qk::StoreU32LE(n, 5000);
    ASSERT_EQ(::pwrite(fd, n, 4, 0), 4);
    ::close(fd);
  }
  EXPECT_EQ(b.Read(&got), kStoreFailed);
  // The raw read checks the count against capacity as well, so neither read path returns the
  // damaged data.
  EXPECT_EQ(b.ReadRaw(kRaptInfoSize, &raw, &count), kStoreFailed);
  a.Close();
  // After Close, reads and writes report kStoreNotOpen rather than failing, so a closed view can
  // be told apart from a damaged one.
  EXPECT_EQ(a.Read(&got), kStoreNotOpen);
  EXPECT_EQ(a.Write(list), kStoreNotOpen);

  // An existing store keeps its contents and its version when opened.
  ASSERT_EQ(b.Write(list), kStoreOk);
  b.Close();
  CSharedStore c;
  // c is a new view that did not create the file, yet reads the 2 records b wrote before closing.
  ASSERT_EQ(c.Open(path, 1024, kRaptInfoSize, true, true), kStoreOk);
  ASSERT_EQ(c.Read(&got), kStoreOk);
  EXPECT_EQ(got.size(), 2u);
}

TEST(SharedStore, MemoryOnlyStore) {
  TestEnv env;
  CSharedStore a;
  CSharedStore b;
  // 16 slots of 4-byte values with both flags false: the two views share memory by name and no
  // file appears at the path.
  ASSERT_EQ(a.Open(env.data() + "/w_HWND.bin", 16, 4, false, false), kStoreOk);
  ASSERT_EQ(b.Open(env.data() + "/w_HWND.bin", 16, 4, false, false), kStoreOk);
  EXPECT_EQ(FileSize(env.data() + "/w_HWND.bin"), -1);  // no file
  ASSERT_EQ(a.Write(std::vector<uint32_t>{7, 9}), kStoreOk);
  std::vector<uint32_t> got;
  ASSERT_EQ(b.Read(&got), kStoreOk);
  EXPECT_EQ(got, (std::vector<uint32_t>{7, 9}));
  // 17 values exceed the 16-slot capacity, so the write fails.
  EXPECT_EQ(a.Write(std::vector<uint32_t>(17)), kStoreFailed);
}

TEST(SharedStore, LongPathsGetShortSharedNames) {
  const std::string shortp = "/data/rapt__INFO.bin";
  // A short path is used unchanged as the shared-object name.
  EXPECT_EQ(StoreIpcName(shortp), shortp);
  const std::string longp = "/" + std::string(200, 'd') + "/rapt__INFO.bin";
  const std::string other = "/" + std::string(200, 'e') + "/rapt__INFO.bin";
  // Long paths get a replacement name that is deterministic and differs for different paths, so
  // two long paths never map to one object.
  EXPECT_NE(StoreIpcName(longp), longp);
  EXPECT_NE(StoreIpcName(longp), StoreIpcName(other));
  EXPECT_EQ(StoreIpcName(longp), StoreIpcName(longp));
  TestEnv env;
  // The 120-character folder makes the full store path long enough to need the short name, and
  // Open must still succeed.
  const std::string deep = env.data() + "/" + std::string(120, 'x');
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  CSharedStore s;
  EXPECT_EQ(s.Open(deep + "/rapt__APP.bin", 128, kAppInfoSize, false, true), kStoreOk);
}

class Manager : public ::testing::Test {
 protected:
  void Start() { m.Start(env.settings()); }
  // Fails the test through EXPECT_EQ if the list cannot be read, while still returning whatever
  // was filled in.
  std::vector<CRaptInfo> Terminals() {
    std::vector<CRaptInfo> list;
    EXPECT_EQ(m.GetTerminalList(&list), 0);
    return list;
  }
  TestEnv env;
  CUpdateManager m;
};

TEST_F(Manager, StoresClosedAnswerTwo) {
  CRaptInfo r;
  std::vector<CRaptInfo> list;
  // Before Start no store is open, so every store-backed call answers RAPT_READ_FAILED.
  EXPECT_EQ(m.GetTerminalList(&list), RAPT_READ_FAILED);
  EXPECT_EQ(m.FindByIp(1, &r, true), RAPT_READ_FAILED);
  EXPECT_EQ(m.SetByIp(1, r, true, true), RAPT_READ_FAILED);
  EXPECT_EQ(m.StoreTerminalList(list, 0), RAPT_READ_FAILED);
  EXPECT_EQ(m.FindAppByFilename("a", nullptr), RAPT_READ_FAILED);
  // A null filename is rejected before any store access, giving RAPT_NO_NAME instead of the read
  // failure.
  EXPECT_EQ(m.FindAppByFilename(nullptr, nullptr), RAPT_NO_NAME);
  uint32_t id = 0;
  EXPECT_EQ(m.NotifyHWnd(5, &id), RAPT_READ_FAILED);
  // The window is registered before the store write fails, so a second registration of the same
  // handle is a duplicate.
  EXPECT_EQ(m.NotifyHWnd(5, &id), RAPT_DUPLICATE);  // the failed one still counts
}

TEST_F(Manager, LookUpsAndChanges) {
  Start();
  NotifySink sink;
  uint32_t id = 0;
  ASSERT_EQ(m.NotifyHWnd(sink.hwnd(), &id), 0);
  EXPECT_EQ(id, CUpdateManager::MessageId());

  CRaptInfo twin = FixedRecord(Ip(10, 0, 0, 5));
  CRaptInfo hidden = FixedRecord(Ip(10, 0, 0, 6));
  hidden.GetBaseInfo().monitorState = MONITOR_STATE_HIDDEN | 1;
  ASSERT_EQ(
      m.StoreTerminalList({twin, twin, hidden, DhcpRecord("hh", 9), DhcpRecord("hh2", 10)}, 77), 0);
  // StoreTerminalList posts code 1 with the caller's value 77 as the second number.
  EXPECT_EQ(sink.Next(kMustArrive), std::make_pair(uint64_t{1}, uint64_t{77}));

  CRaptInfo r;
  // Two fixed-address records with one address: ambiguous.
  EXPECT_EQ(m.FindByIp(Ip(10, 0, 0, 5), &r, true), RAPT_NOT_FOUND);
  EXPECT_EQ(m.DeleteByIp(Ip(10, 0, 0, 5), true), RAPT_NOT_FOUND);
  EXPECT_EQ(m.SetByIp(Ip(10, 0, 0, 5), twin, true, true), RAPT_NOT_FOUND);
  // The monitor bit hides a record only from the look-ups that honour it.
  EXPECT_EQ(m.FindByIp(Ip(10, 0, 0, 6), &r, true), RAPT_NOT_FOUND);
  // With the last argument false the hidden bit is ignored, and FindByMac never honours it.
  EXPECT_EQ(m.FindByIp(Ip(10, 0, 0, 6), &r, false), 0);
  EXPECT_EQ(m.FindByMac(hidden.GetHostInfo().MACAddress, &r), 0);
  EXPECT_EQ(r.GetIp(), Ip(10, 0, 0, 6));
  EXPECT_EQ(m.FindByNickname("hh", &r, true), 0);
  // Nickname look-up needs an exact match: "h" does not match "hh".
  EXPECT_EQ(m.FindByNickname("h", &r, true), RAPT_NOT_FOUND);

  // Replacing writes, recomputes STATE and notifies the address.
  CRaptInfo changed = hidden;
  std::strcpy(changed.GetBaseInfo().comment, "moved");
  changed.GetBaseInfo().state = 0;
  ASSERT_EQ(m.SetByIp(Ip(10, 0, 0, 6), changed, false, false), 0);
  EXPECT_EQ(sink.Next(kMustArrive), std::make_pair(uint64_t{1}, uint64_t{Ip(10, 0, 0, 6)}));
  ASSERT_EQ(m.FindByIp(Ip(10, 0, 0, 6), &r, false), 0);
  EXPECT_STREQ(r.GetTitle(), "moved");
  // The state written as 0 is not kept; SetByIp recomputes it, here to STATE_NO_NEW_APP. GetTitle
  // returns the comment text set above.
  EXPECT_EQ(r.GetState(), STATE_NO_NEW_APP);
  // The same record again: nothing written, nobody told.
  ASSERT_EQ(m.SetByIp(Ip(10, 0, 0, 6), r, false, false), 0);
  // r is what was just read back, so it equals the stored record and no notification follows.
  EXPECT_FALSE(sink.Next(kMustNotArrive));

  // Unknown address: 1 without appending; appended otherwise.
  CRaptInfo fresh = FixedRecord(Ip(10, 0, 0, 7));
  // With the third argument false an unknown address is not appended, so nothing changes.
  EXPECT_EQ(m.SetByIp(Ip(10, 0, 0, 7), fresh, false, true), RAPT_NOT_FOUND);
  ASSERT_EQ(m.SetByIp(Ip(10, 0, 0, 7), fresh, true, true), 0);
  EXPECT_EQ(sink.Next(kMustArrive), std::make_pair(uint64_t{1}, uint64_t{Ip(10, 0, 0, 7)}));
  EXPECT_EQ(m.AddTerminal(fresh, false), RAPT_DUPLICATE);
  EXPECT_EQ(Terminals().size(), 6u);

  // By nickname and by MAC address.
  CRaptInfo dhcp = DhcpRecord("hh", 9);
  std::strcpy(dhcp.GetBaseInfo().systemVer, "S1");
  std::strcpy(dhcp.GetBaseInfo().comment, "dhcp");
  ASSERT_EQ(m.SetByNickname("hh", dhcp, false, true), 0);
  // A nickname change posts code 1 with 0 as the second value rather than an address.
  EXPECT_EQ(sink.Next(kMustArrive), std::make_pair(uint64_t{1}, uint64_t{0}));
  ASSERT_EQ(m.SetByMac(dhcp.GetHostInfo().MACAddress, dhcp, false), 0);  // equal: no write
  EXPECT_EQ(m.DeleteByNickname("hh", true), 0);
  EXPECT_EQ(m.DeleteByNickname("hh", true), RAPT_NOT_FOUND);
  EXPECT_EQ(m.DeleteByMac(fresh.GetHostInfo().MACAddress), 0);
  EXPECT_EQ(m.DeleteByIp(Ip(10, 0, 0, 6), false), 0);
  EXPECT_EQ(Terminals().size(), 3u);

  // The store holds 1024 records.
  EXPECT_EQ(m.StoreTerminalList(std::vector<CRaptInfo>(1025), 0), RAPT_WRITE_FAILED);
  ASSERT_EQ(m.StoreTerminalList(std::vector<CRaptInfo>(1024), 0), 0);
  // The store is exactly full at 1024, so adding one more fails to write and the count stays 1024.
  EXPECT_EQ(m.AddTerminal(fresh, true), RAPT_WRITE_FAILED);
  EXPECT_EQ(Terminals().size(), 1024u);
}

TEST_F(Manager, WindowRegistration) {
  Start();
  NotifySink sink;
  // Windows of processes that have ended fill the store.
  auto gone =
      qk::Process::SpawnPath(std::string(std::getenv("QK_TEST_BIN_DIR")) + "/rapt_store_peer", {});
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->Wait(30000).has_value());
  const uint32_t dead_pid = uint32_t(gone->pid());
  {
    CSharedStore windows;
    ASSERT_EQ(windows.Open(env.data() + "/rapt__HWND.bin", 16, 4, false, false), kStoreOk);
    std::vector<uint32_t> dead;
    // Every one of the 16 window slots gets a value with the ended process's ID above bit 10, so
    // the store looks full.
    for (uint32_t i = 0; i < 16; ++i) dead.push_back(dead_pid << 10 | i);
    ASSERT_EQ(windows.Write(dead), kStoreOk);
  }
  uint32_t id = 0;
  // Registration still succeeds, so slots belonging to ended processes are reused instead of
  // counting as full.
  ASSERT_EQ(m.NotifyHWnd(sink.hwnd(), &id), 0);
  EXPECT_EQ(m.NotifyHWnd(sink.hwnd(), &id), RAPT_DUPLICATE);
  m.PostNotify(2, 5);
  EXPECT_EQ(sink.Next(kMustArrive), std::make_pair(uint64_t{2}, uint64_t{5}));

  // Deregistered: no more notifications, and a window may register again.
  m.DeleteHWnd();
  m.PostNotify(2, 6);
  EXPECT_FALSE(sink.Next(kMustNotArrive));
  EXPECT_EQ(m.NotifyHWnd(sink.hwnd(), &id), 0);
}

// An old store file of `n` records in the earlier 936-byte form.
void WriteOldStore(const std::string& path, int n) {
  // Layout: a 4-byte little-endian count followed by n records of 936 bytes.
  std::string file(4 + 936 * std::size_t(n), '\0');
  qk::StoreU32LE(reinterpret_cast<uint8_t*>(&file[0]), uint32_t(n));
  for (int i = 0; i < n; ++i) {
    CRaptInfo r = FixedRecord(Ip(192, 168, 1, 10 + i), int16_t(i));
    std::strcpy(r.GetBaseInfo().systemVer, "dropped");
    uint8_t rec[kRaptInfoSize];
    EncodeRecord(r, rec);
    // The earlier form is the same without the 12-byte system version.
    std::memcpy(&file[4 + 936 * std::size_t(i)], rec, 824);
    std::memcpy(&file[4 + 936 * std::size_t(i) + 824], rec + 836, 112);
  }
  WriteAll(path, file);
}

TEST_F(Manager, OldStoreIsMigratedOnce) {
  const std::string old = env.data() + "/rapt__RAPT.bin";
  WriteOldStore(old, 3);
  const std::string before = ReadAll(old);
  Start();
  std::vector<CRaptInfo> list = Terminals();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].GetIp(), Ip(192, 168, 1, 12));
  EXPECT_EQ(list[2].GetPriority(), 2);
  // The system version did not exist in the old layout, so the migrated record has it empty, while
  // fields on both sides of the gap, such as priority 2 for i = 2, keep their values.
  EXPECT_STREQ(list[2].GetSystemVer(), "");
  EXPECT_EQ(list[2].GetHostInfo().TMModel, 10);
  EXPECT_EQ(list[2].GetHostInfo().MACAddress[5], 12);
  // Migration reads the old file and writes it nowhere, so its bytes stay identical.
  EXPECT_EQ(ReadAll(old), before);  // left in place, unchanged

  m.Stop();
  // The old file now holds 1 record, but the migrated store already exists, so the restart still
  // shows the earlier 3 records and no second import happens.
  WriteOldStore(old, 1);
  Start();
  EXPECT_EQ(Terminals().size(), 3u);
}

TEST_F(Manager, ScanFollowsTheWatchFolder) {
  const unsigned char v10[2] = {1, 0};
  WriteAll(env.apps() + "/a.sb2", Sb2("Alpha"));
  WriteAll(env.apps() + "/B.SB2", Sb2("Beta"));
  WriteAll(env.apps() + "/c.sb3", rapttest::Sb3Bytes("Gamma", 1, 0, 0, 0, 0));
  // A file with the right extension but no valid header is not listed, so only 3 of the 4 files
  // count.
  WriteAll(env.apps() + "/junk.sb2", "not an application");
  Start();
  std::vector<CAPPInfo> apps;
  ASSERT_EQ(m.GetAppList(&apps), 0);
  ASSERT_EQ(apps.size(), 3u);
  // The expected positions match a byte-wise ordering, in which upper-case B.SB2 comes before
  // a.sb2.
  EXPECT_STREQ(apps[0].GetFilename(), "B.SB2");
  EXPECT_STREQ(apps[2].GetFilename(), "c.sb3");
  CAPPInfo found;
  // Filename look-up ignores case: "C.SB3" finds c.sb3.
  EXPECT_EQ(m.FindAppByFilename("C.SB3", &found), 0);
  EXPECT_EQ(found.GetModel(), ModelGroup1);
  EXPECT_EQ(m.FindAppByFilename("d.sb3", &found), RAPT_NOT_FOUND);

  // A terminal assigned "a.sb2", up to date.
  CRaptInfo t = FixedRecord(Ip(10, 0, 0, 1), 0, CAPPInfo("a.sb2", AppTypeSB2, "Alpha", v10, 0));
  t.GetBaseInfo().curApp = t.GetBaseInfo().newApp;
  ASSERT_EQ(m.AddTerminal(t, false), 0);
  CRaptInfo r;
  ASSERT_EQ(m.FindByIp(Ip(10, 0, 0, 1), &r, true), 0);
  // newApp equals curApp and its file is present, so the computed state is STATE_UP_TO_DATE.
  EXPECT_EQ(r.GetState(), STATE_UP_TO_DATE);

  NotifySink sink;
  uint32_t id = 0;
  ASSERT_EQ(m.NotifyHWnd(sink.hwnd(), &id), 0);
  // A rescan that changes nothing tells nobody.
  m.ScanWatchFolder();
  EXPECT_FALSE(sink.Next(kMustNotArrive));

  // A file copied in: rescanned by the watch thread, applications told.
  WriteAll(env.apps() + "/d.sb2", Sb2("Delta"));
  // The second value is the application count after the rescan: 3 plus d.sb2 makes 4.
  EXPECT_EQ(sink.Next(kMustArrive), std::make_pair(uint64_t{kNotifyApps}, uint64_t{4}));

  // The terminal's file goes: its STATE shows it, the assignment stays.
  ASSERT_EQ(::unlink((env.apps() + "/a.sb2").c_str()), 0);
  // The deletion drops the count to 3 and changes the terminal's state, so the code includes
  // states.
  EXPECT_EQ(sink.Next(kMustArrive), std::make_pair(uint64_t{kNotifyAppsAndStates}, uint64_t{3}));
  ASSERT_EQ(m.FindByIp(Ip(10, 0, 0, 1), &r, true), 0);
  EXPECT_EQ(r.GetState(), STATE_FILE_MISSING);
  CAPPInfo assigned;
  r.GetNewInfo(&assigned);
  EXPECT_STREQ(assigned.GetFilename(), "a.sb2");
  // It comes back: up to date again.
  WriteAll(env.apps() + "/a.sb2", Sb2("Alpha"));
  EXPECT_EQ(sink.Next(kMustArrive), std::make_pair(uint64_t{kNotifyAppsAndStates}, uint64_t{4}));
  ASSERT_EQ(m.FindByIp(Ip(10, 0, 0, 1), &r, true), 0);
  EXPECT_EQ(r.GetState(), STATE_UP_TO_DATE);
}

TEST_F(Manager, AFileStillBeingWrittenWaitsForItsWriter) {
  Start();
  NotifySink sink;
  uint32_t id = 0;
  ASSERT_EQ(m.NotifyHWnd(sink.hwnd(), &id), 0);
  // The header is complete long before the copy ends.
  const std::string path = env.apps() + "/big.sb2";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string head = Sb2("Big");
  ASSERT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
  // While the file is still open for writing, no notification comes even after an extra 300 ms,
  // and the list stays empty although the header is complete.
  EXPECT_FALSE(sink.Next(kMustNotArrive + 300));
  std::vector<CAPPInfo> apps;
  ASSERT_EQ(m.GetAppList(&apps), 0);
  EXPECT_TRUE(apps.empty());
  ASSERT_EQ(::write(fd, "rest", 4), 4);
  ::close(fd);
  // Closing the writer lets the scan accept the file, and the count of 1 is announced.
  EXPECT_EQ(sink.Next(kMustArrive), std::make_pair(uint64_t{kNotifyApps}, uint64_t{1}));
}

TEST_F(Manager, The129thApplicationIsIgnored) {
  for (int i = 0; i < 129; ++i) {
    char name[32];
    // Zero-padded names sort in numeric order, so app128.sb2 is the one beyond the 128-entry
    // limit.
    std::snprintf(name, sizeof name, "/app%03d.sb2", i);
    WriteAll(env.apps() + name, Sb2("App", uint8_t(i)));
  }
  Start();
  std::vector<CAPPInfo> apps;
  ASSERT_EQ(m.GetAppList(&apps), 0);
  ASSERT_EQ(apps.size(), 128u);
  EXPECT_STREQ(apps[127].GetFilename(), "app127.sb2");
  EXPECT_EQ(m.FindAppByFilename("app128.sb2", nullptr), RAPT_NOT_FOUND);
}

TEST_F(Manager, TwoProcessesWritingTheSameStoreLoseNothing) {
  Start();
  const int kEach = 150;
  auto peer = qk::Process::SpawnPath(
      std::string(std::getenv("QK_TEST_BIN_DIR")) + "/rapt_store_peer",
      {"add", env.apps(), env.data() + "/rapt_", "2", std::to_string(kEach)});
  ASSERT_TRUE(peer);
  // Start once the peer writes, so both run at the same time.
  for (int i = 0; i < 3000 && Terminals().empty() && peer->IsRunning(); ++i) ::usleep(10000);
  int failures = 0;
  for (int i = 0; i < kEach; ++i) {
    uint32_t ip = Ip(10, 1, i / 256, i % 256);
    CRaptInfo r;
    r.GetBaseInfo().ip = ip;
    if (m.SetByIp(ip, r, true, true) != 0) ++failures;
  }
  EXPECT_EQ(failures, 0);
  auto code = peer->Wait(60000);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  std::vector<CRaptInfo> list = Terminals();
  // Each side's 150 records must all survive, giving 300, with no write lost to the other process.
  EXPECT_EQ(list.size(), std::size_t(2 * kEach));
  int missing = 0;
  for (int third : {1, 2}) {
    for (int i = 0; i < kEach; ++i)
      if (FindTerminalByIp(list, Ip(10, third, i / 256, i % 256), false, nullptr) < 0) ++missing;
  }
  EXPECT_EQ(missing, 0);
}

TEST(Settings, RegistryAndDataFolder) {
  TestEnv env;
  // No key: both defaults, the watch folder made.
  ::rmdir(env.apps().c_str());
  RaptSettings s = CUpdateManager::LoadSettings();
  EXPECT_EQ(s.watch_folder, env.apps());
  EXPECT_EQ(s.prefix, env.data() + "/rapt_");
  struct stat st;
  EXPECT_EQ(::stat(env.apps().c_str(), &st), 0);

  qk::reg::Registry reg(qk::reg::Hive::kCurrentUser);
  ASSERT_TRUE(reg.CreateKey(kRaptRegistryKey));
  // A prefix without a watch folder is not used.
  ASSERT_TRUE(reg.WriteString(kRaptRegistryKey, "DataFilePrefix", "/abs/p_"));
  // The prefix is taken from the registry only when a watch folder is set there too.
  EXPECT_EQ(CUpdateManager::LoadSettings().prefix, env.data() + "/rapt_");
  ASSERT_TRUE(reg.WriteString(kRaptRegistryKey, "WatchFolder", "incoming"));
  s = CUpdateManager::LoadSettings();
  // A relative watch folder is resolved under the data folder.
  EXPECT_EQ(s.watch_folder, env.data() + "/incoming");
  EXPECT_EQ(s.prefix, "/abs/p_");
  // A DWORD value is not text, so the prefix falls back to the default.
  ASSERT_TRUE(reg.WriteDword(kRaptRegistryKey, "DataFilePrefix", 1));  // not text
  EXPECT_EQ(CUpdateManager::LoadSettings().prefix, env.data() + "/rapt_");
  // A 260-character watch folder is too long and falls back to the default.
  ASSERT_TRUE(reg.WriteString(kRaptRegistryKey, "WatchFolder", std::string(260, 'w')));  // too long
  EXPECT_EQ(CUpdateManager::LoadSettings().watch_folder, env.apps());

  const struct {
    const char* prefix;
    std::string resolved;
  } prefixes[] = {
      {"sub\\store_", env.data() + "/sub/store_"},
      {"/var/tmp/x_", "/var/tmp/x_"},
      {"../escape_", env.data() + "/rapt_"},
      {"a/../../b_", env.data() + "/rapt_"},
      {"C:\\data\\r_", env.data() + "/rapt_"},
      {"bad\x01_", env.data() + "/rapt_"},
      {"", env.data() + "/"},
  };
  // Backslashes become slashes and relative prefixes resolve under the data folder. Absolute POSIX
  // paths are kept, while paths leaving the data folder, drive-letter paths and control characters
  // fall back to the default. An empty prefix yields the data folder with a trailing slash.
  for (const auto& p : prefixes) EXPECT_EQ(ResolvePrefix(p.prefix), p.resolved) << p.prefix;
  // The current folder plays no part.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // After changing the working folder, relative names still resolve against the data folder.
  ASSERT_EQ(::chdir(env.root().c_str()), 0);
  EXPECT_EQ(ResolvePrefix("rapt_"), env.data() + "/rapt_");
  EXPECT_EQ(ResolveWatchFolder("Apps"), env.apps());
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
