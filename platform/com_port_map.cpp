/*
 * Maps COM numbers to tty device paths and back by consulting, in order, the ';'-separated
 * override text, the line-per-entry map file, and a ttyS<n-1> fallback under dev_root. Both
 * sources are parsed again on every call, so edits to the file or the overrides apply without a
 * new object. ComNumber can also append a new entry to the map file under an exclusive flock,
 * choosing the lowest number from kFirstAssigned up that neither source uses.
 */
#include "platform/com_port_map.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/paths.h"

namespace qk {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// "COM<n>=<path>" -> (n, path); n in 1..255, path not empty.
bool ParseEntry(const std::string& raw, int* com, std::string* path) {
  std::string s = Trim(raw);
  if (s.size() < 5) return false;
  // OR-ing 0x20 lowers ASCII letters, so the prefix matches in any case, e.g. "Com3=/dev/x".
  if ((s[0] | 0x20) != 'c' || (s[1] | 0x20) != 'o' || (s[2] | 0x20) != 'm') return false;
  size_t eq = s.find('=');
  if (eq == std::string::npos || eq == 3) return false;
  int n = 0;
  for (size_t i = 3; i < eq; ++i) {
    char c = s[i];
    // Blanks among the digits are skipped, so "COM 1 2=x" reads as 12.
    if (c == ' ' || c == '\t') continue;
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
    // Checking inside the loop stops n from overflowing on a long digit run: "COM9999=x" is
    // refused once n reaches 999.
    if (n > ComPortMap::kMaxCom) return false;
  }
  // "COM =x" and "COM0=x" both leave n at 0 and are refused here.
  if (n < 1) return false;
  std::string p = Trim(s.substr(eq + 1));
  if (p.empty()) return false;
  *com = n;
  *path = p;
  return true;
}

std::map<int, std::string> ParseList(const std::string& text, char sep) {
  std::map<int, std::string> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, sep)) {
    int n;
    std::string p;
    // When a number appears twice, the first entry wins.
    if (ParseEntry(item, &n, &p) && !out.count(n)) out[n] = p;
  }
  return out;
}

std::map<int, std::string> ReadMapFile(const std::string& file) {
  if (file.empty()) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseList(ss.str(), '\n');
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  // A path that does not resolve (for example, no such device) comes back unchanged, so it is
  // still compared literally.
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

// ttyS<k> below dev_root -> k + 1.
std::optional<int> TtySNumber(const std::string& dev_root, const std::string& device) {
  std::string prefix = dev_root + "/ttyS";
  if (device.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rest = device.substr(prefix.size());
  // More than three digits is refused before the loop, so k cannot overflow; ttyS254 gives COM255
  // and ttyS255 is refused below.
  if (rest.empty() || rest.size() > 3) return std::nullopt;
  int k = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    k = k * 10 + (c - '0');
  }
  if (k + 1 > ComPortMap::kMaxCom) return std::nullopt;
  return k + 1;
}

}  // namespace

ComPortMap::ComPortMap() {
  opt_.map_file = DefaultMapFile();
  if (const char* env = std::getenv("QK_COM_MAP")) opt_.overrides = env;
}

ComPortMap::ComPortMap(Options options) : opt_(std::move(options)) {}

std::string ComPortMap::DefaultMapFile() {
  return paths::Join(paths::CommonAppDataFolder(), "com_ports.map");
}

std::optional<std::string> ComPortMap::DevicePath(int com) const {
  if (com < 1 || com > kMaxCom) return std::nullopt;
  auto ov = ParseList(opt_.overrides, ';');
  if (auto it = ov.find(com); it != ov.end()) return it->second;
  auto mf = ReadMapFile(opt_.map_file);
  if (auto it = mf.find(com); it != mf.end()) return it->second;
  // Any in-range number gets a path here, even when the device does not exist.
  return opt_.dev_root + "/ttyS" + std::to_string(com - 1);
}

std::optional<int> ComPortMap::ComNumber(const std::string& device, bool assign) const {
  const std::string real = RealPath(device);
  auto same = [&](const std::string& p) { return p == device || RealPath(p) == real; };
  auto ov = ParseList(opt_.overrides, ';');
  for (auto& [n, p] : ov)
    if (same(p)) return n;
  auto mf = ReadMapFile(opt_.map_file);
  for (auto& [n, p] : mf)
    if (same(p) && !ov.count(n)) return n;
  if (auto k = TtySNumber(opt_.dev_root, device)) return k;
  if (auto k = TtySNumber(opt_.dev_root, real)) return k;
  if (!assign || opt_.map_file.empty()) return std::nullopt;

  // Assign under an exclusive lock so two processes never hand out one number.
  int fd = ::open(opt_.map_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  std::optional<int> result;
  if (::flock(fd, LOCK_EX) == 0) {
    // Another process may have added entries between the first read and taking the lock.
    mf = ReadMapFile(opt_.map_file);  // again, under the lock
    for (auto& [n, p] : mf)
      if (same(p)) result = n;
    if (!result) {
      // Takes the lowest free number in 33..255 that is used in neither the map file nor the
      // overrides; when all are taken, result stays empty.
      for (int n = kFirstAssigned; n <= kMaxCom; ++n) {
        if (!mf.count(n) && !ov.count(n)) {
          result = n;
          break;
        }
      }
      if (result) {
        std::string line = "COM" + std::to_string(*result) + "=" + device + "\n";
        off_t end = ::lseek(fd, 0, SEEK_END);
        // A file not ending in a line break gets one first.
        if (end > 0) {
          char last = 0;
          if (::pread(fd, &last, 1, end - 1) == 1 && last != '\n') line = "\n" + line;
        }
        // A short write clears the result, so no number is reported that the file may not hold.
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
          result.reset();
      }
    }
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return result;
}

}  // namespace qk
