// What a killed TesselDesk leaves is taken over at the next start: a real
// process (tests/recv_spool_peer) receives or stores files in this test's
// folders and is killed with SIGKILL at a chosen moment; then this process
// starts as the next instance would.
#include "tesseldesk/engine/recv_spool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/child_program.h"
#include "platform/testing/files.h"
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

  testing::EngineSandbox box;
  std::string recv;
};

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

}  // namespace
}  // namespace tesseldesk
