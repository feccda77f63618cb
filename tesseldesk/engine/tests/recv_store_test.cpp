#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/file_io.h"
#include "platform/testing/files.h"
#include "platform/unique_fd.h"
#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/recv_spool.h"
#include "tesseldesk/engine/tests/deadline.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/fs_hooks.h"

namespace tesseldesk {
namespace {

using qk::testing::ListDir;

class TextCollector : public ErrTextReceiver {
 public:
  void PostErrText(std::string text) override {
    std::lock_guard<std::mutex> lock(mu_);
    texts.push_back(std::move(text));
  }
  std::mutex mu_;
  std::vector<std::string> texts;
};

std::string Read(const std::string& path) {
  std::string data;
  return qk::fileio::ReadFile(path, data) ? data : std::string("<missing>");
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    work = box.root() + "/work/";
    recv = box.root() + "/recv/";
    ASSERT_TRUE(qk::paths::MakeFolders(work));
    ASSERT_TRUE(qk::paths::MakeFolders(recv));
  }
  // A received file in the work folder.
  std::string Received(const std::string& name, const std::string& content) {
    std::ofstream(work + name, std::ios::binary) << content;
    return work + name;
  }
  void Put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // The folders the rescue made in the data folder.
  std::vector<std::string> RescueFolders() {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(box.data().c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.' && std::string(e->d_name) != "commlog.txt" &&
            std::string(e->d_name) != "_spool")
          out.push_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }

  // The process's own spool and journal, made in the data folder on first
  // use: their syncs are not the store's.
  bool InSpool(const std::string& path) const {
    const std::string spool = box.data() + "/_spool/";
    return path.compare(0, spool.size(), spool) == 0 || path == box.data() + "/";
  }

  testing::EngineSandbox box;
  std::string work, recv;
  TextCollector page;
  int error = -1;
};

TEST_F(Store, NewNameTakesTheFirstFreeNumber) {
  for (const char* n : {"DATA.TXT", "DATA~1.TXT", "DATA~2.TXT", "NOEXT"}) Put(recv + n, "old");
  EXPECT_EQ(StoreReceivedFile(Received("DATA.TXT", "new"), recv + "DATA.TXT", kSameFileNewName,
                              &error, &page),
            1);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(Read(recv + "DATA~3.TXT"), "new");
  EXPECT_EQ(Read(recv + "DATA.TXT"), "old");
  EXPECT_FALSE(Exists(work + "DATA.TXT")) << "the source is deleted";
  EXPECT_EQ(
      StoreReceivedFile(Received("NOEXT", "n"), recv + "NOEXT", kSameFileNewName, &error, &page),
      1);
  EXPECT_EQ(Read(recv + "NOEXT~1"), "n");
  EXPECT_EQ(StoreReceivedFile(Received("FRESH.TXT", "f"), recv + "FRESH.TXT", kSameFileNewName,
                              &error, &page),
            1);
  EXPECT_EQ(Read(recv + "FRESH.TXT"), "f");
  EXPECT_EQ(box.LogTexts(),
            (std::vector<std::string>{recv + "DATA.TXTを名前を変えて保存で受信しました",
                                      recv + "NOEXTを名前を変えて保存で受信しました",
                                      recv + "FRESH.TXTを受信しました"}));
  EXPECT_TRUE(page.texts.empty());
}

TEST_F(Store, AppendOntoMissingAndExistingFiles) {
  EXPECT_EQ(StoreReceivedFile(Received("A.TXT", "one\r\n"), recv + "sub/A.TXT", kSameFileAppend,
                              &error, &page),
            1)
      << "the missing folder is made";
  EXPECT_EQ(StoreReceivedFile(Received("A.TXT", "two\r\n"), recv + "sub/A.TXT", kSameFileAppend,
                              &error, &page),
            1);
  EXPECT_EQ(Read(recv + "sub/A.TXT"), "one\r\ntwo\r\n");
  EXPECT_EQ(
      StoreReceivedFile(Received("A.TXT", ""), recv + "sub/A.TXT", kSameFileAppend, &error, &page),
      1);
  EXPECT_EQ(Read(recv + "sub/A.TXT"), "one\r\ntwo\r\n") << "an empty source changes nothing";
  EXPECT_FALSE(Exists(work + "A.TXT"));
  EXPECT_EQ(box.LogTexts(),
            (std::vector<std::string>{recv + "sub/A.TXTを受信しました",
                                      recv + "sub/A.TXTを追加書き込みで受信しました",
                                      recv + "sub/A.TXTを追加書き込みで受信しました"}));
}

TEST_F(Store, OverwriteReplacesAndAZeroLengthSourceEmpties) {
  Put(recv + "B.TXT", "old content");
  ::chmod((recv + "B.TXT").c_str(), 0640);
  EXPECT_EQ(StoreReceivedFile(Received("B.TXT", "new"), recv + "B.TXT", kSameFileOverwrite, &error,
                              &page),
            1);
  EXPECT_EQ(Read(recv + "B.TXT"), "new");
  struct stat st;
  ASSERT_EQ(::stat((recv + "B.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its mode";
  EXPECT_EQ(
      StoreReceivedFile(Received("B.TXT", ""), recv + "B.TXT", kSameFileOverwrite, &error, &page),
      1);
  EXPECT_EQ(Read(recv + "B.TXT"), "");
  EXPECT_FALSE(Exists(work + "B.TXT"));
  EXPECT_EQ(box.LogTexts().back(), recv + "B.TXTを上書き保存で受信しました");
  DIR* d = ::opendir(recv.c_str());
  int entries = 0;
  while (dirent* e = ::readdir(d))
    entries += e->d_name[0] != '.' || std::string(e->d_name).size() > 2;
  ::closedir(d);
  EXPECT_EQ(entries, 1) << "no replacement file is left beside it";
}

TEST_F(Store, OverwriteKeepsNoSetIdBitsAndSyncsTheFolderBeforeItLogs) {
  const std::string dest = recv + "RUN.SH";
  struct SyncSeen {
    std::string folder;
    std::string content;
    std::size_t log_lines = 0;
  };
  std::vector<SyncSeen> syncs;
  int fail_with = 0;
  testing::SetStoreSync([&](const std::string& path) {
    // The file's own sync, and the work folder's once its source has gone.
    if (InSpool(path) || path.empty() || path.back() != '/' || path.rfind(recv, 0) != 0)
      return true;
    syncs.push_back({path, Read(dest), box.LogTexts().size()});
    errno = fail_with;
    return fail_with == 0;
  });
  struct Restore {
    ~Restore() { testing::SetStoreSync(nullptr); }
  } restore;

  for (int fail : {0, EIO}) {
    SCOPED_TRACE(fail);
    fail_with = fail;
    syncs.clear();
    Put(dest, "old");
    ASSERT_EQ(::chmod(dest.c_str(), 06755), 0);
    struct stat st;
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 06755u);
    const std::size_t lines = box.LogTexts().size();

    EXPECT_EQ(StoreReceivedFile(Received("RUN.SH", "new"), dest, kSameFileOverwrite, &error, &page),
              1)
        << "a failed folder sync leaves the file stored";
    EXPECT_EQ(error, fail);
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "the permission bits stay, set-ID bits go";

    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].folder, recv);
    EXPECT_EQ(syncs[0].content, "new") << "synced after the rename";
    EXPECT_EQ(syncs[0].log_lines, lines) << "and before the log says it was stored";
    const std::vector<std::string> all = box.LogTexts();
    std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(lines), all.end());
    std::vector<std::string> want;
    if (fail) {
      // The new file may not last: the source stays until a later sync of
      // the folder confirms it.
      want.push_back(recv + "の保存に失敗しました(" + std::to_string(fail) + ")");
    }
    want.push_back(dest + "を上書き保存で受信しました");
    EXPECT_EQ(added, want) << "a failed sync is said with its errno";
    EXPECT_EQ(Exists(work + "RUN.SH"), fail != 0);
  }
}

// What each sync saw: what was synced, whether the source was still there
// and how many log lines there were.
struct SyncSeen {
  std::string path;
  bool source_there;
  std::size_t log_lines;
};

TEST_F(Store, EveryModeSyncsTheBytesAndTheNewEntryBeforeTheSourceGoesAndTheLogSaysStored) {
  struct Case {
    int mode;
    bool existed;        // the destination was there before
    const char* stored;  // the destination's file name afterwards
    bool folder_synced;  // a new entry: its folder is synced
  };
  const Case table[] = {
      {kSameFileAppend, false, "E.TXT", true},
      // The entry was there, but may be a moment old (another data folder's
      // store made it): its folder is synced too.
      {kSameFileAppend, true, "E.TXT", true},
      {kSameFileNewName, false, "E.TXT", true},
      {kSameFileNewName, true, "E~1.TXT", true},
      {kSameFileOverwrite, false, "E.TXT", true},
      {kSameFileOverwrite, true, "E.TXT", true},  // renamed over it
  };
  int n = 0;
  for (int folder_error : {0, EIO}) {
    for (const Case& c : table) {
      SCOPED_TRACE(std::to_string(c.mode) + (c.existed ? " existed" : " new") + " error " +
                   std::to_string(folder_error));
      // A folder of its own: a folder whose sync failed makes every later
      // store into it sync it too.
      const std::string recv = this->recv + "case" + std::to_string(++n) + "/";
      ASSERT_TRUE(qk::paths::MakeFolders(recv));
      std::vector<SyncSeen> syncs;
      const std::string src = Received("E" + std::to_string(n) + ".TXT", "bytes");
      testing::SetStoreSync([&](const std::string& path) {
        // The case's own folder: the turn tries to confirm the stores of
        // earlier cases meanwhile.
        if (InSpool(path) || path.rfind(recv, 0) != 0) return true;
        syncs.push_back({path, Exists(src), box.LogTexts().size()});
        const bool folder = !path.empty() && path.back() == '/';
        errno = folder ? folder_error : 0;
        return !folder || folder_error == 0;
      });
      struct Restore {
        ~Restore() { testing::SetStoreSync(nullptr); }
      } restore;
      for (const char* name : {"E.TXT", "E~1.TXT"}) ::unlink((recv + name).c_str());
      if (c.existed) Put(recv + "E.TXT", "old");
      const std::size_t lines = box.LogTexts().size();

      EXPECT_EQ(StoreReceivedFile(src, recv + "E.TXT", c.mode, &error, &page), 1);
      const bool unsynced = folder_error != 0 && c.folder_synced;
      EXPECT_EQ(Exists(src), unsynced) << "the source goes only once the store lasts";
      const std::string expected = c.mode == kSameFileAppend && c.existed ? "oldbytes" : "bytes";
      EXPECT_EQ(Read(recv + c.stored), expected);
      ASSERT_FALSE(syncs.empty());
      EXPECT_NE(syncs[0].path.back(), '/') << "the bytes first";
      bool folder_seen = false;
      for (const SyncSeen& seen : syncs) {
        EXPECT_TRUE(seen.source_there) << seen.path << ": synced before the source goes";
        EXPECT_EQ(seen.log_lines, lines) << seen.path << ": and before anything is logged";
        folder_seen = folder_seen || seen.path == recv;
      }
      EXPECT_EQ(folder_seen, c.folder_synced);
      const std::vector<std::string> all = box.LogTexts();
      const std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(lines),
                                           all.end());
      ASSERT_FALSE(added.empty());
      if (unsynced) {
        EXPECT_EQ(added.front(), recv + "の保存に失敗しました(5)")
            << "a failed sync is said with its errno";
        EXPECT_EQ(added.size(), 2u) << "stored, not kept: nothing more is told";
        EXPECT_EQ(error, EIO);
      } else {
        EXPECT_EQ(added.size(), 1u);
        EXPECT_EQ(error, 0);
      }
      EXPECT_NE(added.back().find("受信しました"), std::string::npos) << "the file stays stored";
    }
  }
}

TEST_F(Store, AFolderSyncTheFileSystemDoesNotHaveCountsAsDoneAndIsToldOncePerFolder) {
  testing::FsHooksOff off;
  int answer = 0;
  testing::SetStoreSync([&](const std::string& path) {
    const bool folder = !InSpool(path) && path.rfind(recv, 0) == 0 && path.back() == '/';
    errno = folder ? answer : 0;
    return errno == 0;
  });
  auto told = [&](const std::string& folder) {
    const std::vector<std::string> texts = box.LogTexts();
    return std::count(texts.begin(), texts.end(),
                      "このフォルダのファイルシステムはフォルダの同期に対応していないため、"
                      "電源断に備えた保存の確定ができません " +
                          folder);
  };
  // What such a file system answers, and real failures: a folder of their own each.
  for (int e : {EINVAL, EBADF, ENOTSUP, ENOSYS, EIO, ENOSPC, EROFS}) {
    SCOPED_TRACE(e);
    answer = e;
    const std::string folder = recv + "f" + std::to_string(e) + "/";
    ASSERT_TRUE(qk::paths::MakeFolders(folder));
    const bool unsupported = e != EIO && e != ENOSPC && e != EROFS;
    for (int twice = 0; twice < 2; ++twice) {
      errno = 0;
      EXPECT_EQ(recvfs::SyncFolder(folder), unsupported);
      if (!unsupported) {
        EXPECT_EQ(errno, e);
      }
    }
    EXPECT_EQ(told(folder), unsupported ? 1 : 0);
  }
  // Every store into such a folder is stored for good at once.
  answer = EINVAL;
  for (int mode : {kSameFileAppend, kSameFileNewName, kSameFileOverwrite}) {
    SCOPED_TRACE(mode);
    for (const char* bytes : {"1", "2"}) {
      const std::string src = Received("S.TXT", bytes);
      EXPECT_EQ(
          StoreReceivedFile(src, recv + "S" + std::to_string(mode) + ".TXT", mode, &error, &page),
          1);
      EXPECT_EQ(error, 0);
      EXPECT_FALSE(Exists(src)) << "nothing waits for a later sync";
    }
  }
  EXPECT_EQ(told(recv), 1);
  for (const std::string& line : box.LogTexts())
    EXPECT_EQ(line.find("の保存に失敗しました"), std::string::npos) << line;
}

TEST_F(Store, FoldersTheStoreMakesAreSyncedInTheirParentsBeforeTheSourceGoes) {
  std::vector<std::string> folders;
  int fail_made = 0;
  const std::string made = recv + "00007/";
  ASSERT_NE(ProcessJournal(), nullptr);  // its own syncs are not the store's
  testing::SetStoreSync([&](const std::string& path) {
    if (InSpool(path) || path.back() != '/') return true;
    folders.push_back(path);
    errno = path == recv ? fail_made : 0;
    return errno == 0;
  });
  struct Restore {
    ~Restore() { testing::SetStoreSync(nullptr); }
  } restore;
  const std::string src = Received("A.TXT", "a");
  EXPECT_EQ(StoreReceivedFile(src, made + "sub/A.TXT", kSameFileOverwrite, &error, &page), 1);
  // Each new folder, then its entry in the folder it was made in; then the
  // new file's entry, and (once per process) the entry of every folder
  // above it up to its mount point.
  // Then the source goes for good from its work folder.
  std::vector<std::string> expected = {made + "sub/", made, recv, made + "sub/", made, recv};
  recvfs::Fs::Mount mount;
  recvfs::Fd dir(::open(recv.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(recvfs::Get().MountOf(dir.get(), &mount), 0);
  for (std::string up = recv.substr(0, recv.size() - 1); up != mount.point && up.size() > 1;) {
    up = up.substr(0, std::max<std::size_t>(up.rfind('/'), 1));
    expected.push_back(up == "/" ? up : up + "/");
  }
  expected.push_back(work);
  EXPECT_EQ(folders, expected);
  EXPECT_FALSE(Exists(src));

  // Nothing is stored in a new folder whose entry may not last: the file
  // is rescued, and the operator hears where.
  fail_made = EIO;
  folders.clear();
  const std::string again = Received("B.TXT", "b");
  EXPECT_EQ(StoreReceivedFile(again, recv + "00009/B.TXT", kSameFileOverwrite, &error, &page), 0);
  EXPECT_FALSE(Exists(recv + "00009/B.TXT"));
  EXPECT_FALSE(Exists(again));
  EXPECT_EQ(error, EIO);
  const std::vector<std::string> rescue = RescueFolders();
  ASSERT_EQ(rescue.size(), 1u);
  EXPECT_EQ(page.texts.back(), "ファイルコピーに失敗したため、" + box.data() + "/" + rescue[0] +
                                   "/B.TXTにファイルを保存します。");
}

TEST_F(Store, AFailedSyncOfTheBytesIsAFailedWrite) {
  // The bytes may not be on the disk: the destination is left as it was,
  // never logged as stored. A new or replacing file is rescued (synced
  // there); an append whose cut-back cannot be made to last keeps its file
  // until a later store settles it.
  testing::FsHooksOff off;
  bool fail = true;
  testing::SetStoreSync([&](const std::string& path) {
    // Only writes into the receive folder fail.
    const bool in_recv = fail && !InSpool(path) && path.rfind(recv, 0) == 0 && path != recv;
    errno = in_recv ? EIO : 0;
    return !in_recv;
  });
  std::map<int, std::string> sources;
  for (int mode : {kSameFileAppend, kSameFileNewName, kSameFileOverwrite}) {
    SCOPED_TRACE(mode);
    const std::string name = "F" + std::to_string(mode) + ".TXT";
    Put(recv + name, "old");
    const std::string src = Received(name, "new");
    sources[mode] = src;
    const std::size_t rescued_before = RescueFolders().size();
    EXPECT_EQ(StoreReceivedFile(src, recv + name, mode, &error, &page), 0);
    EXPECT_EQ(Read(recv + name), "old");
    EXPECT_EQ(ListDir(recv).size(), std::size_t(mode + 1)) << "no new name, no temp file";
    const bool append = mode == kSameFileAppend;
    EXPECT_EQ(Exists(src), append) << "rescued, then deleted; or kept";
    EXPECT_EQ(RescueFolders().size(), rescued_before + (append ? 0 : 1));
  }
  for (const std::string& line : box.LogTexts())
    EXPECT_EQ(line.find("受信しました"), std::string::npos) << line;
  // The disk works again: the next store settles the append, which is then
  // stored whole.
  fail = false;
  EXPECT_EQ(
      StoreReceivedFile(Received("G.TXT", "g"), recv + "G.TXT", kSameFileOverwrite, &error, &page),
      1);
  EXPECT_EQ(Read(recv + "F0.TXT"), "oldnew");
  EXPECT_FALSE(Exists(sources[kSameFileAppend]));
}

TEST_F(Store, BlockedReceiveFolderRescuesTheFile) {
  Put(box.root() + "/blocked", "a file where the folder should be");
  const std::string src = Received("C.TXT", "precious");
  EXPECT_EQ(StoreReceivedFile(src, box.root() + "/blocked/C.TXT", kSameFileAppend, &error, &page),
            0);
  EXPECT_NE(error, 0);
  EXPECT_FALSE(Exists(src)) << "the rescued source is deleted";
  std::vector<std::string> rescue = RescueFolders();
  ASSERT_EQ(rescue.size(), 1u);
  EXPECT_EQ(rescue[0].size(), 25u) << rescue[0];  // YYYYMMDDhhmmss_nnnnnnnnnn
  EXPECT_EQ(rescue[0][14], '_');
  const std::string rescued = box.data() + "/" + rescue[0] + "/C.TXT";
  EXPECT_EQ(Read(rescued), "precious");
  const std::string told = "ファイルコピーに失敗したため、" + rescued + "にファイルを保存します。";
  EXPECT_EQ(box.LogTexts(), (std::vector<std::string>{
                                box.root() + "/blocked/の作成に失敗しました(17)",
                                box.root() + "/blocked/C.TXTのオープンに失敗しました(20)", told}));
  EXPECT_EQ(page.texts, (std::vector<std::string>{told}));
}

// An append to a missing file whose file appears just before its rename
// (another program made it) appends after all: from the source's start,
// or, when the source cannot be read from its start again, rescues it
// whole and leaves the file as it appeared.
TEST_F(Store, AnAppendToAMissingFileThatAppearsMeanwhileAppendsOrRescues) {
  struct AppearingFs : recvfs::Fs {
    std::string dest;
    int lseek_error = 0;
    int RenameNoReplace(const std::string& from, const std::string& to) override {
      if (to == dest) std::ofstream(dest, std::ios::binary | std::ios::app) << "THEIRS;";
      return recvfs::Fs::RenameNoReplace(from, to);
    }
    off_t Lseek(int fd, off_t offset, int whence) override {
      if (lseek_error == 0) return recvfs::Fs::Lseek(fd, offset, whence);
      errno = lseek_error;
      return -1;
    }
  };
  for (const int lseek_error : {0, EIO}) {
    SCOPED_TRACE(lseek_error);
    AppearingFs fs;
    fs.dest = recv + "G.TXT";
    fs.lseek_error = lseek_error;
    ::unlink(fs.dest.c_str());
    const std::string src = Received("G.TXT", "mine");
    recvfs::Set(&fs);
    StoreOutcome outcome = StoreOutcome::kKept;
    const int stored = StoreReceivedFile(src, fs.dest, kSameFileAppend, &error, &page, &outcome);
    recvfs::Set(nullptr);
    EXPECT_EQ(stored, lseek_error == 0 ? 1 : 0);
    EXPECT_EQ(outcome, lseek_error == 0 ? StoreOutcome::kStored : StoreOutcome::kRescued);
    EXPECT_EQ(Read(fs.dest), lseek_error == 0 ? "THEIRS;mine" : "THEIRS;");
    EXPECT_FALSE(Exists(src));
    std::vector<std::string> hidden;
    for (const std::string& n : ListDir(recv))
      if (n[0] == '.') hidden.push_back(n);
    EXPECT_TRUE(hidden.empty()) << "no temp file is left";
  }
  const std::vector<std::string> rescue = RescueFolders();
  ASSERT_EQ(rescue.size(), 1u);
  EXPECT_EQ(Read(box.data() + "/" + rescue[0] + "/G.TXT"), "mine");
}

TEST_F(Store, UnreadableSourceAndUnknownModeKeepEverything) {
  EXPECT_EQ(StoreReceivedFile(work + "MISSING.TXT", recv + "MISSING.TXT", kSameFileOverwrite,
                              &error, &page),
            0);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(box.LogTexts(),
            (std::vector<std::string>{work + "MISSING.TXTのオープンに失敗しました(2)"}));
  EXPECT_TRUE(RescueFolders().empty()) << "nothing to rescue";

  const std::string src = Received("D.TXT", "keep");
  Put(recv + "D.TXT", "untouched");
  EXPECT_EQ(StoreReceivedFile(src, recv + "D.TXT", 3, &error, &page), 0);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(Read(src), "keep");
  EXPECT_EQ(Read(recv + "D.TXT"), "untouched");
  const std::string told = "ファイルコピーに失敗したため、" + src + "にファイルを保存します。";
  EXPECT_EQ(box.LogTexts().back(), told) << "never a success line";
  EXPECT_EQ(page.texts, (std::vector<std::string>{told}));

  SetQuietMode();
  page.texts.clear();
  EXPECT_EQ(StoreReceivedFile(src, recv + "D.TXT", -1, &error, &page), 0);
  EXPECT_TRUE(page.texts.empty()) << "quiet mode tells the page nothing";
}

TEST_F(Store, ConcurrentNewNameStoresGetDistinctNames) {
  constexpr int kThreads = 6, kEach = 10;
  testing::Deadline deadline(std::chrono::seconds(120), "the concurrent new-name stores");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "T" + std::to_string(t) + "_" + std::to_string(i);
        std::string src = Received(name, name);
        int e;
        EXPECT_EQ(StoreReceivedFile(src, recv + "SAME.DAT", kSameFileNewName, &e, nullptr), 1);
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> contents;
  contents.insert(Read(recv + "SAME.DAT"));
  for (int n = 1; n < kThreads * kEach; ++n)
    contents.insert(Read(recv + "SAME~" + std::to_string(n) + ".DAT"));
  EXPECT_EQ(contents.size(), std::size_t(kThreads * kEach)) << "every file kept, none overwritten";
  EXPECT_EQ(contents.count("<missing>"), 0u);
}

TEST_F(Store, ConcurrentOverwritesLeaveOneWholeFileAndNoReplacements) {
  // The replacements are written and synced side by side; each takes the
  // destination's place whole, in turn.
  constexpr int kThreads = 6, kEach = 5;
  testing::Deadline deadline(std::chrono::seconds(120), "the concurrent overwrites");
  std::set<std::string> sent;
  std::vector<std::thread> threads;
  std::mutex mu;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = "O" + std::to_string(t) + "_" + std::to_string(i);
        std::string content(100000 + t * 1000 + i, char('a' + t));
        {
          std::lock_guard<std::mutex> lock(mu);
          sent.insert(content);
        }
        std::string src = Received(name, content);
        int e;
        EXPECT_EQ(StoreReceivedFile(src, recv + "SUB/SAME.DAT", kSameFileOverwrite, &e, nullptr),
                  1);
        EXPECT_FALSE(Exists(src));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(sent.count(Read(recv + "SUB/SAME.DAT")), 1u) << "one of the files, whole";
  DIR* d = ::opendir((recv + "SUB").c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  ::closedir(d);
  EXPECT_EQ(names, std::vector<std::string>{"SAME.DAT"}) << "no replacement is left beside it";
  const std::vector<std::string> texts = box.LogTexts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) {
                            return t.find("の作成に失敗しました") != std::string::npos;
                          }),
            0)
      << "the stores making the folder at once do not fail it";
}

// A write that fails half-way (the file-size limit) leaves the destination
// as it was, whichever rule stored it; the source stays when the rescue
// fails the same way. Runs in a child: the limit is process-wide.
class StoreLimited : public Store {
 protected:
  // Bit flags of what went wrong, 0 when nothing did.
  int StoreUnderLimit() {
    const std::string old = "old content\r\n";
    const std::string sources[] = {Received("E1.TXT", std::string(198000, 'x')),
                                   Received("E2.TXT", std::string(198000, 'y'))};
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    int code = 0;
    for (int mode : {kSameFileAppend, kSameFileOverwrite}) {
      Put(recv + "E.TXT", old);
      const std::string& src = sources[mode == kSameFileAppend ? 0 : 1];
      int e = 0;
      if (StoreReceivedFile(src, recv + "E.TXT", mode, &e, &page) != 0) code |= 1;
      if (Read(recv + "E.TXT") != old) code |= 2;
      if (Read(src).size() != 198000) code |= 4;  // kept for the operator
      if (e != EFBIG) code |= 8;
    }
    if (!RescueFolders().empty()) code |= 16;
    return code;
  }
};

TEST_F(StoreLimited, FailedWritesLeaveTheDestinationUndamaged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(StoreUnderLimit()), ::testing::ExitedWithCode(0), "");
}

// A process died appending "v1;" to APP.DAT ("EXISTING\n"), its intent
// recorded, and left `tail` after the old length: a kill leaves part of the
// version, a power cut zeros where its data did not reach the disk. The
// next start cuts back what is the store's and keeps other bytes.
TEST_F(Store, ASettleCutsBackWhatAKillOrPowerCutLeftOfAnAppendAndKeepsOtherBytes) {
  using namespace std::string_literals;
  testing::FsHooksOff off;
  // A kill leaves what the process wrote whole: zeros after it are someone
  // else's. A power cut or an unmount may leave zeros where the data did not
  // reach the disk: they are this store's.
  struct Case {
    const char* what;
    std::string tail;
    std::string after_kill;  // what the file holds after the settle and the store again
    bool kill_repaired;
    std::string after_loss;  // ... when the machine or the mount changed since
    bool loss_repaired;
  };
  const Case cases[] = {
      {"whole", "v1;", "EXISTING\nv1;", false, "EXISTING\nv1;", false},
      {"part", "v1", "EXISTING\nv1;", true, "EXISTING\nv1;", true},
      {"part, then zeros", "v\0\0"s, "EXISTING\nv\0\0v1;"s, false, "EXISTING\nv1;", true},
      {"zeros alone", "\0\0\0"s, "EXISTING\n\0\0\0v1;"s, false, "EXISTING\nv1;", true},
      {"fewer zeros", "\0"s, "EXISTING\n\0v1;"s, false, "EXISTING\nv1;", true},
      {"zeros, then the rest", "\0"s + "1;", "EXISTING\n\0"s + "1;v1;", false, "EXISTING\nv1;",
       true},
      {"other bytes", "x1;", "EXISTING\nx1;v1;", false, "EXISTING\nx1;v1;", false},
      {"other bytes, then zeros", "x\0\0"s, "EXISTING\nx\0\0v1;"s, false, "EXISTING\nx\0\0v1;"s,
       false},
      {"more zeros than the version", "\0\0\0\0"s, "EXISTING\n\0\0\0\0v1;"s, false,
       "EXISTING\n\0\0\0\0v1;"s, false},
  };
  enum How { kKilled, kPowerCut, kRemounted };
  const std::string data = box.data() + "/";
  const std::string repaired = "中断された保存を元に戻しました " + recv + "APP.DAT";
  for (const Case& c : cases) {
    for (How how : {kKilled, kPowerCut, kRemounted}) {
      SCOPED_TRACE(std::string(c.what) + (how == kKilled     ? ", killed"
                                          : how == kPowerCut ? ", power cut"
                                                             : ", mounted again"));
      testing::ForgetRecvJournal();
      Put(recv + "APP.DAT", "EXISTING\n");
      const std::string source = Received("V.DAT", "v1;");
      {
        int e = 0;
        std::shared_ptr<RecvJournal> dead = RecvJournal::Open(data, &e);
        ASSERT_NE(dead, nullptr) << e;
        StoreIntent in;
        in.kind = StoreKind::kAppend;
        in.mode = kSameFileAppend;
        in.source = source;
        in.destination = recv + "APP.DAT";
        in.old_length = 9;
        in.source_length = 3;
        in.existed = true;
        struct stat st;
        ASSERT_EQ(::stat(source.c_str(), &st), 0);
        in.source_device = st.st_dev;
        in.source_inode = st.st_ino;
        qk::UniqueFd app(::open((recv + "APP.DAT").c_str(), O_RDWR | O_APPEND));
        ASSERT_TRUE(AppendIdentity(app.get(), 9, &in));
        uint64_t id = 0;
        ASSERT_TRUE(dead->BeginStore(&in, recv, "APP.DAT", &id));
        ASSERT_EQ(::write(app.get(), c.tail.data(), c.tail.size()), ssize_t(c.tail.size()));
      }  // dies
      if (how == kPowerCut) testing::SetBootId("00000000-1111-2222-3333-444444444444");
      if (how == kRemounted) testing::SetMountTag("u987654321");
      const auto said = [&] {
        const std::vector<std::string> texts = box.LogTexts();
        return std::count(texts.begin(), texts.end(), repaired);
      };
      const auto before = said();
      RecoverReceivedFiles();
      EXPECT_EQ(Read(recv + "APP.DAT"), how == kKilled ? c.after_kill : c.after_loss);
      EXPECT_EQ(said() - before, (how == kKilled ? c.kill_repaired : c.loss_repaired) ? 1 : 0)
          << "a cut back is logged";
      EXPECT_FALSE(Exists(source)) << "stored once";
      testing::SetBootId("");
      testing::SetMountTag("");
    }
  }
  testing::ForgetRecvJournal();
}

TEST_F(Store, PeerNamesAreConfinedToTheirFolders) {
  SCommTarget t;
  t.head.id = 42;
  t.recv_folder = recv;
  t.work_folder = work;
  t.GetSameFile = kSameFileOverwrite;
  Received("E.TXT", "e");
  EXPECT_EQ(MoveToRecvFolder(t, "E.TXT", &page), 1);
  EXPECT_EQ(Read(recv + "E.TXT"), "e");

  t.ExistSubRecvDir = 1;
  Received("F.TXT", "f");
  EXPECT_EQ(MoveToRecvFolder(t, "F.TXT", &page), 1);
  EXPECT_EQ(Read(recv + "00042/F.TXT"), "f");

  Received("端末.TXT", "cp932 name");
  EXPECT_EQ(MoveToRecvFolder(t, "\x92\x5B\x96\x96.TXT", &page), 1)
      << "the library's names are CP932";
  EXPECT_EQ(Read(recv + "00042/端末.TXT"), "cp932 name");

  Put(box.root() + "/outside", "x");
  for (const char* bad : {"..\\outside", "/etc/passwd", "2:X.TXT", "a\nb"}) {
    int e = 0;
    EXPECT_EQ(
        StorePeerFile(work, recv, bad, qk::NameEncoding::kCp932, kSameFileOverwrite, &e, &page), 0)
        << bad;
    EXPECT_EQ(e, EINVAL);
  }
  EXPECT_EQ(Read(box.root() + "/outside"), "x");
  EXPECT_EQ(box.LogTexts().back(), "a\nbのオープンに失敗しました(22)");
}

}  // namespace
}  // namespace tesseldesk
