/*
 * Supplies the engine's folder routines. It holds the profile path under a lock and gives the
 * application and temporary folders. A configured temp folder is checked, created if missing, or
 * refused to the log with a fall back to the system folder. It also creates and removes folder
 * trees, lists files recursively and forms unique temporary names. Folders are handed around
 * ending in '/', which AddBackslash ensures, because FilesBelow and UniqueTempName append straight
 * onto the folder they are given. Only RemoveFolderTree goes through recvfs::Get(); the other
 * routines call the system directly.
 */
#include "tesseldesk/engine/folders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/ini_profile.h"
#include "platform/paths.h"
#include "platform/string_table.h"
#include "platform/tempfile.h"
#include "platform/thread_queue.h"
#include "platform/tick.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/engine_strings.h"
#include "tesseldesk/engine/recv_fs.h"

namespace tesseldesk {
namespace {

// The longest TempFolder value, in bytes, that GetTempFolder accepts. A longer one is refused with
// ENAMETOOLONG before the file system is touched.
constexpr std::size_t kMaxTempFolder = 210;

std::mutex g_profile_mu;
std::string g_profile;
// Advanced on every name UniqueTempName tries, so two tries on one thread within the same tick
// still differ.
std::atomic<unsigned> g_temp_counter{0};

// Uses lstat, so a dangling symbolic link counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

void SetProfilePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_profile_mu);
  g_profile = path;
}

std::string ProfilePath() {
  std::lock_guard<std::mutex> lock(g_profile_mu);
  return g_profile;
}

std::string GetAppFolder() { return AddBackslash(qk::paths::DataFolder()); }

std::string SystemTempFolder() {
  // An empty TMPDIR is treated like an unset one.
  const char* t = std::getenv("TMPDIR");
  return AddBackslash(t && *t ? t : "/var/tmp");
}

std::string GetTempFolder() { return GetTempFolder(ProfilePath()); }

std::string GetTempFolder(const std::string& profile) {
  std::string system = SystemTempFolder();
  std::string wanted = profile.empty() ? std::string() : qk::ini::GetString(profile, "SystemParam", "TempFolder");
  if (wanted.empty()) return system;
  int error = 0;
  struct stat st;
  // Checked in this order: length first, then an existing entry that must be a folder, then
  // creating a missing folder with its parents. The errno of a failed creation becomes the logged
  // error number.
  if (wanted.size() > kMaxTempFolder) {
    error = ENAMETOOLONG;
  } else if (::stat(wanted.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) error = ENOTDIR;
  } else if (!CreateFolderPath(wanted.c_str())) {
    error = errno;
  }
  if (error == 0) return AddBackslash(wanted);
  WriteCommLog(kLogDetail, 0, qk::strings::Printf(EngineText(kStrTempFolderRefused).c_str(), wanted.c_str(), error),
               0);
  return system;
}

std::string AddBackslash(const std::string& path) {
  // Example: "/tmp" gives "/tmp/", and "/tmp/" is returned as it is.
  if (path.empty()) return "/";
  return path.back() == '/' ? path : path + '/';
}

bool CreateFolderTree(const std::string& path, unsigned mode) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::size_t slash = p.rfind('/');
  if (p.empty() || slash == std::string::npos) return true;  // the root, or no parent
  // A folder directly under the root, such as "/x", has "/" as its parent.
  std::string parent = slash == 0 ? std::string("/") : p.substr(0, slash);
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0) {
    // Missing parents are created first by recursion, outermost first. The final mkdir then fails
    // with EEXIST when the folder itself already exists.
    if (!CreateFolderTree(parent, mode)) return false;
  } else if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return ::mkdir(p.c_str(), static_cast<mode_t>(mode)) == 0;
}

// A null path is handled as the empty path.
bool CreateFolderPath(const char* path, unsigned mode) { return CreateFolderTree(path ? path : "", mode); }

bool RemoveFolderTree(const std::string& path) {
  if (path.empty()) return false;
  // Through the spool's seam: a work folder the spool removes is one of
  // its steps, which a test may fail.
  recvfs::Fs& fs = recvfs::Get();
  std::vector<std::string> names;
  // A failed listing counts as success only when the folder is already gone (ENOENT).
  if (fs.ListDir(path, &names) != 0) return errno == ENOENT;  // missing: nothing to remove
  bool removable = true;
  // Every child is visited even after one fails. Each file-free subfolder is therefore removed,
  // while a folder holding a file keeps itself and all its ancestors.
  for (const std::string& name : names) {
    std::string child = AddBackslash(path) + name;
    struct stat st;
    // A child whose Lstat fails is kept, like a file.
    if (fs.Lstat(child, &st) == 0 && S_ISDIR(st.st_mode)) {
      if (!RemoveFolderTree(child)) removable = false;
    } else {
      removable = false;  // a file (or link) stays, and with it the folder
    }
  }
  // The folder is removed only when every child went first.
  return removable && fs.Rmdir(path) == 0;
}

namespace {
void ListBelow(const std::string& folder, const std::string& below, bool regular_only,
               std::vector<std::string>* out) {
  // An unreadable or missing folder adds nothing to the list.
  DIR* dir = ::opendir((folder + below).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st;
    const std::string relative = below + name;
    // An entry that vanished between readdir and lstat is skipped. Because lstat is used, links
    // are listed (unless regular_only) but never followed.
    if (::lstat((folder + relative).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListBelow(folder, relative + "/", regular_only, out);
    } else if (!regular_only || S_ISREG(st.st_mode)) {
      out->push_back(relative);
    }
  }
}
}  // namespace

std::vector<std::string> FilesBelow(const std::string& folder, bool regular_only) {
  std::vector<std::string> out;
  // Paths are formed as folder + relative, so `folder` needs its trailing '/'.
  ListBelow(folder, "", regular_only, &out);
  return out;
}

std::string UniqueTempName(const std::string& folder, const std::string& prefix) {
  for (;;) {
    char tail[64];
    // The four fields are written in hex with no separators. For example, pid 0x1f4, thread 3,
    // tick 0xa and counter 0 give "1f43a0".
    std::snprintf(tail, sizeof tail, "%x%x%x%x", unsigned(::getpid()), qk::ThreadQueue::CurrentThreadId(),
                  qk::GetTickCount32(), g_temp_counter.fetch_add(1));
    std::string name = folder + prefix + tail;
    if (!Exists(name)) return name;
  }
}

std::optional<std::string> MakeWorkFolder(const std::string& temp_root, const std::string& prefix) {
  // The folder qk::MakeTempDir returns gets the trailing '/' the rest of the engine expects.
  std::optional<std::string> made = qk::MakeTempDir(prefix, temp_root);
  if (!made) return std::nullopt;
  return AddBackslash(*made);
}

}  // namespace tesseldesk
