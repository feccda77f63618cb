// A TesselDesk process for the tests to kill: it receives or stores files
// in the data and temp folders its parent gave it (QK_DATA_DIR, TMPDIR) and
// is killed (SIGKILL, by its parent or by itself) at a chosen moment, so a
// later start in the parent can show what it takes over.
//
//   recv_spool_peer page <mode> <versions> <recv folder>
//     A listening page (on the fake library) takes <versions> versions of
//     A.DAT ("v1", "v2", ...) while the store of the first one is held;
//     then "held" on stderr, and it waits to be killed.
//   recv_spool_peer store <mode> <kill at> <source> <destination>
//     Stores <source> (in a work folder of this process, recorded as one)
//     and kills itself at a step: "intent" (the store's record is synced),
//     "bytes" (the new
//     bytes are written, not yet synced; an append has written only half
//     of them), "whole" (every new byte is written, the store not yet
//     ended), "entry" (the file is in place, its source not yet gone) or
//     "rescue" (a rescue copy is whole, not yet synced).
//   recv_spool_peer hold <file> <recv folder>
//     Takes <file> into the spool (overwrite), says "ready" and waits.
//   recv_spool_peer recover <recv folder> <n>
//     Takes over what dead instances left, as a start does, and kills
//     itself at the n-th sync of a file it stores into <recv folder>.
//   recv_spool_peer append <count> <size> <first byte> <destination>
//     Says "ready", waits for the file <destination>.go, then appends
//     <count> versions of <size> bytes to <destination>, each one byte
//     repeated (<first byte>, the next byte, ...), and ends.
//   recv_spool_peer watch <source> <destination>
//     Stores <source> (new name) while the destination folder's syncs fail,
//     says "ready", waits for the file <destination>.go, then runs the
//     retries once (the folder syncs again) and ends.
//   recv_spool_peer remount <source> <recv folder>
//     In a mount namespace of its own, with a fresh file system mounted at
//     <recv folder>: stores <source> as R.DAT there while the folder's syncs
//     fail, unmounts the file system (its watch must not keep it busy) and
//     mounts a fresh one, runs the retries, and ends with 0 when R.DAT was
//     stored again; 77 when it cannot have a mount namespace.
//   recv_spool_peer work <folder>
//     Records <folder> as a work folder with "plain.dat" (a file no one was
//     told of) and "kept.dat" (one the operator was told was kept there),
//     says "ready" and waits.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/recv_spool.h"
#include "tesseldesk/engine/tests/fake_comm.h"
#include "tesseldesk/engine/tests/fs_hooks.h"

using namespace tesseldesk;

namespace {

[[noreturn]] void WaitToBeKilled(const char* said) {
  std::fprintf(stderr, "%s\n", said);
  std::fflush(stderr);
  for (;;) ::pause();
}

bool Under(const std::string& path, const std::string& folder) { return path.compare(0, folder.size(), folder) == 0; }

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

int Page(int mode, int versions, const std::string& recv) {
  testing::ScopedFakeComm comm;
  testing::ViewWindow view;
  ThreadQueuePageHost host{view.handle()};
  testing::TestPage page{&host};
  page.setting.RecvDir = recv;
  page.setting.SearchTimeout = 5;
  page.setting.CommTimeout = 10;
  page.setting.notify_window = page.handle();
  page.setting.GetSameFile = mode;
  page.targets = {testing::Wireless("127.0.0.1", 6000)};
  page.StartListen();
  if (!testing::PumpUntil([&] { return page.CountOf(WM_FT_LISTEN_END) == 1; })) return 2;
  page.OnListenNotify(0x914, COMMNOTIFY_ACCEPTED, 0);
  std::atomic<bool> held{false};
  tesseldesk::testing::SetStoreSync([&](const std::string& path) {
    if (!Under(path, recv)) return true;
    held = true;
    for (;;) ::pause();
    return true;
  });
  uint32_t address = 0x5000;
  for (int v = 1; v <= versions; ++v) {
    std::ofstream(page.targets[0].work_folder + "A.DAT", std::ios::trunc) << "v" << v;
    for (uint32_t state : {1u, 3u}) {
      QKCOMM_TransProgress2 r{};
      r.state = state;
      r.total = 2;
      SetText(r.name, "1:A.DAT");
      comm.fake->progress[++address] = r;
      if (page.OnListenNotify(0x914, COMMNOTIFY_PROGRESS2, address) != 0) return 3;
    }
  }
  if (!testing::PumpUntil([&] { return held.load(); })) return 4;
  WaitToBeKilled("held");
}

int Store(int mode, const std::string& at, const std::string& source, const std::string& destination) {
  std::shared_ptr<RecvJournal> journal = ProcessJournal();
  if (!journal) return 2;
  if (!journal->AddWorkFolder(FolderOf(source))) return 3;
  const std::string recv = FolderOf(destination);
  struct stat st;
  const off_t old_size = ::stat(destination.c_str(), &st) == 0 ? st.st_size : 0;
  const std::string records = journal->root() + "journal";
  tesseldesk::testing::SetStoreSync([&](const std::string& path) {
    // The first record synced from here on is the store's.
    if (at == "intent" && path == records) ::raise(SIGKILL);
    if (at == "bytes" && Under(path, recv) && path.back() != '/') {
      if (path == destination) {
        // An append killed halfway: only part of the new bytes got there.
        struct stat now;
        if (::stat(destination.c_str(), &now) == 0) ::truncate(destination.c_str(), old_size + (now.st_size - old_size) / 2);
      }
      ::raise(SIGKILL);
    }
    if (at == "whole" && path == destination) ::raise(SIGKILL);
    // A rescue's copy, whole but not yet synced.
    if (at == "rescue" && Under(path, journal->data_folder()) && !Under(path, journal->root()) && path.back() != '/')
      ::raise(SIGKILL);
    if (at == "entry" && path == recv) ::raise(SIGKILL);
    return true;
  });
  int error = 0;
  StoreReceivedFile(source, destination, mode, &error, nullptr);
  return 5;  // the kill never came
}

int Append(int count, std::size_t size, char first, const std::string& destination) {
  if (!ProcessJournal()) return 2;
  const std::string work = std::string(std::getenv("TMPDIR")) + "/append" + std::to_string(::getpid()) + "/";
  ::mkdir(work.c_str(), 0700);
  std::fprintf(stderr, "ready\n");
  std::fflush(stderr);
  struct stat st;
  while (::stat((destination + ".go").c_str(), &st) != 0) ::usleep(1000);
  for (int i = 0; i < count; ++i) {
    const std::string source = work + "V";
    std::ofstream(source, std::ios::binary) << std::string(size, static_cast<char>(first + i));
    int error = 0;
    if (StoreReceivedFile(source, destination, kSameFileAppend, &error, nullptr) != 1) return 3;
  }
  ::rmdir(work.c_str());
  return 0;
}

int Recover(const std::string& recv, int n) {
  int seen = 0;
  tesseldesk::testing::SetStoreSync([&](const std::string& path) {
    if (Under(path, recv) && path.back() != '/' && ++seen == n) ::raise(SIGKILL);
    return true;
  });
  RecoverReceivedFiles();
  return 5;  // the kill never came
}

int Hold(const std::string& file, const std::string& recv) {
  std::shared_ptr<RecvJournal> journal = ProcessJournal();
  if (!journal) return 2;
  VersionMeta meta;
  meta.name = file.substr(file.rfind('/') + 1);
  meta.recv_folder = recv;
  meta.same_file_mode = kSameFileOverwrite;
  int error = 0;
  if (!journal->Spool(file, meta, &error)) return 3;
  WaitToBeKilled("ready");
}

int Watch(const std::string& source, const std::string& destination) {
  std::shared_ptr<RecvJournal> journal = ProcessJournal();
  if (!journal || !journal->AddWorkFolder(FolderOf(source))) return 2;
  const std::string recv = FolderOf(destination);
  tesseldesk::testing::SetStoreSync([&](const std::string& path) {
    errno = path == recv ? EIO : 0;
    return path != recv;
  });
  int error = 0;
  if (StoreReceivedFile(source, destination, kSameFileNewName, &error, nullptr) != 1) return 3;
  tesseldesk::testing::SetStoreSync(nullptr);
  std::fprintf(stderr, "ready\n");
  std::fflush(stderr);
  struct stat st;
  while (::stat((destination + ".go").c_str(), &st) != 0) ::usleep(1000);
  RetryKeptVersionsNow();
  return 0;
}

// A mount namespace of this process's own, its mounts private: nothing
// done here is seen outside. False when the system gives none.
bool OwnMounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto put = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    put("/proc/self/setgroups", "deny");
    if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

int Remount(const std::string& source, const std::string& recv) {
  if (!OwnMounts() || ::mount("recv", recv.c_str(), "tmpfs", 0, nullptr) != 0) return 77;
  std::shared_ptr<RecvJournal> journal = ProcessJournal();
  if (!journal || !journal->AddWorkFolder(FolderOf(source))) return 2;
  tesseldesk::testing::SetStoreSync([&](const std::string& path) {
    errno = path == recv ? EIO : 0;
    return path != recv;
  });
  int error = 0;
  if (StoreReceivedFile(source, recv + "R.DAT", kSameFileNewName, &error, nullptr) != 1) return 3;
  tesseldesk::testing::SetStoreSync(nullptr);
  // The drive is pulled and plugged back: what no sync covered is gone.
  if (::umount(recv.c_str()) != 0) {
    std::fprintf(stderr, "umount: %s\n", std::strerror(errno));
    return 4;
  }
  if (::mount("recv", recv.c_str(), "tmpfs", 0, nullptr) != 0) return 5;
  RetryKeptVersionsNow();
  std::ifstream in(recv + "R.DAT");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "R.DAT: %s\n", bytes.c_str());
  return bytes == "r" ? 0 : 6;
}

int Work(const std::string& folder) {
  std::shared_ptr<RecvJournal> journal = ProcessJournal();
  if (!journal) return 2;
  ::mkdir(folder.c_str(), 0700);
  journal->AddWorkFolder(folder);
  std::ofstream(folder + "plain.dat") << "plain";
  std::ofstream(folder + "kept.dat") << "kept";
  // As a store that could not keep it anywhere else tells it.
  int error = 0;
  StoreReceivedFile(folder + "kept.dat", folder + "kept.dat", 7, &error, nullptr);
  WaitToBeKilled("ready");
}

}  // namespace

int main(int argc, char** argv) {
  const char* data = std::getenv("QK_DATA_DIR");
  if (argc < 3 || data == nullptr) return 1;
  auto log = std::make_shared<CCommLog>();
  log->Open(std::string(data) + "/commlog.txt");
  InstallCommLog(log);
  const std::string what = argv[1];
  if (what == "page" && argc == 5) return Page(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (what == "store" && argc == 6) return Store(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
  if (what == "hold" && argc == 4) return Hold(argv[2], argv[3]);
  if (what == "recover" && argc == 4) return Recover(argv[2], std::atoi(argv[3]));
  if (what == "work" && argc == 3) return Work(argv[2]);
  if (what == "watch" && argc == 4) return Watch(argv[2], argv[3]);
  if (what == "remount" && argc == 4) return Remount(argv[2], argv[3]);
  if (what == "append" && argc == 6)
    return Append(std::atoi(argv[2]), static_cast<std::size_t>(std::atol(argv[3])), argv[4][0], argv[5]);
  return 1;
}
