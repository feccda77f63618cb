#include "tesseldesk/engine/recv_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "platform/string_table.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/recv_wait.h"

namespace tesseldesk {
namespace {

recvfs::Fs& F() { return recvfs::Get(); }

// Our own texts (the system has none): the drive of a receive folder is
// not mounted, is back, or another is mounted in its place (%1 the receive
// folder, %2 the mount point).
constexpr char kDriveAwayText[] =
    "受信フォルダのドライブが接続されていないため、保存を待っています %1 (%2)";
constexpr char kDriveBackText[] = "受信フォルダのドライブが接続されました %1 (%2)";
constexpr char kDriveOtherText[] =
    "受信フォルダのドライブが別のドライブに替わりました。このドライブにない保存ファイルはもう一度"
    "保存します %1 (%2)";

std::string AwayKey(const std::string& point) { return "drive away " + point; }

void WriteDriveLine(const char* text, const std::string& folder, const std::string& point) {
  WriteCommLog(kLogSummary, 0, qk::strings::FormatPositional(text, {folder, point}), 0);
}

// Whether `folder` (with or without its trailing '/') is at or below the
// mount point `point`.
bool AtOrBelow(const std::string& folder, const std::string& point) {
  if (point == "/") return true;
  if (folder.compare(0, point.size(), point) != 0) return false;
  return folder.size() == point.size() || folder[point.size()] == '/';
}

}  // namespace

bool OpenFolder::Open(const std::string& folder) {
  fd.Reset(F().Open(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY));
  struct stat st;
  if (!fd.ok() || F().Fstat(fd.get(), &st) != 0) {
    error = errno;
    fd.Reset();
    errno = error;
    return false;
  }
  device = uint64_t(st.st_dev);
  inode = uint64_t(st.st_ino);
  tag = F().MountTag(fd.get());
  birth = F().BirthNs(fd.get());
  if (F().MountOf(fd.get(), &mount) != 0) mount = {};
  return true;
}

bool OpenFolder::Same(int64_t folder_birth, const std::string& filesystem) const {
  if (folder_birth != 0 && birth != 0 && folder_birth != birth) return false;
  return filesystem.empty() || mount.identity.empty() || filesystem == mount.identity;
}

namespace {
// Folders whose entry, and every entry above it up to its mount point, is
// known to last (by path, mount, inode and birth: another folder made at
// the path since is not known to).
std::mutex g_lasting_mu;
std::set<std::string> g_lasting;
constexpr std::size_t kLastingKept = 4096;
}  // namespace

bool OpenFolder::Sync(const std::string& folder) const {
  if (!fd.ok() || !recvfs::SyncFolderFd(fd.get(), folder)) return false;
  // The folders above it are synced too, once per process and mount: a
  // folder a store made, whose parent's sync a kill cut short, lasts once
  // the next store into it is confirmed.
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path[0] != '/') return true;
  const std::string key =
      path + "\n" + tag + "\n" + std::to_string(inode) + "\n" + std::to_string(birth);
  {
    std::lock_guard<std::mutex> lock(g_lasting_mu);
    if (g_lasting.count(key) > 0) return true;
  }
  // The walk ends at the mount's root, known by its numbers where the path
  // names it otherwise (through a symbolic link).
  uint64_t root = 0;
  struct stat st;
  if (!mount.point.empty()) {
    recvfs::Fd top(F().Open(mount.point, O_RDONLY | O_DIRECTORY));
    if (top.ok() && F().Fstat(top.get(), &st) == 0 && uint64_t(st.st_dev) == device)
      root = uint64_t(st.st_ino);
  }
  uint64_t at = inode;
  while (path != mount.point && path.size() > 1 && !(root != 0 && at == root)) {
    path = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    // On the same file system as the folder (its path may lead elsewhere
    // now: to what shows at the mount point once the drive went).
    recvfs::Fd up(F().Open(path, O_RDONLY | O_DIRECTORY));
    if (!up.ok() || F().Fstat(up.get(), &st) != 0) return false;
    if (uint64_t(st.st_dev) != device) {
      errno = EXDEV;
      return false;
    }
    if (!recvfs::SyncFolderFd(up.get(), path)) return false;
    at = uint64_t(st.st_ino);
  }
  std::lock_guard<std::mutex> lock(g_lasting_mu);
  // (Bounded: every remount names its folders anew. Forgetting only costs
  // the next store a walk up again.)
  if (g_lasting.size() >= kLastingKept) g_lasting.clear();
  g_lasting.insert(key);
  return true;
}

namespace testing {
void ForgetLastingFolders() {
  std::lock_guard<std::mutex> lock(g_lasting_mu);
  g_lasting.clear();
}
}  // namespace testing

bool OpenFolder::Holds(int file) const {
  struct stat st;
  return fd.ok() && F().Fstat(file, &st) == 0 && uint64_t(st.st_dev) == device &&
         F().MountTag(file) == tag;
}

bool OpenFolder::StillAt(const std::string& folder) const {
  struct stat st;
  return fd.ok() && F().Stat(folder.empty() ? "." : folder, &st) == 0 &&
         uint64_t(st.st_dev) == device && uint64_t(st.st_ino) == inode;
}

Drive FindDrive(const MountRecords& mounts, const std::string& folder) {
  Drive drive;
  const JournalState::MountRecord* recorded = nullptr;
  for (const auto& [floor, m] : mounts)
    if (AtOrBelow(folder, floor) && (drive.floor.empty() || floor.size() > drive.floor.size())) {
      drive.floor = floor;
      recorded = &m;
    }
  if (!recorded) return drive;
  drive.point = recorded->point;
  // The mount point as it is now: gone, or a folder of the file system
  // above it, while the drive is away.
  drive.state = DriveState::kAway;
  recvfs::Fd fd(F().Open(drive.point, O_RDONLY | O_DIRECTORY));
  recvfs::Fs::Mount now;
  if (!fd.ok() || F().MountOf(fd.get(), &now) != 0 || now.point != drive.point) return drive;
  drive.identity = now.identity;
  // (An identity that cannot be told now tells nothing against the one
  // recorded.)
  const bool other =
      !recorded->identity.empty() && !now.identity.empty() && now.identity != recorded->identity;
  drive.state = other ? DriveState::kOther : DriveState::kHere;
  return drive;
}

bool DriveReady(RecvJournal& journal, MountRecords* mounts, const std::string& folder, Drive* out) {
  Drive drive = FindDrive(*mounts, folder);
  if (out) *out = drive;
  switch (drive.state) {
    case DriveState::kUnrecorded:
      return true;
    case DriveState::kAway:
      SayOnce(AwayKey(drive.point),
              qk::strings::FormatPositional(kDriveAwayText, {folder, drive.point}));
      return false;
    case DriveState::kOther:
      WriteDriveLine(kDriveOtherText, folder, drive.point);
      ForgetSaid(AwayKey(drive.point));
      if (journal.NoteMount(drive.floor, drive.point, drive.identity))
        (*mounts)[drive.floor] = {drive.point, drive.identity};
      return true;
    case DriveState::kHere:
      if (ForgetSaid(AwayKey(drive.point))) WriteDriveLine(kDriveBackText, folder, drive.point);
      // A file system whose identity was not known before is known now.
      if (!drive.identity.empty() && (*mounts)[drive.floor].identity.empty() &&
          journal.NoteMount(drive.floor, drive.point, drive.identity))
        (*mounts)[drive.floor] = {drive.point, drive.identity};
      return true;
  }
  return true;
}

bool OnDrive(const OpenFolder& dir, const Drive& drive) {
  if (drive.state == DriveState::kUnrecorded) return true;
  // A file system mounted below the recorded mount point is one stored on
  // for the first time; one above it is what shows while the drive is away.
  if (dir.mount.point.empty()) return true;  // not known: the look before holds
  if (!AtOrBelow(dir.mount.point, drive.point)) return false;
  if (dir.mount.point != drive.point) return true;
  return drive.identity.empty() || dir.mount.identity.empty() ||
         dir.mount.identity == drive.identity;
}

void NoteDrive(RecvJournal& journal, MountRecords* mounts, const OpenFolder& dir,
               const std::string& folder) {
  const recvfs::Fs::Mount& m = dir.mount;
  if (m.point.empty() || m.point == "/") return;
  // The folder `folder`'s path names the mount point by: the mount point
  // itself, or (a symbolic link on the way) the path above `folder` that
  // leads to its root.
  std::string floor = m.point;
  if (!AtOrBelow(folder, m.point)) {
    struct stat root;
    if (F().Stat(m.point, &root) == 0) {
      std::string p = folder;
      while (p.size() > 1) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        struct stat st;
        if (F().Stat(p, &st) == 0 && st.st_dev == root.st_dev && st.st_ino == root.st_ino) {
          floor = p;
          break;
        }
        const std::size_t slash = p.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        p.resize(slash);
      }
    }
  }
  const JournalState::MountRecord now{m.point, m.identity};
  auto it = mounts->find(floor);
  if (it != mounts->end() &&
      (it->second == now || (m.identity.empty() && it->second.point == m.point)))
    return;
  if (journal.NoteMount(floor, m.point, m.identity)) (*mounts)[floor] = now;
}

}  // namespace tesseldesk
