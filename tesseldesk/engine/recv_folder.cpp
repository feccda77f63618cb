#include "tesseldesk/engine/recv_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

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
  tag = F().MountTag(fd.get());
  birth = F().BirthNs(fd.get());
  if (F().MountOf(fd.get(), &mount) != 0) mount = {};
  return true;
}

bool OpenFolder::Same(int64_t folder_birth, const std::string& filesystem) const {
  if (folder_birth != 0 && birth != 0 && folder_birth != birth) return false;
  return filesystem.empty() || mount.identity.empty() || filesystem == mount.identity;
}

bool OpenFolder::Sync(const std::string& folder) const {
  return fd.ok() && recvfs::SyncFolderFd(fd.get(), folder);
}

bool OpenFolder::Holds(int file) const {
  struct stat st;
  return fd.ok() && F().Fstat(file, &st) == 0 && uint64_t(st.st_dev) == device &&
         F().MountTag(file) == tag;
}

Drive FindDrive(const MountRecords& mounts, const std::string& folder) {
  Drive drive;
  const std::string* recorded = nullptr;
  for (const auto& [point, identity] : mounts)
    if (AtOrBelow(folder, point) && (drive.point.empty() || point.size() > drive.point.size())) {
      drive.point = point;
      recorded = &identity;
    }
  if (!recorded) return drive;
  // The mount point as it is now: gone, or a folder of the file system
  // above it, while the drive is away.
  drive.state = DriveState::kAway;
  recvfs::Fd fd(F().Open(drive.point, O_RDONLY | O_DIRECTORY));
  recvfs::Fs::Mount now;
  if (!fd.ok() || F().MountOf(fd.get(), &now) != 0 || now.point != drive.point) return drive;
  drive.identity = now.identity;
  // (An identity that cannot be told now tells nothing against the one
  // recorded.)
  const bool other = !recorded->empty() && !now.identity.empty() && now.identity != *recorded;
  drive.state = other ? DriveState::kOther : DriveState::kHere;
  return drive;
}

bool DriveReady(RecvJournal& journal, MountRecords* mounts, const std::string& folder,
                Drive* out) {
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
      if (journal.NoteMount(drive.point, drive.identity)) (*mounts)[drive.point] = drive.identity;
      return true;
    case DriveState::kHere:
      if (ForgetSaid(AwayKey(drive.point))) WriteDriveLine(kDriveBackText, folder, drive.point);
      // A file system whose identity was not known before is known now.
      if (!drive.identity.empty() && (*mounts)[drive.point].empty() &&
          journal.NoteMount(drive.point, drive.identity))
        (*mounts)[drive.point] = drive.identity;
      return true;
  }
  return true;
}

bool OnDrive(const OpenFolder& dir, const Drive& drive) {
  if (drive.state == DriveState::kUnrecorded) return true;
  if (dir.mount.point != drive.point) return false;
  return drive.identity.empty() || dir.mount.identity.empty() ||
         dir.mount.identity == drive.identity;
}

void NoteDrive(RecvJournal& journal, MountRecords* mounts, const OpenFolder& dir) {
  const recvfs::Fs::Mount& m = dir.mount;
  if (m.point.empty() || m.point == "/") return;
  auto it = mounts->find(m.point);
  if (it != mounts->end() && (it->second == m.identity || m.identity.empty())) return;
  if (journal.NoteMount(m.point, m.identity)) (*mounts)[m.point] = m.identity;
}

}  // namespace tesseldesk
