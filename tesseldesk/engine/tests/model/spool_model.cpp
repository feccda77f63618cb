#include "tesseldesk/engine/tests/model/spool_model.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/recv_journal.h"
#include "tesseldesk/engine/recv_spool.h"
#include "tesseldesk/engine/recv_store.h"
#include "tesseldesk/engine/recv_wait.h"
#include "tesseldesk/engine/recv_watch.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/model_fs.h"
#include "tesseldesk/engine/tests/sweep/sweep_fs.h"

namespace tesseldesk::testing::spoolmodel {
namespace {

const std::string kRoot = "/qkmodel";
const std::string kData = "/qkmodel/data/";
const std::string kData2 = "/qkmodel/data2/";
const std::string kTemp = "/qkmodel/tmp/";
const std::string kIn = "/qkmodel/tmp/in/";
const std::string kMnt = "/qkmodel/mnt/";
const std::string kDrive = "/qkmodel/mnt/drive";  // the drive's mount point
const std::string kRecv = "/qkmodel/mnt/drive/recv/";
const std::string kTaken = "/qkmodel/mnt/drive/taken/";
const std::string kAway = "/qkmodel/mnt/drive/away/";
const std::string kOtherIn = "/qkmodel/mnt/drive/other/";
const std::string kJournal = "/qkmodel/data/_spool/journal";
// The destinations' names: "S.DAT", and "T.DAT" with two names.
const char* const kBases[] = {"S", "T"};

// The system's texts the oracle looks for.
const std::string kStoredAgain =
    "保存したファイルが見つからないため、もう一度保存します（同じファイルが2つ保存されている場合が"
    "あります） ";
const std::string kRescuedHead = "ファイルコピーに失敗したため、";
const std::string kRescuedTail = "にファイルを保存します。";
const std::string kNotWatched = "フォルダを監視できないため";
const std::string kFolderWait = "受信フォルダを開けないため、保存の確認を待っています ";
const std::string kDriveAway = "受信フォルダのドライブが接続されていないため、保存を待っています ";
const std::string kDriveOther = "受信フォルダのドライブが別のドライブに替わりました";

std::string NoSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}
bool Under(const std::string& path, const std::string& folder) {
  return path.compare(0, folder.size(), folder) == 0;
}

// Whether `leaf` is one of the destinations' names: S.DAT, S~n.DAT (T.DAT,
// T~n.DAT); its base in *base.
bool DestinationName(const std::string& leaf, std::string* base = nullptr) {
  if (leaf.size() < 5 || leaf.compare(leaf.size() - 4, 4, ".DAT") != 0) return false;
  for (const char* b : kBases) {
    if (leaf[0] != b[0]) continue;
    if (base) *base = b;
    if (leaf.size() == 5) return true;
    const std::string n = leaf.substr(2, leaf.size() - 6);
    return leaf[1] == '~' && !n.empty() &&
           std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}
// Its number: 0 for S.DAT.
int NameNumber(const std::string& leaf) {
  return leaf.size() == 5 ? 0 : std::atoi(leaf.substr(2, leaf.size() - 6).c_str());
}

// The versions' tags a file holds, and whether it holds nothing else.
std::vector<std::string> Tags(const std::string& data, bool* whole) {
  std::vector<std::string> tags;
  *whole = true;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t end = data.find(';', at);
    if (end == std::string::npos) {
      *whole = false;
      break;
    }
    const std::string tag = data.substr(at, end - at);
    const bool known = tag.size() >= 2 && std::string("voxe").find(tag[0]) != std::string::npos &&
                       std::all_of(tag.begin() + 1, tag.end(), [](char c) {
                         return (c >= '0' && c <= '9') || c == 'a' || c == 'b';
                       });
    if (!known) {
      *whole = false;
      break;
    }
    tags.push_back(tag);
    at = end + 1;
  }
  return tags;
}

std::string Strip(std::string data) {
  data.erase(std::remove(data.begin(), data.end(), '\0'), data.end());
  return data;
}

// The log, as the program writes it; what a killed program would have
// written after its death is not kept.
class Log : public CommLogReceiver {
 public:
  void Deliver(const CCommLogEntry& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!muted_) texts_.push_back(e.text);
  }
  void Mute(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    muted_ = on;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    texts_.clear();
    muted_ = false;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  bool muted_ = false;
  std::vector<std::string> texts_;
};

Log* g_log = nullptr;
bool g_verbose = false;

constexpr int kMaxInstances = 3;

// A version (or a transfer's file) whose terminal was told OK.
struct Told {
  std::string tag;
  std::string base;  // its destination's name: "S" or "T"
  int order = 0;
  uint64_t id = 0;     // its journal id (a page's version)
  std::string source;  // its file in a work folder (a transfer's)
  // The instance expected to watch its file (-1: none), and that
  // instance's life then; the instance that watched it last.
  int watcher = -1;
  uint64_t watcher_life = 0;
  int recorded = -1;
  bool needs_not_watched_line = false;
  bool unwatchable = false;  // no watch was to be had when it was to be watched
};

// A copy of a version that left the program's sight (a reader took it, it
// was moved away, replaced or edited) by a doing the program could not
// see. The program may then store the version again: a second copy is
// excused by it alone, while the copy still lies where it went, and only
// once the log names the file it left (`from`).
struct HiddenCopy {
  std::string tag;
  std::string where;  // where the copy lies now (a file, or a label of replaced_)
  std::string from;   // the file in the receive folder it left
  std::string why;
  bool other_drive = false;  // ... on a drive pulled for good: the log's word for it differs
  // A reader's take that did not sync its folder: when a crash or an
  // unmount undid it (this file is gone), the copy came back by itself, and
  // no word of the program's is needed.
  std::string undone_if_gone;
  // It left its name in the folder its store put it in, on the mount that
  // store put it there (`epoch`): where mount ids are never given again,
  // the program sees that no crash or unmount undid the store, unless one
  // came since.
  bool seeable = false;
  uint64_t epoch = 0;
  // Where it lay before a move no sync made last: it lies there again when
  // a crash or an unmount undid the move.
  std::string where_before;
};

// A reader's take of a file the program watches: evidence once the
// watcher reads its events (and records it), none when it dies first.
struct PendingTake {
  std::size_t told;
  int instance;
  uint64_t life;
  std::string where, from;
};

enum class Trigger {
  kNone,
  kKillAfterWrite,
  kKillAfterRename,
  kRemountAtSync,
  kTakeAtSync,
  kPowerCutAtStoreRecord,
  kKillAfterRecord,
  kKillAfterStoreRecord,
  kKillBeforeSync,
  kLazyAwayAtSync,
};

ModelFs::Births FsBirths(Births b) {
  return b == Births::kOwn      ? ModelFs::Births::kOwn
         : b == Births::kCoarse ? ModelFs::Births::kCoarse
                                : ModelFs::Births::kNone;
}

class Runner {
 public:
  explicit Runner(const Config& config) : config_(config), use_(&fs_) {
    g_log->Clear();
    testing::ResetFolderWatches();
    testing::ForgetAllSaid();
    testing::ForgetRecvJournal();
    // Rescues fall in one tick: the second of two finds the first's folder.
    testing::SetRescueClock([] { return std::make_pair(std::time_t(1700000000), 1000u); });
    if (config_.compact) RecvJournal::SetCompactBytesForTest(1024);
    // The takeover looks for work folders no record names in the system's
    // temp folder: the model's.
    const char* tmp = std::getenv("TMPDIR");
    tmpdir_ = tmp ? tmp : "";
    ::setenv("TMPDIR", kTemp.c_str(), 1);
    fs_.SetBirths(FsBirths(config_.births));
    fs_.SetFailedSyncsDrop(true);
    fs_.SetBefore([this](const ModelFs::CallInfo& c) { Before(c); });
    Lay();
  }
  ~Runner() {
    fs_.SetBefore(nullptr);
    fs_.Freeze(false);
    for (auto& i : inst_) i.reset();
    other_.reset();
    observer_.reset();
    testing::ResetFolderWatches();
    testing::ForgetRecvJournal();
    testing::SetRescueClock(nullptr);
    RecvJournal::SetCompactBytesForTest(256 * 1024);
    if (tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", tmpdir_.c_str(), 1);
    }
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void Apply(Ev ev) {
    trace_ += std::string(EvName(ev)) + " ";
    if (g_verbose) calls_ += std::string("  * ") + EvName(ev) + "\n";
    fs_.TickClock();  // events lie a few ms apart at least
    switch (ev) {
      case Ev::kVersion:
        config_.mode == Mode::kGroup ? Group() : Version();
        break;
      case Ev::kSyncEio:
        SetSyncs(EIO);
        break;
      case Ev::kSyncEinval:
        SetSyncs(EINVAL);
        break;
      case Ev::kSyncOk:
        SetSyncs(0);
        break;
      case Ev::kRemountKept:
        Remount({ModelFs::Loss::kDrop, ModelFs::Numbers::kKept});
        break;
      case Ev::kRemountReused:
        Remount({ModelFs::Loss::kDrop, ModelFs::Numbers::kReused});
        break;
      case Ev::kRemountNew:
        Remount({ModelFs::Loss::kDrop, ModelFs::Numbers::kNew});
        break;
      case Ev::kRemountTorn:
        Torn();
        Remount({ModelFs::Loss::kTorn, ModelFs::Numbers::kKept});
        break;
      case Ev::kReplug:
        Remount({ModelFs::Loss::kNone, ModelFs::Numbers::kNewDevice});
        break;
      case Ev::kRemountAtSync:
        if (!drive_away_) trigger_ = Trigger::kRemountAtSync;
        break;
      case Ev::kTakeAtSync:
        trigger_ = Trigger::kTakeAtSync;
        break;
      case Ev::kTakeWatched:
        Take(true);
        Tick();
        break;
      case Ev::kTake:
        Take(true);
        break;
      case Ev::kTakeUnsynced:
        Take(false);
        break;
      case Ev::kFolderAway:
        FolderAway();
        break;
      case Ev::kFolderBack:
        FolderBack();
        break;
      case Ev::kDriveAway:
        DriveAway(true);
        break;
      case Ev::kDriveAwayKept:
        DriveAway(false);
        break;
      case Ev::kDriveBack:
        DriveBack();
        break;
      case Ev::kDriveOther:
        DriveOther();
        break;
      case Ev::kLazyAwayAtSync:
        if (!drive_away_) trigger_ = Trigger::kLazyAwayAtSync;
        break;
      case Ev::kLoseEvents:
        fs_.LoseEvents();
        lost_from_ = fs_.EventMark();
        break;
      case Ev::kNoWatch:
        fs_.SetWatchLimit(true);
        no_watch_ = true;
        break;
      case Ev::kWatchOk:
        fs_.SetWatchLimit(false);
        no_watch_ = false;
        break;
      case Ev::kKill:
        Die(cur_);
        break;
      case Ev::kKillAfterWrite:
        trigger_ = Trigger::kKillAfterWrite;
        break;
      case Ev::kKillAfterRename:
        trigger_ = Trigger::kKillAfterRename;
        break;
      case Ev::kKillAfterRecord:
        trigger_ = Trigger::kKillAfterRecord;
        record_written_ = false;
        break;
      case Ev::kKillAfterStoreRecord:
        trigger_ = Trigger::kKillAfterStoreRecord;
        record_written_ = false;
        break;
      case Ev::kKillBeforeSync:
        trigger_ = Trigger::kKillBeforeSync;
        break;
      case Ev::kStop:
        Stop(cur_);
        break;
      case Ev::kStart:
        Start(cur_);
        break;
      case Ev::kPowerCut:
      case Ev::kPowerCutTorn:
        if (ev == Ev::kPowerCutTorn) Torn();
        PowerCut(ev == Ev::kPowerCutTorn);
        break;
      case Ev::kSwitch:
        cur_ = (cur_ + 1) % config_.instances;
        Start(cur_);
        break;
      case Ev::kRetry:
        for (int i = 0; i < kMaxInstances; ++i) {
          if (!inst_[i]) continue;
          Op(i, [&] { RunRetrySecond(inst_[i].get(), true); });
        }
        break;
      case Ev::kOther:
        Other();
        break;
      case Ev::kOtherReplace:
        OtherReplace();
        break;
      case Ev::kEdit:
        Edit();
        break;
      case Ev::kRenameAwayBack:
        RenameAwayBack();
        break;
      case Ev::kPowerCutAtStoreRecord:
        trigger_ = Trigger::kPowerCutAtStoreRecord;
        break;
      case Ev::kDataEio:
        data_eio_ = true;
        fs_.FailSyncsBelow(kData, EIO);
        break;
      case Ev::kDataOk:
        DataOk();
        break;
      case Ev::kDriveFull:
        drive_full_ = true;
        fs_.SetFull(drive_, true);
        break;
      case Ev::kDriveRoom:
        drive_full_ = false;
        fs_.SetFull(drive_, false);
        break;
      case Ev::kCount:
        break;
    }
  }

  // The faults end (the drive is plugged back, the folder moved back where
  // nothing took its name, the disks work and have room), what runs stops,
  // and the program starts again and lets its retries run.
  void Finish() {
    trace_ += "| end";
    if (trigger_ != Trigger::kRemountAtSync) trigger_ = Trigger::kNone;
    SetSyncs(0);
    DataOk();
    fs_.SetFull(drive_, false);
    drive_full_ = false;
    fs_.SetWatchLimit(false);
    no_watch_ = false;
    DriveBack();
    FolderBack();
    for (int i = 0; i < kMaxInstances; ++i) Stop(i);
    Start(0);
    for (int round = 0; round < 2 && inst_[0]; ++round)
      Op(0, [&] { RunRetrySecond(inst_[0].get(), true); });
    trigger_ = Trigger::kNone;
    if (inst_[0]) {
      Internal in(this);
      JournalState st;
      if (!inst_[0]->State(&st)) {
        Problem("the journal cannot be read at the end");
      } else {
        for (const auto& [id, v] : st.versions)
          if (!v.done) Problem("version " + std::to_string(id) + " still waits in the spool");
        for (const auto& [id, s] : st.stores)
          Problem("store " + std::to_string(id) + " of " + s.intent.destination +
                  (s.unconfirmed ? " still unconfirmed" : " still open"));
      }
    }
    Stop(0);
  }

  Outcome Check() {
    const std::vector<std::string> log = g_log->Texts();
    const std::set<std::string> said(log.begin(), log.end());
    // Every file a user finds, once: where, what, and in which order it came.
    struct Delivered {
      std::string where;
      std::string base;  // its destination's name ("" for a rescued copy)
      std::vector<std::string> tags;
      double when = 0;      // its place in the order of deliveries
      int number = 0;       // its name's number (new name)
      bool ordered = true;  // in the destination's order (not rescued)
      int drive = 0;        // a drive pulled for good: its file system (its own order)
    };
    std::vector<Delivered> files;
    auto add = [&](const std::string& where, const std::string& base, const std::string& data,
                   double when, int number, bool ordered, int drive = 0) {
      bool whole = false;
      // Zeros a power cut or a remount left of an append cut off by a kill,
      // where another party had the file before the program could cut them
      // back, are not the program's to take away: in the appended file only.
      const bool zeros = zeros_excused_ && config_.mode == Mode::kAppend && !base.empty();
      std::vector<std::string> tags = Tags(zeros ? Strip(data) : data, &whole);
      if (!whole) Problem(where + " holds bytes no version put there: " + Shown(data));
      files.push_back({where, base, tags, when, number, ordered, drive});
    };
    for (const ModelFs::FileSeen& f : fs_.AllFiles()) {
      const std::string leaf = Leaf(f.path);
      const bool old_drive = old_drives_.count(f.fs) > 0;
      if (leaf.size() > 4 && leaf[0] == '.' && leaf.compare(leaf.size() - 4, 4, ".tmp") == 0) {
        // (One a store cut off left in a folder since moved away, or on a
        // drive pulled for good, is out of the program's reach.)
        const bool reachable =
            !f.hidden && !old_drive && Under(f.path, kRoot) && !Under(f.path, kAway);
        if (reachable) Problem("a temp file is left behind: " + f.path);
        continue;
      }
      const std::string folder = f.path.substr(0, f.path.size() - leaf.size());
      if (f.fs == 0 && (Under(folder, kData) || Under(folder, kData2))) {
        const std::string rel = folder.substr(Under(folder, kData) ? kData.size() : kData2.size());
        if (rel.rfind("_spool/", 0) == 0) {
          if (leaf != "journal" && leaf != "lock" && leaf != "turn")
            Problem("left in the spool: " + f.path);
          continue;
        }
        if (rel.size() == 26 && rel[14] == '_') {
          if (said.count(kRescuedHead + f.path + kRescuedTail) == 0)
            Problem("a rescued copy no log line names: " + f.path);
          add(f.path, "", f.data, 0, 0, false);
          continue;
        }
        continue;
      }
      if (f.fs == 0 && Under(folder, kIn)) continue;
      if (f.fs == 0 && Under(folder, kTemp)) {
        Problem("left in the temp folder: " + f.path);
        continue;
      }
      if (f.hidden) {
        Problem("hidden under a mount, where no user finds it: " + f.path + " " + Shown(f.data));
        continue;
      }
      if (f.fs != drive_ && !old_drive) {
        Problem((f.fs == 0 ? "on the system disk, where no user looks for the drive's files: "
                           : "a file no one put there: ") +
                f.path + " " + Shown(f.data));
        continue;
      }
      // The drive's folders, on the drive plugged in now or one pulled for
      // good (its user has it).
      const std::string in_folder = Leaf(NoSlash(folder));
      const double pulled = old_drive ? old_drives_[f.fs] : 0;
      const int stream = old_drive ? f.fs : 0;
      if (in_folder == "other") continue;
      std::string base;
      if (in_folder == "taken") {
        // "<n>_<name>": the import job's n-th take.
        const int n = std::atoi(leaf.c_str());
        const std::string name = leaf.substr(leaf.find('_') + 1);
        DestinationName(name, &base);
        add(f.path, base, f.data, n, NameNumber(name), true, stream);
        continue;
      }
      if (in_folder == "away") {
        DestinationName(leaf, &base);
        add(f.path, base, f.data, away_when_[f.fs], NameNumber(leaf), true, stream);
        continue;
      }
      if (in_folder == "recv" && DestinationName(leaf, &base)) {
        add(f.path, base, f.data, old_drive ? pulled : 1e9, NameNumber(leaf), true, stream);
        continue;
      }
      Problem("a file no one put there: " + f.path + " " + Shown(f.data));
    }
    for (const auto& [label, r] : replaced_) {
      if (r.unless_at.empty() || !fs_.Read(r.unless_at)) {
        add(label, r.base, r.data, r.when, 0, true, r.drive);
        continue;
      }
      // (It lasted where the import job put it: its copies are known there.)
      for (HiddenCopy& h : hidden_)
        if (h.where == label) h.where = r.unless_at;
    }
    std::map<std::string, int> copies;
    std::map<std::string, std::set<std::string>> lies_in;  // tag -> where its copies lie
    for (const Delivered& d : files)
      for (const std::string& t : d.tags) {
        ++copies[t];
        lies_in[t].insert(d.where);
      }
    const bool replaces = config_.mode == Mode::kOverwrite || config_.mode == Mode::kGroup;
    auto drive_other_said = [&] {
      for (const std::string& line : log)
        if (line.rfind(kDriveOther, 0) == 0) return true;
      return false;
    };

    // Second copies excused: they may come anywhere in the order.
    std::map<std::string, int> spare_copies = other_copies_;
    for (const Told& t : told_) {
      const int n = copies[t.tag] - other_copies_[t.tag];
      // (Where another program appended the very bytes in the place of a
      // store of ours cut off before its own, nothing tells the two apart:
      // a copy of them is the version's.)
      const bool same_bytes = ambiguous_.count(t.tag) > 0 && copies[t.tag] > 0;
      // (The import job moved it without a sync, and a failed sync of the
      // folder may have dropped the move, as it drops what it covered: no
      // one can bring back what the import job lost so.)
      const bool dropped_take = dropped_takes_.count(t.tag) > 0;
      if (n < 1 && !same_bytes && !dropped_take && !(replaces && superseded_.count(t.tag) > 0))
        Problem(t.tag + " was told OK and is not delivered");
      if (n > 1) {
        // Each copy beyond the first is excused by a copy of its own that
        // left the program's sight, still where it went, whose file the
        // log names.
        int excused = 0;
        std::string why, missing;
        for (const HiddenCopy& h : hidden_) {
          if (h.tag != t.tag) continue;
          why += " " + h.why + " (" + h.where + ")";
          if (!h.undone_if_gone.empty()) {
            // (The copy that came back is one of those counted; the one the
            // take had is gone, or was delivered all the same.)
            if (!fs_.Read(h.undone_if_gone)) ++excused;
            continue;
          }
          if (lies_in[t.tag].count(h.where) == 0 &&
              (h.where_before.empty() || lies_in[t.tag].count(h.where_before) == 0))
            continue;
          if (h.seeable && config_.kernel == Kernel::kUniqueMountIds && h.epoch == mount_epoch_)
            continue;
          // (A drive swapped for one the system cannot tell from it is
          // said as a file not found.)
          const bool named =
              (h.other_drive && drive_other_said()) || said.count(kStoredAgain + h.from) > 0;
          if (!named) {
            missing += " " + h.from;
            continue;
          }
          ++excused;
        }
        spare_copies[t.tag] += std::min(excused, n - 1);
        if (excused < n - 1)
          Problem(t.tag + " is delivered " + std::to_string(n) + " times, though the program " +
                  "could see what happened" + (why.empty() ? "" : " (it could not:" + why + ")") +
                  (missing.empty() ? "" : "; the log never names" + missing));
      }
    }
    // Per destination: the last version told is delivered (an overwrite
    // keeps it last); in the order told, within each file and from file to
    // file in the order they came.
    std::map<std::string, int> order;
    for (const Told& t : told_) order[t.tag] = t.order;
    // (A drive pulled for good holds what it held in order; its user has it
    // apart from what came after it.)
    std::set<int> drives = {0};
    for (const Delivered& d : files) drives.insert(d.drive);
    for (const char* base : kBases)
      for (int drive : drives) {
        const Told* last = nullptr;
        for (const Told& t : told_)
          if (t.base == base) last = &t;
        if (!last) continue;
        if (drive == 0 && replaces && copies[last->tag] == 0)
          Problem(last->tag + ", the last version of " + base + ".DAT, is not delivered");
        std::vector<const Delivered*> stream;
        for (const Delivered& d : files)
          if (d.ordered && d.base == base && d.drive == drive) stream.push_back(&d);
        std::stable_sort(stream.begin(), stream.end(), [](const Delivered* a, const Delivered* b) {
          return a->when != b->when ? a->when < b->when : a->number < b->number;
        });
        struct Item {
          int order;
          std::string tag, where;
        };
        std::vector<Item> items;
        for (const Delivered* d : stream)
          for (const std::string& tag : d->tags) {
            auto o = order.find(tag);
            if (o != order.end()) items.push_back({o->second, tag, d->where});
          }
        // Another data folder's copies of a version's bytes, and second copies
        // excused, may come anywhere: the stream holds the program's in order
        // when some choice of them leaves the rest in order.
        std::map<std::string, int> spare = spare_copies;
        std::string out_of_order;
        std::function<bool(std::size_t, int)> fits = [&](std::size_t at, int last_order) {
          if (at == items.size()) return true;
          const Item& it = items[at];
          if (it.order >= last_order && fits(at + 1, it.order)) return true;
          if (spare[it.tag] > 0) {
            --spare[it.tag];
            const bool ok = fits(at + 1, last_order);
            ++spare[it.tag];
            if (ok) return true;
          }
          if (out_of_order.empty() && it.order < last_order)
            out_of_order = it.tag + " (" + it.where + ") came after a version told later";
          return false;
        };
        if (!fits(0, 0))
          Problem(out_of_order.empty() ? "the versions are not in the order told" : out_of_order);
        // An overwrite ends with the last version not rescued.
        if (drive == 0 && replaces && !stream.empty()) {
          std::map<std::string, int> rescued;
          for (const Delivered& d : files)
            if (!d.ordered)
              for (const std::string& t : d.tags) ++rescued[t];
          const Delivered* last_file = stream.back();
          int at_end = 0;
          // (Another program's file put there last is newer than them all.)
          for (const std::string& t : last_file->tags)
            at_end = std::max(at_end, order.count(t) ? order[t] : 1 << 30);
          for (const Told& t : told_)
            if (t.base == base && t.order > at_end && rescued[t.tag] == 0 && copies[t.tag] > 0)
              Problem(last_file->where + " ends with a version older than " + t.tag);
        }
      }
    // Another program's file at the name: a store of an overwrite that
    // comes after it replaces it (as it replaces the program's own: a
    // version stored again over it is a second copy of one it replaced,
    // judged above); nothing else takes it away. (One put into the file of
    // a store of ours whose entry may not last may go with that file.)
    for (const auto& [tag, o] : other_files_) {
      if (copies[tag] >= 1 || o.at_risk) continue;
      const bool replaced_later =
          replaces && std::any_of(placements_.begin(), placements_.end(),
                                  [&](const auto& p) { return p.first > o.put; });
      if (!replaced_later) Problem(tag + ", another program's file, is gone");
    }
    Outcome out;
    out.ok = problems_.empty();
    for (const std::string& p : problems_) out.problems += p + "\n";
    if (!out.ok || g_verbose) {
      out.problems += "  what happened: " + trace_ + "\n  the log:\n";
      for (const std::string& line : log) out.problems += "    " + line + "\n";
      if (g_verbose) {
        const std::optional<std::string> journal = fs_.Read(kJournal);
        out.problems += "  the journal:\n" + journal.value_or("");
        out.problems += "  the calls:\n" + calls_;
      }
      out.problems += "  the files:\n";
      for (const Delivered& d : files) {
        std::string tags;
        for (const std::string& t : d.tags) tags += t + ";";
        out.problems += "    " + d.where + " " + tags + "\n";
      }
    }
    return out;
  }

 private:
  // The model's own calls: no trigger fires on them.
  struct Internal {
    explicit Internal(Runner* r) : r(r), was(r->internal_) { r->internal_ = true; }
    ~Internal() { r->internal_ = was; }
    Runner* r;
    bool was;
  };

  void Problem(const std::string& what) { problems_.push_back(what); }
  static std::string Shown(const std::string& data) {
    std::string out;
    for (char c : data) out += c == 0 ? std::string("\\0") : std::string(1, c);
    return out.size() > 80 ? out.substr(0, 80) + "..." : out;
  }

  // ------------------------------------------------------------- the world

  bool MakeFolder(const std::string& path) {
    if (fs_.Mkdir(path, 0755) != 0 && errno != EEXIST) return false;
    return SyncFolder(path.substr(0, NoSlash(path).rfind('/') + 1));
  }
  bool SyncFolder(const std::string& path) {
    recvfs::Fd fd(fs_.Open(path, O_RDONLY | O_DIRECTORY));
    return fd.ok() && fs_.Fsync(fd.get()) == 0;
  }
  bool Put(const std::string& path, const std::string& data, bool sync) {
    recvfs::Fd fd(fs_.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    return fd.ok() && recvfs::WriteAll(fd.get(), data) && (!sync || fs_.Fsync(fd.get()) == 0) &&
           fd.Close();
  }

  // A drive as its user lays it out: the receive folder, the import job's
  // folder and another program's.
  void LayDrive() {
    for (const std::string& f : {kRecv, kTaken, kOtherIn})
      if (!MakeFolder(f)) Problem("cannot lay out " + f);
  }

  int NewDrive() {
    const int fs =
        fs_.NewFileSystem(config_.kernel == Kernel::kUniqueMountIds ? ModelFs::Tags::kUnique
                                                                    : ModelFs::Tags::kReused);
    fs_.SetIdentityKnown(fs, config_.drive_named);
    return fs;
  }

  void Lay() {
    Internal in(this);
    for (const std::string& f : {kData, kData2, kTemp, kIn, kMnt, kDrive + "/"})
      if (!MakeFolder(f)) Problem("cannot lay out " + f);
    drive_ = NewDrive();
    if (!fs_.Mount(drive_, kDrive)) Problem("cannot mount the drive");
    drive_at_ = kDrive;
    LayDrive();
    OpenObserver();
    // The program stored into the receive folder before, on its drive: it
    // knows the drive's mount (a folder never stored to before is stored to
    // as it is, wherever its path leads).
    recvfs::Fd dir(fs_.Open(kRecv, O_RDONLY | O_DIRECTORY));
    recvfs::Fs::Mount m;
    if (!observer_ || !dir.ok() || fs_.MountOf(dir.get(), &m) != 0 ||
        !observer_->NoteMount(m.point, m.point, m.identity))
      Problem("cannot record the drive's mount");
  }

  // A journal that only reads what the journal says (what the model knows
  // of stores not ended for good).
  void OpenObserver() {
    int error = 0;
    observer_ = RecvJournal::Open(kData, &error);
    if (!observer_) Problem("the journal cannot be opened to be read");
  }

  // (A file system without folder syncs (EINVAL) keeps its entries by
  // itself: what is done there lasts.)
  void SetSyncs(int error) {
    sync_error_ = error;
    fs_.FailFolderSyncs(kRecv, error);
    fs_.SetEntriesLast(kRecv, error == EINVAL);
  }

  void DataOk() {
    data_eio_ = false;
    fs_.FailSyncsBelow(kData, 0);
  }

  void Remount(const ModelFs::Remounting& how) {
    if (drive_away_) return;
    Internal in(this);
    fs_.Remount(drive_at_, how);
    Unmounted();
    VoidWatches();
  }

  // The drive was unmounted: takes seen there that no sync made last may
  // be undone with what else no sync covered.
  void Unmounted() {
    Disturbed();
    for (std::vector<PendingTake>* takes : {&pending_, &seen_, &unrecorded_}) {
      for (const PendingTake& p : *takes)
        Hide(p.told, p.where, p.from,
             "its take was seen, but the drive was unmounted before a sync made it last");
      takes->clear();
    }
  }

  void VoidWatches() {
    for (Told& t : told_) {
      t.watcher = -1;
      t.unwatchable = false;  // (the next call finds out again)
    }
  }

  bool Alive(int i, uint64_t life) const { return i >= 0 && inst_[i] && life_[i] == life; }

  // ------------------------------------------------------------ instances

  // Runs `f`, a call of the program's made by instance `i` (a store, a
  // start, a retry): a kill a trigger set off inside it ends the instance.
  template <typename F>
  void Op(int i, F f) {
    {
      Internal in(this);
      folder_gone_before_ = !fs_.IsFolder(kRecv);
    }
    operating_ = i;
    f();
    operating_ = -1;
    if (lazy_ && !fs_.Lingers(drive_)) {
      // The lingering drive was unmounted for good as its last descriptor
      // closed.
      lazy_ = false;
      Unmounted();
      VoidWatches();
    }
    if (sync_error_ == EIO) dropped_takes_.insert(unsynced_taken_.begin(), unsynced_taken_.end());
    if (frozen_) {
      {
        Internal in(this);
        fs_.Freeze(false);
        frozen_ = false;
        g_log->Mute(false);
      }
      if (cut_in_op_) {
        // What the journal said just before (stores it ended, whether or
        // not their ends last).
        cut_in_op_ = false;
        Observe(-1);
        PowerCut(false);
        Observe(-1, true);
        return;
      }
      Die(i);
      Observe(-1);
      return;
    }
    OverflowRead();
    Observe(i);
    Read(i);
    Lasts();
  }

  void Start(int i) {
    if (inst_[i]) return;
    {
      Internal in(this);
      int error = 0;
      inst_[i] = RecvJournal::Open(kData, &error);
      if (!inst_[i]) {
        if (!data_eio_) Problem("the journal cannot be opened (" + std::to_string(error) + ")");
        return;
      }
      life_[i] = next_life_++;
    }
    Op(i, [&] { RecoverIn(*inst_[i]); });
  }

  // The file at `from` is at `to` now: copies out of the program's sight
  // that lay in it lie there now.
  // (`may_come_back`: a move no sync made last.)
  void Moved(const std::string& from, const std::string& to, bool may_come_back = false) {
    for (HiddenCopy& h : hidden_)
      if (h.where == from) {
        h.where_before = may_come_back ? from : "";
        h.where = to;
      }
  }

  // A copy of version `v` left the program's sight. One that left its
  // name in the folder the store put it in (`seeable`) did not leave it
  // where the kernel's mount ids are never given again and no remount or
  // power cut came since the store put it there: the program knows then
  // that no crash or unmount undid its store.
  void Hide(std::size_t v, const std::string& where, const std::string& from,
            const std::string& why, bool seeable = false) {
    const std::string& tag = told_[v].tag;
    auto at = store_epoch_.find(tag);
    hidden_.push_back({tag, where, from, why, false, "", seeable && at != store_epoch_.end(),
                       at != store_epoch_.end() ? at->second : 0});
  }
  // The mount the receive folder is on changed, or the machine started
  // again.
  void Disturbed() { ++mount_epoch_; }
  // When copies move out of the receive folder otherwise than by a take of
  // the import job (whose n-th take is moment n): after the takes so far,
  // before the next one, in the order they move.
  double NextMoment() { return takes_ + 0.5 + 0.001 * double(++moments_); }

  // Killed: what it did not read of its watches is lost, and what it
  // remembered having said; takes it read but could not record (its data
  // folder's disk failing) with it.
  void Die(int i) {
    if (!inst_[i]) return;
    testing::ForgetAllSaid();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->instance != i) {
        ++it;
        continue;
      }
      Hide(it->told, it->where, it->from, "its watcher died before reading the take", true);
      it = pending_.erase(it);
    }
    Unrecorded(i, "its watcher died before it could record the take");
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (it->instance != i) {
        ++it;
        continue;
      }
      Hide(it->told, it->where, it->from,
           "its take was seen, but its watcher died before a sync made it last", true);
      it = seen_.erase(it);
    }
    Internal in(this);
    inst_[i].reset();
  }

  void Stop(int i) {
    if (!inst_[i]) return;
    // (Its end settles what it can: a call of the program's like any.)
    Op(i, [&] { RetireJournal(*inst_[i]); });
    if (!inst_[i]) return;  // killed as it ended
    // Its watches were read before it went, the others' too, and what they
    // saw made to last where the folder syncs.
    OverflowRead();
    ReadAll();
    Unrecorded(i, "its watcher stopped before the data folder's disk took its record");
    for (auto it = seen_.begin(); it != seen_.end();) {
      if (it->instance != i) {
        ++it;
        continue;
      }
      if (sync_error_ == EIO || drive_away_ || lazy_ || data_eio_)
        Hide(it->told, it->where, it->from,
             "its take was seen, but its watcher stopped before a sync made it last", true);
      it = seen_.erase(it);
    }
    Internal in(this);
    inst_[i].reset();
  }

  void PowerCut(bool torn) {
    for (const PendingTake& p : seen_)
      Hide(p.told, p.where, p.from,
           "its take was seen, but the power failed before a sync made it last");
    seen_.clear();
    for (int i = 0; i < kMaxInstances; ++i) Die(i);
    Internal in(this);
    observer_.reset();
    fs_.PowerCut(torn);
    Disturbed();
    lost_from_.reset();
    testing::ResetFolderWatches();
    VoidWatches();
    trigger_ = Trigger::kNone;
    if (lazy_) {
      // A drive unmounted lazily went with the power; it is plugged back at
      // the end.
      lazy_ = false;
    }
    OpenObserver();
    Observe(-1, true);
  }

  // A torn loss is coming: zeros may stand where a store cut off by a kill
  // wrote without a sync, until a settle cuts them back.
  void Torn() {
    Internal in(this);
    Observe(-1);
    if (!open_.empty() || touched_) torn_ = true;
    if (torn_ && touched_) zeros_excused_ = true;
  }
  // Another party has the destination's file now, while a store cut off
  // by a kill was not settled: zeros a torn loss leaves in it are its own.
  void Touched() {
    Observe(-1);
    if (open_.empty()) return;
    touched_ = true;
    if (torn_) zeros_excused_ = true;
  }

  // A second of the retries of every instance: the watches read.
  void Tick() {
    {
      Internal in(this);
      RunRetrySecond(nullptr, false);
    }
    OverflowRead();
    ReadAll();
  }

  // -------------------------------------------------------------- versions

  std::string NextBase() const {
    return kBases[told_.size() % std::size_t(std::max(1, std::min(config_.names, 2)))];
  }

  void Version() {
    Start(cur_);
    if (!inst_[cur_]) return;
    const int k = ++versions_;
    const std::string tag = "v" + std::to_string(k);
    const std::string base = NextBase();
    const std::string file = kIn + tag;
    std::optional<SpooledVersion> v;
    {
      Internal in(this);
      Put(file, tag + ";", false);
      VersionMeta meta;
      meta.name = base + ".DAT";
      meta.recv_folder = kRecv;
      meta.same_file_mode = config_.mode == Mode::kAppend    ? kSameFileAppend
                            : config_.mode == Mode::kNewName ? kSameFileNewName
                                                             : kSameFileOverwrite;
      int error = 0;
      v = inst_[cur_]->Spool(file, meta, &error);
    }
    if (!v) {
      trace_ += "(not told) ";
      return;
    }
    Told t;
    t.tag = tag;
    t.base = base;
    t.order = int(told_.size()) + 1;
    t.id = v->id;
    told_.push_back(t);
    const int i = cur_;
    Op(i, [&] { StoreVersionIn(*inst_[i], *v, nullptr); });
  }

  // Two files of a transfer replace the destination, stored together.
  void Group() {
    Start(cur_);
    const int i = cur_;
    if (!inst_[i]) return;
    const int k = ++versions_;
    const std::string base = NextBase();
    std::optional<std::string> work;
    std::vector<StoreRequest> reqs;
    {
      Internal in(this);
      work = inst_[i]->MakeWorkFolder(kTemp, false);
      if (!work) return;
      inst_[i]->AddWorkFolder(*work);
      for (const char* half : {"a", "b"}) {
        const std::string tag = "v" + std::to_string(k) + half;
        const std::string source = *work + tag + ".DAT";
        if (!Put(source, tag + ";", true)) continue;
        StoreRequest req;
        req.source = source;
        req.destination = kRecv + base + ".DAT";
        req.mode = kSameFileOverwrite;
        reqs.push_back(req);
      }
      // The files last in their work folder: the transfer has them. (A
      // data folder's disk that fails makes no difference: the work folder
      // is in the temp folder.)
      if (!SyncFolder(*work) || !SyncFolder(kTemp)) return;
    }
    for (const StoreRequest& req : reqs) {
      Told t;
      t.tag = Leaf(req.source).substr(0, Leaf(req.source).size() - 4);
      t.base = base;
      t.order = int(told_.size()) + 1;
      t.source = req.source;
      told_.push_back(t);
    }
    std::vector<StoreResult> results;
    Op(i, [&] {
      std::unique_ptr<RecvJournal::Turn> turn = inst_[i]->TakeTurn(std::chrono::seconds(1));
      if (!turn) return;
      StoreTurn held(*turn);
      SettleReport settled;
      SettleStores(held, &settled);
      results = StoreFiles(held, reqs);
    });
    if (!inst_[i]) return;
    Internal in(this);
    for (std::size_t r = 0; r < results.size(); ++r)
      if (results[r].locked || results[r].held) TellKept(reqs[r].source, nullptr);
    // The session ends: its folder goes when its files did, else it goes
    // once the spool is done with them.
    if (fs_.List(*work).empty()) {
      if (fs_.Rmdir(*work) == 0) inst_[i]->ForgetWorkFolder(inst_[i]->owner(), *work);
    } else {
      ReleaseWorkFolder(*inst_[i], *work);
    }
  }

  // The told versions in `data` (a file another party replaced or edited,
  // kept as `label`) left their name `from`.
  void Replaced(const std::optional<std::string>& data, const std::string& how,
                const std::string& label, const std::string& from) {
    bool whole = false;
    for (const std::string& t : Tags(Strip(data.value_or("")), &whole))
      for (std::size_t v = 0; v < told_.size(); ++v)
        if (told_[v].tag == t) Taken(v, how, label, from);
  }

  // What another party took over from the name `name`, as delivered: the
  // label it is known by.
  std::string KeepReplaced(const std::string& data, const std::string& name) {
    std::string base;
    DestinationName(name, &base);
    const std::string label =
        "(replaced by another program #" + std::to_string(replaced_.size() + 1) + ")";
    // (Between the import job's takes: a replacement is no take of its, and
    // a later version that replaces one of ours in the same spell still
    // replaces it before anyone took it.)
    replaced_[label] = {base, Strip(data), NextMoment(), "", 0};
    return label;
  }

  // Whether the file at `path` may go with a crash or an unmount (its
  // name is not there for good: a store of ours whose folder's sync failed
  // put it there).
  bool FileAtRisk(const std::string& path) { return !fs_.LastingRead(path).has_value(); }

  // A program of another data folder receives a file and stores it into
  // the same receive folder: one of its own ("x"), or, appending where a
  // store of ours was cut off before its bytes reached the file, the very
  // bytes of that version (the same file sent twice). Its file system keeps
  // what it stores.
  void Other() {
    if (drive_away_) return;
    Internal in(this);
    Observe(-1);
    const std::string base = told_.empty() ? std::string("S") : told_.back().base;
    std::string tag = "x" + std::to_string(others_ + 1);
    std::string dest = kRecv + base + ".DAT";
    if (config_.mode == Mode::kAppend) {
      JournalState st;
      if (observer_ && observer_->State(&st))
        for (const auto& [v, owner] : open_) {
          const JournalStore* s = StoreOf(st, v);
          const std::optional<std::string> now = fs_.Read(s ? s->intent.destination : "");
          if (!s || s->intent.kind != StoreKind::kAppend || !now ||
              int64_t(now->size()) != s->intent.old_length)
            continue;
          tag = told_[v].tag;
          dest = s->intent.destination;
          ambiguous_.insert(tag);
          break;
        }
    }
    int error = 0;
    other_ = RecvJournal::Open(kData2, &error);
    if (!other_) return;
    const std::string source = kOtherIn + tag + "." + std::to_string(++others_);
    // (What it received lasts where it waits, as the program's own spool.)
    if (!Put(source, tag + ";", true) || !SyncFolder(kOtherIn)) return;
    StoreOutcome outcome = StoreOutcome::kKept;
    const std::optional<std::string> before = fs_.Read(dest);
    const bool at_risk = config_.mode == Mode::kAppend && before && FileAtRisk(dest);
    Touched();
    fs_.FailFolderSyncs(kRecv, 0);
    internal_ = false;
    operating_ = kOtherProgram;
    StoreReceivedFileIn(other_.get(), source, dest,
                        config_.mode == Mode::kAppend    ? kSameFileAppend
                        : config_.mode == Mode::kNewName ? kSameFileNewName
                                                         : kSameFileOverwrite,
                        &error, nullptr, &outcome);
    operating_ = -1;
    internal_ = true;
    // (The folder it stored into lasts, whoever made it.)
    SyncFolder(kDrive + "/");
    fs_.FailFolderSyncs(kRecv, sync_error_);
    if (outcome == StoreOutcome::kStored || outcome == StoreOutcome::kRescued) {
      if (tag[0] == 'x') {
        other_files_[tag] = {int(told_.size()), base, ++put_seq_, at_risk};
      } else {
        ++other_copies_[tag];
      }
    }
    // An overwrite of its delivers what it replaced.
    if (outcome == StoreOutcome::kStored && before &&
        (config_.mode == Mode::kOverwrite || config_.mode == Mode::kGroup)) {
      const std::string label = KeepReplaced(*before, dest);
      Moved(dest, label);
      Replaced(before, "replaced by another program's store", label, dest);
    }
    RetireJournal(*other_);
    // What it could not settle waits in its own spool for its next start,
    // which the model does not run.
    JournalState left;
    if (tag[0] == 'x' && other_files_.count(tag) && other_->State(&left) && !left.stores.empty())
      other_files_[tag].at_risk = true;
    other_.reset();
  }

  std::size_t TagIndex(const std::string& tag) const {
    for (std::size_t v = 0; v < told_.size(); ++v)
      if (told_[v].tag == tag) return v;
    return 0;
  }

  // The destination's file the other programs and the user work on: that
  // of the last version told.
  std::string Destination() const {
    return kRecv + (told_.empty() ? std::string("S") : told_.back().base) + ".DAT";
  }

  // Another program renames a file of its own onto the destination.
  void OtherReplace() {
    Internal in(this);
    const std::string tag = "o" + std::to_string(++others_);
    const std::string source = kOtherIn + tag;
    const std::string dest = Destination();
    if (drive_away_ || !Put(source, tag + ";", true) || !fs_.IsFolder(kRecv)) return;
    Touched();
    // What it replaces was delivered to it.
    const std::optional<std::string> before = fs_.Read(dest);
    if (fs_.Rename(source, dest) != 0) return;
    // Its own file lasts (its file system keeps it, whatever the program's
    // syncs meet).
    LastsForOthers();
    std::string base;
    DestinationName(Leaf(dest), &base);
    other_files_[tag] = {int(told_.size()), base, ++put_seq_, false};
    if (before) {
      const std::string label = KeepReplaced(*before, dest);
      Moved(dest, label);
      Replaced(before, "replaced by another program", label, dest);
    }
  }

  // Another program edits the destination's file in place (its bytes are
  // now its own): what it held was delivered to its user. No watch sees an
  // edit: a store of ours not ended for good may take it for a loss.
  void Edit() {
    Internal in(this);
    const std::string dest = Destination();
    const std::optional<std::string> before = fs_.Read(dest);
    if (drive_away_ || !before) return;
    Observe(-1);
    const bool at_risk = FileAtRisk(dest);
    Touched();
    const std::string tag = "e" + std::to_string(++others_);
    recvfs::Fd fd(fs_.Open(dest, O_WRONLY));
    if (!fd.ok() || !recvfs::WriteAll(fd.get(), tag + ";") ||
        fs_.Ftruncate(fd.get(), off_t(tag.size() + 1)) != 0 || fs_.Fsync(fd.get()) != 0)
      return;
    std::string base;
    DestinationName(Leaf(dest), &base);
    other_files_[tag] = {int(told_.size()), base, ++put_seq_, at_risk};
    const std::string label = KeepReplaced(*before, dest);
    Moved(dest, label);
    bool whole = false;
    for (const std::string& t : Tags(Strip(*before), &whole))
      for (std::size_t v = 0; v < told_.size(); ++v)
        if (told_[v].tag == t && AtRisk(v)) Hide(v, label, dest, "edited in place", KnownPlaced(v));
  }

  // Another program renames the destination's file away and back.
  void RenameAwayBack() {
    Internal in(this);
    const std::string dest = Destination();
    if (drive_away_ || !fs_.Read(dest)) return;
    const std::string aside = kRecv + "aside.bak";
    if (fs_.Rename(dest, aside) != 0) return;
    fs_.Rename(aside, dest);
    LastsForOthers();
  }

  // What another program did in the receive folder lasts (its file system
  // keeps it, whatever the program's syncs meet).
  void LastsForOthers() {
    fs_.FailFolderSyncs(kRecv, 0);
    SyncFolder(kRecv);
    SyncFolder(kDrive + "/");
    fs_.FailFolderSyncs(kRecv, sync_error_);
  }

  // ------------------------------------------------------- the import job

  // The import job takes the destination's files (syncing its own folder,
  // or not).
  void Take(bool synced) {
    Internal in(this);
    if (drive_away_ || !fs_.IsFolder(kRecv)) return;
    Observe(-1);
    std::vector<std::string> names = fs_.List(kRecv);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return a[0] != b[0] ? a[0] < b[0] : NameNumber(a) < NameNumber(b);
    });
    const int batch = ++takes_;
    Touched();
    if (!synced) unsynced_takes_.insert(batch);
    for (const std::string& n : names) {
      if (!DestinationName(n)) continue;
      const std::optional<std::string> data = fs_.Read(kRecv + n);
      const std::string lasting = Strip(fs_.LastingRead(kRecv + n).value_or(""));
      char head[16];
      std::snprintf(head, sizeof head, "%03d_", batch);
      const std::string to = kTaken + head + n;
      if (fs_.Rename(kRecv + n, to) != 0) continue;
      Moved(kRecv + n, to, !synced);
      {
        std::string taken_base;
        DestinationName(n, &taken_base);
        ++taken_from_[taken_base];
      }
      bool whole = false;
      const std::vector<std::string> tags = Tags(Strip(data.value_or("")), &whole);
      // A crash or an unmount may undo a move no sync made last: the file is
      // back at its name then, by no doing of the program's. What stood
      // there for good was delivered to the import job all the same (it
      // loses it by its own doing); what did not, the program must store
      // again when the move is undone and the file gone.
      // (A copy the import job got all the same is known by its label.)
      const std::string label =
          "(taken by the import job #" + std::to_string(batch) + " unsynced: " + n + ")";
      std::string done_with;
      if (!synced) {
        for (const std::string& tag : tags) {
          unsynced_taken_.insert(tag);
          hidden_.push_back({tag, to, kRecv + n, "taken without a sync", false, to, false, 0});
          if (lasting.find(tag + ";") != std::string::npos) done_with += tag + ";";
        }
        std::string base;
        DestinationName(n, &base);
        if (!done_with.empty()) replaced_[label] = {base, done_with, double(batch), to};
      }
      // (Zeros a torn loss left before a version's bytes are no version's.)
      for (const std::string& tag : tags)
        for (std::size_t v = 0; v < told_.size(); ++v)
          if (told_[v].tag == tag)
            Taken(v, "taken", done_with.find(tag + ";") != std::string::npos ? label : to,
                  kRecv + n);
    }
    if (synced) SyncFolder(kTaken);
  }

  // Version `v`'s file left its name `from` by another party's doing, to
  // lie at `where` now (the model knows what is at risk: Observe(-1)
  // first).
  void Taken(std::size_t v, const std::string& how, const std::string& where,
             const std::string& from) {
    Told& t = told_[v];
    if (g_verbose)
      calls_ += "  # taken v" + std::to_string(v) + " at_risk " + std::to_string(AtRisk(v)) +
                " watcher " + std::to_string(t.watcher) + "\n";
    if (!AtRisk(v)) return;
    const bool placed = KnownPlaced(v);
    // In the middle of its own store: watched from its rename, unless no
    // watch was to be had.
    auto open = open_.find(v);
    if (open != open_.end()) {
      const int i = operating_;
      if (i >= 0 && i < kMaxInstances && inst_[i] && inst_[i]->owner() == open->second &&
          !frozen_) {
        if (lost_from_) {
          Hide(v, where, from, how + " while its store ran, and the watches lost their events",
               placed);
          return;
        }
        if (no_watch_) {
          t.needs_not_watched_line = true;
          Hide(v, where, from, how + " while its store ran, and no watch was to be had", placed);
          return;
        }
        pending_.push_back({v, i, life_[i], where, from});
        return;
      }
      Hide(v, where, from, how + " while its store was cut off", placed);
      return;
    }
    if (t.unwatchable && !Alive(t.watcher, t.watcher_life)) {
      t.needs_not_watched_line = true;
      Hide(v, where, from, how + " while no watch was to be had", placed);
      return;
    }
    if (!Alive(t.watcher, t.watcher_life)) {
      Hide(v, where, from, how + " while no instance watched it", placed);
      return;
    }
    if (lost_from_) {
      Hide(v, where, from, how + " while the watches lost their events", placed);
      return;
    }
    pending_.push_back({v, t.watcher, t.watcher_life, where, from});
  }

  // Events were lost: until the overflow that says so has been read, what
  // a watch hears is lost too; once it is read, every watch knows its
  // evidence is void. (A queue read before another event came lost none.)
  void OverflowRead() {
    if (!lost_from_) return;
    const std::vector<ModelFs::Event> events = fs_.Events();
    bool dropped = false;
    for (std::size_t e = *lost_from_; e < events.size(); ++e) {
      dropped = dropped || events[e].fate == ModelFs::Event::Fate::kDropped;
      if (!(events[e].mask & IN_Q_OVERFLOW) || events[e].fate != ModelFs::Event::Fate::kRead)
        continue;
      lost_from_.reset();
      VoidWatches();
      // The program cannot tell an unmount among what was lost: the takes
      // seen before count no more.
      for (std::vector<PendingTake>* takes : {&pending_, &seen_, &unrecorded_}) {
        for (const PendingTake& p : *takes)
          Hide(p.told, p.where, p.from, "its take was seen, but events were lost after it");
        takes->clear();
      }
      return;
    }
    if (!dropped && events.size() > *lost_from_ &&
        events[*lost_from_].fate == ModelFs::Event::Fate::kRead)
      lost_from_.reset();
  }

  void FolderAway() {
    Internal in(this);
    if (drive_away_ || !fs_.IsFolder(kRecv) || fs_.IsFolder(kAway)) return;
    Observe(-1);
    Touched();
    const std::vector<std::string> names = fs_.List(kRecv);
    if (fs_.Rename(NoSlash(kRecv), NoSlash(kAway)) != 0) return;
    SyncFolder(kDrive + "/");  // the operator's move lasts
    for (HiddenCopy& h : hidden_)
      if (Under(h.where, kRecv)) h.where = kAway + h.where.substr(kRecv.size());
    // Takes seen there that no sync made last can no longer be (the program
    // cannot sync a folder it cannot find).
    for (std::vector<PendingTake>* takes : {&pending_, &seen_, &unrecorded_}) {
      for (const PendingTake& p : *takes)
        Hide(p.told, p.where, p.from,
             "its take was seen, but its folder was moved away before a sync made it last");
      takes->clear();
    }
    away_when_[drive_] = NextMoment();
    Disturbed();  // (the folder at the path is another: no store's own any more)
    // The copies in it went with it, out of the program's sight.
    for (const std::string& n : names) {
      if (!DestinationName(n)) continue;
      bool whole = false;
      for (const std::string& tag : Tags(Strip(fs_.Read(kAway + n).value_or("")), &whole))
        for (std::size_t v = 0; v < told_.size(); ++v)
          if (told_[v].tag == tag && AtRisk(v))
            Hide(v, kAway + n, kRecv + n, "its folder was moved away");
    }
    VoidWatches();
  }

  void FolderBack() {
    Internal in(this);
    if (drive_away_ || !fs_.IsFolder(kAway) || fs_.IsFolder(kRecv)) return;
    if (fs_.Rename(NoSlash(kAway), NoSlash(kRecv)) != 0) return;
    SyncFolder(kDrive + "/");
    // Copies that went with it are back at their names (the program, which
    // stored again what it could not find, cannot see them come back), as
    // if put there now.
    for (HiddenCopy& h : hidden_)
      if (Under(h.where, kAway)) h.where = kRecv + h.where.substr(kAway.size());
    for (const std::string& n : fs_.List(kRecv)) {
      std::string base;
      if (!DestinationName(n, &base)) continue;
      bool whole = false;
      for (const std::string& tag : Tags(Strip(fs_.Read(kRecv + n).value_or("")), &whole))
        placed_at_[tag] = taken_from_[base];
    }
    Disturbed();
    VoidWatches();
  }

  // The drive is pulled: what no sync covered is gone; an automounter
  // removes its mount point (`remove_point`), else the point stays a plain
  // folder of the system disk.
  void DriveAway(bool remove_point) {
    if (drive_away_) return;
    Internal in(this);
    Observe(-1);
    Touched();
    if (!fs_.Unmount(drive_at_, ModelFs::Loss::kDrop)) return;
    if (remove_point) {
      fs_.Rmdir(drive_at_);
      SyncFolder(kMnt);
    }
    drive_away_ = true;
    Unmounted();
    if (trigger_ == Trigger::kRemountAtSync || trigger_ == Trigger::kLazyAwayAtSync)
      trigger_ = Trigger::kNone;
    VoidWatches();
  }

  // The drive is plugged back: at its mount point, made again when gone;
  // where something the program made holds that name, an automounter
  // takes the next free one.
  void DriveBack() {
    if (!drive_away_) return;
    Internal in(this);
    Observe(-1);
    std::string at = kDrive;
    for (int n = 1; fs_.IsFolder(at) && !fs_.List(at).empty(); ++n) at = kDrive + std::to_string(n);
    if (!fs_.IsFolder(at) && !MakeFolder(at + "/")) return;
    // (One that lingers still is mounted again as it is: its watches go on.)
    const bool lingered = fs_.Lingers(drive_);
    if (!fs_.Mount(drive_, at)) return;
    drive_at_ = at;
    drive_away_ = false;
    lazy_ = false;
    Disturbed();
    if (!lingered) VoidWatches();
  }

  // The drive is pulled for good (its user keeps it, with what lasted on
  // it), and another one, laid out alike, is plugged in in its place.
  void DriveOther() {
    Internal in(this);
    Observe(-1);
    Touched();
    if (!drive_away_) {
      if (!fs_.Unmount(drive_at_, ModelFs::Loss::kDrop)) return;
    }
    // What stood on it stays with it: the program, seeing another drive,
    // may store again what it had not confirmed.
    for (const ModelFs::FileSeen& f : fs_.AllFiles()) {
      if (f.fs != drive_) continue;
      bool whole = false;
      for (const std::string& tag : Tags(Strip(f.data), &whole))
        for (std::size_t v = 0; v < told_.size(); ++v)
          if (told_[v].tag == tag && AtRisk(v)) {
            // (A file the import job took there left the name after "<n>_".)
            std::string leaf = Leaf(f.path);
            if (f.path.find("/taken/") != std::string::npos) leaf = leaf.substr(leaf.find('_') + 1);
            hidden_.push_back(
                {tag, f.path, kRecv + leaf, "its drive was swapped", true, "", false, 0});
          }
    }
    // Takes seen there that no sync made last: the drive went with them.
    for (std::vector<PendingTake>* takes : {&pending_, &seen_, &unrecorded_}) {
      for (const PendingTake& p : *takes)
        hidden_.push_back(
            {told_[p.told].tag, p.where, p.from,
             "its take was seen, but its drive was swapped before a sync made it last", true, "",
             false, 0});
      takes->clear();
    }
    // Copies out of sight that lie on it are found there as its files now.
    const std::string prefix = "<fs " + std::to_string(drive_) + ">";
    for (HiddenCopy& h : hidden_) {
      if (Under(h.where, drive_at_ + "/")) h.where = prefix + h.where.substr(drive_at_.size());
      if (Under(h.where_before, drive_at_ + "/"))
        h.where_before = prefix + h.where_before.substr(drive_at_.size());
      if (Under(h.undone_if_gone, drive_at_ + "/"))
        h.undone_if_gone = prefix + h.undone_if_gone.substr(drive_at_.size());
    }
    for (auto& [label, r] : replaced_)
      if (Under(r.unless_at, drive_at_ + "/")) {
        r.unless_at = prefix + r.unless_at.substr(drive_at_.size());
        r.drive = drive_;
      }
    old_drives_[drive_] = NextMoment();
    Disturbed();
    drive_ = NewDrive();
    if (!fs_.IsFolder(kDrive) && !MakeFolder(kDrive + "/")) return;
    if (!fs_.Mount(drive_, kDrive)) return;
    drive_at_ = kDrive;
    drive_away_ = false;
    lazy_ = false;
    LayDrive();
    SyncFolder(kDrive + "/");
    VoidWatches();
  }

  // ----------------------------------------------------- what is expected

  // The store of told version `v` in `st` (open or unconfirmed), or null.
  const JournalStore* StoreOf(const JournalState& st, std::size_t v) const {
    const Told& t = told_[v];
    for (const auto& [id, s] : st.stores) {
      if (s.intent.kind == StoreKind::kRescue) continue;
      if (t.id != 0 ? s.intent.version == t.id : s.intent.source == t.source) return &s;
    }
    return nullptr;
  }

  bool AtRisk(std::size_t v) const { return at_risk_.count(v) > 0; }

  // Whether the store of version `v` is known by its records to have put
  // its file at its name (ended unconfirmed, or a new file whose name it
  // recorded): one that sees it gone in the same mount knows it for
  // another party's doing (see Hide).
  bool KnownPlaced(std::size_t v) {
    Internal in(this);
    JournalState st;
    const JournalStore* s = observer_ && observer_->State(&st) ? StoreOf(st, v) : nullptr;
    return s &&
           (s->unconfirmed || (s->intent.kind == StoreKind::kCreate && !s->final_path.empty()));
  }

  // After a call of instance `i`: which versions' stores are not ended for
  // good, and which of them it watches from now on (a store of its that
  // ended unconfirmed, or one its settle found standing that no instance
  // alive watched).
  // (`i` -1: no instance made the call; only what is at risk is updated.
  // `after_cut`: stores gone now went with the power, not by their end.)
  void Observe(int i, bool after_cut = false) {
    if (!observer_) return;
    Internal in(this);
    JournalState st;
    if (!observer_->State(&st)) return;
    at_risk_.clear();
    open_.clear();
    std::set<uint64_t> now;
    for (const auto& [id, st_] : st.stores) now.insert(id);
    if (!after_cut)
      for (uint64_t id : stores_seen_)
        if (now.count(id) == 0) ended_.insert(id);  // (a record of its end was read)
    stores_seen_ = now;
    for (std::size_t v = 0; v < told_.size(); ++v) {
      Told& t = told_[v];
      const JournalStore* s = StoreOf(st, v);
      if (!s) {
        t.watcher = -1;
        t.recorded = -1;
        continue;
      }
      at_risk_.insert(v);
      if (!s->unconfirmed) {
        open_[v] = s->owner;
        open_ids_[v] = s->id;
      }
      if (i < 0 || !inst_[i]) continue;
      // A file of an unconfirmed store no instance watches while no watch
      // is to be had: the log says that the folder is not watched.
      if (s->unconfirmed && no_watch_ && !WatchedByLive(s->unconfirmed_watcher) &&
          StandsFor(*s, t) && !NotWatchedSaid())
        Problem("the receive folder could not be watched for " + t.tag +
                " and the log never says so");
      // A store whose folder is gone, or whose drive is, waits for it, and
      // the log says so, naming the folder.
      // (While the data folder's disk fails, what it waits for first is
      // a record of its end.)
      if (folder_gone_before_ && !data_eio_ && !fs_.IsFolder(kRecv) && !FolderWaitSaid())
        Problem("a store of " + t.tag + " waits for its folder and the log never says so");
      if (!s->unconfirmed || Alive(t.watcher, t.watcher_life)) continue;
      // Another instance alive that watched it last judges it (the one
      // its record names, as the program asks).
      if (t.recorded >= 0 && t.recorded != i && inst_[t.recorded]) continue;
      if (!s->unconfirmed_watcher.empty() && s->unconfirmed_watcher != inst_[i]->owner() &&
          WatchedByLive(s->unconfirmed_watcher))
        continue;
      if (!StandsFor(*s, t) || drive_away_ || !fs_.IsFolder(kRecv)) continue;
      if (no_watch_) {
        t.recorded = -1;
        t.unwatchable = true;
        continue;
      }
      t.watcher = i;
      t.watcher_life = life_[i];
      t.recorded = i;
    }
  }

  bool WatchedByLive(const std::string& owner) const {
    for (int i = 0; i < kMaxInstances; ++i)
      if (inst_[i] && inst_[i]->owner() == owner) return true;
    return false;
  }
  // Whether the file store `s` of `t` put at its name is there still: it
  // holds t's bytes and, where the store recorded one, has its birth time
  // (another program's file holding the same bytes is not it).
  bool StandsFor(const JournalStore& s, const Told& t) {
    const std::string placed =
        s.intent.kind == StoreKind::kCreate ? s.final_path : s.intent.destination;
    const std::optional<std::string> data = fs_.Read(placed);
    if (!data || data->find(t.tag + ";") == std::string::npos) return false;
    if (s.birth == 0) return true;
    Internal in(this);
    const int fd = fs_.Open(placed, O_RDONLY);
    if (fd < 0) return true;
    const int64_t birth = fs_.BirthNs(fd);
    fs_.Close(fd);
    return birth == 0 || birth == s.birth;
  }
  static bool FolderWaitSaid() {
    for (const std::string& line : g_log->Texts())
      if ((line.rfind(kFolderWait, 0) == 0 || line.rfind(kDriveAway, 0) == 0) &&
          line.find(kRecv) != std::string::npos)
        return true;
    return false;
  }
  static bool NotWatchedSaid() {
    for (const std::string& line : g_log->Texts())
      if (line.rfind(kNotWatched, 0) == 0) return true;
    return false;
  }

  // Instance `i` read its watches: the takes it watched are evidence,
  // recorded (while the data folder's disk takes records); they last once
  // a sync of the folder works in the same boot.
  void Read(int i) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->instance != i || !Alive(i, it->life)) {
        ++it;
        continue;
      }
      (data_eio_ ? unrecorded_ : seen_).push_back(*it);
      it = pending_.erase(it);
    }
    // Takes read while the data folder's disk failed are recorded by the
    // next record that lasts.
    if (!data_eio_)
      for (auto it = unrecorded_.begin(); it != unrecorded_.end();) {
        if (it->instance != i || !Alive(i, it->life)) {
          ++it;
          continue;
        }
        seen_.push_back(*it);
        it = unrecorded_.erase(it);
      }
  }
  // Instance `i` goes with takes it could not record.
  void Unrecorded(int i, const std::string& why) {
    for (auto it = unrecorded_.begin(); it != unrecorded_.end();) {
      if (it->instance != i) {
        ++it;
        continue;
      }
      Hide(it->told, it->where, it->from, why, true);
      it = unrecorded_.erase(it);
    }
  }
  // A call made while the folder's syncs work: the takes seen last.
  void Lasts() {
    if (sync_error_ != EIO && !drive_away_ && !lazy_ && !data_eio_) seen_.clear();
  }
  void ReadAll() {
    for (int i = 0; i < kMaxInstances; ++i) Read(i);
  }

  // ------------------------------------------------------------- triggers

  // Whether the journal's last line (written, its sync under way) is a
  // store's intent.
  bool LastJournalLineIsStore() const {
    const std::optional<std::string> j = fs_.Read(kJournal);
    if (!j || j->size() < 2) return false;
    const std::size_t start = j->rfind('\n', j->size() - 2);
    return j->compare(start == std::string::npos ? 0 : start + 1, 2, "S ") == 0;
  }

  // The instance in a call dies now: this call and every one after it
  // fails, and nothing it does lasts.
  void KillNow() {
    trigger_ = Trigger::kNone;
    frozen_ = true;
    g_log->Mute(true);
    fs_.Freeze(true);
  }

  bool InInstance() const { return operating_ >= 0 && operating_ < kMaxInstances; }

  void Before(const ModelFs::CallInfo& c) {
    if (internal_) return;
    if (g_verbose)
      calls_ += "   " + std::to_string(operating_) + " " + c.op + " " + c.path +
                (c.to.empty() ? "" : " -> " + c.to) + "\n";
    NotePlacement(c);
    if (freeze_next_) {
      freeze_next_ = false;
      KillNow();
      return;
    }
    const bool into_recv_folder = NoSlash(c.path) == NoSlash(kRecv);
    const bool folder_sync = (c.op == "Fsync" || c.op == "Fdatasync") && into_recv_folder;
    switch (trigger_) {
      case Trigger::kNone:
        return;
      case Trigger::kKillAfterWrite:
        if (InInstance() && c.op == "Write" && Under(c.path, kRecv)) {
          trigger_ = Trigger::kNone;
          freeze_next_ = true;
        }
        return;
      case Trigger::kKillAfterRename:
        if (InInstance() && (c.op == "Rename" || c.op == "RenameNoReplace") && Under(c.to, kRecv)) {
          trigger_ = Trigger::kNone;
          freeze_next_ = true;
        }
        return;
      case Trigger::kKillAfterRecord:
      case Trigger::kKillAfterStoreRecord: {
        if (!InInstance()) return;
        const bool journal = c.path == kJournal;
        if (journal && c.op == "Write") {
          record_written_ = true;
          return;
        }
        if (!record_written_ || (journal && (c.op == "Fdatasync" || c.op == "Fsync"))) return;
        // The first call after the record and its sync: the record's action.
        record_written_ = false;
        if (trigger_ == Trigger::kKillAfterStoreRecord && !LastJournalLineIsStore()) return;
        KillNow();
        return;
      }
      case Trigger::kKillBeforeSync:
        if (InInstance() && folder_sync) KillNow();
        return;
      case Trigger::kRemountAtSync:
        if (c.op == "Open" && into_recv_folder && (c.flags & O_DIRECTORY)) {
          trigger_ = Trigger::kNone;
          trace_ += "(remounted) ";
          if (g_verbose) calls_ += "  * (remounted)\n";
          Remount({ModelFs::Loss::kDrop, ModelFs::Numbers::kKept});
        }
        return;
      case Trigger::kLazyAwayAtSync:
        if (folder_sync && !drive_away_) {
          // The sync goes to the drive that lingers for the descriptor;
          // the path shows the bare mount point from now.
          trigger_ = Trigger::kNone;
          trace_ += "(unmounted lazily) ";
          if (g_verbose) calls_ += "  * (unmounted lazily)\n";
          Internal in(this);
          Observe(-1);
          Touched();
          // (Its watches go on hearing it until it is unmounted for good,
          // once its last descriptor is closed.)
          if (fs_.Detach(drive_at_, ModelFs::Loss::kDrop)) {
            drive_away_ = true;
            lazy_ = true;
            Disturbed();
          }
        }
        return;
      case Trigger::kPowerCutAtStoreRecord:
        if (InInstance() && (c.op == "Fsync" || c.op == "Fdatasync") && c.path == kJournal &&
            LastJournalLineIsStore()) {
          // Nothing after this lasts, nor happens: the machine is off.
          cut_in_op_ = true;
          KillNow();
        }
        return;
      case Trigger::kTakeAtSync:
        if (folder_sync) {
          trigger_ = Trigger::kNone;
          trace_ += "(taken) ";
          Take(true);
        }
        return;
    }
  }

  // Notes the versions whose files are renamed onto a destination's name,
  // and those a later version of ours replaced there before any take: an
  // overwrite's version never taken is delivered only so.
  void NotePlacement(const ModelFs::CallInfo& c) {
    if ((c.op != "Rename" && c.op != "RenameNoReplace") || !Under(c.to, kRecv) ||
        !DestinationName(Leaf(c.to)))
      return;
    Internal in(this);
    bool whole = false;
    const std::vector<std::string> coming = Tags(Strip(fs_.Read(c.path).value_or("")), &whole);
    if (coming.empty()) return;
    std::string base;
    DestinationName(Leaf(c.to), &base);
    for (const std::string& tag : Tags(Strip(fs_.Read(c.to).value_or("")), &whole)) {
      auto at = placed_at_.find(tag);
      if (at != placed_at_.end() && at->second == taken_from_[base] &&
          std::find(coming.begin(), coming.end(), tag) == coming.end())
        superseded_.insert(tag);
    }
    for (const std::string& tag : coming) {
      placed_at_[tag] = taken_from_[base];
      store_epoch_[tag] = mount_epoch_;
      placements_.push_back({++put_seq_, tag});
    }
  }

  static constexpr int kOtherProgram = kMaxInstances;

  Config config_;
  std::string tmpdir_;
  ModelFs fs_;
  UseFs use_;
  int drive_ = 0;
  std::string drive_at_;              // where the drive is mounted (or was, while away)
  std::map<int, double> old_drives_;  // drives pulled for good: when
  std::shared_ptr<RecvJournal> inst_[kMaxInstances];
  std::shared_ptr<RecvJournal> other_;
  std::shared_ptr<RecvJournal> observer_;
  uint64_t life_[kMaxInstances] = {0, 0, 0};
  uint64_t next_life_ = 1;
  int cur_ = 0;
  int versions_ = 0;
  int others_ = 0;
  int takes_ = 0;
  std::map<int, double> away_when_;  // each file system's folder moved away: when
  int sync_error_ = 0;
  bool data_eio_ = false;
  bool drive_full_ = false;
  bool no_watch_ = false;
  bool drive_away_ = false;
  bool lazy_ = false;                  // ... unmounted lazily
  bool folder_gone_before_ = false;    // the receive folder was gone when a call began
  std::optional<uint64_t> lost_from_;  // events lost from this mark on, not yet read
  // A torn loss came while a store was cut off by a kill; another party had
  // a file while one was (its bytes went with it, unsynced).
  bool torn_ = false;
  bool touched_ = false;
  bool zeros_excused_ = false;  // ... and another party took or changed the file meanwhile
  Trigger trigger_ = Trigger::kNone;
  bool record_written_ = false;  // kill after a record: the record is written
  bool internal_ = false;
  bool freeze_next_ = false;
  bool frozen_ = false;
  bool cut_in_op_ = false;  // the freeze is a power cut's
  int operating_ = -1;
  std::vector<Told> told_;
  std::set<std::size_t> at_risk_;
  std::map<std::size_t, std::string> open_;   // ... of them, stores not ended at all: their owners
  std::map<std::size_t, uint64_t> open_ids_;  // ... and those stores' ids
  std::set<uint64_t> stores_seen_;            // the stores the journal named at the last look
  std::set<uint64_t> ended_;                  // stores whose end the journal once recorded
  std::vector<PendingTake> pending_;
  std::vector<PendingTake> seen_;        // takes seen and recorded, not made to last yet
  std::vector<PendingTake> unrecorded_;  // takes seen while the data folder's disk failed
  std::vector<HiddenCopy> hidden_;
  std::map<std::string, int> other_copies_;  // a told version's bytes another program stored
  std::map<std::string, int> placed_at_;     // a version's last placement at a name: the takes then
  std::map<std::string, int> taken_from_;    // takes the import job made of each destination
  std::set<std::string> superseded_;         // ... replaced there by a later one before a take
  // Another program's files put at the name.
  struct OtherFile {
    int told_before = 0;  // versions told before it
    std::string base;
    uint64_t put = 0;  // its place among the placements
    // It was put into the file of a store of ours whose entry may not last
    // (a sync of its folder failed): it may go with it.
    bool at_risk = false;
  };
  std::map<std::string, OtherFile> other_files_;
  // What they replaced or edited, delivered to them.
  struct ReplacedFile {
    std::string base, data;
    double when = 0;
    std::string unless_at;  // ... unless this file lasted (counted as itself then)
    int drive = 0;          // ... on a drive pulled for good since (its file system)
  };
  std::map<std::string, ReplacedFile> replaced_;
  std::set<int> unsynced_takes_;          // (kept for the record of what happened)
  std::set<std::string> unsynced_taken_;  // versions the import job moved without a sync
  std::set<std::string> dropped_takes_;   // ... and a failed sync of the folder came after
  uint64_t mount_epoch_ = 0;              // remounts and power cuts so far
  int moments_ = 0;
  std::map<std::string, uint64_t> store_epoch_;  // ... when a version was put at its name
  // Placements at a destination's name, in order: the versions' (the tag
  // renamed there) and other programs' files (put there).
  uint64_t put_seq_ = 0;
  std::vector<std::pair<uint64_t, std::string>> placements_;
  std::set<std::string> ambiguous_;  // versions whose bytes another program appended in their place
  std::vector<std::string> problems_;
  std::string trace_;
  std::string calls_;  // verbose: every call the program made
};

}  // namespace

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kAppend:
      return "append";
    case Mode::kNewName:
      return "new-name";
    case Mode::kOverwrite:
      return "overwrite";
    case Mode::kGroup:
      return "transfer-group";
  }
  return "?";
}

const char* EvName(Ev ev) {
  static const char* const names[] = {"version",
                                      "sync-eio",
                                      "sync-einval",
                                      "sync-ok",
                                      "remount",
                                      "remount-reused",
                                      "remount-new",
                                      "remount-torn",
                                      "replug",
                                      "remount-at-sync",
                                      "take-watched",
                                      "take",
                                      "folder-away",
                                      "folder-back",
                                      "drive-away",
                                      "drive-back",
                                      "lose-events",
                                      "no-watch",
                                      "watch-ok",
                                      "kill",
                                      "kill-after-write",
                                      "kill-after-rename",
                                      "stop",
                                      "start",
                                      "power-cut",
                                      "power-cut-torn",
                                      "switch",
                                      "retry",
                                      "take-at-sync",
                                      "other",
                                      "other-replace",
                                      "power-cut-at-store-record",
                                      "data-eio",
                                      "data-ok",
                                      "drive-full",
                                      "drive-room",
                                      "kill-after-record",
                                      "kill-after-store-record",
                                      "kill-before-sync",
                                      "lazy-away-at-sync",
                                      "edit",
                                      "rename-away-back",
                                      "take-unsynced",
                                      "drive-away-kept",
                                      "drive-other"};
  static_assert(sizeof names / sizeof names[0] == std::size_t(Ev::kCount));
  return ev < Ev::kCount ? names[std::size_t(ev)] : "?";
}

void SetVerbose(bool on) { g_verbose = on; }

bool Parse(const std::string& text, Config* config, Sequence* seq) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string head = text.substr(0, colon);
  bool mode_found = false;
  for (Mode m : {Mode::kAppend, Mode::kNewName, Mode::kOverwrite, Mode::kGroup})
    if (head.rfind(ModeName(m), 0) == 0) {
      config->mode = m;
      mode_found = true;
    }
  if (!mode_found) return false;
  auto has = [&head](const char* what) { return head.find(what) != std::string::npos; };
  config->kernel = has("unique") ? Kernel::kUniqueMountIds : Kernel::kReusedMountIds;
  config->births = has("births coarse") ? Births::kCoarse
                   : has("no births")   ? Births::kNone
                                        : Births::kOwn;
  config->drive_named = !has("unnamed drive");
  config->names = has("two names") ? 2 : 1;
  config->instances = has("three instances") ? 3 : 2;
  config->compact = has("compact journal");
  seq->clear();
  std::size_t at = colon + 1;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    at = end;
    if (word.empty()) continue;
    bool found = false;
    for (int e = 0; e < int(Ev::kCount); ++e)
      if (word == EvName(Ev(e))) {
        seq->push_back(Ev(e));
        found = true;
      }
    if (!found) return false;
  }
  return true;
}

std::string Describe(const Config& config, const Sequence& seq) {
  std::string out =
      std::string(ModeName(config.mode)) +
      (config.kernel == Kernel::kUniqueMountIds ? ", unique mount ids" : ", mount ids reused");
  if (config.births == Births::kCoarse) out += ", births coarse";
  if (config.births == Births::kNone) out += ", no births";
  if (!config.drive_named) out += ", unnamed drive";
  if (config.names == 2) out += ", two names";
  if (config.instances == 3) out += ", three instances";
  if (config.compact) out += ", compact journal";
  out += ":";
  for (Ev ev : seq) out += std::string(" ") + EvName(ev);
  return out;
}

Outcome Run(const Config& config, const Sequence& seq) {
  Runner runner(config);
  for (Ev ev : seq) runner.Apply(ev);
  runner.Finish();
  return runner.Check();
}

Sequence Shrink(const Config& config, Sequence seq, Outcome* outcome) {
  *outcome = Run(config, seq);
  bool smaller = true;
  while (smaller && !outcome->ok) {
    smaller = false;
    for (std::size_t i = 0; i < seq.size(); ++i) {
      Sequence fewer = seq;
      fewer.erase(fewer.begin() + long(i));
      Outcome o = Run(config, fewer);
      if (!o.ok) {
        seq = fewer;
        *outcome = o;
        smaller = true;
        break;
      }
    }
  }
  return seq;
}

uint64_t ForEachSequence(int versions, int least, int most, const std::vector<Ev>& alphabet,
                         const std::function<void(uint64_t, const Sequence&)>& f) {
  uint64_t n = 0;
  Sequence seq;
  std::function<void(int, int)> grow = [&](int v_left, int e_left) {
    if (v_left == 0 && e_left == 0) {
      if (f) f(n, seq);
      ++n;
      return;
    }
    if (v_left > 0) {
      seq.push_back(Ev::kVersion);
      grow(v_left - 1, e_left);
      seq.pop_back();
    }
    if (e_left > 0) {
      for (Ev ev : alphabet) {
        if (!seq.empty() && seq.back() == ev) continue;
        seq.push_back(ev);
        grow(v_left, e_left - 1);
        seq.pop_back();
      }
    }
  };
  for (int k = least; k <= most; ++k) grow(versions, k);
  return n;
}

std::vector<Ev> FullAlphabet() {
  std::vector<Ev> all;
  for (int e = 1; e < int(Ev::kCount); ++e) all.push_back(Ev(e));
  return all;
}

std::vector<Ev> KillAlphabet() {
  return {Ev::kKill,
          Ev::kKillAfterWrite,
          Ev::kKillAfterRename,
          Ev::kKillAfterRecord,
          Ev::kKillAfterStoreRecord,
          Ev::kKillBeforeSync,
          Ev::kSyncEio,
          Ev::kTake,
          Ev::kPowerCut,
          Ev::kStop};
}

std::vector<Family> BoundedFamilies() {
  std::vector<Family> all;
  for (Kernel kernel : {Kernel::kReusedMountIds, Kernel::kUniqueMountIds})
    for (Mode mode : {Mode::kAppend, Mode::kNewName, Mode::kOverwrite, Mode::kGroup}) {
      const Config config{mode, kernel};
      // Every event, one or two of them, over two versions; one over three.
      // The world around them (birth times, a drive the system can name or
      // not, one or two names, two or three instances, a journal written
      // anew often) goes round from sequence to sequence.
      all.push_back({config, {}, 2, 0, 2, FullAlphabet(), true});
      all.push_back({config, {}, 3, 0, 1, FullAlphabet(), true});
    }
  // A kill at every step, with the syncs failing, a reader, a power cut
  // and a stop: every three of them over two versions.
  for (Mode mode : {Mode::kAppend, Mode::kOverwrite})
    all.push_back({{mode, Kernel::kReusedMountIds}, {}, 2, 3, 3, KillAlphabet(), true});
  // An append cut off by a kill, settled, the power failing as the next
  // store is recorded, and another data folder's program appending the same
  // bytes: every order of the four over three versions.
  all.push_back({{Mode::kAppend, Kernel::kReusedMountIds},
                 {},
                 3,
                 4,
                 4,
                 {Ev::kKillAfterWrite, Ev::kPowerCut, Ev::kPowerCutAtStoreRecord, Ev::kOther}});
  return all;
}

std::vector<Family> DeepFamilies() {
  std::vector<Family> all;
  for (Kernel kernel : {Kernel::kReusedMountIds, Kernel::kUniqueMountIds})
    for (Mode mode : {Mode::kAppend, Mode::kNewName, Mode::kOverwrite, Mode::kGroup}) {
      const Config config{mode, kernel};
      all.push_back({config, {}, 2, 3, 3, FullAlphabet(), true});
      all.push_back({config, {}, 3, 2, 2, FullAlphabet(), true});
    }
  return all;
}

Ran RunBounded(int shard, int shards, int report) {
  return RunFamilies(BoundedFamilies(), shard, shards, report);
}

Ran RunFamilies(const std::vector<Family>& families, int shard, int shards, int report) {
  Ran ran;
  uint64_t at = 0;
  for (const Family& f : families) {
    ForEachSequence(f.versions, f.least, f.most, f.alphabet, [&](uint64_t, const Sequence& body) {
      const uint64_t n = at++;
      if (n % uint64_t(shards) != uint64_t(shard)) return;
      Sequence seq = f.prefix;
      seq.insert(seq.end(), body.begin(), body.end());
      const Config config = FamilyConfig(f, n);
      ++ran.sequences;
      const Outcome o = Run(config, seq);
      if (o.ok) return;
      if (++ran.failed > uint64_t(report)) return;
      Outcome shrunk;
      const Sequence few = Shrink(config, seq, &shrunk);
      ran.failures.push_back(Describe(config, seq) + "\n  shrunk to " + Describe(config, few) +
                             "\n" + shrunk.problems);
    });
  }
  return ran;
}

namespace {
// The world around a sequence, by a number: each birth-time kind, a drive
// named or not, one or two names, two or three instances, a journal
// written anew often or not, in turn.
void VaryWorld(uint64_t r, Config* config) {
  config->births = Births(r % 3);
  config->drive_named = (r / 3) % 4 != 0;
  config->names = (r / 12) % 3 == 0 ? 2 : 1;
  config->instances = (r / 36) % 3 == 0 ? 3 : 2;
  config->compact = (r / 108) % 4 == 0;
}
}  // namespace

Config FamilyConfig(const Family& family, uint64_t n) {
  Config config = family.config;
  if (family.vary) VaryWorld(n, &config);
  return config;
}

Config RandomConfig(uint64_t s) {
  Config config;
  config.mode = Mode(s % 4);
  config.kernel = (s / 4) % 2 ? Kernel::kUniqueMountIds : Kernel::kReusedMountIds;
  VaryWorld(s / 8, &config);
  return config;
}

Sequence RandomSequence(uint64_t seed, int versions, int events, const std::vector<Ev>& alphabet) {
  // splitmix64: the same sequence from the same seed everywhere.
  uint64_t x = seed;
  auto next = [&x] {
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  Sequence seq(std::size_t(versions), Ev::kVersion);
  for (int e = 0; e < events; ++e) {
    const std::size_t at = std::size_t(next() % (seq.size() + 1));
    seq.insert(seq.begin() + long(at), alphabet[std::size_t(next() % alphabet.size())]);
  }
  return seq;
}

struct World::Impl {
  EngineSandbox box;
  std::shared_ptr<CCommLog> log = std::make_shared<CCommLog>();
  std::shared_ptr<Log> receiver = std::make_shared<Log>();
};

World::World() : impl_(new Impl) {
  impl_->log->Open(impl_->box.data() + "/model-commlog.txt");
  impl_->log->SetViewWnd(impl_->receiver);
  InstallCommLog(impl_->log);
  g_log = impl_->receiver.get();
}

World::~World() {
  g_log = nullptr;
  delete impl_;
}

}  // namespace tesseldesk::testing::spoolmodel
