#include "platform/ini_profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/file_io.h"

namespace qk::ini {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// One physical line of the file, kept byte-exact with its own line end.
struct Line {
  std::string text;  // without the line end
  std::string eol;   // "\r\n", "\n" or "" (last line without one)

  enum Kind { kOther, kSection, kKey } kind = kOther;
  std::size_t name_at = 0, name_len = 0;  // section or key name (trimmed)
  std::size_t value_at = 0;                // kKey: where the value starts

  std::string_view Name() const { return std::string_view(text).substr(name_at, name_len); }
};

void SetName(Line& l, std::string_view whole, std::string_view name) {
  l.name_at = static_cast<std::size_t>(name.data() - whole.data());
  l.name_len = name.size();
}

// `first`: the file's first line, which may start with a UTF-8 byte-order mark.
void Classify(Line& l, bool first) {
  l.kind = Line::kOther;
  if (l.text.size() > kMaxLine) return;
  std::string_view whole(l.text);
  std::size_t start = first && whole.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  std::string_view t = Trim(whole.substr(start));
  if (t.empty() || t.front() == ';') return;
  if (t.front() == '[') {
    std::size_t close = t.rfind(']');
    if (close == std::string_view::npos) return;  // broken header: ignored
    l.kind = Line::kSection;
    SetName(l, whole, Trim(t.substr(1, close - 1)));
    return;
  }
  std::size_t eq = whole.find('=', start);
  if (eq == std::string::npos) return;
  l.kind = Line::kKey;
  SetName(l, whole, Trim(whole.substr(start, eq - start)));
  std::size_t v = eq + 1;
  while (v < l.text.size() && IsBlank(l.text[v])) ++v;
  l.value_at = v;
}

struct Document {
  std::vector<Line> lines;
  bool crlf = false;  // the file's first line end is CR LF

  void Parse(const std::string& data) {
    lines.clear();
    std::size_t pos = 0;
    bool first = true;
    while (pos < data.size()) {
      std::size_t nl = data.find('\n', pos);
      Line l;
      if (nl == std::string::npos) {
        l.text = data.substr(pos);
        pos = data.size();
      } else {
        std::size_t end = nl;
        if (end > pos && data[end - 1] == '\r') {
          --end;
          l.eol = "\r\n";
        } else {
          l.eol = "\n";
        }
        l.text = data.substr(pos, end - pos);
        pos = nl + 1;
        if (first) crlf = l.eol == "\r\n";
        first = false;
      }
      lines.push_back(std::move(l));
    }
    for (std::size_t i = 0; i < lines.size(); ++i) Classify(lines[i], i == 0);
  }

  std::string Serialize() const {
    std::string out;
    for (const Line& l : lines) {
      out += l.text;
      out += l.eol;
    }
    return out;
  }

  const char* Eol() const { return crlf ? "\r\n" : "\n"; }

  // Index just past the section header at `header` to its end (next header or EOF).
  std::size_t SectionEnd(std::size_t header) const {
    std::size_t i = header + 1;
    while (i < lines.size() && lines[i].kind != Line::kSection) ++i;
    return i;
  }

  // First line of the key in the sections named `section`, or npos.
  std::size_t FindKey(std::string_view section, std::string_view key) const {
    bool in = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const Line& l = lines[i];
      if (l.kind == Line::kSection) {
        in = EqualNoCase(l.Name(), section);
      } else if (in && l.kind == Line::kKey && EqualNoCase(l.Name(), key)) {
        return i;
      }
    }
    return std::string::npos;
  }

  // Where a new key of the section headed at `header` goes: after its last
  // line that is neither blank nor a comment, so blank lines and comments
  // before the next header stay with it.
  std::size_t EntryPlace(std::size_t header) const {
    std::size_t end = SectionEnd(header);
    std::size_t at = header + 1;
    for (std::size_t j = header + 1; j < end; ++j) {
      std::string_view t = Trim(lines[j].text);
      if (!t.empty() && t.front() != ';') at = j + 1;
    }
    return at;
  }

  std::size_t FindSection(std::string_view section) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].kind == Line::kSection && EqualNoCase(lines[i].Name(), section)) return i;
    }
    return std::string::npos;
  }

  void Insert(std::size_t at, std::string text) {
    // The line before must end, or the new one would join it. A line that
    // ends in a lone CR gets CR LF, so that its CR stays part of its text
    // (an LF behind it would turn the CR into the line end).
    if (at > 0 && lines[at - 1].eol.empty()) {
      Line& before = lines[at - 1];
      before.eol = !before.text.empty() && before.text.back() == '\r' ? "\r\n" : Eol();
    }
    Line l;
    l.text = std::move(text);
    l.eol = Eol();
    Classify(l, at == 0);
    if (at == 0 && !lines.empty()) Classify(lines[0], false);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(l));
  }
};

bool LoadDocument(const std::string& file, Document& doc) {
  std::string data;
  if (!fileio::ReadFile(file, data)) return false;
  doc.Parse(data);
  return true;
}

// Replaces a key line's value; false when it holds that value already.
bool SetValue(Line& l, const std::string& value) {
  if (l.text.compare(l.value_at, std::string::npos, value) == 0) return false;
  l.text.replace(l.value_at, std::string::npos, value);
  return true;
}

std::string Unquote(std::string_view v) {
  v = Trim(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

std::optional<std::string> Lookup(const std::string& file, const std::string& section,
                                  const std::string& key) {
  std::string_view s = Trim(section), k = Trim(key);
  if (k.empty()) return std::nullopt;
  Document doc;
  if (!LoadDocument(file, doc)) return std::nullopt;
  std::size_t i = doc.FindKey(s, k);
  if (i == std::string::npos) return std::nullopt;
  const Line& l = doc.lines[i];
  return Unquote(std::string_view(l.text).substr(l.value_at));
}

// The file a write replaces: a symlink's target, so the link survives.
std::string WriteTarget(const std::string& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(file.c_str(), nullptr)) {
      std::string r(real);
      std::free(real);
      return r;
    }
  }
  return file;
}

// Writes `data` over `file` keeping its mode; a new file gets `create_mode`
// when given, else 0666 less the umask, as a plain create would.
bool ReplaceFile(const std::string& file, const std::string& data, int create_mode = -1) {
  mode_t mode;
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (create_mode >= 0) {
    mode = static_cast<mode_t>(create_mode);
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  return fileio::WriteFileAtomic(file, data, mode);
}

// Runs `change` on the parsed file under the lock file's flock and writes the
// result back when `change` reports a modification. A missing file reads as
// empty.
template <typename F>
bool Modify(const std::string& file_arg, F change, int create_mode = -1) {
  std::string file = WriteTarget(file_arg);
  std::string lock_path = file + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0) return false;
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(lock);
      errno = e;
      return false;
    }
  }
  bool ok = true;
  Document doc;
  std::string data;
  if (!fileio::ReadFile(file, data) && errno != ENOENT) {
    ok = false;
  } else {
    doc.Parse(data);
    if (change(doc)) ok = ReplaceFile(file, doc.Serialize(), create_mode);
  }
  int e = errno;
  ::close(lock);  // releases the flock
  errno = e;
  return ok;
}

bool HasLineBreak(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

// The trimmed section and key of a write; false (errno EINVAL) for text that
// would change the file's structure.
bool WriteNames(const std::string& section, const std::string& key, const std::string& value,
                std::string* s_out, std::string* k_out) {
  std::string s(Trim(section)), k(Trim(key));
  if (k.empty() || k.find('=') != std::string::npos || k.front() == '[' || k.front() == ';' ||
      HasLineBreak(k) || s.find(']') != std::string::npos || HasLineBreak(s) ||
      HasLineBreak(value)) {
    errno = EINVAL;
    return false;
  }
  *s_out = std::move(s);
  *k_out = std::move(k);
  return true;
}

// Folded "section\0key": the lookup key of the batch classes.
std::string FoldedKey(std::string_view section, std::string_view key) {
  std::string out;
  out.reserve(section.size() + key.size() + 1);
  for (char c : section) out += Lower(c);
  out += '\0';
  for (char c : key) out += Lower(c);
  return out;
}

}  // namespace

int32_t ParseProfileInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  uint32_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10u + static_cast<uint32_t>(text[i] - '0');
  }
  if (neg) v = 0u - v;
  return static_cast<int32_t>(v);
}

std::string GetString(const std::string& file, const std::string& section, const std::string& key,
                      const std::string& def) {
  std::optional<std::string> v = Lookup(file, section, key);
  return v ? *v : def;
}

int32_t GetInt(const std::string& file, const std::string& section, const std::string& key,
               int32_t def) {
  std::optional<std::string> v = Lookup(file, section, key);
  if (!v || v->empty()) return def;
  return ParseProfileInt(*v);
}

bool WriteString(const std::string& file, const std::string& section, const std::string& key,
                 const std::string& value) {
  std::string s, k;
  if (!WriteNames(section, key, value, &s, &k)) return false;
  return Modify(file, [&](Document& doc) {
    std::size_t i = doc.FindKey(s, k);
    if (i != std::string::npos) return SetValue(doc.lines[i], value);
    std::size_t h = doc.FindSection(s);
    if (h == std::string::npos) {
      doc.Insert(doc.lines.size(), "[" + s + "]");
      doc.Insert(doc.lines.size(), k + "=" + value);
      return true;
    }
    doc.Insert(doc.EntryPlace(h), k + "=" + value);
    return true;
  });
}

bool DeleteKey(const std::string& file, const std::string& section, const std::string& key) {
  std::string s(Trim(section)), k(Trim(key));
  if (k.empty()) return true;
  return Modify(file, [&](Document& doc) {
    std::size_t i = doc.FindKey(s, k);
    if (i == std::string::npos) return false;
    doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  });
}

bool DeleteSection(const std::string& file, const std::string& section) {
  std::string s(Trim(section));
  return Modify(file, [&](Document& doc) {
    bool changed = false;
    for (std::size_t h; (h = doc.FindSection(s)) != std::string::npos;) {
      std::size_t end = doc.SectionEnd(h);
      doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(h),
                      doc.lines.begin() + static_cast<std::ptrdiff_t>(end));
      changed = true;
    }
    return changed;
  });
}

std::vector<std::string> SectionNames(const std::string& file) {
  std::vector<std::string> out;
  Document doc;
  if (!LoadDocument(file, doc)) return out;
  for (const Line& l : doc.lines) {
    if (l.kind != Line::kSection) continue;
    bool seen = false;
    for (const std::string& o : out) seen = seen || EqualNoCase(o, l.Name());
    if (!seen) out.emplace_back(l.Name());
  }
  return out;
}

std::vector<std::string> KeyNames(const std::string& file, const std::string& section) {
  std::vector<std::string> out;
  Document doc;
  if (!LoadDocument(file, doc)) return out;
  std::string_view s = Trim(section);
  bool in = false;
  for (const Line& l : doc.lines) {
    if (l.kind == Line::kSection) {
      in = EqualNoCase(l.Name(), s);
    } else if (in && l.kind == Line::kKey && !l.Name().empty()) {
      bool seen = false;
      for (const std::string& o : out) seen = seen || EqualNoCase(o, l.Name());
      if (!seen) out.emplace_back(l.Name());
    }
  }
  return out;
}

Snapshot::Snapshot(const std::string& file) {
  std::string data;
  if (!fileio::ReadFile(file, data)) {
    ok_ = errno == ENOENT;
    return;
  }
  Take(data);
}

Snapshot Snapshot::FromText(const std::string& text) {
  Snapshot s;
  s.Take(text);
  return s;
}

void Snapshot::Take(const std::string& data) {
  Document doc;
  doc.Parse(data);
  std::string_view section;
  for (const Line& l : doc.lines) {
    if (l.kind == Line::kSection) {
      section = l.Name();
    } else if (l.kind == Line::kKey && !l.Name().empty()) {
      // The first line of a key counts, as in a lookup of the file.
      values_.emplace(FoldedKey(section, l.Name()), Unquote(std::string_view(l.text).substr(l.value_at)));
    }
  }
}

std::optional<std::string> Snapshot::Find(const std::string& section, const std::string& key) const {
  std::string_view k = Trim(key);
  if (k.empty()) return std::nullopt;
  auto it = values_.find(FoldedKey(Trim(section), k));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Snapshot::GetString(const std::string& section, const std::string& key,
                                const std::string& def) const {
  std::optional<std::string> v = Find(section, key);
  return v ? *v : def;
}

int32_t Snapshot::GetInt(const std::string& section, const std::string& key, int32_t def) const {
  std::optional<std::string> v = Find(section, key);
  if (!v || v->empty()) return def;
  return ParseProfileInt(*v);
}

bool Batch::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  std::string s, k;
  if (!WriteNames(section, key, value, &s, &k)) {
    refused_ = true;
    return false;
  }
  writes_.push_back({std::move(s), std::move(k), value});
  return true;
}

bool Batch::WriteInt(const std::string& section, const std::string& key, int32_t value) {
  return WriteString(section, key, std::to_string(value));
}

bool Batch::Commit(unsigned create_mode) {
  std::vector<Write> writes;
  writes.swap(writes_);
  if (std::exchange(refused_, false)) {
    errno = EINVAL;
    return false;
  }
  if (writes.empty()) return true;
  return Modify(
      file_,
      [&](Document& doc) {
        // The last value of each key, at the place of its first write.
        std::unordered_map<std::string, std::size_t> first;
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < writes.size(); ++i) {
          auto [it, fresh] = first.emplace(FoldedKey(writes[i].section, writes[i].key), i);
          if (fresh) {
            order.push_back(i);
          } else {
            writes[it->second].value = std::move(writes[i].value);
          }
        }
        // Keys present: replaced in place (the first line of each).
        bool changed = false;
        std::unordered_map<std::string, bool> done;
        std::string_view section;
        for (Line& l : doc.lines) {
          if (l.kind == Line::kSection) {
            section = l.Name();
          } else if (l.kind == Line::kKey && !l.Name().empty()) {
            std::string folded = FoldedKey(section, l.Name());
            auto it = first.find(folded);
            if (it != first.end() && done.emplace(folded, true).second) changed |= SetValue(l, writes[it->second].value);
          }
        }
        // New keys, grouped by section in the order of their first write: at
        // the end of the section's first header, or in a new section at the
        // end of the file.
        std::vector<std::string> sections;
        std::unordered_map<std::string, std::vector<std::string>> entries;
        for (std::size_t i : order) {
          const Write& w = writes[i];
          if (done.count(FoldedKey(w.section, w.key))) continue;
          std::string fs = FoldedKey(w.section, "");
          if (!entries.count(fs)) sections.push_back(w.section);
          entries[fs].push_back(w.key + "=" + w.value);
        }
        if (sections.empty()) return changed;
        std::unordered_map<std::size_t, std::vector<std::string>*> after;  // insert before this line index
        std::vector<std::string> appended;
        for (const std::string& s : sections) {
          std::vector<std::string>& list = entries[FoldedKey(s, "")];
          std::size_t h = doc.FindSection(s);
          if (h == std::string::npos) {
            appended.push_back(s);
          } else {
            after[doc.EntryPlace(h)] = &list;
          }
        }
        if (!after.empty()) {
          Document out;
          out.crlf = doc.crlf;
          for (std::size_t i = 0; i <= doc.lines.size(); ++i) {
            auto it = after.find(i);
            if (it != after.end())
              for (std::string& e : *it->second) out.Insert(out.lines.size(), std::move(e));
            if (i < doc.lines.size()) out.lines.push_back(std::move(doc.lines[i]));
          }
          doc.lines = std::move(out.lines);
        }
        for (const std::string& s : appended) {
          doc.Insert(doc.lines.size(), "[" + s + "]");
          for (std::string& e : entries[FoldedKey(s, "")]) doc.Insert(doc.lines.size(), std::move(e));
        }
        return true;
      },
      static_cast<int>(create_mode & 07777));
}

}  // namespace qk::ini
