// What a killed TesselDesk leaves is taken over: a real process
// (tests/recv_spool_peer) receives or stores files in this test's folders
// and is killed with SIGKILL at a chosen moment; then this process starts
// as the next one would. Several owners of one data folder in this process
// stand for processes sharing it.
#include "tesseldesk/engine/recv_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini_profile.h"
#include "platform/paths.h"
#include "platform/testing/child_program.h"
#include "platform/testing/files.h"
#include "platform/unique_fd.h"
#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/recv_watch.h"
#include "tesseldesk/engine/tests/deadline.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/fake_comm.h"
#include "tesseldesk/engine/tests/fs_hooks.h"
#include "tesseldesk/engine/tests/lock_holder.h"
#include "tesseldesk/engine/tests/spool_test_lines.h"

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

struct Collector : ErrTextReceiver {
  void PostErrText(std::string text) override {
    std::lock_guard<std::mutex> lock(mu);
    texts.push_back(text);
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu);
    return texts;
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

// Opens the other end of each FIFO once a few seconds have passed, should
// a store block in its open of one: the test then fails rather than hangs.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::vector<std::string> fifos)
      : thread_([this, fifos = std::move(fifos)] {
          std::unique_lock<std::mutex> lock(mu_);
          if (cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; })) return;
          fired_ = true;
          do {
            for (const std::string& f : fifos) {
              const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0) ::close(fd);
            }
          } while (!cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; }));
        }) {}
  ~FifoWatchdog() { Stop(); }
  FifoWatchdog(const FifoWatchdog&) = delete;
  FifoWatchdog& operator=(const FifoWatchdog&) = delete;
  // Ends the watch; whether a FIFO had to be opened.
  bool Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

class Spool : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ForgetRecvJournal();  // this process starts as a new one
    recv = box.root() + "/recv/";
    data = box.data() + "/";
    ASSERT_TRUE(qk::paths::MakeFolders(recv));
    ASSERT_TRUE(Exists(Peer())) << Peer();
  }
  void TearDown() override {
    testing::ForgetRecvJournal();
    RecvJournal::SetCompactBytesForTest(256 * 1024);
  }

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
  // What the spool holds besides its journal and locks: files, and the
  // folders of owners other than this process's.
  std::vector<std::string> SpoolLeft() {
    std::vector<std::string> out;
    std::shared_ptr<RecvJournal> own = ProcessJournal();
    const std::string root = data + "_spool/";
    for (const std::string& n : ListDir(root)) {
      if (n == "journal" || n == "lock" || n == "turn") continue;
      struct stat st;
      if (::lstat((root + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        for (const std::string& f : ListDir(root + n)) out.push_back(n + "/" + f);
        if (!own || n != own->owner()) out.push_back(n + "/");
      } else {
        out.push_back(n);
      }
    }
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
  std::string Journal() { return ReadAll(data + "_spool/journal"); }
  // The receive folder emptied: files, links, FIFOs and folders.
  void ClearRecv() {
    for (const std::string& n : ListDir(recv))
      if (::unlink((recv + n).c_str()) != 0) ::rmdir((recv + n).c_str());
  }
  // How often the log said `text`.
  std::size_t Said(const std::string& text) {
    const std::vector<std::string> texts = box.LogTexts();
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
  }
  // The line of a destination that is no regular file.
  static std::string NoFileLine(const std::string& dest) {
    return std::string("保存先が通常のファイルではない（名前付きパイプ、フォルダなど）ため、") +
           "保存を待っています " + dest;
  }
  // A file in a work folder of the test's own.
  std::string WorkFile(const std::string& name, const std::string& bytes) {
    const std::string work = box.temp() + "/work/";
    qk::paths::MakeFolders(FolderOf(work + name));
    std::ofstream(work + name, std::ios::binary | std::ios::trunc) << bytes;
    return work + name;
  }
  VersionMeta Meta(const std::string& name, int mode) {
    VersionMeta meta;
    meta.name = name;
    meta.recv_folder = recv;
    meta.same_file_mode = mode;
    return meta;
  }
  // Spools `bytes` as a version of `name` for the receive folder (by
  // `journal`, else this process's).
  SpooledVersion SpoolVersion(const std::string& name, const std::string& bytes,
                              int mode = kSameFileAppend, RecvJournal* journal = nullptr) {
    if (!journal) journal = ProcessJournal().get();
    int error = 0;
    std::optional<SpooledVersion> v =
        journal->Spool(WorkFile(name, bytes), Meta(name, mode), &error);
    EXPECT_TRUE(v.has_value()) << error;
    return v.value_or(SpooledVersion{});
  }
  // Another process on the same data folder.
  std::shared_ptr<RecvJournal> OtherOwner() {
    int error = 0;
    std::shared_ptr<RecvJournal> j = RecvJournal::Open(data, &error);
    EXPECT_NE(j, nullptr) << error;
    return j;
  }
  // This process dies as a killed one would.
  void DieHere() { testing::ForgetRecvJournal(); }
  // Every sync of the receive folder fails (EIO) until the hooks are off:
  // what is stored there stands unconfirmed.
  void RecvSyncsFail() {
    testing::SetStoreSync([this](const std::string& path) {
      errno = path == recv ? EIO : 0;
      return path != recv;
    });
  }
  // Stores `source` as recv + `name` by `mode` under the turn, with no
  // settle before it (as a settle's own store of a work-folder file).
  int StoreUnderTurn(const std::string& source, const std::string& name, int mode) {
    std::shared_ptr<RecvJournal> j = ProcessJournal();
    std::unique_ptr<RecvJournal::Turn> turn = j ? j->TakeTurn(std::chrono::seconds(5)) : nullptr;
    if (!turn) return -1;
    StoreTurn held(*turn);
    StoreRequest req;
    req.source = source;
    req.destination = recv + name;
    req.mode = mode;
    return StoreFile(held, req).stored;
  }
  // An owner this process cannot look up (another PID namespace, boot or
  // machine) is alive while it holds its folder's lock: a start takes
  // nothing from it; then dead.
  void ExpectAliveWhileItHoldsItsFolder(const std::string& owner) {
    const std::string folder = data + "_spool/" + owner + "/";
    ASSERT_TRUE(qk::paths::MakeFolders(folder));
    std::ofstream(folder + "0000000000000001_X.DAT") << "being taken";
    {
      qk::UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
      ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
      EXPECT_TRUE(OwnerAlive(owner, data + "_spool/"));
      RecoverReceivedFiles();
      EXPECT_EQ(ReadAll(folder + "0000000000000001_X.DAT"), "being taken")
          << "never taken from a live process";
    }
    EXPECT_FALSE(OwnerAlive(owner, data + "_spool/"));
  }

  testing::EngineSandbox box;
  std::string recv, data;
};

TEST_F(Spool, APageKilledWhileAStoreIsHeldHasEveryVersionItTookStoredInOrder) {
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
    EXPECT_TRUE(SpoolLeft().empty()) << "nothing of the dead process is left";
    EXPECT_TRUE(testing::Contains(box.LogTexts(),
                                  "前回終了できなかった受信処理を引き継ぎました（ファイル3件：保存3"
                                  "件、退避0件、未処理0件）"));
    // A second start finds nothing more.
    EXPECT_EQ(RecoverReceivedFiles().versions, 0u);
    DieHere();
  }
}

TEST_F(Spool, AStartKilledWhileTakingOverLeavesTheNextOneToFinishIt) {
  EXPECT_EQ(RunPeer({"page", std::to_string(kSameFileAppend), "3", recv}, "held"), 128 + SIGKILL);
  // The next start dies while it appends the second version.
  EXPECT_EQ(RunPeer({"recover", recv, "2"}), 128 + SIGKILL);
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "A.DAT"), "v1v2v3") << "each version once, in order";
  EXPECT_EQ(ListDir(recv).size(), 1u);
  EXPECT_TRUE(SpoolLeft().empty());
}

TEST_F(Spool, AStoreKilledAtAnyStepIsWholeOrAbsentAndDoneOnceAfterTheNextStart) {
  struct Case {
    int mode;
    const char* old;  // the destination before, nullptr: none
    const char* at;
    std::vector<std::pair<const char*, const char*>> after;
  };
  const Case table[] = {
      {kSameFileAppend, "old", "intent", {{"F.DAT", "oldnewnew"}}},
      {kSameFileAppend, "old", "bytes", {{"F.DAT", "oldnewnew"}}},
      {kSameFileAppend, "old", "whole", {{"F.DAT", "oldnewnew"}}},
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
    EXPECT_EQ(RunPeer({"store", std::to_string(c.mode), c.at, work + "F.DAT", recv + "F.DAT"}),
              128 + SIGKILL);

    RecoverReceivedFiles();
    for (const auto& [file, bytes] : c.after) EXPECT_EQ(ReadAll(recv + file), bytes) << file;
    EXPECT_EQ(ListDir(recv).size(), c.after.size()) << "no part, no second copy, no temp file";
    EXPECT_FALSE(Exists(work)) << "the work folder was cleared";
    EXPECT_TRUE(SpoolLeft().empty());
    DieHere();
  }
  EXPECT_TRUE(testing::Contains(box.LogTexts(), "中断された保存を元に戻しました " + recv + "F.DAT"))
      << "the torn append was cut back first";
}

TEST_F(Spool, ALiveProcesssVersionIsStoredByWhoeverHoldsTheTurnAndATornLastLineGoes) {
  const std::string file = box.temp() + "/HELD.DAT";
  std::ofstream(file) << "held";
  {
    qk::testing::ChildProgram peer(Peer(), {"hold", file, recv});
    ASSERT_EQ(peer.ReadErrorLine(60000), "ready") << peer.error_text();
    // A power cut in the middle of a record leaves a torn last line.
    std::ofstream(data + "_spool/journal", std::ios::app) << "V 99 1 0 =x 0 2 0 0 =/x";
    EXPECT_EQ(RecoverReceivedFiles().versions, 0u) << "the peer lives: nothing is taken over";
    EXPECT_EQ(ReadAll(recv + "HELD.DAT"), "held")
        << "but its version is stored, as the next in line";
    EXPECT_EQ(Journal().back(), '\n') << "the torn line went before the next record";
    ::kill(peer.pid(), SIGKILL);
    peer.Wait(60000);
  }
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "HELD.DAT"), "held");
  EXPECT_TRUE(SpoolLeft().empty());
}

TEST_F(Spool, ACleanEndLeavesNoOwnerFolderUnlessSomethingWaitsInIt) {
  std::shared_ptr<RecvJournal> journal = ProcessJournal();
  ASSERT_NE(journal, nullptr);
  const std::string folder = journal->OwnerFolder();
  const SpooledVersion version = SpoolVersion("W.DAT", "w");
  journal.reset();
  RetireRecvJournal();
  EXPECT_TRUE(Exists(folder)) << "a version still waits";
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "W.DAT"), "w");
  EXPECT_FALSE(Exists(folder)) << "stored by the next start, which cleared the folder";
  SpoolVersion("X.DAT", "x");
  ASSERT_EQ(StoreVersion(SpoolVersion("Y.DAT", "y"), nullptr), 1);
  const std::string own = ProcessJournal()->OwnerFolder();
  RetireRecvJournal();
  EXPECT_FALSE(Exists(own));
  EXPECT_EQ(ReadAll(recv + "X.DAT"), "x") << "stored in order before it";
}

TEST_F(Spool, WorkFoldersOfADeadProcessAreClearedLosingNothing) {
  // kept.dat: the operator was told it is kept there; plain.dat: received,
  // never stored. Nothing tells them apart once the process is gone: both
  // are rescued.
  const std::string work = box.temp() + "/getabc123/";
  EXPECT_EQ(RunPeer({"work", work}, "ready"), 128 + SIGKILL);
  const RecoveryReport report = RecoverReceivedFiles();
  EXPECT_EQ(report.work_folders, 1u);
  EXPECT_EQ(report.rescued, 2u);
  EXPECT_FALSE(Exists(work));
  std::map<std::string, std::string> rescued;
  for (const std::string& r : RescueFolders())
    for (const std::string& f : ListDir(box.data() + "/" + r)) {
      const std::string path = box.data() + "/" + r + "/" + f;
      rescued[f] = ReadAll(path);
      EXPECT_TRUE(testing::Contains(
          box.LogTexts(), "ファイルコピーに失敗したため、" + path + "にファイルを保存します。"));
    }
  EXPECT_EQ(rescued,
            (std::map<std::string, std::string>{{"kept.dat", "kept"}, {"plain.dat", "plain"}}));
  EXPECT_TRUE(testing::Contains(
      box.LogTexts(),
      "前回終了できなかった作業フォルダ1個を片付けました（削除0件、保存0件、退避2件、未処理0件）"));
  EXPECT_TRUE(SpoolLeft().empty());
}

TEST_F(Spool, AWorkFolderNoRecordNamesIsClearedLosingNothing) {
  testing::FsHooksOff off;
  // The disk holding the journal is full: the session's work folder cannot
  // be recorded.
  testing::SetJournalWriteFault([](const std::string&) { return std::size_t{0}; });
  std::optional<std::string> work = MakeSessionWorkFolder(box.temp(), false);
  ASSERT_TRUE(work);
  // A listening session's: its file was never told to anyone (the terminal
  // sends it again).
  std::optional<std::string> listening = MakeSessionWorkFolder(box.temp(), true);
  ASSERT_TRUE(listening);
  std::ofstream(*listening + "A.DAT") << "not told OK";
  std::ofstream(*work + "kept.dat") << "kept";
  std::ofstream(*work + ".kept.dat.x.tmp") << "a temp file being written";
  int error = 0;
  StoreOutcome outcome;
  Collector page;
  EXPECT_EQ(StoreReceivedFile(*work + "kept.dat", recv + "kept.dat", 9, &error, &page, &outcome),
            0);
  EXPECT_EQ(outcome, StoreOutcome::kKept);
  ASSERT_EQ(page.Texts().size(), 1u);
  EXPECT_EQ(page.Texts()[0],
            "ファイルコピーに失敗したため、" + *work + "kept.datにファイルを保存します。");
  DieHere();
  testing::SetJournalWriteFault(nullptr);
  RecoverReceivedFiles();
  EXPECT_FALSE(Exists(*work)) << "told by its name: a dead process's";
  EXPECT_FALSE(Exists(*listening));
  const std::vector<std::string> rescue = RescueFolders();
  ASSERT_EQ(rescue.size(), 1u)
      << "what the operator was told is kept is never deleted; the rest goes";
  EXPECT_EQ(ReadAll(box.data() + "/" + rescue[0] + "/kept.dat"), "kept");
}

TEST_F(Spool, AWorkFolderInTheTempFolderTheSettingsNameIsClearedOnceTheSettingsRead) {
  testing::FsHooksOff off;
  const std::string configured = box.root() + "/configured/";
  ASSERT_TRUE(qk::paths::MakeFolders(configured));
  ASSERT_TRUE(qk::ini::WriteString(ProfilePath(), "SystemParam", "TempFolder", configured));
  // A process that died with a listening session no record names.
  std::optional<std::string> work = OtherOwner()->MakeWorkFolder(configured, true);
  ASSERT_TRUE(work);
  std::ofstream(*work + "A.DAT") << "not told OK";
  // The settings cannot be read: nothing is known of that folder yet.
  testing::SetOpenFault(
      [&](const std::string& path, int) { return path == ProfilePath() ? EACCES : 0; });
  RecoverReceivedFiles();
  EXPECT_TRUE(Exists(*work + "A.DAT"));
  testing::SetOpenFault(nullptr);
  RetryKeptVersionsNow();
  EXPECT_FALSE(Exists(*work));
}

TEST_F(Spool, AnAppendMeetingADeadProcesssOpenAppendSettlesItFirstAndDestroysNothing) {
  // D dies in the middle of appending to the file (part of its bytes there,
  // or all of them but not yet said so); this live process then appends to
  // the same file. Nothing D or this process appended is lost or torn.
  const std::string d_bytes(100000, 'D'), l_bytes(20000, 'L');
  for (const char* at : {"bytes", "whole"}) {
    SCOPED_TRACE(at);
    std::ofstream(recv + "APP.DAT", std::ios::trunc) << "EXISTING\n";
    ASSERT_NE(ProcessJournal(), nullptr);  // this process lives before D dies
    const std::string work = box.temp() + "/getdead/";
    ASSERT_TRUE(qk::paths::MakeFolders(work));
    std::ofstream(work + "APP.DAT") << d_bytes;
    EXPECT_EQ(
        RunPeer({"store", std::to_string(kSameFileAppend), at, work + "APP.DAT", recv + "APP.DAT"}),
        128 + SIGKILL);
    int error = 0;
    EXPECT_EQ(StoreReceivedFile(WorkFile("APP.DAT", l_bytes), recv + "APP.DAT", kSameFileAppend,
                                &error, nullptr),
              1);
    EXPECT_EQ(ReadAll(recv + "APP.DAT"), "EXISTING\n" + d_bytes + l_bytes)
        << "each version once, whole";
    RecoverReceivedFiles();
    EXPECT_EQ(ReadAll(recv + "APP.DAT"), "EXISTING\n" + d_bytes + l_bytes);
    EXPECT_FALSE(Exists(work));
    DieHere();
  }
  EXPECT_TRUE(
      testing::Contains(box.LogTexts(), "中断された保存を元に戻しました " + recv + "APP.DAT"))
      << "the torn part was cut back before anything else was appended";
}

TEST_F(Spool, TwoLiveProcessesAppendingToOneFileNeverInterleave) {
  constexpr int kEach = 16;
  constexpr std::size_t kSize = 1000000;  // many writes each
  const std::string dest = recv + "BOTH.DAT";
  std::ofstream(dest) << "";
  ASSERT_NE(ProcessJournal(), nullptr);
  qk::testing::ChildProgram peer(
      Peer(), {"append", std::to_string(kEach), std::to_string(kSize), "a", dest});
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.ReadErrorLine(60000), "ready") << peer.error_text();
  std::ofstream(dest + ".go") << "";  // both at once
  for (int i = 0; i < kEach; ++i) {
    int error = 0;
    EXPECT_EQ(StoreReceivedFile(WorkFile("V", std::string(kSize, char('A' + i))), dest,
                                kSameFileAppend, &error, nullptr),
              1);
  }
  EXPECT_EQ(peer.Wait(120000), 0) << peer.error_text();
  const std::string all = ReadAll(dest);
  ASSERT_EQ(all.size(), 2 * kEach * kSize);
  std::map<char, int> runs;
  for (std::size_t at = 0; at < all.size(); at += kSize) {
    const char c = all[at];
    EXPECT_EQ(all.compare(at, kSize, std::string(kSize, c)), 0)
        << "a version cut by another at " << at;
    ++runs[c];
  }
  EXPECT_EQ(runs.size(), std::size_t(2 * kEach)) << "every version once";
}

TEST_F(Spool, AJournalWriteThatFailsLeavesNoFragmentAndTheVersionIsRefused) {
  testing::FsHooksOff off;
  SpoolVersion("A.DAT", "v1");
  // The disk fills in the middle of the next record.
  testing::SetJournalWriteFault([](const std::string& bytes) { return bytes.size() / 2; });
  const std::string file = WorkFile("A.DAT", "v2");
  int error = 0;
  EXPECT_FALSE(ProcessJournal()->Spool(file, Meta("A.DAT", kSameFileAppend), &error).has_value());
  EXPECT_EQ(error, ENOSPC);
  EXPECT_EQ(ReadAll(file), "v2") << "the terminal's file stays where it was";
  EXPECT_EQ(Journal().back(), '\n') << "no fragment a later record could be glued to";
  testing::SetJournalWriteFault(nullptr);
  SpoolVersion("A.DAT", "v3");
  DieHere();
  const RecoveryReport report = RecoverReceivedFiles();
  EXPECT_EQ(report.versions, 2u);
  EXPECT_EQ(ReadAll(recv + "A.DAT"), "v1v3");
}

TEST_F(Spool, ADriveImageIsTakenWholeOrNotAtAll) {
  testing::FsHooksOff off;
  std::shared_ptr<RecvJournal> journal = ProcessJournal();
  std::vector<RecvJournal::Incoming> image;
  for (const char* name : {"A.TXT", "B.TXT", "C.TXT"})
    image.push_back({WorkFile(name, name), Meta(name, 0)});
  // A record cut by a full disk, and one cut by a power cut.
  testing::SetJournalWriteFault([](const std::string& bytes) {
    const std::size_t b = bytes.find("B.TXT");
    return b == std::string::npos ? bytes.size() : b + 5;
  });
  int error = 0;
  EXPECT_FALSE(journal->Spool(image, &error));
  for (const auto& f : image) EXPECT_TRUE(Exists(f.file)) << "back where it was";
  testing::SetJournalWriteFault(nullptr);
  std::optional<std::vector<SpooledVersion>> taken = journal->Spool(image, &error);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 3u);
  journal.reset();
  // The last line cut off: the image's first lines alone are no image.
  const std::string path = data + "_spool/journal";
  const std::string text = Journal();
  ::truncate(path.c_str(), static_cast<off_t>(text.rfind("\nV ") + 1));
  DieHere();
  const RecoveryReport report = RecoverReceivedFiles();
  EXPECT_EQ(report.versions, 0u);
  EXPECT_TRUE(ListDir(recv).empty()) << "the terminal sends the image again";
  EXPECT_TRUE(SpoolLeft().empty()) << "its files were taken by a process that died: they go: "
                                   << ::testing::PrintToString(SpoolLeft()) << "\n"
                                   << Journal();
}

TEST_F(Spool, ADamagedLineInsideTheJournalNeverDeletesASpoolFile) {
  SpoolVersion("A.DAT", "a");
  SpoolVersion("B.DAT", "b");
  const std::string path = data + "_spool/journal";
  std::string text = Journal();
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
  EXPECT_TRUE(testing::Contains(
      box.LogTexts(), "ファイルコピーに失敗したため、" + rescued + "にファイルを保存します。"));
  EXPECT_TRUE(SpoolLeft().empty());
  // Once cleared, a spool file of a dead process no line names goes.
  DieHere();
  SpoolVersion("C.DAT", "c");
  text = Journal();
  ::truncate(path.c_str(), static_cast<off_t>(text.rfind("\nV ") + 1));
  DieHere();
  RecoverReceivedFiles();
  EXPECT_EQ(RescueFolders().size(), 1u);
  EXPECT_TRUE(SpoolLeft().empty());
}

TEST_F(Spool, RecordsAStartReliesOnAreDurableBeforeWhatTheyDescribe) {
  testing::FsHooksOff off;
  struct Seen {
    std::string path;
    bool final_there;
    std::string journal;
  };
  std::vector<Seen> seen;
  ASSERT_NE(ProcessJournal(), nullptr);
  const std::string jpath = data + "_spool/journal";
  testing::SetStoreSync([&](const std::string& path) {
    seen.push_back({path, Exists(recv + "N~1.DAT"), ReadAll(jpath)});
    return true;
  });
  // A new name: its record is synced before the rename it names.
  std::ofstream(recv + "N.DAT") << "old";
  int error = 0;
  ASSERT_EQ(StoreReceivedFile(WorkFile("N.DAT", "new"), recv + "N.DAT", kSameFileNewName, &error,
                              nullptr),
            1);
  auto final_synced = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) {
    return s.path == jpath && s.journal.find("\nF ") != std::string::npos;
  });
  ASSERT_NE(final_synced, seen.end()) << "the final name's record is synced";
  EXPECT_FALSE(final_synced->final_there) << "before the rename";
  EXPECT_EQ(ReadAll(recv + "N~1.DAT"), "new");

  // A version a start stores: its spool file goes for good (its folder
  // synced) before the journal says it has gone.
  const SpooledVersion v = SpoolVersion("T.DAT", "t");
  const std::string owner_folder = v.path.substr(0, v.path.rfind('/') + 1);
  DieHere();
  seen.clear();
  RecoverReceivedFiles();
  auto stored =
      std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.path == recv; });
  auto gone =
      std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.path == owner_folder; });
  ASSERT_NE(stored, seen.end());
  ASSERT_NE(gone, seen.end()) << "the dead process's spool folder is synced";
  EXPECT_LT(stored - seen.begin(), gone - seen.begin());
  EXPECT_EQ(ReadAll(recv + "T.DAT"), "t");
}

TEST_F(Spool, AJournalThatCannotBeWrittenTakesAndStoresNothingUntilItCan) {
  testing::FsHooksOff off;
  ASSERT_NE(ProcessJournal(), nullptr);
  std::ofstream(recv + "K.DAT") << "old";
  // The record of a store's end cannot be written: the store is done, but
  // the journal still has it open.
  testing::SetJournalWriteFault(
      [](const std::string& bytes) { return bytes.rfind("E ", 0) == 0 ? 0 : bytes.size(); });
  int error = 0;
  const std::string first = WorkFile("K1.DAT", "1");
  EXPECT_EQ(StoreReceivedFile(first, recv + "K.DAT", kSameFileAppend, &error, nullptr), 1);
  EXPECT_TRUE(Exists(first)) << "kept until the journal says it was stored";
  // While the disk stays full nothing is taken or stored.
  testing::SetJournalWriteFault([](const std::string&) { return std::size_t{0}; });
  const std::string refused = WorkFile("K2.DAT", "2");
  EXPECT_FALSE(
      ProcessJournal()->Spool(refused, Meta("K.DAT", kSameFileAppend), &error).has_value());
  EXPECT_EQ(StoreReceivedFile(refused, recv + "K.DAT", kSameFileAppend, &error, nullptr), 0);
  EXPECT_EQ(ReadAll(recv + "K.DAT"), "old1") << "the receive folder is not changed";
  EXPECT_EQ(ReadAll(refused), "2") << "the file stays where it is";
  EXPECT_TRUE(RescueFolders().empty()) << "kept, not rescued";
  // Space again: the store left open is settled, and all goes on.
  testing::SetJournalWriteFault(nullptr);
  EXPECT_EQ(StoreReceivedFile(refused, recv + "K.DAT", kSameFileAppend, &error, nullptr), 1);
  EXPECT_EQ(ReadAll(recv + "K.DAT"), "old12");
  EXPECT_FALSE(Exists(first));
  DieHere();
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "K.DAT"), "old12") << "a start finds nothing to undo or do again";
}

TEST_F(Spool, AJournalWrittenAnewLastsBeforeAnythingCountsAsRecordedInIt) {
  testing::FsHooksOff off;
  RecvJournal::SetCompactBytesForTest(1);  // written anew after every record
  ASSERT_NE(ProcessJournal(), nullptr);
  const std::string root = data + "_spool/";
  std::vector<std::string> syncs;
  bool renamed = false, fail_folder = true;
  testing::SetStoreSync([&](const std::string& path) {
    syncs.push_back(path);
    if (path == root + "journal.new") renamed = true;
    if (renamed && fail_folder && path == root) {
      fail_folder = false;
      errno = EIO;
      return false;
    }
    return true;
  });
  std::ofstream(recv + "J.DAT") << "old";
  int error = 0;
  ASSERT_EQ(
      StoreReceivedFile(WorkFile("J.DAT", "1"), recv + "J.DAT", kSameFileAppend, &error, nullptr),
      1);
  ASSERT_EQ(
      StoreReceivedFile(WorkFile("J.DAT", "2"), recv + "J.DAT", kSameFileAppend, &error, nullptr),
      1);
  auto rewritten = std::find(syncs.begin(), syncs.end(), root + "journal.new");
  ASSERT_NE(rewritten, syncs.end());
  auto failed = std::find(rewritten, syncs.end(), root);
  ASSERT_NE(failed, syncs.end());
  // The next record that must last waits for the new journal's entry.
  auto again = std::find(failed + 1, syncs.end(), root);
  auto record = std::find(failed + 1, syncs.end(), root + "journal");
  ASSERT_NE(record, syncs.end());
  EXPECT_LT(again - syncs.begin(), record - syncs.begin()) << "the folder first, then the record";
  EXPECT_EQ(ReadAll(recv + "J.DAT"), "old12");
  DieHere();
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "J.DAT"), "old12");
}

TEST_F(Spool, AStartThatCannotRecordASettledStoreLeavesItForLater) {
  testing::FsHooksOff off;
  std::ofstream(recv + "F.DAT") << "old";
  const std::string work = box.temp() + "/getwork/";
  ASSERT_TRUE(qk::paths::MakeFolders(work));
  std::ofstream(work + "F.DAT") << "newnew";
  EXPECT_EQ(
      RunPeer({"store", std::to_string(kSameFileAppend), "bytes", work + "F.DAT", recv + "F.DAT"}),
      128 + SIGKILL);
  testing::SetJournalWriteFault(
      [](const std::string& bytes) { return bytes.rfind("E ", 0) == 0 ? 0 : bytes.size(); });
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "F.DAT"), "old")
      << "cut back, and nothing stored on top of an unsettled store";
  EXPECT_TRUE(Exists(work + "F.DAT")) << "the file waits";
  testing::SetJournalWriteFault(nullptr);
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "F.DAT"), "oldnewnew");
  EXPECT_FALSE(Exists(work));
}

TEST_F(Spool, WhatTheJournalSaysWasStoredIsNeverStoredOrRescuedAgain) {
  std::shared_ptr<RecvJournal> journal = ProcessJournal();
  const SpooledVersion v = SpoolVersion("S.DAT", "s", kSameFileOverwrite);
  // Stored, but the spool file could not be removed yet.
  std::ofstream(recv + "S.DAT") << "s";
  StoreIntent intent;
  intent.kind = StoreKind::kReplace;
  intent.version = v.id;
  intent.source = v.path;
  intent.destination = recv + "S.DAT";
  uint64_t id = 0;
  ASSERT_TRUE(journal->BeginStore(&intent, recv, "S.DAT", &id));
  ASSERT_TRUE(journal->EndStore(id, StoreEnd::kStored, false));
  // A store whose source went and whose end was lost (a power cut).
  std::ofstream(recv + "G.DAT") << "g";
  intent = StoreIntent{};
  intent.kind = StoreKind::kReplace;
  intent.source = box.temp() + "/gone";
  intent.destination = recv + "G.DAT";
  intent.mode = kSameFileOverwrite;
  intent.existed = true;
  ASSERT_TRUE(journal->BeginStore(&intent, recv, "G.DAT", &id));
  journal.reset();
  DieHere();
  const RecoveryReport report = RecoverReceivedFiles();
  EXPECT_EQ(report.rescued, 0u);
  EXPECT_TRUE(RescueFolders().empty());
  EXPECT_FALSE(Exists(v.path));
  EXPECT_EQ(ReadAll(recv + "S.DAT"), "s");
  EXPECT_TRUE(testing::Contains(box.LogTexts(), recv + "G.DATを上書き保存で受信しました"));
  EXPECT_TRUE(SpoolLeft().empty());
}

TEST_F(Spool, AKeptVersionIsStoredByTheRunningProgramInOrder) {
  testing::FsHooksOff off;
  for (const char* trigger : {"next store", "retry"}) {
    SCOPED_TRACE(trigger);
    // The receive folder cannot be made, nor a rescue folder.
    for (const std::string& n : ListDir(recv)) ::unlink((recv + n).c_str());
    ::rmdir(recv.c_str());
    std::ofstream(box.root() + "/recv") << "a file where the folder should be";
    ASSERT_NE(ProcessJournal(), nullptr);
    testing::SetStoreSync([&](const std::string& path) {
      const bool rescue = path.rfind(data, 0) == 0 && path.find("/_spool/") == std::string::npos;
      errno = rescue ? ENOSPC : 0;
      return !rescue;
    });
    Collector page;
    const SpooledVersion v1 = SpoolVersion("A.DAT", "one");
    StoreOutcome outcome = StoreOutcome::kStored;
    EXPECT_EQ(StoreVersion(v1, &page, &outcome), 0);
    EXPECT_EQ(outcome, StoreOutcome::kKept);
    const std::string told = "受信したファイルを保存できませんでした。保存できるようになり次第、" +
                             recv + "A.DATに自動で保存します";
    ASSERT_FALSE(page.Texts().empty());
    EXPECT_EQ(page.Texts().back(), told);
    EXPECT_EQ(box.LogTexts().back(), told);
    // A later version of the same file waits behind it.
    const SpooledVersion v2 = SpoolVersion("A.DAT", "two");
    EXPECT_EQ(StoreVersion(v2, &page, &outcome), 0);
    EXPECT_EQ(outcome, StoreOutcome::kKept);
    // The folder takes files again.
    testing::SetStoreSync(nullptr);
    ::unlink((box.root() + "/recv").c_str());
    ASSERT_TRUE(qk::paths::MakeFolders(recv));
    if (std::string(trigger) == "retry") {
      RetryKeptVersionsNow();
      EXPECT_EQ(ReadAll(recv + "A.DAT"), "onetwo");
    }
    const SpooledVersion v3 = SpoolVersion("A.DAT", "three");
    EXPECT_EQ(StoreVersion(v3, &page, &outcome), 1);
    EXPECT_EQ(ReadAll(recv + "A.DAT"), "onetwothree") << "in the order received";
    DieHere();
    EXPECT_EQ(RecoverReceivedFiles().versions, 0u) << "nothing waits";
  }
}

TEST_F(Spool, FilesReadersLockCostTheOtherFilesNothingAndTheirVersionsFollowInOrder) {
  // Readers lock more files than a page would wait for its turn behind,
  // should each locked file cost a wait.
  constexpr int kLocked = 8;
  std::vector<std::unique_ptr<testing::LockHolder>> readers;
  auto locked_name = [](int i) { return "L" + std::to_string(i) + ".DAT"; };
  auto mode_of = [](int i) { return i % 2 == 0 ? kSameFileAppend : kSameFileOverwrite; };
  for (int i = 0; i < kLocked; ++i) {
    std::ofstream(recv + locked_name(i)) << "old;";
    readers.push_back(std::make_unique<testing::LockHolder>(recv + locked_name(i), LOCK_SH));
    ASSERT_TRUE(readers.back()->held()) << locked_name(i);
  }
  // A version of each locked file, then one of another file, in turn; then
  // a second version of each locked file.
  std::vector<SpooledVersion> locked, others;
  for (int i = 0; i < kLocked; ++i) {
    const std::string n = std::to_string(i);
    locked.push_back(SpoolVersion(locked_name(i), "a" + n + ";", mode_of(i)));
    others.push_back(SpoolVersion("O" + n + ".DAT", "o" + n + ";"));
  }
  for (int i = 0; i < kLocked; ++i)
    locked.push_back(SpoolVersion(locked_name(i), "b" + std::to_string(i) + ";", mode_of(i)));
  // Each page stores its version on a thread of its own.
  std::vector<StoreOutcome> locked_outcomes, other_outcomes;
  {
    testing::Deadline deadline(std::chrono::seconds(120), "the pages' stores");
    auto store = [](const SpooledVersion& v) {
      return std::async(std::launch::async, [v] {
        StoreOutcome outcome = StoreOutcome::kNoSource;
        StoreVersion(v, nullptr, &outcome);
        return outcome;
      });
    };
    std::vector<std::future<StoreOutcome>> l, o;
    for (std::size_t i = 0; i < locked.size(); ++i) {
      l.push_back(store(locked[i]));
      if (i < others.size()) o.push_back(store(others[i]));
    }
    for (auto& f : l) locked_outcomes.push_back(f.get());
    for (auto& f : o) other_outcomes.push_back(f.get());
  }
  // Right after the stores returned: every other file is stored, the
  // locked ones wait, each said once with its reader.
  for (int i = 0; i < kLocked; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(int(other_outcomes[i]), int(StoreOutcome::kStored)) << "O" << n << " waited";
    EXPECT_EQ(ReadAll(recv + "O" + n + ".DAT"), "o" + n + ";");
    EXPECT_EQ(int(locked_outcomes[i]), int(StoreOutcome::kKept)) << locked_name(i);
    EXPECT_EQ(ReadAll(recv + locked_name(i)), "old;");
    const std::string said = "他のプログラム（プロセス" + std::to_string(readers[i]->pid()) +
                             "）がファイルをロックしているため、保存を待っています " + recv +
                             locked_name(i);
    const std::vector<std::string> texts = box.LogTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), said), 1) << said;
  }
  // The readers let go: the locked files' versions follow, in order.
  readers.clear();
  RetryKeptVersionsNow();
  for (int i = 0; i < kLocked; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(ReadAll(recv + locked_name(i)),
              mode_of(i) == kSameFileAppend ? "old;a" + n + ";b" + n + ";" : "b" + n + ";")
        << locked_name(i);
  }
  EXPECT_TRUE(SpoolLeft().empty());
}

TEST_F(Spool, VersionsOfDeadProcessesAreStoredInTheOrderTaken) {
  for (const char* v : {"v1", "v2", "v3", "v4"}) {
    SpoolVersion("A.DAT", v);
    DieHere();
  }
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "A.DAT"), "v1v2v3v4");
  EXPECT_TRUE(SpoolLeft().empty());
}

TEST_F(Spool, AFileReplacedSinceUnderTheSameInodeIsNeverCutBack) {
  std::shared_ptr<RecvJournal> journal = ProcessJournal();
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
  uint64_t id = 0;
  ASSERT_TRUE(journal->BeginStore(&intent, recv, "R.DAT", &id));
  journal.reset();
  DieHere();
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(dest), "HEADpartpartial version") << "untouched, and the file stored again";
}

// The receive folder cannot be made (a file has its name), nor can a
// rescue folder be synced: a version can be neither stored nor rescued.
class Unusable {
 public:
  Unusable(const std::string& recv, const std::string& data) : recv_(recv) {
    for (const std::string& n : ListDir(recv)) ::unlink((recv + n).c_str());
    ::rmdir(recv.c_str());
    std::ofstream(Blocker()) << "a file where the folder should be";
    testing::SetStoreSync([data](const std::string& path) {
      const bool rescue =
          path.rfind(data, 0) == 0 && path != data && path.find("/_spool/") == std::string::npos;
      errno = rescue ? ENOSPC : 0;
      return !rescue;
    });
  }
  ~Unusable() { Lift(); }
  void Lift() {
    testing::SetStoreSync(nullptr);
    if (::unlink(Blocker().c_str()) == 0) qk::paths::MakeFolders(recv_);
  }

 private:
  std::string Blocker() const { return recv_.substr(0, recv_.size() - 1); }
  std::string recv_;
};

TEST_F(Spool, AStopEndsARetryUnderWayAndNothingStartsAfterIt) {
  testing::FsHooksOff off;
  Unusable unusable(recv, data);
  const SpooledVersion v = SpoolVersion("A.DAT", "one");
  EXPECT_EQ(StoreVersion(v, nullptr), 0);
  // Every try now takes a while (a slow disk) and keeps the version again.
  std::atomic<int> tries{0};
  testing::SetStoreSync([&](const std::string& path) {
    if (path.rfind(data, 0) != 0 || path.find("/_spool/") != std::string::npos) return true;
    ++tries;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    errno = ENOSPC;
    return false;
  });
  testing::SetRetryIntervalForTest(std::chrono::milliseconds(10));
  StartKeptVersionRetry();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (tries == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(tries.load(), 0) << "a retry is under way";
  const auto stop = std::chrono::steady_clock::now();
  StopKeptVersionRetry();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(5)) << "the stop ends it";
  const int after_stop = tries;
  StartKeptVersionRetry();  // nothing starts after a stop
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(tries.load(), after_stop);
  JournalState st;
  ASSERT_TRUE(ProcessJournal()->State(&st));
  ASSERT_EQ(st.versions.count(v.id), 1u) << "what is kept stays for the next start";
  EXPECT_FALSE(st.versions[v.id].done);
  testing::SetRetryIntervalForTest(std::chrono::seconds(30));
  unusable.Lift();
  DieHere();
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "A.DAT"), "one");
}

TEST_F(Spool, AStartWhoseFirstSyncOfTheSpoolFailsComesUpAndStoresLater) {
  testing::FsHooksOff off;
  SpoolVersion("A.DAT", "one");
  DieHere();
  bool failed = false;
  const std::string root = data + "_spool/";
  testing::SetStoreSync([&](const std::string& path) {
    if (path != root || failed) return true;
    failed = true;
    errno = EIO;
    return false;
  });
  // (A start that does not end cannot be left behind: its future waits.)
  testing::Deadline deadline(std::chrono::seconds(90), "the start waits for itself");
  auto start = std::async(std::launch::async, [] { return RecoverReceivedFiles(); });
  ASSERT_EQ(start.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the start never waits for itself";
  EXPECT_TRUE(failed);
  RetryKeptVersionsNow();
  EXPECT_EQ(ReadAll(recv + "A.DAT"), "one");
  EXPECT_TRUE(SpoolLeft().empty());
}

TEST_F(Spool, AStoreWhoseFolderSyncFailedIsNeverStoredAgainAndTheNextVersionWaitsForIt) {
  testing::FsHooksOff off;
  struct Case {
    int mode;
    std::vector<std::pair<const char*, const char*>> after;
  };
  const Case table[] = {
      {kSameFileAppend, {{"A.DAT", "oldnew"}}},
      {kSameFileNewName, {{"A.DAT", "old"}, {"A~1.DAT", "new"}}},
      {kSameFileOverwrite, {{"A.DAT", "new"}}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.mode);
    for (const std::string& n : ListDir(recv)) ::unlink((recv + n).c_str());
    // The receive folder's syncs fail: what is stored there may not last.
    RecvSyncsFail();
    RecvJournal::SetCompactBytesForTest(1);  // and the journal is written anew all the time
    Collector page;
    StoreOutcome outcome;
    EXPECT_EQ(StoreVersion(SpoolVersion("A.DAT", "old", c.mode), &page, &outcome), 1);
    EXPECT_EQ(outcome, StoreOutcome::kStored);
    for (const std::string& text : page.Texts())
      EXPECT_EQ(text.find("自動で保存します"), std::string::npos) << "stored, not kept: " << text;
    // The next version of the file waits in the spool until the first one
    // is confirmed: versions of a file are confirmed in the order told.
    EXPECT_EQ(StoreVersion(SpoolVersion("A.DAT", "new", c.mode), &page, &outcome), 0);
    EXPECT_EQ(outcome, StoreOutcome::kKept);
    EXPECT_EQ(page.Texts().size(), 1u);
    EXPECT_TRUE(testing::Contains(box.LogTexts(), recv + "の保存に失敗しました(5)"));
    DieHere();
    testing::SetStoreSync(nullptr);
    RecvJournal::SetCompactBytesForTest(256 * 1024);
    RecoverReceivedFiles();
    for (const auto& [file, bytes] : c.after) EXPECT_EQ(ReadAll(recv + file), bytes) << file;
    EXPECT_EQ(ListDir(recv).size(), c.after.size()) << "nothing stored twice";
    EXPECT_TRUE(SpoolLeft().empty()) << "confirmed, and its spool file gone";
    DieHere();
  }
}

// An import job that moves each received file out of the receive folder
// as soon as it is there.
class Import {
 public:
  Import(std::string recv, std::string to) : recv_(std::move(recv)), to_(std::move(to)) {
    qk::paths::MakeFolders(to_);
  }
  // Takes what is there now (not the hidden temp files of stores).
  void Take() {
    for (const std::string& n : ListDir(recv_)) {
      if (n[0] == '.') continue;
      const std::string to = to_ + std::to_string(++taken_);
      if (::rename((recv_ + n).c_str(), to.c_str()) == 0) got_ += ReadAll(to);
    }
  }
  const std::string& got() const { return got_; }

 private:
  std::string recv_, to_;
  int taken_ = 0;
  std::string got_;
};

TEST_F(Spool, AnImportMovingEachFileOutGetsEachVersionOnceWhateverTheFolderSyncSays) {
  testing::FsHooksOff off;
  struct Fault {
    const char* name;
    int error;
    int times;  // how many syncs of the receive folder fail
    int at;     // from the store of this version on (1 to 4)
  };
  const Fault faults[] = {{"none", 0, 0, 1},
                          {"EINVAL always", EINVAL, 1 << 30, 1},
                          {"EIO once, at the first", EIO, 1, 1},
                          {"EIO once, at the last", EIO, 1, 4}};
  int run = 0;
  for (const Fault& fault : faults) {
    for (int mode : {kSameFileAppend, kSameFileNewName, kSameFileOverwrite})
      for (bool transfer : {false, true}) {
        SCOPED_TRACE(std::string(fault.name) + " mode " + std::to_string(mode) +
                     (transfer ? ", a transfer's files" : ", a page's versions"));
        for (const std::string& n : ListDir(recv)) ::unlink((recv + n).c_str());
        int left = fault.times;
        int storing = 0;
        testing::SetStoreSync([&](const std::string& path) {
          const bool fail = path == recv && storing >= fault.at && left > 0;
          left -= fail ? 1 : 0;
          errno = fail ? fault.error : 0;
          return !fail;
        });
        Import import(recv, box.root() + "/import" + std::to_string(++run) + "/");
        for (int i = 1; i <= 4; ++i) {
          storing = i;
          const std::string bytes = "v" + std::to_string(i) + ";";
          if (transfer) {
            int error = 0;
            // Each from a session's own folder, as transfers have.
            const std::string source = WorkFile("s" + std::to_string(i) + "/A.DAT", bytes);
            StoreReceivedFile(source, recv + "A.DAT", mode, &error, nullptr);
          } else {
            StoreVersion(SpoolVersion("A.DAT", bytes, mode), nullptr);
          }
          import.Take();
        }
        // The retries, and the next start of the program, find nothing more.
        RetryKeptVersionsNow();
        import.Take();
        DieHere();
        RecoverReceivedFiles();
        import.Take();
        EXPECT_EQ(import.got(), "v1;v2;v3;v4;") << "each version once, in order";
        EXPECT_TRUE(SpoolLeft().empty()) << "the spool drained";
        testing::SetStoreSync(nullptr);
        DieHere();
      }
  }
}

// The log's word that a file may stand twice (our own text).
std::string StoredAgain(const std::string& path) {
  return "保存したファイルが見つからないため、もう一度保存します（同じファイルが2つ保存されている場"
         "合があります） " +
         path;
}

TEST_F(Spool, AnUnconfirmedStoreWhoseFileIsGoneIsDoneOnlyWhenItsWatchSawAReaderTakeIt) {
  testing::FsHooksOff off;
  struct Case {
    const char* name;
    bool boot_recorded;  // the boot could be read when the store ended
    bool died;           // the program ended before a reader took the file
    uint32_t before;     // what the folder's watch heard before the reader (0: nothing)
    uint32_t after;      // ... and after it, before its events were read
    bool restarted;      // the machine started again since
    bool again;          // stored again (a kernel whose next mount gets the same id)
    // ... on a kernel whose mount ids are never given again: the same id
    // shows that no unmount undid the store, so no watch is needed then.
    bool again_unique;
  };
  const Case table[] = {
      {"taken while the program watched", true, false, 0, 0, false, false, false},
      {"taken while the program was stopped", true, true, 0, 0, false, true, false},
      {"taken after the file system was unmounted", true, false, IN_UNMOUNT, 0, false, true, true},
      {"taken after events were lost", true, false, IN_Q_OVERFLOW, 0, false, true, false},
      {"taken after the folder was moved", true, false, IN_MOVE_SELF, 0, false, true, false},
      // (An unmount no sync came before may undo the reader's move too.)
      {"taken, then the file system was unmounted", true, false, 0, IN_UNMOUNT, false, true, true},
      // (Among the events lost may be an unmount that undid it.)
      {"taken, then events were lost", true, false, 0, IN_Q_OVERFLOW, false, true, false},
      {"taken while stopped, and the machine started since", true, true, 0, 0, true, true, true},
      {"boot unknown", false, false, 0, 0, false, false, false},
  };
  const std::string boot_path = "/proc/sys/kernel/random/boot_id";
  for (const Case& c : table)
    for (bool unique : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (unique ? ", unique mount ids" : ", mount ids reused"));
      testing::SetMountTag(unique ? "u1" : "m1");
      const bool again = unique ? c.again_unique : c.again;
      for (const std::string& n : ListDir(recv)) ::unlink((recv + n).c_str());
      ASSERT_NE(ProcessJournal(), nullptr);
      RecvJournal::SetCompactBytesForTest(1);  // the end's record outlives a journal written anew
      RecvSyncsFail();
      if (!c.boot_recorded)
        testing::SetOpenFault(
            [&](const std::string& path, int) { return path == boot_path ? ENOENT : 0; });
      const SpooledVersion v = SpoolVersion("U.DAT", "u", kSameFileNewName);
      EXPECT_EQ(StoreVersion(v, nullptr), 1);
      EXPECT_TRUE(Exists(v.path)) << "unconfirmed: its spool file waits";
      testing::SetOpenFault(nullptr);
      testing::SetStoreSync(nullptr);
      if (c.died) DieHere();
      // An unmount gives the next mount another id, where ids are unique.
      auto heard = [&](uint32_t mask) {
        EXPECT_TRUE(testing::InjectWatchEvent(recv, mask));
        if (mask == IN_UNMOUNT && unique) testing::SetMountTag("u2");
      };
      if (c.before != 0) heard(c.before);
      // A reader takes the file. (What the watch hears next comes after its
      // move, and is read with it.)
      ASSERT_EQ(::rename((recv + "U.DAT").c_str(), (box.root() + "/taken").c_str()), 0);
      if (c.after != 0) heard(c.after);
      if (c.restarted) testing::SetBootId("00000000-1111-2222-3333-444444444444");
      const auto said = [&] {
        const std::vector<std::string> texts = box.LogTexts();
        return std::count(texts.begin(), texts.end(), StoredAgain(recv + "U.DAT"));
      };
      const auto before = said();
      RetryKeptVersionsNow();
      EXPECT_EQ(Exists(recv + "U.DAT"), again);
      EXPECT_EQ(said() - before, again ? 1 : 0) << "a second copy is said";
      EXPECT_TRUE(SpoolLeft().empty());
      testing::SetBootId("");
      testing::SetMountTag("");
      RecvJournal::SetCompactBytesForTest(256 * 1024);
      DieHere();
      ::unlink((box.root() + "/taken").c_str());
    }
}

TEST_F(Spool, AnUnconfirmedFileOfAnotherLiveProcessIsLeftToItsWatch) {
  testing::FsHooksOff off;
  // The peer stores W.DAT while the folder's syncs fail, and watches it; a
  // reader takes it. This process's settle neither stores it again nor
  // calls it done: the peer judges it.
  const std::string work = box.temp() + "/getwatch/";
  ASSERT_TRUE(qk::paths::MakeFolders(work));
  std::ofstream(work + "W.DAT") << "w";
  qk::testing::ChildProgram peer(Peer(), {"watch", work + "W.DAT", recv + "W.DAT"});
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.ReadErrorLine(60000), "ready") << peer.error_text();
  ASSERT_EQ(::rename((recv + "W.DAT").c_str(), (box.root() + "/taken").c_str()), 0);
  RetryKeptVersionsNow();
  EXPECT_FALSE(Exists(recv + "W.DAT")) << "not stored again behind its watcher's back";
  EXPECT_TRUE(Exists(work + "W.DAT")) << "not done either";
  std::ofstream(recv + "W.DAT.go") << "";
  EXPECT_EQ(peer.Wait(60000), 0);
  ::unlink((recv + "W.DAT.go").c_str());
  EXPECT_FALSE(Exists(recv + "W.DAT")) << "taken while watched: once";
  EXPECT_FALSE(Exists(work + "W.DAT")) << "done";
}

TEST_F(Spool, AReceiveFolderMountedAgainWhileTheProgramRunsLosesNothing) {
  // The peer, in a mount namespace of its own, stores R.DAT into a file
  // system of its own whose folder syncs fail; the file system is unmounted
  // (nothing the spool holds keeps it busy) and a fresh one mounted: the
  // rename is gone, and the retries store the version again.
  const std::string work = box.temp() + "/getremount/";
  ASSERT_TRUE(qk::paths::MakeFolders(work));
  std::ofstream(work + "R.DAT") << "r";
  qk::testing::ChildProgram peer(Peer(), {"remount", work + "R.DAT", recv});
  ASSERT_TRUE(peer.started());
  const int status = peer.Wait(60000);
  if (status == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 0) << peer.error_text();
  EXPECT_NE(ReadAll(data + "commlog.txt").find(StoredAgain(recv + "R.DAT")), std::string::npos)
      << "a second copy is said";
}

TEST_F(Spool, ALaterVersionWaitsUntilTheEarlierOneIsConfirmedOrStoredAgainSoNoOlderOneComesBack) {
  testing::FsHooksOff off;
  ASSERT_NE(ProcessJournal(), nullptr);
  RecvSyncsFail();
  testing::SetMountTag("u1");
  const SpooledVersion v1 = SpoolVersion("O.DAT", "v1", kSameFileOverwrite);
  EXPECT_EQ(StoreVersion(v1, nullptr), 1);
  testing::SetStoreSync(nullptr);
  // The file system is mounted again: the watch hears it, and v1 is gone.
  EXPECT_TRUE(testing::InjectWatchEvent(recv, IN_UNMOUNT));
  EXPECT_TRUE(testing::InjectWatchEvent(recv, IN_IGNORED));
  testing::SetMountTag("u2");
  ASSERT_EQ(::unlink((recv + "O.DAT").c_str()), 0);
  // A transfer's later version of the file waits (no settle before it).
  const std::string v2 = WorkFile("O.DAT", "v2");
  EXPECT_EQ(StoreUnderTurn(v2, "O.DAT", kSameFileOverwrite), 0);
  EXPECT_FALSE(Exists(recv + "O.DAT")) << "never in v1's place before v1 is stored again";
  RetryKeptVersionsNow();
  EXPECT_EQ(ReadAll(recv + "O.DAT"), "v1");
  EXPECT_TRUE(testing::Contains(box.LogTexts(), StoredAgain(recv + "O.DAT")));
  EXPECT_EQ(StoreUnderTurn(v2, "O.DAT", kSameFileOverwrite), 1);
  EXPECT_EQ(ReadAll(recv + "O.DAT"), "v2");
  EXPECT_TRUE(SpoolLeft().empty());
}

TEST_F(Spool, AStoreKilledAfterItsRenameWhoseFileIsGoneIsStoredAgainAndSaidSo) {
  testing::FsHooksOff off;
  // Nothing watched the file once the store was killed: a reader's move
  // and a crash or unmount that undid the rename look alike, unless the
  // kernel's mount ids, never given again, show that the file system was
  // not mounted again since in the same boot.
  struct Case {
    int mode;
    bool restarted;
    bool remounted;
  };
  const Case table[] = {
      {kSameFileNewName, false, false},
      {kSameFileAppend, false, false},  // onto a missing file: made whole under its name
      {kSameFileNewName, true, false},
      {kSameFileNewName, false, true},
  };
  recvfs::Fd probe(::open(recv.c_str(), O_RDONLY | O_DIRECTORY));
  const bool unique_ids = recvfs::Get().MountTag(probe.get()).rfind('u', 0) == 0;
  for (const Case& c : table) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.restarted ? " started since" : " this boot") +
                 (c.remounted ? ", mounted again" : ""));
    const bool again = c.restarted || c.remounted || !unique_ids;
    for (const std::string& n : ListDir(recv)) ::unlink((recv + n).c_str());
    const std::string work = box.temp() + "/getwork/";
    ASSERT_TRUE(qk::paths::MakeFolders(work));
    std::ofstream(work + "F.DAT") << "new";
    // Killed once the file is in place, before its folder is synced.
    EXPECT_EQ(RunPeer({"store", std::to_string(c.mode), "entry", work + "F.DAT", recv + "F.DAT"}),
              128 + SIGKILL);
    ASSERT_EQ(::rename((recv + "F.DAT").c_str(), (box.root() + "/taken").c_str()), 0);
    if (c.restarted) testing::SetBootId("00000000-1111-2222-3333-444444444444");
    if (c.remounted) testing::SetMountTag("u987654321");
    const auto said = [&] {
      const std::vector<std::string> texts = box.LogTexts();
      return std::count(texts.begin(), texts.end(), StoredAgain(recv + "F.DAT"));
    };
    const auto before = said();
    RecoverReceivedFiles();
    EXPECT_EQ(Exists(recv + "F.DAT"), again);
    if (again) {
      EXPECT_EQ(ReadAll(recv + "F.DAT"), "new");
    }
    EXPECT_EQ(said() - before, again ? 1 : 0) << "a second copy is said";
    EXPECT_TRUE(Hidden().empty()) << "no temp file";
    EXPECT_FALSE(Exists(work)) << "its source went";
    EXPECT_TRUE(SpoolLeft().empty());
    testing::SetBootId("");
    testing::SetMountTag("");
    DieHere();
  }
}

TEST_F(Spool, VersionsOfOneFileAreStoredInTheOrderTheirTerminalsHeardOKWhicheverProcessTookThem) {
  testing::FsHooksOff off;
  // D took v1 (its terminal heard OK), then L took v2 of the same file.
  for (const char* how : {"L stores first", "D stores slowly"}) {
    SCOPED_TRACE(how);
    std::ofstream(recv + "APP.DAT", std::ios::trunc) << "EXISTING\n";
    std::shared_ptr<RecvJournal> d = OtherOwner();
    const SpooledVersion v1 = SpoolVersion("APP.DAT", "v1", kSameFileAppend, d.get());
    const SpooledVersion v2 = SpoolVersion("APP.DAT", "v2", kSameFileAppend);
    if (std::string(how) == "L stores first") {
      EXPECT_EQ(StoreVersion(v2, nullptr), 1);
    } else {
      std::atomic<bool> slowed{false};
      testing::SetStoreSync([&](const std::string& path) {
        if (path.rfind(recv, 0) == 0 && !slowed.exchange(true))
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return true;
      });
      testing::Deadline deadline(std::chrono::seconds(120), "D's store of v1");
      auto d_store =
          std::async(std::launch::async, [&] { return StoreVersionIn(*d, v1, nullptr); });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!slowed && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(slowed) << "D's store never synced a file of the receive folder";
      StoreVersion(v2, nullptr);
      d_store.get();
      testing::SetStoreSync(nullptr);
    }
    EXPECT_EQ(ReadAll(recv + "APP.DAT"), "EXISTING\nv1v2");
    d.reset();
  }
  // A version a dead process kept waits in front of later ones, and the
  // running program stores it first once the folder takes files again.
  for (int mode : {kSameFileAppend, kSameFileOverwrite}) {
    SCOPED_TRACE(mode);
    DieHere();
    {
      Unusable unusable(recv, data);
      EXPECT_EQ(StoreVersion(SpoolVersion("K.DAT", "v1", mode), nullptr), 0);
      DieHere();               // A dies
      RecoverReceivedFiles();  // A' cannot store it either
    }
    EXPECT_EQ(StoreVersion(SpoolVersion("K.DAT", "v2", mode), nullptr), 1);
    EXPECT_EQ(ReadAll(recv + "K.DAT"), mode == kSameFileAppend ? "v1v2" : "v2");
    ::unlink((recv + "K.DAT").c_str());
  }
}

TEST_F(Spool, ASettleThatCannotOpenTheAppendedFileLeavesTheStoreOpenNotDoubled) {
  testing::FsHooksOff off;
  std::ofstream(recv + "W.DAT") << "old";
  const std::string work = box.temp() + "/getwork/";
  ASSERT_TRUE(qk::paths::MakeFolders(work));
  std::ofstream(work + "W.DAT") << "new";
  EXPECT_EQ(
      RunPeer({"store", std::to_string(kSameFileAppend), "whole", work + "W.DAT", recv + "W.DAT"}),
      128 + SIGKILL);
  // A file only its writes may reach (or too many open files, or a disk
  // error): not known to be gone.
  for (int error : {EACCES, EMFILE, EIO}) {
    SCOPED_TRACE(error);
    testing::SetOpenFault([&](const std::string& path, int flags) {
      return path == recv + "W.DAT" && (flags & O_ACCMODE) == O_RDWR ? error : 0;
    });
    RecoverReceivedFiles();
    testing::SetOpenFault(nullptr);
    EXPECT_EQ(ReadAll(recv + "W.DAT"), "oldnew");
    EXPECT_TRUE(Exists(work + "W.DAT")) << "its file waits for the settle";
    DieHere();
  }
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "W.DAT"), "oldnew") << "found whole: never appended twice";
  EXPECT_FALSE(Exists(work));
}

TEST_F(Spool, AnAppendThatKeepsFindingAnotherFileAtItsNameKeepsTheVersion) {
  testing::FsHooksOff off;
  std::ofstream(recv + "R.DAT") << "first";
  int renames = 0;
  testing::SetOpenFault([&](const std::string& path, int flags) {
    if (path == recv + "R.DAT" && (flags & O_APPEND) != 0) {
      // Another file takes the name right after each open.
      std::ofstream(recv + "R.new") << "replaced" << ++renames;
      ::rename((recv + "R.new").c_str(), (recv + "R.DAT").c_str());
    }
    return 0;
  });
  Collector page;
  StoreOutcome outcome;
  EXPECT_EQ(StoreVersion(SpoolVersion("R.DAT", "v"), &page, &outcome), 0);
  testing::SetOpenFault(nullptr);
  EXPECT_EQ(outcome, StoreOutcome::kKept);
  EXPECT_GE(renames, 5);
  EXPECT_EQ(ReadAll(recv + "R.DAT"), "replaced" + std::to_string(renames))
      << "nothing appended to any of them";
  RetryKeptVersionsNow();
  EXPECT_EQ(ReadAll(recv + "R.DAT"), "replaced" + std::to_string(renames) + "v");
}

TEST_F(Spool, ARescueCopyCutOffByAKillIsNamedOrRemovedAtTheNextStart) {
  // The receive folder cannot take the file: it is being rescued when the
  // process dies, its copy whole but not yet synced.
  std::ofstream(box.root() + "/blocked") << "a file where the folder should be";
  const std::string work = box.temp() + "/getwork/";
  ASSERT_TRUE(qk::paths::MakeFolders(work));
  std::ofstream(work + "Q.DAT") << "precious";
  EXPECT_EQ(RunPeer({"store", std::to_string(kSameFileAppend), "rescue", work + "Q.DAT",
                     box.root() + "/blocked/Q.DAT"}),
            128 + SIGKILL);
  ASSERT_EQ(RescueFolders().size(), 1u);
  RecoverReceivedFiles();
  const std::vector<std::string> rescue = RescueFolders();
  ASSERT_EQ(rescue.size(), 1u) << "no second copy";
  const std::string rescued = box.data() + "/" + rescue[0] + "/Q.DAT";
  EXPECT_EQ(ReadAll(rescued), "precious");
  EXPECT_TRUE(testing::Contains(
      box.LogTexts(), "ファイルコピーに失敗したため、" + rescued + "にファイルを保存します。"))
      << "named: " << ::testing::PrintToString(box.LogTexts());
  EXPECT_FALSE(Exists(work));
  // A copy cut short goes, and the file is stored (or rescued) again.
  ::unlink((box.root() + "/blocked").c_str());
  ASSERT_TRUE(qk::paths::MakeFolders(work));
  std::ofstream(work + "P.DAT") << "again";
  std::ofstream(box.root() + "/blocked") << "x";
  EXPECT_EQ(RunPeer({"store", std::to_string(kSameFileAppend), "rescue", work + "P.DAT",
                     box.root() + "/blocked/P.DAT"}),
            128 + SIGKILL);
  std::string cut;
  for (const std::string& r : RescueFolders())
    if (Exists(box.data() + "/" + r + "/P.DAT")) cut = box.data() + "/" + r + "/P.DAT";
  ASSERT_FALSE(cut.empty());
  ::truncate(cut.c_str(), 2);
  ::unlink((box.root() + "/blocked").c_str());
  RecoverReceivedFiles();
  EXPECT_FALSE(Exists(cut)) << "the copy cut short went";
  EXPECT_EQ(ReadAll(box.root() + "/blocked/P.DAT"), "again") << "stored again";
  EXPECT_EQ(RescueFolders().size(), 1u);
}

using testing::OlderField;
using testing::OlderLine;

class OlderSpool : public Spool {
 protected:
  std::string Version(const std::string& id, const std::string& name, const std::string& path) {
    return OlderLine({"V", id, "0", std::to_string(kSameFileAppend), "0", "7", OlderField(recv),
                      OlderField(name), OlderField(path)});
  }
  // What a process of an earlier build left in its folder `dead` when it
  // died: it was appending v1 to APP.DAT, part of it written; v2 waits
  // behind it; OLD.DAT's version was stored and only its spool file is
  // left; a third one was stored and gone; its last line is torn.
  void LeaveOlderFolder(const std::string& dead) {
    ASSERT_TRUE(qk::paths::MakeFolders(dead));
    std::ofstream(recv + "APP.DAT") << "EXISTING\nv1-p";
    std::ofstream(recv + "OLD.DAT") << "stored";
    std::ofstream(dead + "1_APP.DAT") << "v1-part\n";
    std::ofstream(dead + "3_APP.DAT") << "v2\n";
    std::ofstream(dead + "4_OLD.DAT") << "stored";
    std::ofstream(dead + "lock");
    StoreIntent was;
    {
      qk::UniqueFd app(::open((recv + "APP.DAT").c_str(), O_RDONLY));
      ASSERT_TRUE(AppendIdentity(app.get(), 9, &was));
    }
    std::string lines = Version("1", "APP.DAT", dead + "1_APP.DAT");
    lines += OlderLine({"S", "2", "0", std::to_string(kSameFileAppend),
                        OlderField(dead + "1_APP.DAT"), OlderField(recv + "APP.DAT"),
                        OlderField(""), "9", std::to_string(was.device), std::to_string(was.inode),
                        "8", "1", std::to_string(was.birth_ns), std::to_string(was.head_sum)});
    lines += Version("3", "APP.DAT", dead + "3_APP.DAT");
    lines += Version("4", "OLD.DAT", dead + "4_OLD.DAT");
    lines += OlderLine({"S", "5", "2", std::to_string(kSameFileOverwrite),
                        OlderField(dead + "4_OLD.DAT"), OlderField(recv + "OLD.DAT"),
                        OlderField(recv + ".t5"), "0", "0", "0", "6", "0", "0", "0"});
    lines += OlderLine({"E", "5", "1"});
    lines += Version("6", "GONE.DAT", dead + "6_GONE.DAT");
    lines += OlderLine({"D", "6"});
    older_journal = lines + "V 7 torn";
    std::ofstream(dead + "journal") << older_journal;
  }
  // Nothing waits in the journal, nor is any older folder still to go.
  void ExpectNothingLeft() {
    JournalState st;
    ASSERT_TRUE(ProcessJournal()->State(&st));
    EXPECT_TRUE(st.versions.empty() && st.stores.empty() && st.adopted.empty()) << Journal();
  }

  std::string older_journal;
  const std::string kStored = "EXISTING\nv1-part\nv2\n";
};

TEST_F(OlderSpool, WhatAnEarlierBuildsDeadProcessLeftIsStoredOnceAndInOrder) {
  const std::string dead = data + "_spool/p4242-77-AbCdEf/";
  const std::string live = data + "_spool/p4343-88-GhIjKl/";
  LeaveOlderFolder(dead);
  // A process of the earlier build still running keeps its folder.
  ASSERT_TRUE(qk::paths::MakeFolders(live));
  std::ofstream(live + "journal") << Version("1", "LIVE.DAT", live + "1_LIVE.DAT");
  std::ofstream(live + "1_LIVE.DAT") << "live";
  qk::UniqueFd held(::open((live + "lock").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  const RecoveryReport report = RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "APP.DAT"), kStored) << "cut back, then each once in order";
  EXPECT_EQ(ReadAll(recv + "OLD.DAT"), "stored");
  EXPECT_FALSE(Exists(recv + "GONE.DAT"));
  EXPECT_EQ(report.stored, 2u);
  EXPECT_FALSE(Exists(dead)) << "nothing of it is left";
  EXPECT_EQ(ListDir(live), (std::vector<std::string>{"1_LIVE.DAT", "journal", "lock"}));
  EXPECT_TRUE(RescueFolders().empty());
  DieHere();
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "APP.DAT"), kStored);
  ExpectNothingLeft();
}

TEST_F(OlderSpool, AnOlderJournalAPowerCutBringsBackIsNotTakenInAgain) {
  testing::FsHooksOff off;
  const std::string dead = data + "_spool/p4242-77-AbCdEf/";
  LeaveOlderFolder(dead);
  // The removal of its journal does not last; its spool files go for good.
  std::atomic<int> syncs{0};
  testing::SetStoreSync([&](const std::string& path) {
    if (path != dead || syncs++ > 0) return true;
    errno = EIO;
    return false;
  });
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "APP.DAT"), kStored);
  testing::SetStoreSync(nullptr);
  // The power fails: its journal and lock are back.
  std::ofstream(dead + "journal") << older_journal;
  std::ofstream(dead + "lock");
  DieHere();
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "APP.DAT"), kStored) << "nothing stored twice";
  EXPECT_FALSE(Exists(dead));
  ExpectNothingLeft();
}

TEST_F(Spool, AProcessThisOneCannotSeeIsAliveWhileItHoldsItsFolder) {
  // A process of another PID namespace: its pid means nothing here (one
  // that ended), but it holds its folder's lock.
  const std::string own = ProcessJournal()->owner();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string owner = "o" + std::to_string(child) + own.substr(own.find('.'));
  const std::string folder = data + "_spool/" + owner + "/";
  ExpectAliveWhileItHoldsItsFolder(owner);
  RecoverReceivedFiles();
  EXPECT_FALSE(Exists(folder)) << "its file no line names goes once it has died";
}

TEST_F(Spool, AnOwnerOfAnotherBootOrMachineIsToldByItsFolderLockAlone) {
  // A live process of another machine sharing the data folder: its boot is
  // not this one's, and its pid may be anyone's here (this process's).
  const std::string own = ProcessJournal()->owner();
  std::string boot = own.substr(own.find('.', own.find('.') + 1) + 1);
  boot = boot.substr(0, boot.find('.'));
  boot[0] = boot[0] == '1' ? '2' : '1';
  const std::string owner = "o" + std::to_string(::getpid()) + ".1." + boot + ".1";
  ExpectAliveWhileItHoldsItsFolder(owner);
}

TEST_F(Spool, AnOwnerWhoseFolderIsMadeByItsFirstVersionHoldsItsLock) {
  std::shared_ptr<RecvJournal> other = OtherOwner();
  const std::string folder = other->OwnerFolder();
  ASSERT_EQ(::rmdir(folder.c_str()), 0) << "a folder that could not be made at open";
  // A process of another PID namespace looks at the lock alone.
  auto locked = [&] {
    qk::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY));
    return fd.get() >= 0 && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  };
  SpoolVersion("A.DAT", "one", kSameFileAppend, other.get());
  EXPECT_TRUE(locked());
  other.reset();
  EXPECT_FALSE(locked());
}

TEST_F(Spool, AnIdleSurvivorSettlesWhatAKilledInstanceLeftWithinSeconds) {
  // Its retries are far off: only noticing the death can store it now.
  testing::SetRetryIntervalForTest(std::chrono::seconds(30));
  testing::SetDeathWatchForTest(std::chrono::milliseconds(100));
  ASSERT_NE(ProcessJournal(), nullptr);
  StartKeptVersionRetry();
  // The instance took three versions and was killed while it stored the
  // first, its append cut off in the receive folder.
  EXPECT_EQ(RunPeer({"page", std::to_string(kSameFileAppend), "3", recv}, "held"), 128 + SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  while (ReadAll(recv + "A.DAT") != "v1v2v3" &&
         std::chrono::steady_clock::now() - killed < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ReadAll(recv + "A.DAT"), "v1v2v3");
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(3));
  StopKeptVersionRetry();
  testing::SetDeathWatchForTest(std::chrono::seconds(1));
}

TEST_F(Spool, AnotherSpellingOfADestinationWaitsBehindItsVersions) {
  struct Case {
    const char* path;
    const char* normal;
  } table[] = {
      {"/a//b/./c", "/a/b/c"}, {"/a/b/", "/a/b/"},  {"a/./b", "a/b"},
      {"/a/../b", "/a/../b"},  {"/a/b/.", "/a/b/"}, {"//", "/"},
  };
  for (const Case& c : table) EXPECT_EQ(NormalPath(c.path), c.normal) << c.path;
  // A version waits for A.DAT; a transfer stores to it under another
  // spelling of the folder: after the version.
  SpoolVersion("A.DAT", "v1;");
  const std::string fetched = WorkFile("T.DAT", "t1;");
  int error = 0;
  EXPECT_EQ(
      StoreReceivedFile(fetched, box.root() + "/recv//./A.DAT", kSameFileAppend, &error, nullptr),
      1);
  EXPECT_EQ(ReadAll(recv + "A.DAT"), "v1;t1;");
}

TEST_F(Spool, AFreshDataFolderLastsBeforeATerminalHearsOK) {
  // The data folder was made just before (the program's start): its entry
  // in its parent may not last yet.
  testing::FsHooksOff off;
  const std::string parent = box.root() + "/";
  int parent_syncs = 0;
  testing::SetStoreSync([&](const std::string& path) {
    if (path != parent) return true;
    ++parent_syncs;
    errno = EIO;
    return false;
  });
  int error = 0;
  EXPECT_FALSE(ProcessJournal()->Spool(WorkFile("A.DAT", "one"), Meta("A.DAT", 0), &error));
  EXPECT_EQ(error, EIO) << "refused: the terminal sends it again";
  EXPECT_GE(parent_syncs, 2);
  testing::SetStoreSync(nullptr);
  SpoolVersion("A.DAT", "one");
}

TEST_F(Spool, AStoreIntoAFolderConfirmsNoStoreOfAnEarlierBootThatACrashUndid) {
  testing::FsHooksOff off;
  ASSERT_NE(ProcessJournal(), nullptr);
  RecvSyncsFail();
  const SpooledVersion v = SpoolVersion("U.DAT", "u", kSameFileNewName);
  EXPECT_EQ(StoreVersion(v, nullptr), 1);
  testing::SetStoreSync(nullptr);
  // The power failed before the folder's entry lasted: after the restart
  // the file is not there.
  ASSERT_EQ(::unlink((recv + "U.DAT").c_str()), 0);
  testing::SetBootId("00000000-1111-2222-3333-444444444444");
  DieHere();
  // A store into the same folder before any settle (as the settle's own
  // store of a work-folder file makes) syncs the folder.
  EXPECT_EQ(StoreUnderTurn(WorkFile("O.DAT", "o"), "O.DAT", kSameFileNewName), 1);
  EXPECT_TRUE(Exists(v.path)) << "the version's spool file stays until it is stored again";
  RecoverReceivedFiles();
  EXPECT_EQ(ReadAll(recv + "U.DAT"), "u");
  EXPECT_TRUE(SpoolLeft().empty());
}

TEST_F(Spool, ADestinationThatIsNoRegularFileHoldsUpItsOwnVersionsAlone) {
  testing::FsHooksOff off;
  const std::string dest = recv + "F.DAT";
  enum Kind { kFifo, kFolder, kLink };
  struct Case {
    const char* what;
    Kind kind;
    int mode;
    bool waits;
    std::vector<std::pair<std::string, std::string>> after;
  };
  const Case table[] = {
      {"FIFO, append", kFifo, kSameFileAppend, true, {{"F.DAT", "onethree"}}},
      {"FIFO, overwrite", kFifo, kSameFileOverwrite, true, {{"F.DAT", "three"}}},
      {"folder, append", kFolder, kSameFileAppend, true, {{"F.DAT", "onethree"}}},
      {"folder, overwrite", kFolder, kSameFileOverwrite, true, {{"F.DAT", "three"}}},
      // Its name is not free: the next free one is taken at once.
      {"FIFO, new", kFifo, kSameFileNewName, false, {{"F~1.DAT", "one"}, {"F~2.DAT", "three"}}},
      // A link to a file is followed, as before.
      {"link, append", kLink, kSameFileAppend, false, {{"T.DAT", "T;onethree"}}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    ClearRecv();
    if (c.kind == kFifo) {
      ASSERT_EQ(::mkfifo(dest.c_str(), 0600), 0);
    } else if (c.kind == kFolder) {
      ASSERT_EQ(::mkdir(dest.c_str(), 0700), 0);
    } else {
      std::ofstream(recv + "T.DAT") << "T;";
      ASSERT_EQ(::symlink((recv + "T.DAT").c_str(), dest.c_str()), 0);
    }
    FifoWatchdog watchdog({dest});
    const std::size_t said = Said(NoFileLine(dest));
    Collector page;
    StoreOutcome outcome = StoreOutcome::kStored;
    EXPECT_EQ(StoreVersion(SpoolVersion("F.DAT", "one", c.mode), &page, &outcome), c.waits ? 0 : 1);
    EXPECT_EQ(outcome, c.waits ? StoreOutcome::kKept : StoreOutcome::kStored);
    EXPECT_EQ(StoreVersion(SpoolVersion("O.DAT", "other", c.mode), &page), 1)
        << "another file's version goes on";
    EXPECT_EQ(StoreVersion(SpoolVersion("F.DAT", "three", c.mode), &page), c.waits ? 0 : 1);
    RetryKeptVersionsNow();
    EXPECT_EQ(Said(NoFileLine(dest)) - said, c.waits ? 1u : 0u) << "said once while it lasts";
    EXPECT_TRUE(RescueFolders().empty()) << "nothing is rescued: the versions wait";
    EXPECT_FALSE(watchdog.Stop()) << "a store blocked in its open of the FIFO";
    if (c.waits) {
      ASSERT_EQ(c.kind == kFifo ? ::unlink(dest.c_str()) : ::rmdir(dest.c_str()), 0);
      RetryKeptVersionsNow();
    }
    for (const auto& [file, bytes] : c.after) EXPECT_EQ(ReadAll(recv + file), bytes) << file;
    EXPECT_EQ(ReadAll(recv + "O.DAT"), "other");
    EXPECT_TRUE(SpoolLeft().empty()) << "every version stored";
    DieHere();
  }
}

TEST_F(Spool, ATransfersFilesForADestinationThatIsNoRegularFileStayWhereTheyAre) {
  testing::FsHooksOff off;
  const std::string fifo = recv + "P.DAT";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoWatchdog watchdog({fifo});
  std::shared_ptr<RecvJournal> journal = ProcessJournal();
  ASSERT_NE(journal, nullptr);
  // Two transfers' replacements of the FIFO and one of another file, stored
  // together: the other file is stored, the two wait in their work folder.
  std::vector<StoreRequest> reqs;
  for (const auto& [name, dest] : std::vector<std::pair<std::string, std::string>>{
           {"A.DAT", fifo}, {"B.DAT", recv + "B.DAT"}, {"C.DAT", fifo}}) {
    StoreRequest req;
    req.source = WorkFile(name, name);
    req.destination = dest;
    req.mode = kSameFileOverwrite;
    reqs.push_back(req);
  }
  std::vector<StoreResult> results;
  {
    std::unique_ptr<RecvJournal::Turn> turn = journal->TakeTurn(std::chrono::seconds(5));
    ASSERT_NE(turn, nullptr);
    StoreTurn held(*turn);
    results = StoreFiles(held, reqs);
  }
  ASSERT_EQ(results.size(), 3u);
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(results[i].outcome, StoreOutcome::kKept) << i;
    EXPECT_TRUE(results[i].blocked) << i;
    EXPECT_EQ(ReadAll(reqs[i].source), reqs[i].source.substr(reqs[i].source.size() - 5)) << i;
  }
  EXPECT_EQ(results[1].outcome, StoreOutcome::kStored);
  EXPECT_EQ(ReadAll(recv + "B.DAT"), "B.DAT");
  // A transfer's append returns at once too, its file told where it is.
  int error = 0;
  StoreOutcome outcome = StoreOutcome::kStored;
  const std::string d = WorkFile("D.DAT", "d");
  EXPECT_EQ(StoreReceivedFile(d, fifo, kSameFileAppend, &error, nullptr, &outcome), 0);
  EXPECT_EQ(outcome, StoreOutcome::kKept);
  EXPECT_EQ(error, ENXIO);
  EXPECT_EQ(ReadAll(d), "d");
  EXPECT_TRUE(testing::Contains(box.LogTexts(),
                                "ファイルコピーに失敗したため、" + d + "にファイルを保存します。"));
  EXPECT_EQ(Said(NoFileLine(fifo)), 1u);
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it is";
  EXPECT_TRUE(RescueFolders().empty());
  EXPECT_FALSE(watchdog.Stop()) << "a store blocked in its open of the FIFO";
}

}  // namespace
}  // namespace tesseldesk
