#include "tesseldesk/engine/recv_takeover.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "platform/string_table.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/recv_fs.h"

namespace tesseldesk {
namespace {

recvfs::Fs& F() { return recvfs::Get(); }

// Our own text (the system has none).
constexpr char kWorkFoldersText[] =
    "前回終了できなかった作業フォルダ%1個を片付けました（削除%2件、保存%3件、退避%4件、未処理%"
    "5件）";

void Log(const std::string& text) { WriteCommLog(kLogSummary, 0, text, 0); }

// The files below `folder` (ending in '/'), as full paths, sub-folders
// walked; links are never followed. False when a folder cannot be read.
bool FilesBelow(const std::string& folder, std::vector<std::string>* files,
                std::vector<std::string>* folders) {
  std::vector<std::string> names;
  if (F().ListDir(folder, &names) != 0) return false;
  bool all = true;
  for (const std::string& name : names) {
    const std::string path = folder + name;
    struct stat st;
    if (F().Lstat(path, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      all = FilesBelow(path + "/", files, folders) && all;
      folders->push_back(path + "/");
    } else {
      files->push_back(path);
    }
  }
  return all;
}

struct Takeover {
  StoreTurn& turn;
  RecvJournal& journal;
  const JournalState& state;
  std::set<std::string> needed;  // files a version or a store still names
  TakeoverReport* report;

  // Clears a dead owner's work folder. True when it has gone. A file no
  // store needs any more is rescued from a transfer's folder: nothing tells
  // a file the operator was told was kept there from one received and never
  // stored (whose terminal still has it). Only a temp file another party
  // was still writing goes, and what a listening session's folder holds:
  // no one was told of it (it is in the spool, or its terminal sends it
  // again).
  bool ClearWorkFolder(const std::string& folder) {
    const bool listening = ListeningWorkFolder(folder);
    struct stat st;
    if (F().Lstat(folder, &st) != 0) return errno == ENOENT;
    std::vector<std::string> files, folders;
    const bool listed = FilesBelow(folder, &files, &folders);
    ++report->work_folders;
    bool empty = listed;
    for (const std::string& path : files) {
      if (needed.count(path) > 0) {
        empty = false;  // a store still needs it: it goes with its store
        continue;
      }
      const std::string leaf = Leaf(path);
      if (listening ||
          (leaf.size() > 5 && leaf[0] == '.' && leaf.compare(leaf.size() - 4, 4, ".tmp") == 0)) {
        if (F().Unlink(path) == 0 || errno == ENOENT) {
          ++report->work_files_removed;
        } else {
          empty = false;
        }
        continue;
      }
      if (RescueLeftFile(turn, path, leaf)) {
        ++report->work_files_rescued;
      } else {
        ++report->work_files_left;
        empty = false;
      }
    }
    if (!empty) return false;
    for (const std::string& f : folders) F().Rmdir(f);  // innermost first
    return F().Rmdir(folder) == 0 || errno == ENOENT;
  }

  // A dead owner's folder in the spool: files no line names go. False when
  // one may be left (the folder could not be read, or a file stays).
  bool ClearOwnerFolder(const std::string& folder) {
    std::vector<std::string> names;
    if (F().ListDir(folder, &names) != 0) return false;
    bool all = true;
    bool empty = true;
    for (const std::string& name : names) {
      const std::string path = folder + name;
      if (needed.count(path) > 0) {
        empty = false;
        continue;
      }
      if (state.damaged) {
        // What a damaged line said is unknown: its terminal may have heard
        // OK for this file.
        const std::size_t cut = name.find('_');
        if (RescueLeftFile(turn, path, cut == std::string::npos ? name : name.substr(cut + 1))) {
          ++report->spool_files_rescued;
        } else {
          ++report->spool_files_left;
          empty = all = false;
        }
        continue;
      }
      if (F().Unlink(path) == 0 || errno == ENOENT) {
        ++report->spool_files_removed;
      } else {
        ++report->spool_files_left;
        empty = all = false;
      }
    }
    if (empty) F().Rmdir(folder);
    return all;
  }
};

}  // namespace

void TakeOverDeadOwners(StoreTurn& turn, const std::vector<std::string>& temp_roots,
                        TakeoverReport* report) {
  RecvJournal* journal = turn.journal();
  if (!journal) return;
  JournalState state;
  if (!journal->State(&state)) return;
  Takeover t{turn, *journal, state, {}, report};
  for (const auto& [id, v] : state.versions) t.needed.insert(v.version.path);
  for (const auto& [id, s] : state.stores) t.needed.insert(s.intent.source);
  const TakeoverReport before = *report;

  // Recorded work folders.
  for (const auto& [owner, folders] : state.work_folders) {
    if (OwnerAlive(owner, journal->root())) continue;
    for (const std::string& folder : folders)
      if (t.ClearWorkFolder(folder)) journal->ForgetWorkFolder(owner, folder);
  }
  // Work folders no record names (made while the journal could not be
  // written), told by their names.
  std::set<std::string> recorded;
  for (const auto& [owner, folders] : state.work_folders)
    recorded.insert(folders.begin(), folders.end());
  std::set<std::string> seen_roots;
  for (std::string root : temp_roots) {
    if (root.empty()) continue;
    if (root.back() != '/') root.push_back('/');
    if (!seen_roots.insert(root).second) continue;
    std::vector<std::string> names;
    if (F().ListDir(root, &names) != 0) continue;
    for (const std::string& name : names) {
      const std::string owner = OwnerOfWorkFolder(name);
      const std::string folder = root + name + "/";
      if (owner.empty() || recorded.count(folder) > 0 || OwnerAlive(owner, journal->root()))
        continue;
      struct stat st;
      if (F().Lstat(root + name, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      t.ClearWorkFolder(folder);
    }
  }
  // Spool files of dead owners no line names.
  std::vector<std::string> names;
  if (F().ListDir(journal->root(), &names) == 0) {
    bool all = true;
    for (const std::string& name : names) {
      if (!ClearableOwnerFolder(journal->root(), name)) continue;
      struct stat st;
      if (F().Lstat(journal->root() + name, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (OwnerAlive(name, journal->root())) continue;
      // A damaged line matters until every such folder was read and cleared.
      if (!t.ClearOwnerFolder(journal->root() + name + "/")) all = false;
    }
    if (state.damaged && all) journal->ClearDamaged();
  }
  journal->RemoveStaleRewrite();

  const std::size_t folders = report->work_folders - before.work_folders;
  if (folders > 0) {
    Log(qk::strings::FormatPositional(
        kWorkFoldersText,
        {std::to_string(folders),
         std::to_string(report->work_files_removed - before.work_files_removed), "0",
         std::to_string(report->work_files_rescued - before.work_files_rescued),
         std::to_string(report->work_files_left - before.work_files_left)}));
  }
}

}  // namespace tesseldesk
