#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qk::paths {
namespace {

// The variable's value, or "" when it is unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string StripTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string Home() {
  std::string h = Env("HOME");
  if (!h.empty()) return StripTrailingSlashes(h);
  if (const passwd* pw = ::getpwuid(::getuid())) {
    if (pw->pw_dir && *pw->pw_dir) return StripTrailingSlashes(pw->pw_dir);
  }
  return "/tmp";
}

// An XDG base folder: the variable when it holds an absolute path, else
// $HOME/<fallback>.
std::string XdgFolder(const char* var, const char* fallback) {
  std::string v = Env(var);
  if (!v.empty() && v.front() == '/') return StripTrailingSlashes(v);
  return Join(Home(), fallback);
}

bool Writable(const std::string& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

// A folder that is for writing: created when missing, failure left to the
// caller's first write.
std::string Ensure(std::string folder, unsigned mode = 0755) {
  folder = StripTrailingSlashes(std::move(folder));
  MakeFolders(folder, mode);
  return folder;
}

}  // namespace

std::string ProgramFolder() {
  static const std::string folder = [] {
    std::string exe(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= exe.size()) {
      char* cwd = ::getcwd(nullptr, 0);
      std::string c = cwd ? cwd : ".";
      std::free(cwd);
      return c;
    }
    exe.resize(static_cast<std::size_t>(n));
    std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return std::string(".");
    if (slash == 0) return std::string("/");
    return exe.substr(0, slash);
  }();
  return folder;
}

std::string DataFolder() {
  std::string d = Env("QK_DATA_DIR");
  if (!d.empty()) return Ensure(d);
  std::string prog = ProgramFolder();
  if (Writable(prog)) return prog;
  return Ensure(Join(XdgFolder("XDG_DATA_HOME", ".local/share"), "zorvane/qk"));
}

std::string CommonAppDataFolder() {
  std::string base = Env("QK_COMMON_APPDATA");
  if (base.empty()) {
    base = Writable("/var/lib") ? "/var/lib" : XdgFolder("XDG_CONFIG_HOME", ".config");
  }
  return Ensure(Join(base, "ZORVANE/QK/QK-D3"));
}

std::string TempFolder() {
  std::string t = Env("TMPDIR");
  return t.empty() ? std::string("/tmp") : StripTrailingSlashes(t);
}

std::string RuntimeFolder() {
  std::string r = Env("XDG_RUNTIME_DIR");
  if (!r.empty()) return Ensure(r, 0700);
  std::string folder = "/tmp/qk-" + std::to_string(::getuid());
  Ensure(folder, 0700);
  // A folder left with a wider mode is narrowed; one that is not ours is
  // left alone (it cannot be trusted, and opening in it will fail or be
  // refused by its user).
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
      (st.st_mode & 07777) != 0700) {
    ::chmod(folder.c_str(), 0700);
  }
  return folder;
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  std::size_t end = a.size();
  while (end > 0 && a[end - 1] == '/') --end;
  std::size_t start = 0;
  while (start < b.size() && b[start] == '/') ++start;
  return a.substr(0, end) + "/" + b.substr(start);
}

bool MakeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  // Create each missing piece from the top down.
  for (std::size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    std::string piece = pos == std::string::npos ? path : path.substr(0, pos);
    if (::mkdir(piece.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace qk::paths
