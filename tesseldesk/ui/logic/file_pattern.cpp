/*
 * Matches names against '*' and '?' patterns without regard to ASCII case, and lists the matching
 * entries of a folder that are not folders themselves.
 */
#include "tesseldesk/ui/logic/file_pattern.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace tesseldesk::ui {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// After a mismatch following a '*', the pattern restarts just past that star and the name one
// character further on. For example, "a*c" against "abxc" retries at 'x', then at 'c', and
// matches.
bool Match(const char* p, const char* n) {
  // Iterative glob with one backtrack point for the last '*'.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*n) {
    if (*p == '*') {
      star = p++;
      resume = n;
    } else if (*p == '?' || (*p && Lower(*p) == Lower(*n))) {
      ++p;
      ++n;
    } else if (star) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

}  // namespace

bool WildcardMatch(const std::string& pattern, const std::string& name) {
  // Without this case, "*.*" would need a dot in the name.
  if (pattern == "*.*") return true;
  return Match(pattern.c_str(), name.c_str());
}

int ListMatchingFiles(const std::string& pattern, std::vector<std::string>& files) {
  std::string folder = ".";
  std::string name_pattern = pattern;
  std::size_t slash = pattern.rfind('/');
  if (slash != std::string::npos) {
    folder = slash == 0 ? "/" : pattern.substr(0, slash);
    name_pattern = pattern.substr(slash + 1);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return 0;
  bool matched = false;
  for (;;) {
    // errno is cleared before each read because readdir returns null both at the end of the folder
    // and on an error.
    errno = 0;
    dirent* e = readdir(dir.get());
    if (!e) {
      if (errno != 0) return 0;
      break;
    }
    std::string name = e->d_name;
    if (!WildcardMatch(name_pattern, name)) continue;
    // A matching folder still counts as a match even though it is not listed.
    matched = true;
    struct stat st {};
    std::string path = folder == "/" ? "/" + name : folder + "/" + name;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (name == "." || name == "..") continue;
    files.push_back(name);
  }
  return matched ? 1 : 0;
}

}  // namespace tesseldesk::ui
