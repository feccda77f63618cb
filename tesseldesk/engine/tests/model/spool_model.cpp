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
const std::string kName = "S.DAT";

// The system's texts the oracle looks for.
const std::string kStoredAgain =
    "保存したファイルが見つからないため、もう一度保存します（同じファイルが2つ保存されている場合が"
    "あります） ";
const std::string kRescuedHead = "ファイルコピーに失敗したため、";
const std::string kRescuedTail = "にファイルを保存します。";
const std::string kNotWatched = "フォルダを監視できないため";
const std::string kFolderWait = "受信フォルダを開けないため、保存の確認を待っています ";

std::string NoSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}
bool Under(const std::string& path, const std::string& folder) {
  return path.compare(0, folder.size(), folder) == 0;
}

// Whether `leaf` is one of the destination's names: S.DAT, S~n.DAT.
bool DestinationName(const std::string& leaf) {
  if (leaf == kName) return true;
  if (leaf.size() < 7 || leaf.compare(0, 2, "S~") != 0 ||
      leaf.compare(leaf.size() - 4, 4, ".DAT") != 0)
    return false;
  const std::string n = leaf.substr(2, leaf.size() - 6);
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Its number: 0 for S.DAT.
int NameNumber(const std::string& leaf) {
  return leaf == kName ? 0 : std::atoi(leaf.substr(2, leaf.size() - 6).c_str());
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
    const bool known = tag.size() >= 2 && (tag[0] == 'v' || tag[0] == 'o' || tag[0] == 'x') &&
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

// A version (or a transfer's file) whose terminal was told OK.
struct Told {
  std::string tag;
  int order = 0;
  uint64_t id = 0;     // its journal id (a page's version)
  std::string source;  // its file in a work folder (a transfer's)
  // The instance expected to watch its file (-1: none), and that
  // instance's life then; the instance that watched it last.
  int watcher = -1;
  uint64_t watcher_life = 0;
  int recorded = -1;
  // Events after which it may stand twice (the program could not see what
  // happened), and why.
  int excuses = 0;
  std::vector<std::string> why;
  bool needs_not_watched_line = false;
  bool unwatchable = false;  // no watch was to be had when it was to be watched
};

// A reader's take of a file the program watches: evidence once the
// watcher reads its events, none when it dies first.
struct PendingTake {
  std::size_t told;
  int instance;
  uint64_t life;
};

enum class Trigger {
  kNone,
  kKillAfterWrite,
  kKillAfterRename,
  kRemountAtSync,
  kTakeAtSync,
  kPowerCutAtStoreRecord,
};

class Runner {
 public:
  explicit Runner(const Config& config) : config_(config), use_(&fs_) {
    g_log->Clear();
    testing::ResetFolderWatches();
    testing::ForgetAllSaid();
    testing::ForgetRecvJournal();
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
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void Apply(Ev ev) {
    trace_ += std::string(EvName(ev)) + " ";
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
        Take();
        Tick();
        break;
      case Ev::kTake:
        Take();
        break;
      case Ev::kFolderAway:
        FolderAway();
        break;
      case Ev::kFolderBack:
        FolderBack();
        break;
      case Ev::kDriveAway:
        DriveAway();
        break;
      case Ev::kDriveBack:
        DriveBack();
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
        cur_ = 1 - cur_;
        Start(cur_);
        break;
      case Ev::kRetry:
        for (int i = 0; i < 2; ++i) {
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
      case Ev::kPowerCutAtStoreRecord:
        trigger_ = Trigger::kPowerCutAtStoreRecord;
        break;
      case Ev::kCount:
        break;
    }
  }

  // The faults end (the drive is plugged back, the folder moved back where
  // nothing took its name), what runs stops, and the program starts again
  // and lets its retries run.
  void Finish() {
    trace_ += "| end";
    if (trigger_ != Trigger::kRemountAtSync) trigger_ = Trigger::kNone;
    SetSyncs(0);
    fs_.SetWatchLimit(false);
    no_watch_ = false;
    DriveBack();
    FolderBack();
    for (int i = 0; i < 2; ++i) Stop(i);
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
    // Every file there is, once: where, what, and in which order it came.
    struct Delivered {
      std::string where;
      std::vector<std::string> tags;
      double when = 0;  // its place in the order of deliveries
      int number = 0;   // its name's number (new name)
      bool ordered = true;  // in the destination's order (not hidden, not rescued)
    };
    std::vector<Delivered> files;
    std::set<std::string> seen_paths;
    // (`out_of_reach`: hidden under a mount: what a store cut off left
    // there, the program cannot reach to mend.)
    auto add = [&](const std::string& where, const std::string& data, double when, int number,
                   bool ordered, bool out_of_reach = false) {
      bool whole = false;
      // Zeros a power cut or a remount left of an append cut off by a kill,
      // where another party had the file before the program could cut them
      // back, are not the program's to take away.
      std::string kept = data;
      if (zeros_excused_ || out_of_reach)
        kept.erase(std::remove(kept.begin(), kept.end(), '\0'), kept.end());
      std::vector<std::string> tags = Tags(kept, &whole);
      if (!whole) Problem(where + " holds bytes no version put there: " + Shown(data));
      files.push_back({where, tags, when, number, ordered});
    };
    for (const ModelFs::FileSeen& f : fs_.AllFiles()) {
      const std::string leaf = Leaf(f.path);
      if (leaf.size() > 4 && leaf[0] == '.' && leaf.compare(leaf.size() - 4, 4, ".tmp") == 0) {
        // (One a store cut off left in a folder since moved away, or hidden
        // under a mount, is out of the program's reach.)
        const bool reachable = !f.hidden && Under(f.path, kRoot) && !Under(f.path, kAway);
        if (reachable) Problem("a temp file is left behind: " + f.path);
        continue;
      }
      const std::string folder = f.path.substr(0, f.path.size() - leaf.size());
      if (Under(folder, kData) || Under(folder, kData2)) {
        const std::string rel = folder.substr(Under(folder, kData) ? kData.size() : kData2.size());
        if (rel.rfind("_spool/", 0) == 0) {
          if (leaf != "journal" && leaf != "lock" && leaf != "turn")
            Problem("left in the spool: " + f.path);
          continue;
        }
        if (rel.size() == 26 && rel[14] == '_') {
          if (said.count(kRescuedHead + f.path + kRescuedTail) == 0)
            Problem("a rescued copy no log line names: " + f.path);
          add(f.path, f.data, 0, 0, false);
          continue;
        }
        continue;
      }
      if (Under(folder, kIn)) continue;
      if (Under(folder, kTemp)) {
        Problem("left in the temp folder: " + f.path);
        continue;
      }
      // The drive's folders, where it is mounted or not (or where they
      // were made while it was away).
      const std::string in_folder = Leaf(NoSlash(folder));
      if (in_folder == "other") continue;
      const bool where_it_is = !f.hidden && f.fs == drive_ && !drive_away_;
      if (in_folder == "taken") {
        // "<n>_<name>": the import job's n-th take.
        const int n = std::atoi(leaf.c_str());
        const std::string name = leaf.substr(leaf.find('_') + 1);
        add(f.path, f.data, n, NameNumber(name), where_it_is);
        continue;
      }
      if (in_folder == "away") {
        add(f.path, f.data, away_when_[f.fs], NameNumber(leaf), where_it_is);
        continue;
      }
      if (in_folder == "recv" && DestinationName(leaf)) {
        add(f.path, f.data, 1e9, NameNumber(leaf), where_it_is, f.hidden);
        continue;
      }
      Problem("a file no one put there: " + f.path + " " + Shown(f.data));
    }
    for (const auto& [when, data] : replaced_) add("(replaced by another program)", data, when, 0, true);
    std::map<std::string, int> copies;
    for (const Delivered& d : files)
      for (const std::string& t : d.tags) ++copies[t];
    const bool replaces = config_.mode == Mode::kOverwrite || config_.mode == Mode::kGroup;
    // The log's word that a second copy may stand.
    bool again_said = false;
    for (const std::string& line : log)
      if (line.rfind(kStoredAgain, 0) == 0 && DestinationName(Leaf(line)) &&
          Under(line.substr(kStoredAgain.size()), kRoot))
        again_said = true;

    int last_delivered = 0;
    for (const Told& t : told_)
      if (copies[t.tag] > 0) last_delivered = std::max(last_delivered, t.order);
    for (const Told& t : told_) {
      const int n = copies[t.tag] - other_copies_[t.tag];
      if (n < 1 && ambiguous_.count(t.tag) > 0 && copies[t.tag] > 0) continue;
      if (n < 1 && !(replaces && last_delivered > t.order))
        Problem(t.tag + " was told OK and is not delivered");
      if (n > 1) {
        std::string why;
        for (const std::string& w : t.why) why += " " + w;
        if (t.excuses < n - 1)
          Problem(t.tag + " is delivered " + std::to_string(n) +
                  " times, though the program could see what happened" +
                  (why.empty() ? "" : " (it could not:" + why + ")"));
        else if (!again_said)
          Problem(t.tag + " is delivered " + std::to_string(n) + " times and the log never says so");

      }
    }
    if (replaces && !told_.empty() && copies[told_.back().tag] == 0)
      Problem(told_.back().tag + ", the last version, is not delivered");
    // Another program's file at the name: a later store of an overwrite
    // replaces it (a version stored again over it where the program could
    // not see it put there stands twice, as checked above); nothing else
    // takes it away.
    if (!replaces)
      for (const auto& [tag, o] : other_files_)
        if (copies[tag] < 1) Problem(tag + ", another program's file, is gone");
    // In the order told: within each file, and from file to file in the
    // order they came.
    std::map<std::string, int> order;
    for (const Told& t : told_) order[t.tag] = t.order;
    std::vector<const Delivered*> stream;
    for (const Delivered& d : files)
      if (d.ordered) stream.push_back(&d);
    std::stable_sort(stream.begin(), stream.end(), [](const Delivered* a, const Delivered* b) {
      return a->when != b->when ? a->when < b->when : a->number < b->number;
    });
    struct Item {
      int order;
      std::string tag, where;
    };
    std::vector<Item> items;
    std::set<std::string> twice;  // stored again where the program could not see
    for (const Told& t : told_)
      if (t.excuses > 0) twice.insert(t.tag);
    for (const Delivered* d : stream)
      for (const std::string& tag : d->tags) {
        auto o = order.find(tag);
        // An overwrite stored again where the program could not see that
        // it was delivered comes again, out of order; the last version
        // stands last all the same (below).
        if (o != order.end() && !(replaces && twice.count(tag) > 0))
          items.push_back({o->second, tag, d->where});
      }
    // Another data folder's copies of a version's bytes may come anywhere:
    // the stream holds the program's in order when some choice of them
    // leaves the rest in order.
    std::map<std::string, int> spare = other_copies_;
    std::string out_of_order;
    std::function<bool(std::size_t, int)> fits = [&](std::size_t at, int last) {
      if (at == items.size()) return true;
      const Item& it = items[at];
      if (it.order >= last && fits(at + 1, it.order)) return true;
      if (spare[it.tag] > 0) {
        --spare[it.tag];
        const bool ok = fits(at + 1, last);
        ++spare[it.tag];
        if (ok) return true;
      }
      if (out_of_order.empty() && it.order < last)
        out_of_order = it.tag + " (" + it.where + ") came after a version told later";
      return false;
    };
    if (!fits(0, 0))
      Problem(out_of_order.empty() ? "the versions are not in the order told" : out_of_order);
    // An overwrite ends with the last version not rescued.
    if (replaces && !stream.empty()) {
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
        if (t.order > at_end && rescued[t.tag] == 0 && copies[t.tag] > 0)
          Problem(last_file->where + " ends with a version older than " + t.tag);
    }
    Outcome out;
    out.ok = problems_.empty();
    for (const std::string& p : problems_) out.problems += p + "\n";
    if (!out.ok || g_verbose) {
      out.problems += "  what happened: " + trace_ + "\n  the log:\n";
      for (const std::string& line : log) out.problems += "    " + line + "\n";
      if (g_verbose) {
        const std::optional<std::string> journal = fs_.Read(kData + "_spool/journal");
        out.problems += "  the journal:\n" + journal.value_or("") ;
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

  void Lay() {
    Internal in(this);
    for (const std::string& f : {kData, kData2, kTemp, kIn, kMnt, kDrive + "/"})
      if (!MakeFolder(f)) Problem("cannot lay out " + f);
    drive_ = fs_.NewFileSystem(config_.kernel == Kernel::kUniqueMountIds
                                   ? ModelFs::Tags::kUnique
                                   : ModelFs::Tags::kReused);
    if (!fs_.Mount(drive_, kDrive)) Problem("cannot mount the drive");
    for (const std::string& f : {kRecv, kTaken, kOtherIn})
      if (!MakeFolder(f)) Problem("cannot lay out " + f);
    OpenObserver();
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

  void Remount(const ModelFs::Remounting& how) {
    if (drive_away_) return;
    Internal in(this);
    fs_.Remount(kDrive, how);
    VoidWatches();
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
    operating_ = i;
    f();
    operating_ = -1;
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
        Problem("the journal cannot be opened (" + std::to_string(error) + ")");
        return;
      }
      life_[i] = next_life_++;
    }
    Op(i, [&] { RecoverIn(*inst_[i]); });
  }

  // Killed: what it did not read of its watches is lost, and what it
  // remembered having said.
  void Die(int i) {
    if (!inst_[i]) return;
    testing::ForgetAllSaid();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->instance != i) {
        ++it;
        continue;
      }
      Excuse(told_[it->told], "its watcher died before reading the take");
      it = pending_.erase(it);
    }
    Internal in(this);
    inst_[i].reset();
  }

  void Stop(int i) {
    if (!inst_[i]) return;
    {
      Internal in(this);
      RetireJournal(*inst_[i]);
    }
    // Its watches were read before it went; the others' too.
    OverflowRead();
    ReadAll();
    Internal in(this);
    inst_[i].reset();
  }

  void PowerCut(bool torn) {
    for (std::size_t v : seen_)
      Excuse(told_[v], "its take was seen, but the power failed before a sync made it last");
    seen_.clear();
    for (int i = 0; i < 2; ++i) Die(i);
    Internal in(this);
    observer_.reset();
    fs_.PowerCut(torn);
    lost_from_.reset();
    testing::ResetFolderWatches();
    VoidWatches();
    trigger_ = Trigger::kNone;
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

  void Version() {
    Start(cur_);
    if (!inst_[cur_]) return;
    const int k = ++versions_;
    const std::string tag = "v" + std::to_string(k);
    const std::string file = kIn + tag;
    std::optional<SpooledVersion> v;
    {
      Internal in(this);
      Put(file, tag + ";", false);
      VersionMeta meta;
      meta.name = kName;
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
        req.destination = kRecv + kName;
        req.mode = kSameFileOverwrite;
        reqs.push_back(req);
      }
      // The files last in their work folder: the transfer has them.
      if (!SyncFolder(*work) || !SyncFolder(kTemp)) return;
    }
    for (const StoreRequest& req : reqs) {
      Told t;
      t.tag = Leaf(req.source).substr(0, Leaf(req.source).size() - 4);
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

  // The told versions in `data` (a file another party replaced) left their
  // name.
  void Replaced(const std::optional<std::string>& data, const std::string& how) {
    bool whole = false;
    for (const std::string& t : Tags(data.value_or(""), &whole))
      for (std::size_t v = 0; v < told_.size(); ++v)
        if (told_[v].tag == t) Taken(v, how);
  }

  // A program of another data folder receives a version and stores it into
  // the same receive folder: appended, with the bytes of the last version
  // told (the same file sent twice); else a file of its own. Its file
  // system keeps what it stores.
  void Other() {
    if (config_.mode == Mode::kAppend && told_.empty()) return;
    Internal in(this);
    Observe(-1);
    std::string tag = config_.mode == Mode::kAppend ? told_.back().tag
                                                    : "x" + std::to_string(others_ + 1);
    if (config_.mode == Mode::kAppend && !open_.empty()) tag = told_[open_.begin()->first].tag;
    int error = 0;
    other_ = RecvJournal::Open(kData2, &error);
    if (!other_) return;
    const std::string source = kOtherIn + tag + "." + std::to_string(++others_);
    if (!Put(source, tag + ";", true)) return;
    StoreOutcome outcome = StoreOutcome::kKept;
    const std::optional<std::string> before = fs_.Read(kRecv + kName);
    Touched();
    // The same bytes appended where the program's own store of them was cut
    // off, not settled: nothing tells the two apart.
    for (const auto& [v, owner] : open_)
      if (told_[v].tag == tag && ended_.count(open_ids_[v]) == 0) ambiguous_.insert(tag);
    fs_.FailFolderSyncs(kRecv, 0);
    internal_ = false;
    operating_ = 2;
    StoreReceivedFileIn(other_.get(), source, kRecv + kName,
                        config_.mode == Mode::kAppend    ? kSameFileAppend
                        : config_.mode == Mode::kNewName ? kSameFileNewName
                                                         : kSameFileOverwrite,
                        &error, nullptr, &outcome);
    operating_ = -1;
    internal_ = true;
    // (The folder it stored into lasts, whoever made it.)
    SyncFolder(kDrive + "/");
    fs_.FailFolderSyncs(kRecv, sync_error_);
    if (outcome == StoreOutcome::kStored || outcome == StoreOutcome::kRescued) ++other_copies_[tag];
    // An overwrite of its delivers what it replaced.
    if (outcome == StoreOutcome::kStored && before &&
        (config_.mode == Mode::kOverwrite || config_.mode == Mode::kGroup)) {
      replaced_.push_back({++takes_, *before});
      Replaced(before, "replaced by another program's store");
    }
    RetireJournal(*other_);
    other_.reset();
  }

  // Another program renames a file of its own onto the destination.
  void OtherReplace() {
    Internal in(this);
    const std::string tag = "o" + std::to_string(++others_);
    const std::string source = kOtherIn + tag;
    if (!Put(source, tag + ";", true) || !fs_.IsFolder(kRecv)) return;
    Touched();
    // What it replaces was delivered to it.
    const std::optional<std::string> before = fs_.Read(kRecv + kName);
    if (fs_.Rename(source, kRecv + kName) != 0) return;
    if (before) replaced_.push_back({++takes_, *before});
    // Its own file lasts (its file system keeps it, whatever the program's
    // syncs meet).
    fs_.FailFolderSyncs(kRecv, 0);
    SyncFolder(kRecv);
    SyncFolder(kDrive + "/");
    fs_.FailFolderSyncs(kRecv, sync_error_);
    other_files_[tag].told_before = int(told_.size());
    Replaced(before, "replaced by another program");
  }

  // ------------------------------------------------------- the import job

  // The import job takes the destination's files.
  void Take() {
    Internal in(this);
    if (!fs_.IsFolder(kRecv)) return;
    Observe(-1);
    std::vector<std::string> names = fs_.List(kRecv);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return NameNumber(a) < NameNumber(b);
    });
    const int batch = ++takes_;
    Touched();
    for (const std::string& n : names) {
      if (!DestinationName(n)) continue;
      const std::optional<std::string> data = fs_.Read(kRecv + n);
      char head[16];
      std::snprintf(head, sizeof head, "%03d_", batch);
      if (fs_.Rename(kRecv + n, kTaken + head + n) != 0) continue;
      // (Zeros a torn loss left before a version's bytes are no version's.)
      std::string got = data.value_or("");
      got.erase(std::remove(got.begin(), got.end(), '\0'), got.end());
      bool whole = false;
      for (const std::string& tag : Tags(got, &whole))
        for (std::size_t v = 0; v < told_.size(); ++v)
          if (told_[v].tag == tag) Taken(v, "taken");
    }
    SyncFolder(kTaken);
  }

  // Version `v`'s file left its name by another party's doing (the model
  // knows what is at risk: Observe(-1) first).
  void Taken(std::size_t v, const std::string& how) {
    Told& t = told_[v];
    if (!AtRisk(v)) return;
    // In the middle of its own store: watched from its rename, unless no
    // watch was to be had.
    auto open = open_.find(v);
    if (open != open_.end()) {
      const int i = operating_;
      if (i >= 0 && i < 2 && inst_[i] && inst_[i]->owner() == open->second && !frozen_) {
        if (lost_from_) {
          Excuse(t, how + " while its store ran, and the watches lost their events");
          return;
        }
        if (no_watch_) {
          t.needs_not_watched_line = true;
          Excuse(t, how + " while its store ran, and no watch was to be had");
          return;
        }
        pending_.push_back({v, i, life_[i]});
        return;
      }
      Excuse(t, how + " while its store was cut off");
      return;
    }
    if (t.unwatchable && !Alive(t.watcher, t.watcher_life)) {
      t.needs_not_watched_line = true;
      Excuse(t, how + " while no watch was to be had");
      return;
    }
    if (!Alive(t.watcher, t.watcher_life)) {
      Excuse(t, how + " while no instance watched it");
      return;
    }
    if (lost_from_) {
      Excuse(t, how + " while the watches lost their events");
      return;
    }
    pending_.push_back({v, t.watcher, t.watcher_life});
  }

  // Events were lost: until the overflow that says so has been read, what
  // a watch hears is lost too; once it is read, every watch knows its
  // evidence is void.
  void OverflowRead() {
    if (!lost_from_) return;
    const std::vector<ModelFs::Event> events = fs_.Events();
    for (std::size_t e = *lost_from_; e < events.size(); ++e) {
      if (!(events[e].mask & IN_Q_OVERFLOW) || events[e].fate != ModelFs::Event::Fate::kRead)
        continue;
      lost_from_.reset();
      VoidWatches();
      return;
    }
  }

  void Excuse(Told& t, const std::string& why) {
    ++t.excuses;
    t.why.push_back(why);
  }

  void FolderAway() {
    Internal in(this);
    if (!fs_.IsFolder(kRecv) || fs_.IsFolder(kAway)) return;
    Touched();
    if (fs_.Rename(NoSlash(kRecv), NoSlash(kAway)) != 0) return;
    SyncFolder(kDrive + "/");  // the operator's move lasts
    away_when_[drive_away_ ? 0 : drive_] = takes_ + 0.5;
    for (std::size_t v = 0; v < told_.size(); ++v)
      if (AtRisk(v)) Excuse(told_[v], "its folder was moved away");
    VoidWatches();
  }

  void FolderBack() {
    Internal in(this);
    if (!fs_.IsFolder(kAway) || fs_.IsFolder(kRecv)) return;
    if (fs_.Rename(NoSlash(kAway), NoSlash(kRecv)) != 0) return;
    SyncFolder(kDrive + "/");
    VoidWatches();
  }

  void DriveAway() {
    if (drive_away_) return;
    Internal in(this);
    Observe(-1);
    Touched();
    if (!fs_.Unmount(kDrive, ModelFs::Loss::kDrop)) return;
    // What of it lasted went with the drive, out of the program's sight.
    for (std::size_t v = 0; v < told_.size(); ++v)
      if (AtRisk(v)) Excuse(told_[v], "its drive was pulled");
    fs_.Rmdir(kDrive);
    SyncFolder(kMnt);
    drive_away_ = true;
    if (trigger_ == Trigger::kRemountAtSync) trigger_ = Trigger::kNone;
    VoidWatches();
  }

  void DriveBack() {
    if (!drive_away_) return;
    Internal in(this);
    if (!fs_.IsFolder(kDrive) && !MakeFolder(kDrive + "/")) return;
    Observe(-1);
    if (!fs_.Mount(drive_, kDrive)) return;
    drive_away_ = false;
    // What was stored meanwhile in the folder the drive now hides is out of
    // the program's sight.
    for (std::size_t v = 0; v < told_.size(); ++v)
      if (AtRisk(v)) Excuse(told_[v], "hidden under the drive plugged back");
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
      // A store whose folder is gone waits for it, and the log says so,
      // naming the folder.
      if (!fs_.IsFolder(kRecv) && !FolderWaitSaid())
        Problem("a store of " + t.tag + " waits for its folder and the log never says so");
      if (!s->unconfirmed || Alive(t.watcher, t.watcher_life)) continue;
      // Another instance alive that watched it last judges it.
      if (t.recorded >= 0 && t.recorded != i && inst_[t.recorded]) continue;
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
    for (int i = 0; i < 2; ++i)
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
      if (line.rfind(kFolderWait, 0) == 0 && line.find(kRecv) != std::string::npos) return true;
    return false;
  }
  static bool NotWatchedSaid() {
    for (const std::string& line : g_log->Texts())
      if (line.rfind(kNotWatched, 0) == 0) return true;
    return false;
  }

  // Instance `i` read its watches: the takes it watched are evidence,
  // recorded; they last once a sync of the folder works in the same boot.
  void Read(int i) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->instance != i || !Alive(i, it->life)) {
        ++it;
        continue;
      }
      seen_.push_back(it->told);
      it = pending_.erase(it);
    }
  }
  // A call made while the folder's syncs work: the takes seen last.
  void Lasts() {
    if (sync_error_ != EIO && !drive_away_) seen_.clear();
  }
  void ReadAll() {
    for (int i = 0; i < 2; ++i) Read(i);
  }

  // ------------------------------------------------------------- triggers

  // Whether the journal's last line (written, its sync under way) is a
  // store's intent.
  bool LastJournalLineIsStore() const {
    const std::optional<std::string> j = fs_.Read(kData + "_spool/journal");
    if (!j || j->size() < 2) return false;
    const std::size_t start = j->rfind('\n', j->size() - 2);
    return j->compare(start == std::string::npos ? 0 : start + 1, 2, "S ") == 0;
  }

  void Before(const ModelFs::CallInfo& c) {
    if (internal_) return;
    if (freeze_next_) {
      freeze_next_ = false;
      frozen_ = true;
      g_log->Mute(true);
      fs_.Freeze(true);
      return;
    }
    const bool into_recv_folder = NoSlash(c.path) == NoSlash(kRecv);
    switch (trigger_) {
      case Trigger::kNone:
        return;
      case Trigger::kKillAfterWrite:
        if (operating_ >= 0 && operating_ < 2 && c.op == "Write" && Under(c.path, kRecv)) {
          trigger_ = Trigger::kNone;
          freeze_next_ = true;
        }
        return;
      case Trigger::kKillAfterRename:
        if (operating_ >= 0 && operating_ < 2 &&
            (c.op == "Rename" || c.op == "RenameNoReplace") && Under(c.to, kRecv)) {
          trigger_ = Trigger::kNone;
          freeze_next_ = true;
        }
        return;
      case Trigger::kRemountAtSync:
        if (c.op == "Open" && into_recv_folder && (c.flags & O_DIRECTORY)) {
          trigger_ = Trigger::kNone;
                trace_ += "(remounted) ";
          Remount({ModelFs::Loss::kDrop, ModelFs::Numbers::kKept});
        }
        return;
      case Trigger::kPowerCutAtStoreRecord:
        if (operating_ >= 0 && operating_ < 2 && (c.op == "Fsync" || c.op == "Fdatasync") &&
            c.path == kData + "_spool/journal" && LastJournalLineIsStore()) {
          // Nothing after this lasts, nor happens: the machine is off.
          trigger_ = Trigger::kNone;
          cut_in_op_ = true;
          frozen_ = true;
          g_log->Mute(true);
          fs_.Freeze(true);
        }
        return;
      case Trigger::kTakeAtSync:
        if ((c.op == "Fsync" || c.op == "Fdatasync") && into_recv_folder) {
          trigger_ = Trigger::kNone;
          trace_ += "(taken) ";
          Take();
        }
        return;
    }
  }

  Config config_;
  ModelFs fs_;
  UseFs use_;
  int drive_ = 0;
  std::shared_ptr<RecvJournal> inst_[2];
  std::shared_ptr<RecvJournal> other_;
  std::shared_ptr<RecvJournal> observer_;
  uint64_t life_[2] = {0, 0};
  uint64_t next_life_ = 1;
  int cur_ = 0;
  int versions_ = 0;
  int others_ = 0;
  int takes_ = 0;
  std::map<int, double> away_when_;  // each file system's folder moved away: when
  int sync_error_ = 0;
  bool no_watch_ = false;
  bool drive_away_ = false;
  std::optional<uint64_t> lost_from_;  // events lost from this mark on, not yet read
  // A torn loss came while a store was cut off by a kill; another party had
  // a file while one was (its bytes went with it, unsynced).
  bool torn_ = false;
  bool touched_ = false;
  bool zeros_excused_ = false;  // ... and another party took or changed the file meanwhile
  Trigger trigger_ = Trigger::kNone;
  bool internal_ = false;
  bool freeze_next_ = false;
  bool frozen_ = false;
  bool cut_in_op_ = false;  // the freeze is a power cut's
  int operating_ = -1;
  std::vector<Told> told_;
  std::set<std::size_t> at_risk_;
  std::map<std::size_t, std::string> open_;  // ... of them, stores not ended at all: their owners
  std::map<std::size_t, uint64_t> open_ids_;  // ... and those stores' ids
  std::set<uint64_t> stores_seen_;            // the stores the journal named at the last look
  std::set<uint64_t> ended_;                  // stores whose end the journal once recorded
  std::vector<PendingTake> pending_;
  std::vector<std::size_t> seen_;  // takes seen and recorded, not made to last yet
  std::map<std::string, int> other_copies_;  // a told version's bytes another program stored
  std::set<std::string> ambiguous_;          // ... where the program's own store of them was cut off
  // Another program's files put at the name.
  struct OtherFile {
    int told_before = 0;  // versions told before it
  };
  std::map<std::string, OtherFile> other_files_;
  std::vector<std::pair<int, std::string>> replaced_;  // what they replaced, when
  std::vector<std::string> problems_;
  std::string trace_;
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
  static const char* const names[] = {
      "version",        "sync-eio",      "sync-einval", "sync-ok",       "remount",
      "remount-reused", "remount-new",   "remount-torn", "replug",       "remount-at-sync",
      "take-watched",   "take",          "folder-away", "folder-back",   "drive-away",
      "drive-back",     "lose-events",   "no-watch",    "watch-ok",      "kill",
      "kill-after-write", "kill-after-rename", "stop",  "start",         "power-cut",
      "power-cut-torn", "switch",        "retry",       "take-at-sync",  "other",
      "other-replace",  "power-cut-at-store-record"};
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
  config->kernel = head.find("unique") != std::string::npos ? Kernel::kUniqueMountIds
                                                           : Kernel::kReusedMountIds;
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
  std::string out = std::string(ModeName(config.mode)) +
                    (config.kernel == Kernel::kUniqueMountIds ? ", unique mount ids:"
                                                              : ", mount ids reused:");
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

std::vector<Ev> BoundedAlphabet() {
  return {Ev::kSyncOk,         Ev::kRemountKept,     Ev::kRemountReused,   Ev::kRemountNew,
          Ev::kRemountTorn,    Ev::kReplug,          Ev::kRemountAtSync,   Ev::kTakeWatched,
          Ev::kTake,           Ev::kTakeAtSync,      Ev::kFolderAway,      Ev::kDriveAway,
          Ev::kLoseEvents,     Ev::kNoWatch,         Ev::kKill,            Ev::kKillAfterWrite,
          Ev::kKillAfterRename, Ev::kStop,           Ev::kPowerCut,        Ev::kPowerCutTorn,
          Ev::kSwitch,         Ev::kOther,           Ev::kOtherReplace};
}

std::vector<Ev> CoreAlphabet() {
  return {Ev::kSyncOk, Ev::kRemountKept, Ev::kTakeWatched, Ev::kTake,
          Ev::kKill,   Ev::kStop,        Ev::kSwitch,      Ev::kPowerCut};
}

std::vector<Ev> FullAlphabet() {
  std::vector<Ev> all;
  for (int e = 1; e < int(Ev::kCount); ++e) all.push_back(Ev(e));
  return all;
}

std::vector<Family> BoundedFamilies() {
  std::vector<Family> all;
  for (Mode mode : {Mode::kAppend, Mode::kNewName, Mode::kOverwrite, Mode::kGroup}) {
    const Config config{mode, Kernel::kReusedMountIds};
    for (const Sequence& prefix : {Sequence{Ev::kSyncEio}, Sequence{}}) {
      all.push_back({config, prefix, 2, 0, 2, BoundedAlphabet()});
      all.push_back({config, prefix, 3, 0, 1, BoundedAlphabet()});
    }
    all.push_back({config, {Ev::kSyncEio}, 2, 3, 3, CoreAlphabet()});
  }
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
  for (Mode mode : {Mode::kAppend, Mode::kNewName, Mode::kOverwrite, Mode::kGroup}) {
    const Config config{mode, Kernel::kReusedMountIds};
    for (const Sequence& prefix : {Sequence{Ev::kSyncEio}, Sequence{}}) {
      all.push_back({config, prefix, 2, 3, 3, BoundedAlphabet()});
      all.push_back({config, prefix, 3, 2, 2, BoundedAlphabet()});
    }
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
      if (at++ % uint64_t(shards) != uint64_t(shard)) return;
      Sequence seq = f.prefix;
      seq.insert(seq.end(), body.begin(), body.end());
      ++ran.sequences;
      const Outcome o = Run(f.config, seq);
      if (o.ok) return;
      if (++ran.failed > uint64_t(report)) return;
      Outcome shrunk;
      const Sequence few = Shrink(f.config, seq, &shrunk);
      ran.failures.push_back(Describe(f.config, seq) + "\n  shrunk to " + Describe(f.config, few) +
                             "\n" + shrunk.problems);
    });
  }
  return ran;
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
