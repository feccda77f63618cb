// What a killed TesselDesk leaves is taken over at the next start: a real
// process (tests/recv_spool_peer) receives or stores files in this test's
// folders and is killed with SIGKILL at a chosen moment; then this process
// starts as the next instance would.
#include "tesseldesk/engine/recv_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/child_program.h"
#include "platform/testing/files.h"
#include "platform/unique_fd.h"
#include "tesseldesk/engine/recv_store.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/fake_comm.h"

namespace tesseldesk {
namespace {

using qk::testing::ListDir;
using qk::testing::ReadAll;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Peer() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "recv_spool_peer";
}

class KilledInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ForgetRecvJournal();  // this process starts as a new instance
    recv = box.root() + "/recv/";
    ASSERT_TRUE(qk::paths::MakeFolders(recv));
    ASSERT_TRUE(Exists(Peer())) << Peer();
  }
  void TearDown() override { testing::ForgetRecvJournal(); }

  // Runs the peer with `args` until it says `ready` (then kills it) or
  // ends by itself; its exit status (137 when killed).
  int RunPeer(const std::vector<std::string>& args, const std::string& ready = "") {
    qk::testing::ChildProgram peer(Peer(), args);
    EXPECT_TRUE(peer.started());
    if (!ready.empty()) {
      const std::string said = peer.ReadErrorLine(60000);
      EXPECT_EQ(said, ready) << peer.error_text();
      ::kill(peer.pid(), SIGKILL);
    }
    return peer.Wait(60000);
  }
  // The instances in the spool root other than this process's own.
  std::vector<std::string> OtherInstances() {
    std::vector<std::string> out;
    std::shared_ptr<RecvJournal> own = RecvJournal::Instance(nullptr);
    for (const std::string& n : ListDir(box.data() + "/_spool/"))
      if (!own || box.data() + "/_spool/" + n + "/" != own->folder()) out.push_back(n);
    return out;
  }
  // Files of the receive folder whose names are hidden (temp files).
  std::vector<std::string> Hidden() {
    std::vector<std::string> out;
    for (const std::string& n : ListDir(recv))
      if (n[0] == '.') out.push_back(n);
    return out;
  }
  // The rescue folders of the data folder.
  std::vector<std::string> RescueFolders() {
    std::vector<std::string> out;
    for (const std::string& n : ListDir(box.data()))
      if (n.size() == 25 && n[14] == '_') out.push_back(n);
    return out;
  }

  // The journal of this process's instance, as it is on the disk.
  std::string OwnJournal() {
    std::shared_ptr<RecvJournal> own = RecvJournal::Instance(nullptr);
    return own ? ReadAll(own->folder() + "journal") : std::string();
  }
  // A file in a work folder of the test's own.
  std::string WorkFile(const std::string& name, const std::string& bytes) {
    const std::string work = box.temp() + "/work/";
    qk::paths::MakeFolders(work);
    std::ofstream(work + name, std::ios::binary | std::ios::trunc) << bytes;
    return work + name;
  }
  // Spools `bytes` as a version of `name` for the receive folder.
  SpooledVersion SpoolVersion(const std::string& name, const std::string& bytes, int mode = kSameFileAppend) {
    VersionMeta meta;
    meta.name = name;
    meta.recv_folder = recv;
    meta.same_file_mode = mode;
    int error = 0;
    std::optional<SpooledVersion> v = RecvJournal::Current()->Spool(WorkFile(name, bytes), meta, &error);
    EXPECT_TRUE(v.has_value()) << error;
    return v.value_or(SpooledVersion{});
  }
  // This process's instance dies as a killed one would (its lock let go).
  void DieHere() { testing::ForgetRecvJournal(); }

  testing::EngineSandbox box;
  std::string recv;
};

// Undoes a test's journal fault and sync seam however it ends.
struct Seams {
  ~Seams() {
    testing::SetJournalWriteFault(nullptr);
    testing::SetStoreSync(nullptr);
  }
};

bool AllLinesWhole(const std::string& journal) { return journal.empty() || journal.back() == '\n'; }

TEST_F(KilledInstance, APageKilledWhileAStoreIsHeldHasEveryVersionItTookStoredInOrder) {
  struct Case {
    int mode;
    std::vector<std::pair<const char*, const char*>> stored;
  };
  const Case table[] = {
      {kSameFileAppend, {{"A.DAT", "v1v2v3"}}},
      {kSameFileNewName, {{"A.DAT", "v1"}, {"A~1.DAT", "v2"}, {"A~2.DAT", "v3"}}},
      {kSameFileOverwrite, {{"A.DAT", "v3"}}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.mode);
    for (const std::string& n : ListDir(recv)) ::unlink((recv + n).c_str());
    // Three versions were taken, the terminal heard OK for each, and the
    // process died while the first was being stored.
    EXPECT_EQ(RunPeer({"page", std::to_string(c.mode), "3", recv}, "held"), 128 + SIGKILL);
    const RecoveryReport report = RecoverReceivedFiles();
    EXPECT_EQ(report.versions, 3u);
    EXPECT_EQ(report.stored, 3u);
    for (const auto& [file, bytes] : c.stored) EXPECT_EQ(ReadAll(recv + file), bytes) << file;
    EXPECT_EQ(ListDir(recv).size(), c.stored.size()) << "nothing else, no temp file";
    EXPECT_TRUE(OtherInstances().empty()) << "nothing of the dead instance is left";
    EXPECT_TRUE(testing::Contains(box.LogTexts(),
                                  "前回終了できなかった受信処理を引き継ぎました（ファイル3件：保存3件、退避0件、未処理0件）"));
    // A second start finds nothing more.
    EXPECT_EQ(RecoverReceivedFiles().instances, 0u);
  }
}

TEST_F(KilledInstance, AStartKilledWhileTakingOverLeavesTheNextOneToFinishIt) {
  EXPECT_EQ(RunPeer({"page", std::to_string(kSameFileAppend), "3", recv}, "held"), 128 + SIGKILL);
  // The next start dies while it appends the second version.
  EXPECT_EQ(RunPeer({"recover", recv, "2"}), 128 + SIGKILL);
  EXPECT_EQ(OtherInstances().size(), 2u);
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "A.DAT"), "v1v2v3") << "each version once, in order";
  EXPECT_EQ(ListDir(recv).size(), 1u);
  EXPECT_TRUE(OtherInstances().empty());
}

TEST_F(KilledInstance, AStoreKilledAtAnyStepIsWholeOrAbsentAndDoneOnceAfterTheNextStart) {
  struct Case {
    int mode;
    const char* old;  // the destination before, nullptr: none
    const char* at;
    std::vector<std::pair<const char*, const char*>> after;
  };
  const Case table[] = {
      {kSameFileAppend, "old", "intent", {{"F.DAT", "oldnewnew"}}},
      {kSameFileAppend, "old", "bytes", {{"F.DAT", "oldnewnew"}}},
      {kSameFileAppend, nullptr, "intent", {{"F.DAT", "newnew"}}},
      {kSameFileAppend, nullptr, "bytes", {{"F.DAT", "newnew"}}},
      {kSameFileAppend, nullptr, "entry", {{"F.DAT", "newnew"}}},
      {kSameFileNewName, "old", "intent", {{"F.DAT", "old"}, {"F~1.DAT", "newnew"}}},
      {kSameFileNewName, "old", "bytes", {{"F.DAT", "old"}, {"F~1.DAT", "newnew"}}},
      {kSameFileNewName, "old", "entry", {{"F.DAT", "old"}, {"F~1.DAT", "newnew"}}},
      {kSameFileOverwrite, "old", "intent", {{"F.DAT", "newnew"}}},
      {kSameFileOverwrite, "old", "bytes", {{"F.DAT", "newnew"}}},
      {kSameFileOverwrite, "old", "entry", {{"F.DAT", "newnew"}}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.old ? " existed " : " new ") + c.at);
    for (const std::string& n : ListDir(recv)) ::unlink((recv + n).c_str());
    if (c.old) std::ofstream(recv + "F.DAT") << c.old;
    const std::string work = box.temp() + "/getwork/";
    ASSERT_TRUE(qk::paths::MakeFolders(work));
    std::ofstream(work + "F.DAT") << "newnew";
    EXPECT_EQ(RunPeer({"store", std::to_string(c.mode), c.at, work + "F.DAT", recv + "F.DAT"}), 128 + SIGKILL);

    RecoverReceivedFiles();
    for (const auto& [file, bytes] : c.after) EXPECT_EQ(ReadAll(recv + file), bytes) << file;
    EXPECT_EQ(ListDir(recv).size(), c.after.size()) << "no part, no second copy, no temp file";
    EXPECT_FALSE(Exists(work)) << "the work folder was cleared";
    EXPECT_TRUE(OtherInstances().empty());
  }
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "中断された保存を元に戻しました " + recv + "F.DAT"))
      << "the torn append was cut back first";
}

TEST_F(KilledInstance, ALiveInstanceIsNeverTouchedAndADeadOnesTornJournalLineIsPassedOver) {
  const std::string file = box.temp() + "/HELD.DAT";
  std::ofstream(file) << "held";
  {
    qk::testing::ChildProgram peer(Peer(), {"hold", file, recv});
    ASSERT_EQ(peer.ReadErrorLine(60000), "ready") << peer.error_text();
    EXPECT_EQ(RecoverReceivedFiles().instances, 0u) << "the peer lives: its instance is its own";
    EXPECT_FALSE(Exists(recv + "HELD.DAT"));
    ASSERT_EQ(OtherInstances().size(), 1u);
    // A power cut in the middle of a record leaves a torn last line.
    std::ofstream(box.data() + "/_spool/" + OtherInstances()[0] + "/journal", std::ios::app) << "V 99 0 2 0 0 =/x";
    ::kill(peer.pid(), SIGKILL);
    peer.Wait(60000);
  }
  const RecoveryReport report = RecoverReceivedFiles();
  EXPECT_EQ(report.versions, 1u);
  EXPECT_EQ(ReadAll(recv + "HELD.DAT"), "held");
  EXPECT_TRUE(OtherInstances().empty());
}

TEST_F(KilledInstance, ACleanEndLeavesNoInstanceUnlessSomethingWaitsInIt) {
  std::shared_ptr<RecvJournal> journal = RecvJournal::Current();
  ASSERT_NE(journal, nullptr);
  const std::string folder = journal->folder();
  std::ofstream(box.temp() + "/W.DAT") << "w";
  VersionMeta meta;
  meta.name = "W.DAT";
  meta.recv_folder = recv;
  int error = 0;
  std::optional<SpooledVersion> version = journal->Spool(box.temp() + "/W.DAT", meta, &error);
  ASSERT_TRUE(version.has_value()) << error;
  RetireRecvJournal();
  EXPECT_TRUE(Exists(folder)) << "a version still waits";
  EXPECT_EQ(StoreVersion(*version, nullptr), 1);
  journal.reset();
  RetireRecvJournal();
  EXPECT_FALSE(Exists(folder));
  EXPECT_EQ(ReadAll(recv + "W.DAT"), "w");
}

TEST_F(KilledInstance, WorkFoldersOfADeadInstanceAreClearedKeepingWhatTheOperatorWasTold) {
  const std::string work = box.temp() + "/getabc123/";
  EXPECT_EQ(RunPeer({"work", work}, "ready"), 128 + SIGKILL);
  const RecoveryReport report = RecoverReceivedFiles();
  EXPECT_EQ(report.work_folders, 1u);
  EXPECT_EQ(report.work_files_removed, 1u) << "plain.dat: no one was told of it";
  EXPECT_EQ(report.rescued, 1u);
  EXPECT_FALSE(Exists(work));
  const std::vector<std::string> rescue = RescueFolders();
  ASSERT_EQ(rescue.size(), 1u);
  const std::string rescued = box.data() + "/" + rescue[0] + "/kept.dat";
  EXPECT_EQ(ReadAll(rescued), "kept");
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "ファイルコピーに失敗したため、" + rescued + "にファイルを保存します。"));
  EXPECT_TRUE(testing::Contains(
      box.LogTexts(), "前回終了できなかった作業フォルダ1個を片付けました（削除1件、保存0件、退避1件、未処理0件）"));
  EXPECT_TRUE(OtherInstances().empty());
}

TEST_F(KilledInstance, AnAppendMeetingADeadInstancesOpenAppendSettlesItFirstAndDestroysNothing) {
  // D dies in the middle of appending to the file (part of its bytes there,
  // or all of them but not yet said so); this live instance then appends to
  // the same file. Nothing D or this instance appended is lost or torn.
  const std::string d_bytes(100000, 'D'), l_bytes(20000, 'L');
  for (const char* at : {"bytes", "whole"}) {
    SCOPED_TRACE(at);
    std::ofstream(recv + "APP.DAT", std::ios::trunc) << "EXISTING\n";
    ASSERT_NE(RecvJournal::Current(), nullptr);  // this instance lives before D dies
    const std::string work = box.temp() + "/getdead/";
    ASSERT_TRUE(qk::paths::MakeFolders(work));
    std::ofstream(work + "APP.DAT") << d_bytes;
    EXPECT_EQ(RunPeer({"store", std::to_string(kSameFileAppend), at, work + "APP.DAT", recv + "APP.DAT"}),
              128 + SIGKILL);
    int error = 0;
    EXPECT_EQ(StoreReceivedFile(WorkFile("APP.DAT", l_bytes), recv + "APP.DAT", kSameFileAppend, &error, nullptr), 1);
    EXPECT_EQ(ReadAll(recv + "APP.DAT"), "EXISTING\n" + d_bytes + l_bytes) << "each version once, whole";
    EXPECT_TRUE(OtherInstances().empty()) << "D was taken over when the append met it";
    EXPECT_EQ(RecoverReceivedFiles().instances, 0u);
    DieHere();
  }
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "中断された保存を元に戻しました " + recv + "APP.DAT"))
      << "the torn part was cut back before anything else was appended";
}

TEST_F(KilledInstance, TwoLiveInstancesAppendingToOneFileNeverInterleave) {
  constexpr int kEach = 16;
  constexpr std::size_t kSize = 1000000;  // many writes each
  const std::string dest = recv + "BOTH.DAT";
  std::ofstream(dest) << "";
  ASSERT_NE(RecvJournal::Current(), nullptr);
  qk::testing::ChildProgram peer(Peer(), {"append", std::to_string(kEach), std::to_string(kSize), "a", dest});
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.ReadErrorLine(60000), "ready") << peer.error_text();
  std::ofstream(dest + ".go") << "";  // both at once
  for (int i = 0; i < kEach; ++i) {
    int error = 0;
    EXPECT_EQ(StoreReceivedFile(WorkFile("V", std::string(kSize, char('A' + i))), dest, kSameFileAppend, &error,
                                nullptr),
              1);
  }
  EXPECT_EQ(peer.Wait(120000), 0) << peer.error_text();
  const std::string all = ReadAll(dest);
  ASSERT_EQ(all.size(), 2 * kEach * kSize);
  std::map<char, int> runs;
  for (std::size_t at = 0; at < all.size(); at += kSize) {
    const char c = all[at];
    EXPECT_EQ(all.compare(at, kSize, std::string(kSize, c)), 0) << "a version cut by another at " << at;
    ++runs[c];
  }
  EXPECT_EQ(runs.size(), std::size_t(2 * kEach)) << "every version once";
}

TEST_F(KilledInstance, AJournalWriteThatFailsLeavesNoFragmentAndTheVersionIsRefused) {
  Seams seams;
  const SpooledVersion v1 = SpoolVersion("A.DAT", "v1");
  // The disk fills in the middle of the next record.
  testing::SetJournalWriteFault([](const std::string& bytes) { return bytes.size() / 2; });
  VersionMeta meta;
  meta.name = "A.DAT";
  meta.recv_folder = recv;
  const std::string file = WorkFile("A.DAT", "v2");
  int error = 0;
  EXPECT_FALSE(RecvJournal::Current()->Spool(file, meta, &error).has_value());
  EXPECT_EQ(error, ENOSPC);
  EXPECT_EQ(ReadAll(file), "v2") << "the terminal's file stays where it was";
  EXPECT_TRUE(AllLinesWhole(OwnJournal())) << "no fragment a later record could be glued to";
  testing::SetJournalWriteFault(nullptr);
  SpoolVersion("A.DAT", "v3");
  DieHere();
  const RecoveryReport report = RecoverReceivedFiles();
  EXPECT_EQ(report.versions, 2u);
  EXPECT_EQ(ReadAll(recv + "A.DAT"), "v1v3");
  (void)v1;
}

TEST_F(KilledInstance, ADamagedLineInsideADeadJournalNeverDeletesASpoolFile) {
  SpoolVersion("A.DAT", "a");
  SpoolVersion("B.DAT", "b");
  const std::string path = RecvJournal::Current()->folder() + "journal";
  std::string text = ReadAll(path);
  text[text.find("A.DAT")] = 'Z';  // the first record no longer reads
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
  DieHere();
  const RecoveryReport report = RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "B.DAT"), "b");
  EXPECT_EQ(report.rescued, 1u) << "the file the damaged line named may have been told OK";
  const std::vector<std::string> rescue = RescueFolders();
  ASSERT_EQ(rescue.size(), 1u);
  const std::string rescued = box.data() + "/" + rescue[0] + "/A.DAT";
  EXPECT_EQ(ReadAll(rescued), "a");
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "ファイルコピーに失敗したため、" + rescued + "にファイルを保存します。"));
  EXPECT_TRUE(OtherInstances().empty());
}

TEST_F(KilledInstance, RecordsAStartReliesOnAreDurableBeforeWhatTheyDescribe) {
  Seams seams;
  struct Seen {
    std::string path;
    bool final_there;
    std::string journal;
  };
  std::vector<Seen> seen;
  std::shared_ptr<RecvJournal> journal = RecvJournal::Current();
  const std::string jpath = journal->folder() + "journal";
  testing::SetStoreSync([&](const std::string& path) {
    seen.push_back({path, Exists(recv + "N~1.DAT"), ReadAll(jpath)});
    return true;
  });
  // A new name: its record is synced before the rename it names.
  std::ofstream(recv + "N.DAT") << "old";
  int error = 0;
  ASSERT_EQ(StoreReceivedFile(WorkFile("N.DAT", "new"), recv + "N.DAT", kSameFileNewName, &error, nullptr), 1);
  auto final_synced = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) {
    return s.path == jpath && s.journal.find("\nF ") != std::string::npos;
  });
  ASSERT_NE(final_synced, seen.end()) << "the final name's record is synced";
  EXPECT_FALSE(final_synced->final_there) << "before the rename";
  EXPECT_EQ(ReadAll(recv + "N~1.DAT"), "new");

  // A dead instance's version a start stores: its spool file goes for good
  // (the spool folder synced) before the start goes on.
  SpoolVersion("T.DAT", "t");
  const std::string dead_folder = journal->folder();
  journal.reset();
  DieHere();
  seen.clear();
  RecoverReceivedFiles();
  auto stored = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.path == recv; });
  auto gone = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.path == dead_folder; });
  ASSERT_NE(stored, seen.end());
  ASSERT_NE(gone, seen.end()) << "the dead instance's spool folder is synced";
  EXPECT_LT(stored - seen.begin(), gone - seen.begin());
  EXPECT_EQ(ReadAll(recv + "T.DAT"), "t");
}

TEST_F(KilledInstance, ABrokenJournalRefusesEverythingUntilItIsWrittenAnew) {
  Seams seams;
  std::shared_ptr<RecvJournal> journal = RecvJournal::Current();
  std::ofstream(recv + "K.DAT") << "old";
  // The record of a store's end cannot be written: the store stays open in
  // the file, so nothing more may be recorded on top of it.
  testing::SetJournalWriteFault(
      [](const std::string& bytes) { return bytes.rfind("E ", 0) == 0 || bytes.find("\nE ") != std::string::npos ? 0 : bytes.size(); });
  int error = 0;
  EXPECT_EQ(StoreReceivedFile(WorkFile("K.DAT", "1"), recv + "K.DAT", kSameFileAppend, &error, nullptr), 1);
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "受信処理の記録を書き込めません。書き込めるようになるまで受信ファイルを受け取りません " +
                                                    journal->folder() + "journal (28)"));
  // While the disk stays full nothing is taken or stored.
  testing::SetJournalWriteFault([](const std::string&) { return std::size_t{0}; });
  VersionMeta meta;
  meta.name = "K.DAT";
  meta.recv_folder = recv;
  const std::string refused = WorkFile("K2.DAT", "2");
  EXPECT_FALSE(journal->Spool(refused, meta, &error).has_value());
  EXPECT_EQ(StoreReceivedFile(refused, recv + "K.DAT", kSameFileAppend, &error, nullptr), 0);
  EXPECT_EQ(ReadAll(recv + "K.DAT"), "old1") << "the receive folder is not changed";
  EXPECT_EQ(ReadAll(refused), "2") << "the file stays where it is";
  EXPECT_TRUE(RescueFolders().empty()) << "kept, not rescued";
  // Space again: the journal is written anew without the open store, and
  // all goes on.
  testing::SetJournalWriteFault(nullptr);
  EXPECT_TRUE(journal->Writable());
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "受信処理の記録を再び書き込めるようになりました " + journal->folder() + "journal"));
  EXPECT_EQ(OwnJournal().find("\nS "), std::string::npos);
  EXPECT_EQ(OwnJournal().rfind("S ", 0), std::string::npos) << "no open store is left in it";
  EXPECT_EQ(StoreReceivedFile(refused, recv + "K.DAT", kSameFileAppend, &error, nullptr), 1);
  EXPECT_EQ(ReadAll(recv + "K.DAT"), "old12");
  journal.reset();
  DieHere();
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "K.DAT"), "old12") << "a start finds nothing to undo or do again";
}

TEST_F(KilledInstance, AJournalWrittenAnewLastsBeforeAnythingCountsAsRecordedInIt) {
  Seams seams;
  std::shared_ptr<RecvJournal> journal = RecvJournal::Current();
  const std::string folder = journal->folder();
  std::ofstream(recv + "J.DAT") << "old";
  testing::SetJournalWriteFault([](const std::string& bytes) { return bytes.rfind("E ", 0) == 0 ? 0 : bytes.size(); });
  int error = 0;
  ASSERT_EQ(StoreReceivedFile(WorkFile("J.DAT", "1"), recv + "J.DAT", kSameFileAppend, &error, nullptr), 1);
  testing::SetJournalWriteFault(nullptr);
  // The new journal takes the old one's place, but its entry does not last
  // yet: the next record that must last waits for it.
  std::vector<std::string> syncs;
  bool renamed = false, fail_folder = true;
  testing::SetStoreSync([&](const std::string& path) {
    syncs.push_back(path);
    if (path == folder + "journal.new") renamed = true;
    if (renamed && fail_folder && path == folder) {
      fail_folder = false;
      errno = EIO;
      return false;
    }
    return true;
  });
  ASSERT_EQ(StoreReceivedFile(WorkFile("J.DAT", "2"), recv + "J.DAT", kSameFileAppend, &error, nullptr), 1);
  auto rewritten = std::find(syncs.begin(), syncs.end(), folder + "journal.new");
  ASSERT_NE(rewritten, syncs.end());
  auto failed = std::find(rewritten, syncs.end(), folder);
  ASSERT_NE(failed, syncs.end());
  auto again = std::find(failed + 1, syncs.end(), folder);
  auto record = std::find(failed + 1, syncs.end(), folder + "journal");
  ASSERT_NE(record, syncs.end());
  EXPECT_LT(again - syncs.begin(), record - syncs.begin()) << "the folder first, then the record";
  EXPECT_EQ(ReadAll(recv + "J.DAT"), "old12");
  EXPECT_NE(OwnJournal().find("=" + recv + "J.DAT"), std::string::npos) << "written to the journal in place";
}

TEST_F(KilledInstance, AStartThatCannotRecordASettledStoreLeavesItForLater) {
  Seams seams;
  std::ofstream(recv + "F.DAT") << "old";
  const std::string work = box.temp() + "/getwork/";
  ASSERT_TRUE(qk::paths::MakeFolders(work));
  std::ofstream(work + "F.DAT") << "newnew";
  EXPECT_EQ(RunPeer({"store", std::to_string(kSameFileAppend), "bytes", work + "F.DAT", recv + "F.DAT"}),
            128 + SIGKILL);
  testing::SetJournalWriteFault([](const std::string& bytes) { return bytes.rfind("E ", 0) == 0 ? 0 : bytes.size(); });
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "F.DAT"), "old") << "nothing is stored on top of an unsettled store";
  EXPECT_EQ(OtherInstances().size(), 1u) << "the instance waits";
  testing::SetJournalWriteFault(nullptr);
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "F.DAT"), "oldnewnew");
  EXPECT_TRUE(OtherInstances().empty());
}

TEST_F(KilledInstance, WhatTheJournalSaysWasStoredIsNeverStoredOrRescuedAgain) {
  std::shared_ptr<RecvJournal> journal = RecvJournal::Current();
  const SpooledVersion v = SpoolVersion("S.DAT", "s", kSameFileOverwrite);
  // Stored, but the spool copy could not be removed (a read-only data folder).
  std::ofstream(recv + "S.DAT") << "s";
  StoreIntent intent;
  intent.kind = StoreKind::kReplace;
  intent.source = v.path;
  intent.destination = recv + "S.DAT";
  const uint64_t id = journal->NewStoreId();
  ASSERT_TRUE(journal->BeginStore(id, intent));
  ASSERT_TRUE(journal->EndStore(id, StoreEnd::kStored, false));
  // A store whose source went and whose end was lost (a power cut).
  std::ofstream(recv + "G.DAT") << "g";
  intent.source = box.temp() + "/gone";
  intent.destination = recv + "G.DAT";
  intent.mode = kSameFileOverwrite;
  intent.existed = true;
  ASSERT_TRUE(journal->BeginStore(journal->NewStoreId(), intent));
  journal.reset();
  DieHere();
  const RecoveryReport report = RecoverReceivedFiles();
  EXPECT_EQ(report.stored, 1u);
  EXPECT_EQ(report.rescued, 0u);
  EXPECT_TRUE(RescueFolders().empty());
  EXPECT_FALSE(Exists(v.path));
  EXPECT_TRUE(testing::Contains(box.LogTexts(), recv + "G.DATを上書き保存で受信しました"));
  EXPECT_TRUE(OtherInstances().empty());
}

TEST_F(KilledInstance, AKeptVersionIsStoredByTheRunningProgramInOrder) {
  Seams seams;
  for (const char* trigger : {"next store", "interval"}) {
    SCOPED_TRACE(trigger);
    // The receive folder cannot be made, nor a rescue folder.
    for (const std::string& n : ListDir(recv)) ::unlink((recv + n).c_str());
    ::rmdir(recv.c_str());
    std::ofstream(box.root() + "/recv") << "a file where the folder should be";
    ASSERT_NE(RecvJournal::Current(), nullptr);
    testing::SetStoreSync([&](const std::string& path) {
      const bool rescue = path.rfind(box.data() + "/", 0) == 0 && path.find("/_spool/") == std::string::npos;
      errno = rescue ? ENOSPC : 0;
      return !rescue;
    });
    struct Collector : ErrTextReceiver {
      void PostErrText(std::string text) override { texts.push_back(text); }
      std::vector<std::string> texts;
    } page;
    const SpooledVersion v1 = SpoolVersion("A.DAT", "one");
    StoreOutcome outcome = StoreOutcome::kStored;
    EXPECT_EQ(StoreVersion(v1, &page, &outcome), 0);
    EXPECT_EQ(outcome, StoreOutcome::kKept);
    const std::string told = "受信したファイルを保存できませんでした。保存できるようになり次第、" + recv + "A.DATに自動で保存します";
    EXPECT_EQ(page.texts.back(), told);
    EXPECT_EQ(box.LogTexts().back(), told);
    // A later version of the same file waits behind it.
    const SpooledVersion v2 = SpoolVersion("A.DAT", "two");
    EXPECT_EQ(StoreVersion(v2, &page, &outcome), 0);
    EXPECT_EQ(outcome, StoreOutcome::kKept);
    // The folder takes files again.
    testing::SetStoreSync(nullptr);
    ::unlink((box.root() + "/recv").c_str());
    ASSERT_TRUE(qk::paths::MakeFolders(recv));
    if (std::string(trigger) == "interval") {
      RetryKeptVersionsNow();
      EXPECT_EQ(ReadAll(recv + "A.DAT"), "onetwo");
    }
    const SpooledVersion v3 = SpoolVersion("A.DAT", "three");
    EXPECT_EQ(StoreVersion(v3, &page, &outcome), 1);
    EXPECT_EQ(ReadAll(recv + "A.DAT"), "onetwothree") << "in the order received";
    EXPECT_TRUE(RecvJournal::Current()->KeptVersions().empty());
    DieHere();
    EXPECT_EQ(RecoverReceivedFiles().versions, 0u) << "nothing waits";
  }
}

TEST_F(KilledInstance, InstancesAreTakenOverInTheOrderTheyStartedAndNothingIsLeftOfOnesThatFailed) {
  for (const char* v : {"v1", "v2", "v3", "v4"}) {
    RecvJournal::Instance(nullptr);  // a new instance that takes nothing over
    SpoolVersion("A.DAT", v);
    DieHere();
  }
  // A folder whose lock went while it was being removed, and a failed start.
  ASSERT_TRUE(qk::paths::MakeFolders(box.data() + "/_spool/p1-0000000000000001-abcdef"));
  std::ofstream(box.data() + "/_spool/p1-0000000000000001-abcdef/journal.new") << "x";
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "A.DAT"), "v1v2v3v4");
  EXPECT_TRUE(OtherInstances().empty());

  Seams seams;
  DieHere();
  const std::vector<std::string> before = ListDir(box.data() + "/_spool/");
  testing::SetStoreSync([&](const std::string& path) {
    errno = EIO;
    return path != box.data() + "/_spool/";
  });
  int error = 0;
  EXPECT_EQ(RecvJournal::Current(&error), nullptr);
  EXPECT_EQ(RecvJournal::Current(&error), nullptr);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(ListDir(box.data() + "/_spool/"), before) << "nothing of the attempts is left";
}

TEST_F(KilledInstance, AFileReplacedSinceUnderTheSameInodeIsNeverCutBack) {
  std::shared_ptr<RecvJournal> journal = RecvJournal::Current();
  // What follows the old length would pass for a torn part of the version.
  const std::string dest = recv + "R.DAT";
  std::ofstream(dest) << "HEADpart";
  const std::string source = WorkFile("R.DAT", "partial version");
  qk::UniqueFd fd(::open(dest.c_str(), O_RDONLY));
  StoreIntent intent;
  intent.kind = StoreKind::kAppend;
  intent.source = source;
  intent.destination = dest;
  intent.old_length = 4;
  intent.source_length = 15;
  ASSERT_TRUE(AppendIdentity(fd.get(), intent.old_length, &intent));
  intent.head_sum ^= 1;  // what stood before the old length then was other
  ASSERT_TRUE(journal->BeginStore(journal->NewStoreId(), intent));
  journal.reset();
  DieHere();
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(dest), "HEADpart");
}

}  // namespace
}  // namespace tesseldesk
