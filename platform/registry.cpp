/*
 * Stores each hive as registry.txt beside a .lock file in the hive folder. Every public Registry
 * call loads the whole file into a HiveData: readers go through Snapshot under a shared flock,
 * writers through Modify under an exclusive one, which reads, runs a change lambda and writes the
 * file back only when the lambda reports kDone. Keys are a flat list of full paths, so parents and
 * children are found by prefix comparison; Serialise and Parse convert between that list and the
 * quoted line format.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/file_io.h"
#include "platform/paths.h"

namespace qk::reg {
namespace {

constexpr char kDataFile[] = "registry.txt";
constexpr char kLockFile[] = ".lock";
constexpr char kMagic[] = "QKREG 1";

// An unset variable and an empty one read alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// ASCII only; bytes of UTF-8 text are left unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Splits "A\B\C" into its parts; nullopt when a part is empty.
std::optional<std::vector<std::string>> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  // An empty path yields an empty list (the hive itself), which differs from nullopt.
  if (path.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t bs = path.find('\\', start);
    std::string part = path.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
    // A doubled, leading or trailing '\' gives an empty part: "A\" splits into "A" and "", so it
    // is refused.
    if (part.empty()) return std::nullopt;
    parts.push_back(std::move(part));
    if (bs == std::string::npos) break;
    start = bs + 1;
  }
  return parts;
}

struct Key {
  std::string path;  // as created
  std::vector<Value> values;
};

struct HiveData {
  std::vector<Key> keys;

  // Linear, case-insensitive search; the pointer is into keys and is invalidated by a later
  // push_back.
  Key* Find(const std::string& path) {
    for (Key& k : keys)
      if (EqualNoCase(k.path, path)) return &k;
    return nullptr;
  }
  bool HasSubKey(const std::string& path) const {
    // Matches a longer path with '\' right after the prefix: for "A", "A\B" counts but "AB" does
    // not.
    for (const Key& k : keys)
      if (k.path.size() > path.size() + 1 && k.path[path.size()] == '\\' &&
          EqualNoCase(k.path.substr(0, path.size()), path))
        return true;
    return false;
  }
};

// ---- text form: every string quoted with C escapes, one item a line ----

void Quote(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become \xHH, e.g. 0x01 as \x01; bytes from 0x80 pass
        // unchanged.
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted string at `pos`; advances past it and one following blank.
bool Unquote(const std::string& line, std::size_t& pos, std::string& out) {
  if (pos >= line.size() || line[pos] != '"') return false;
  ++pos;
  out.clear();
  while (pos < line.size()) {
    char c = line[pos++];
    if (c == '"') {
      // Eating one blank puts pos at the next field, such as an sz value's text after its name.
      if (pos < line.size() && line[pos] == ' ') ++pos;
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos >= line.size()) return false;
    char e = line[pos++];
    switch (e) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        // \x needs exactly two hex digits after it.
        if (pos + 2 > line.size()) return false;
        int h = HexDigit(line[pos]), l = HexDigit(line[pos + 1]);
        if (h < 0 || l < 0) return false;
        out += char(h * 16 + l);
        pos += 2;
        break;
      }
      default: return false;
    }
  }
  // Reached when the line ends before a closing quote.
  return false;
}

std::string Serialise(const HiveData& hive) {
  std::string out = kMagic;
  out += '\n';
  for (const Key& k : hive.keys) {
    out += "key ";
    Quote(out, k.path);
    out += '\n';
    for (const Value& v : k.values) {
      out += v.type == ValueType::kDword ? "dword " : "sz ";
      Quote(out, v.name);
      out += ' ';
      if (v.type == ValueType::kDword)
        out += std::to_string(v.dword);
      else
        Quote(out, v.text);
      out += '\n';
    }
  }
  return out;
}

bool Parse(const std::string& text, HiveData& hive) {
  hive.keys.clear();
  std::size_t pos = 0;
  bool first = true;
  Key* current = nullptr;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // Tolerates CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      // The first line must be exactly the magic; a file with no lines at all parses as an empty
      // hive.
      if (line != kMagic) return false;
      first = false;
      continue;
    }
    if (line.empty()) continue;
    std::size_t p = 0;
    if (line.compare(0, 4, "key ") == 0) {
      p = 4;
      std::string path;
      if (!Unquote(line, p, path) || !SplitPath(path)) return false;
      hive.keys.push_back(Key{path, {}});
      // current is reset after each push_back, because push_back can move the keys it pointed
      // into.
      current = &hive.keys.back();
    } else if (line.compare(0, 6, "dword ") == 0 || line.compare(0, 3, "sz ") == 0) {
      // A value line before any key line rejects the file.
      if (!current) return false;
      Value v;
      v.type = line[0] == 'd' ? ValueType::kDword : ValueType::kString;
      p = v.type == ValueType::kDword ? 6 : 3;
      if (!Unquote(line, p, v.name)) return false;
      if (v.type == ValueType::kDword) {
        std::string num = line.substr(p);
        // Ten digits fit a uint64 without overflow, so the check below catches e.g. 4294967296.
        if (num.empty() || num.size() > 10) return false;
        uint64_t n = 0;
        for (char c : num) {
          if (c < '0' || c > '9') return false;
          n = n * 10 + uint64_t(c - '0');
        }
        if (n > 0xFFFFFFFFu) return false;
        v.dword = uint32_t(n);
      } else if (!Unquote(line, p, v.text)) {
        return false;
      }
      current->values.push_back(std::move(v));
    } else {
      return false;
    }
  }
  return true;
}

// ---- file access under the hive's lock ----

class HiveLock {
 public:
  HiveLock(const std::string& folder, bool exclusive) {
    std::string path = folder + "/" + kLockFile;
    // Creating the lock file needs write access; a reader falls back to O_RDONLY, on which flock
    // still works.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0 && !exclusive) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    int r;
    // Blocks until the lock is granted, retrying when a signal interrupts.
    do r = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the flock
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Load { kOk, kMissing, kBad };

Load ReadHive(const std::string& folder, HiveData& hive) {
  hive.keys.clear();
  std::string text;
  if (!fileio::ReadFile(folder + "/" + kDataFile, text)) {
    // A missing file is an empty hive, not an error; other read failures count as bad.
    return errno == ENOENT ? Load::kMissing : Load::kBad;
  }
  return Parse(text, hive) ? Load::kOk : Load::kBad;
}

bool WriteHive(const std::string& folder, const HiveData& hive) {
  return fileio::WriteFileAtomic(folder + "/" + kDataFile, Serialise(hive), 0644);
}

enum class Change { kFail, kNone, kDone };

// Runs `change` on the hive under the exclusive lock and writes it back when
// it changed something. A hive file that cannot be read is never overwritten.
bool Modify(const std::string& folder, const std::function<Change(HiveData&)>& change) {
  // Creates the folder so the first write into a new hive can succeed.
  if (!paths::MakeFolders(folder)) return false;
  HiveLock lock(folder, true);
  if (!lock.ok()) return false;
  // Writes of writers killed half-way, also when this change writes nothing.
  fileio::RemoveOrphanedAtomicTemps(folder + "/" + kDataFile);
  HiveData hive;
  // kMissing carries on with the empty hive, so the first write creates the file.
  if (ReadHive(folder, hive) == Load::kBad) return false;
  switch (change(hive)) {
    case Change::kFail: return false;
    // Nothing changed: success without rewriting the file.
    case Change::kNone: return true;
    case Change::kDone: break;
  }
  return WriteHive(folder, hive);
}

bool Snapshot(const std::string& folder, HiveData& hive) {
  struct stat st;
  // A missing hive folder fails the read without opening the lock file.
  if (::stat(folder.c_str(), &st) != 0) return false;
  HiveLock lock(folder, false);
  if (!lock.ok()) return false;
  // Only kOk counts, so a hive without registry.txt answers every read as missing.
  return ReadHive(folder, hive) == Load::kOk;
}

}  // namespace

std::string HiveFolder(Hive hive) {
  std::string root = Env("QK_REGISTRY_ROOT");
  // E.g. QK_REGISTRY_ROOT=/tmp/r gives /tmp/r/HKCU for the current user.
  if (!root.empty()) return paths::Join(root, hive == Hive::kLocalMachine ? "HKLM" : "HKCU");
  if (hive == Hive::kLocalMachine) return "/etc/zorvane/registry";
  std::string cfg = Env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored; the home comes from HOME, then the password entry, then
  // /tmp.
  if (cfg.empty() || cfg.front() != '/') {
    std::string home = Env("HOME");
    if (home.empty()) {
      const passwd* pw = ::getpwuid(::getuid());
      home = pw && pw->pw_dir ? pw->pw_dir : "/tmp";
    }
    cfg = paths::Join(home, ".config");
  }
  return paths::Join(cfg, "zorvane/registry");
}

Registry::Registry(Hive hive) : folder_(HiveFolder(hive)) {}
Registry::Registry(std::string folder) : folder_(std::move(folder)) {}

bool Registry::KeyExists(const std::string& path) const {
  if (!SplitPath(path)) return false;
  // The hive itself exists without reading the file.
  if (path.empty()) return true;
  HiveData hive;
  return Snapshot(folder_, hive) && hive.Find(path) != nullptr;
}

bool Registry::CreateKey(const std::string& path) {
  auto parts = SplitPath(path);
  if (!parts) return false;
  // Creating the hive only makes its folder.
  if (parts->empty()) return paths::MakeFolders(folder_);
  return Modify(folder_, [&](HiveData& hive) {
    std::string sub;
    Change result = Change::kNone;
    for (const std::string& part : *parts) {
      // Builds each prefix in turn ("A", "A\B", "A\B\C") and adds the missing ones, parents first;
      // existing keys keep their case, and when all exist the result stays kNone and nothing is
      // written.
      sub += (sub.empty() ? "" : "\\") + part;
      if (!hive.Find(sub)) {
        hive.keys.push_back(Key{sub, {}});
        result = Change::kDone;
      }
    }
    return result;
  });
}

bool Registry::DeleteKey(const std::string& path) {
  auto parts = SplitPath(path);
  if (!parts || parts->empty()) return false;
  return Modify(folder_, [&](HiveData& hive) {
    // kFail makes Modify return false without writing.
    if (!hive.Find(path) || hive.HasSubKey(path)) return Change::kFail;
    std::erase_if(hive.keys, [&](const Key& k) { return EqualNoCase(k.path, path); });
    return Change::kDone;
  });
}

std::optional<Value> Registry::ReadValue(const std::string& path, const std::string& name) const {
  if (!SplitPath(path)) return std::nullopt;
  HiveData hive;
  if (!Snapshot(folder_, hive)) return std::nullopt;
  // The hive itself holds no values here.
  Key* k = path.empty() ? nullptr : hive.Find(path);
  if (!k) return std::nullopt;
  for (const Value& v : k->values)
    if (EqualNoCase(v.name, name)) return v;
  return std::nullopt;
}

std::optional<uint32_t> Registry::ReadDword(const std::string& path, const std::string& name) const {
  auto v = ReadValue(path, name);
  if (!v || v->type != ValueType::kDword) return std::nullopt;
  return v->dword;
}

std::optional<std::string> Registry::ReadString(const std::string& path,
                                                const std::string& name) const {
  auto v = ReadValue(path, name);
  if (!v || v->type != ValueType::kString) return std::nullopt;
  return v->text;
}

bool Registry::WriteValue(const std::string& path, Value v) {
  auto parts = SplitPath(path);
  if (!parts || parts->empty()) return false;
  return Modify(folder_, [&](HiveData& hive) {
    Key* k = hive.Find(path);
    if (!k) return Change::kFail;
    for (Value& old : k->values) {
      if (EqualNoCase(old.name, v.name)) {
        // The stored name's case wins over the caller's.
        v.name = old.name;  // a value keeps the case it was created with
        // An identical value returns kNone, sparing a rewrite.
        if (old.type == v.type && old.dword == v.dword && old.text == v.text) return Change::kNone;
        old = std::move(v);
        return Change::kDone;
      }
    }
    k->values.push_back(std::move(v));
    return Change::kDone;
  });
}

bool Registry::WriteDword(const std::string& path, const std::string& name, uint32_t value) {
  Value v;
  v.name = name;
  v.type = ValueType::kDword;
  v.dword = value;
  return WriteValue(path, std::move(v));
}

bool Registry::WriteString(const std::string& path, const std::string& name,
                           const std::string& value) {
  Value v;
  v.name = name;
  v.type = ValueType::kString;
  v.text = value;
  return WriteValue(path, std::move(v));
}

bool Registry::DeleteValue(const std::string& path, const std::string& name) {
  auto parts = SplitPath(path);
  if (!parts || parts->empty()) return false;
  return Modify(folder_, [&](HiveData& hive) {
    Key* k = hive.Find(path);
    if (!k) return Change::kFail;
    bool gone = std::erase_if(k->values, [&](const Value& v) { return EqualNoCase(v.name, name); }) > 0;
    // Deleting a value that is not there counts as failure.
    return gone ? Change::kDone : Change::kFail;
  });
}

std::vector<std::string> Registry::SubKeys(const std::string& path) const {
  std::vector<std::string> out;
  if (!SplitPath(path)) return out;
  HiveData hive;
  if (!Snapshot(folder_, hive)) return out;
  // skip covers the parent path and its '\'; at the hive root it is 0.
  std::size_t skip = path.empty() ? 0 : path.size() + 1;
  for (const Key& k : hive.keys) {
    // Keys no longer than skip cannot be children, and this also keeps k.path[path.size()] in
    // range.
    if (k.path.size() <= skip) continue;
    if (!path.empty() && (k.path[path.size()] != '\\' || !EqualNoCase(k.path.substr(0, path.size()), path)))
      continue;
    std::string rest = k.path.substr(skip);
    // Only direct children: for "A" with keys "A\B" and "A\B\C" the result is just "B".
    if (rest.find('\\') == std::string::npos) out.push_back(rest);
  }
  return out;
}

std::vector<Value> Registry::Values(const std::string& path) const {
  // The hive itself has no values.
  if (!SplitPath(path) || path.empty()) return {};
  HiveData hive;
  if (!Snapshot(folder_, hive)) return {};
  Key* k = hive.Find(path);
  return k ? k->values : std::vector<Value>{};
}

}  // namespace qk::reg
