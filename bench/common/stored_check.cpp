#include "bench/common/stored_check.h"

#include <dirent.h>

#include <algorithm>
#include <map>
#include <string>

namespace qk::bench {
namespace {

constexpr int kAppend = 0;
constexpr int kNewName = 1;

// Names a broken file or record and counts its kind.
std::string Broken(const Piece& p, NameCheck* out) {
  if (p.cut) {
    ++out->cut;
    return "cut short";
  }
  ++out->mixed;
  return p.whole ? "a version of another name" : "mixed or foreign bytes";
}

}  // namespace

NameCheck CheckStoredName(int mode, const std::string& folder, const std::string& name,
                          const std::vector<GivenVersion>& versions,
                          const std::vector<int>& numbered, uint64_t store_lines,
                          const CheckRules& rules) {
  NameCheck out;
  std::map<VersionKey, const GivenVersion*> given;
  uint64_t counting = 0, counting_empty = 0, all_empty = 0;
  for (const GivenVersion& v : versions) {
    given[v.key] = &v;
    counting += v.counts ? 1 : 0;
    counting_empty += v.counts && v.size == 0 ? 1 : 0;
    all_empty += v.size == 0 ? 1 : 0;
  }
  auto whole_given = [&](const Piece& p) { return p.whole && given.count(p.key) > 0; };
  auto stray = [&](const std::string& what, const std::string& where) {
    out.strays.push_back(what + ": " + where);
  };

  std::set<VersionKey> found;
  if (mode == kAppend || mode == kNewName) {
    std::map<int, uint32_t> last_seq;
    uint64_t empty_files = 0;
    std::vector<int> ks = mode == kAppend ? std::vector<int>{0} : numbered;
    std::sort(ks.begin(), ks.end());
    for (int k : ks) {
      const std::string file = NumberedName(name, k);
      bool exists = false;
      const std::string data = ReadWholeFile(folder + file, &exists);
      if (!exists) continue;
      if (data.empty()) {
        if (mode == kNewName) {
          ++empty_files;
        } else if (all_empty == 0) {
          ++out.empty;
          stray("empty file where no empty version was given", file);
        }
        continue;
      }
      const std::vector<Piece> pieces = ScanVersions(data);
      if (mode == kNewName && pieces.size() > 1) {
        ++out.mixed;
        stray("more than one version", file);
        continue;
      }
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        const std::string where =
            mode == kAppend ? file + " at byte " + std::to_string(p.offset) : file;
        if (!whole_given(p)) {
          stray(Broken(p, &out), where);
          continue;
        }
        if (!found.insert(p.key).second) {
          ++out.doubled;
          if (rules.doubled_is_stray)
            stray(mode == kAppend ? "doubled record" : "second copy", where);
          continue;
        }
        uint32_t& last = last_seq[p.key.terminal];
        if ((mode == kAppend || rules.ordered_new_names) && p.key.seq < last) {
          ++out.out_of_order;
          stray(mode == kAppend ? "record out of order" : "stored out of order", where);
        }
        last = std::max(last, p.key.seq);
      }
    }
    for (const GivenVersion& v : versions) {
      if (!v.counts || v.size == 0) continue;
      (found.count(v.key) ? out.stored : out.missing).push_back(v.key);
    }
    if (mode == kAppend) {
      // An empty version changes nothing: its store line tells it was taken.
      if (counting_empty > 0) {
        if (store_lines >= counting) {
          for (const GivenVersion& v : versions)
            if (v.counts && v.size == 0) out.stored.push_back(v.key);
        } else {
          out.missing_empty += counting_empty;
        }
      }
    } else {
      const uint64_t kept = std::min(counting_empty, empty_files);
      uint64_t n = 0;
      for (const GivenVersion& v : versions)
        if (v.counts && v.size == 0 && n++ < kept) out.stored.push_back(v.key);
      out.missing_empty += counting_empty - kept;
      for (uint64_t extra = empty_files - std::min(empty_files, all_empty); extra > 0; --extra) {
        ++out.empty;
        stray("empty file beyond the empty versions given", name + " or NAME~n");
      }
    }
    return out;
  }

  // Overwrite: the file is the last word.
  bool exists = false;
  const std::string data = ReadWholeFile(folder + name, &exists);
  const GivenVersion* final_version = nullptr;
  if (exists && data.empty()) {
    for (const GivenVersion& v : versions)
      if (v.size == 0 && (final_version == nullptr || v.born > final_version->born))
        final_version = &v;
    if (final_version == nullptr) {
      ++out.empty;
      stray("empty file where no empty version was given", name);
    }
  } else if (exists) {
    const std::vector<Piece> pieces = ScanVersions(data);
    if (pieces.size() == 1 && whole_given(pieces[0])) {
      final_version = given[pieces[0].key];
    } else {
      if (pieces.size() == 1) {
        stray(Broken(pieces[0], &out), name);
      } else {
        ++out.mixed;
        stray("more than one version", name);
      }
    }
  }
  if (rules.seen_twice != nullptr) {
    for (const VersionKey& k : *rules.seen_twice) {
      if (given.count(k) == 0) continue;
      ++out.doubled;
      if (rules.doubled_is_stray)
        stray("stored twice (terminal " + std::to_string(k.terminal) + " version " +
                  std::to_string(k.seq) + ")",
              name);
    }
  }
  if (rules.older_final_is_stray && final_version != nullptr) {
    // Whether a later version of f's terminal counts. An empty file may be
    // any empty version given: it is older only when each of them is.
    auto older = [&](const GivenVersion& f) {
      return std::any_of(versions.begin(), versions.end(), [&](const GivenVersion& v) {
        return v.counts && &v != &f && v.key.terminal == f.key.terminal && v.born >= f.told;
      });
    };
    bool all_older = true;
    for (const GivenVersion& v : versions)
      if (&v == final_version || (final_version->size == 0 && v.size == 0))
        all_older = all_older && older(v);
    if (all_older) {
      ++out.out_of_order;
      stray("older than a later version of its terminal", name);
    }
  }
  uint64_t allowed = rules.overwrite_needs_store_lines ? store_lines : UINT64_MAX;
  for (const GivenVersion& v : versions) {
    if (!v.counts) continue;
    bool stored = rules.seen_whole != nullptr && rules.seen_whole->count(v.key) > 0;
    if (final_version != nullptr)
      stored = stored || final_version == &v || final_version->born >= v.told;
    if (stored && allowed > 0) {
      --allowed;
      out.stored.push_back(v.key);
    } else if (v.size == 0) {
      ++out.missing_empty;
    } else {
      out.missing.push_back(v.key);
    }
  }
  return out;
}

std::map<std::string, std::vector<int>> FolderEntriesByName(const std::string& folder, int mode) {
  std::map<std::string, std::vector<int>> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      int k = 0;
      const std::string base = mode == kNewName && n[0] != '.' ? BaseOfNumbered(n, &k) : n;
      out[base].push_back(k);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace qk::bench
