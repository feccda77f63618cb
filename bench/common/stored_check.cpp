#include "bench/common/stored_check.h"

#include <dirent.h>

#include <algorithm>
#include <functional>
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

// Overwrite: lays each empty file seen (at `seen`) on an empty version
// given before it, and marks the versions that count it reaches as stored.
// In the order the files came, each takes a version that needs no credit
// when one is there (it does not count, or is stored already), else the
// earliest one that counts: as the versions one file may be grows with
// time, this credits as few as any way of laying them would. So an empty
// version that counts is credited only when the files seen are more than
// the other empty versions could have made.
void CreditEmptyFiles(const std::vector<GivenVersion>& versions, std::vector<uint64_t> seen,
                      std::vector<bool>* stored) {
  std::sort(seen.begin(), seen.end());
  std::vector<bool> taken(versions.size(), false);
  for (uint64_t at : seen) {
    std::size_t pick = versions.size();
    bool pick_needs = true;
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const GivenVersion& v = versions[i];
      if (v.size != 0 || taken[i] || v.born > at) continue;
      const bool needs = v.counts && !(*stored)[i];
      if (pick == versions.size() || (pick_needs && !needs) ||
          (pick_needs == needs && v.born < versions[pick].born)) {
        pick = i;
        pick_needs = needs;
      }
    }
    if (pick == versions.size()) continue;  // no empty version was given before it
    taken[pick] = true;
    (*stored)[pick] = true;
  }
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
    // The highest version of each terminal so far, of all and of those
    // that count.
    std::map<int, uint32_t> last_seq, last_told;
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
        uint32_t& told = last_told[p.key.terminal];
        const bool counts = given[p.key]->counts;
        const bool ordered = mode == kAppend || rules.ordered_new_names;
        if (ordered && counts && p.key.seq < told) out.out_of_told_order.push_back(p.key);
        if (ordered && rules.order_told_only && !counts && p.key.seq < told) {
          ++out.untold_late;
        } else if (ordered && p.key.seq < (rules.order_told_only ? told : last)) {
          ++out.out_of_order;
          stray(mode == kAppend ? "record out of order" : "stored out of order", where);
        }
        last = std::max(last, p.key.seq);
        if (counts) told = std::max(told, p.key.seq);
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
  std::set<VersionKey> late;  // versions that count, stored out of their told order
  if (rules.older_final_is_stray && final_version != nullptr) {
    // Whether a later version of f's terminal counts. An empty file may be
    // any empty version given: it is older only when each of them is (and
    // counts only when each of them does).
    auto older = [&](const GivenVersion& f) {
      return std::any_of(versions.begin(), versions.end(), [&](const GivenVersion& v) {
        return v.counts && &v != &f && v.key.terminal == f.key.terminal && v.born >= f.told;
      });
    };
    bool all_older = true, all_count = true;
    for (const GivenVersion& v : versions) {
      if (&v == final_version || (final_version->size == 0 && v.size == 0)) {
        all_older = all_older && older(v);
        all_count = all_count && v.counts;
      }
    }
    if (all_older && rules.order_told_only && !all_count) {
      ++out.untold_late;
    } else if (all_older) {
      ++out.out_of_order;
      stray("older than a later version of its terminal", name);
      if (all_count) late.insert(final_version->key);
    }
  }
  if (rules.appeared != nullptr) {
    // Each terminal's versions that count, newest first: one that appeared
    // after any newer one was stored out of its told order.
    std::map<int, std::map<uint32_t, uint64_t, std::greater<>>> by_terminal;
    for (const GivenVersion& v : versions) {
      auto at = rules.appeared->find(v.key);
      if (v.counts && at != rules.appeared->end()) by_terminal[v.key.terminal][v.key.seq] = at->second;
    }
    for (const auto& [terminal, seqs] : by_terminal) {
      uint64_t first_newer = UINT64_MAX;
      for (const auto& [seq, when] : seqs) {
        if (when > first_newer) late.insert({terminal, seq});
        first_newer = std::min(first_newer, when);
      }
    }
  }
  out.out_of_told_order.assign(late.begin(), late.end());

  std::vector<bool> stored(versions.size(), false);
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const GivenVersion& v = versions[i];
    if (!v.counts) continue;
    stored[i] = rules.seen_whole != nullptr && rules.seen_whole->count(v.key) > 0;
    if (final_version != nullptr)
      stored[i] = stored[i] || final_version == &v || final_version->born >= v.told;
  }
  if (rules.empty_seen != nullptr) {
    const std::vector<bool> before = stored;
    CreditEmptyFiles(versions, *rules.empty_seen, &stored);
    for (std::size_t i = 0; i < versions.size(); ++i)
      out.empty_by_files += versions[i].counts && stored[i] && !before[i] ? 1 : 0;
  }
  uint64_t allowed = rules.overwrite_needs_store_lines ? store_lines : UINT64_MAX;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const GivenVersion& v = versions[i];
    if (!v.counts) continue;
    if (stored[i] && allowed > 0) {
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
