#pragma once
// Whether the versions a PC was given of one file name are stored in its
// receive folder byte for byte, by the rule of the same-file mode, and what
// lies under that name that is no whole version.
//
// - append (0): the file holds one whole record per version, the versions
//   of each terminal in the order they were given; a record cut short or
//   mixed with another, a doubled record, one out of order, and an empty
//   file where no empty version was given are strays;
// - new name (1): each version is a file of its own, NAME or NAME~n; a file
//   that is no whole version, a second copy of a version and an empty file
//   beyond the empty versions given are strays;
// - overwrite (2): the file holds the version, or a version given after it;
//   a file that is no whole version (an empty one where no empty version
//   was given included) is a stray. With several writers of one name the
//   order among terminals is not fixed: a version seen whole under the name
//   at some moment counts stored, but one seen there twice was stored
//   twice, and the file must not hold a version of a terminal that later
//   gave a newer one that counts (each terminal's versions are stored in
//   the order given).
// Empty versions carry nothing to recognise: new name counts them by the
// empty files; append counts them stored when the communication log has a
// store line for every version that counts; overwrite with several writers
// credits the empty files seen appearing under the name (see
// CheckRules::empty_seen).
//
// A terminal that puts its versions to several PCs in turn (each put once
// the last was told OK) may find a version it was not told arrived stored
// after a later one: only the versions told OK are ordered then
// (CheckRules::order_told_only), and every version told OK that was stored
// after a later one of its terminal is named (NameCheck::out_of_told_order).
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/common/versions.h"

namespace qk::bench {

// One version given under the name.
struct GivenVersion {
  VersionKey key;
  uint32_t size = 0;
  // Must be stored: the terminal was told the PC has it, or the PC deleted
  // it from the terminal.
  bool counts = false;
  // Order: version w came after version v when w.born >= v.told (w not v).
  // With one terminal per name both are the version's number.
  uint64_t born = 0;
  uint64_t told = 0;
};

struct CheckRules {
  // New name: a version stored before an older one of the same terminal is
  // a stray too (a listening PC stores in the order it receives).
  bool ordered_new_names = false;
  // Overwrite: versions count stored only as far as the communication log
  // has store lines for the name (each one must have been stored before the
  // next replaced it).
  bool overwrite_needs_store_lines = false;
  // Append and new name: a second copy of a version is a stray (else it is
  // only counted in `doubled`).
  bool doubled_is_stray = true;
  // Versions seen whole under the name at some moment (overwrite: a copy
  // taken when it appeared); they count stored. May be null.
  const std::set<VersionKey>* seen_whole = nullptr;
  // Overwrite: versions seen whole under the name at two moments or more;
  // each is a second copy (see doubled_is_stray). May be null.
  const std::set<VersionKey>* seen_twice = nullptr;
  // Overwrite: a file holding a version older than a later one of the same
  // terminal that counts is a stray (out of order).
  bool older_final_is_stray = false;
  // Overwrite: when empty files appeared under the name, one entry per file
  // (on the clock of GivenVersion::born; a moment no earlier than the
  // appearance). Each was an empty version given before it: the files are
  // laid first on the empty versions that need no credit (those that do
  // not count, or are stored by another rule), and only what is left over
  // credits an empty version that counts. May be null.
  const std::vector<uint64_t>* empty_seen = nullptr;
  // Order only among the versions that count: one that does not count and
  // lies after (append) or ends the file instead of (overwrite) a later one
  // of its terminal that counts is no stray, only counted in
  // NameCheck::untold_late.
  bool order_told_only = false;
  // Overwrite: the order in which versions first appeared whole under the
  // name (only moments taken as they appeared: a link made late may hold a
  // later version). A version that counts and appeared after a later one of
  // its terminal that counts was stored out of order. May be null.
  const std::map<VersionKey, uint64_t>* appeared = nullptr;
};

struct NameCheck {
  std::vector<VersionKey> stored;   // versions that count, stored by the rule
  std::vector<VersionKey> missing;  // versions that count, not stored
  uint64_t missing_empty = 0;       // empty versions that count, not stored
  std::vector<std::string> strays;  // "what: file" of each stray
  uint64_t doubled = 0;             // second copies of a version
  // Kinds of the strays: broken files or records (cut short, mixed or
  // foreign bytes, empty) and whole ones out of order.
  uint64_t cut = 0, mixed = 0, empty = 0, out_of_order = 0;
  // Versions that count, stored after a later version of their terminal
  // that counts (append: a record after it; overwrite: left last instead of
  // it, or appeared after it).
  std::vector<VersionKey> out_of_told_order;
  // With order_told_only: versions that do not count, stored after a later
  // one of their terminal that counts.
  uint64_t untold_late = 0;
  // Empty versions that count, stored by CheckRules::empty_seen alone.
  uint64_t empty_by_files = 0;
};

// Checks the versions of `name` in `folder` (ending in '/'). `numbered`
// holds the numbers k of the NAME~k files present (new name only; 0 is the
// name itself); `store_lines` the log's store lines for folder + name.
NameCheck CheckStoredName(int mode, const std::string& folder, const std::string& name,
                          const std::vector<GivenVersion>& versions,
                          const std::vector<int>& numbered, uint64_t store_lines,
                          const CheckRules& rules);

// The entries of `folder`, by the name each belongs to: in new-name mode
// NAME~k counts as k of NAME; otherwise every entry is number 0 of itself.
// Entries the check of no given name takes are strays.
std::map<std::string, std::vector<int>> FolderEntriesByName(const std::string& folder, int mode);

}  // namespace qk::bench
