#include "tesseldesk/engine/recv_spool.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/ini_profile.h"
#include "platform/string_table.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/engine_strings.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/recv_folder.h"
#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/recv_wait.h"
#include "tesseldesk/engine/recv_watch.h"

namespace tesseldesk {
namespace {

// Our own log texts (the system has none for these).
constexpr char kSpoolUnavailableText[] =
    "受信ファイルの一時保存フォルダを用意できませんでした %1 (%2)";
constexpr char kTakenOverText[] =
    "前回終了できなかった受信処理を引き継ぎました（ファイル%1件：保存%2件、退避%3件、未処理%4件）";

// How often waiting versions are tried again while nothing else stores.
std::atomic<std::chrono::milliseconds::rep> g_retry_ms{30000};
// ... and how soon when a version waits for a file another process locks.
constexpr std::chrono::seconds kLockedRetry{1};
// How often the retries look for an owner that died (its leftovers are
// settled and stored at once).
std::atomic<std::chrono::milliseconds::rep> g_watch_ms{1000};
// How long a page waits for the turn before its version waits in the spool
// for whoever holds it (or the retries).
constexpr std::chrono::seconds kVersionTurnWait{10};
// A start that finds the turn held goes on: the holder stores what waits,
// and the retries settle what is left.
constexpr std::chrono::seconds kStartTurnWait{2};
// A retry that finds the turn held leaves it to its holder.
constexpr std::chrono::seconds kRetryTurnWait{2};
// A transfer's store waits for its turn (another process storing) at most
// this long; its file is then kept where it is.
constexpr std::chrono::minutes kDirectTurnWait{10};
// ... and for a destination another process locks (a reader).
constexpr std::chrono::seconds kDirectLockWait{30};
// The end of an owner settles what its watches saw if the turn comes
// within this (another store holding it settles it then).
constexpr std::chrono::seconds kRetireTurnWait{2};
// Once the program stops, runs over the waiting versions go on this long,
// then end after the store under way (what is left waits in the spool).
constexpr std::chrono::seconds kStopStoreGrace{3};

void Log(const std::string& text) { WriteCommLog(kLogSummary, 0, text, 0); }

std::mutex g_journal_mu;
std::shared_ptr<RecvJournal> g_journal;
std::string g_unavailable_logged;  // the data folder whose failure was logged

// A version waits for a file another process locks, or for the drive of
// its receive folder: the retries come soon.
std::atomic<bool> g_locked_waits{false};
// Until when a page's store takes one try for the turn (its steady-clock
// count): a page's wait for it failed a moment ago.
std::atomic<std::chrono::steady_clock::rep> g_turn_stuck_until{0};

// The pages' windows of versions they took, until StoreVersion returns.
std::mutex g_windows_mu;
std::map<std::pair<std::string, uint64_t>, ErrTextReceiver*> g_windows;

ErrTextReceiver* WindowOf(const RecvJournal& journal, uint64_t id) {
  std::lock_guard<std::mutex> lock(g_windows_mu);
  auto it = g_windows.find({journal.root(), id});
  return it == g_windows.end() ? nullptr : it->second;
}

void ForgetWindow(const RecvJournal& journal, uint64_t id) {
  std::lock_guard<std::mutex> lock(g_windows_mu);
  g_windows.erase({journal.root(), id});
}

// The temp roots this process made work folders in.
std::mutex g_roots_mu;
std::set<std::string> g_roots;

// Where the work folders of sessions may lie: the system's temp folder, the
// one the settings name, and those this process used.
std::vector<std::string> TempRoots() {
  std::vector<std::string> roots = {SystemTempFolder()};
  const std::string profile = ProfilePath();
  std::string text;
  if (!profile.empty() && recvfs::ReadFile(profile, &text)) {
    const std::string configured =
        qk::ini::Snapshot::FromText(text).GetString("SystemParam", "TempFolder");
    if (!configured.empty()) roots.push_back(AddBackslash(configured));
  }
  std::lock_guard<std::mutex> lock(g_roots_mu);
  roots.insert(roots.end(), g_roots.begin(), g_roots.end());
  return roots;
}

// A version's place in the order, for one run over the waiting versions.
struct QueueRun {
  bool retry_all = false;  // kept versions are tried again wherever they go
  // Only the versions for these (a transfer's stores), when any.
  std::set<std::string> only_destinations;
  const std::atomic<bool>* stop = nullptr;  // the retries' stop
  std::map<uint64_t, StoreOutcome> outcomes;

  // The run ends after the store under way.
  bool Stopped() const {
    return (stop != nullptr && stop->load()) ||
           (ReceivedFileStopping() && ReceivedFileStopAge() >= kStopStoreGrace);
  }
};

void TellKeptBehind(RecvJournal& journal, const JournalVersion& v, const std::string& destination) {
  if (v.kept) return;
  std::string text = qk::strings::FormatPositional(kKeptVersionText, {destination});
  Log(text);
  PostTransErrText(text, WindowOf(journal, v.version.id));
  journal.MarkKept(v.version.id);
}

// Stores the waiting versions in the order taken: a version whose
// destination waits for an earlier one (kept, or held by a store that is
// not settled) waits behind it; a kept version is tried again when a new
// one goes to its folder, or by a run that tries them all.
// REQUIRES: `turn` is held, with a journal.
void RunQueue(StoreTurn& turn, QueueRun* run) {
  RecvJournal& journal = *turn.journal();
  SettleReport settle;
  SettleStores(turn, &settle);
  if (settle.locked > 0 || settle.away > 0) g_locked_waits = true;
  std::set<uint64_t> tried;
  std::set<std::string> waiting;
  for (;;) {
    JournalState st;
    if (!journal.State(&st)) return;
    std::set<std::string> fresh;  // folders a version not kept goes to
    std::map<uint64_t, std::string> destinations;
    for (const auto& [id, v] : st.versions) {
      if (v.done) continue;
      std::optional<std::string> dest = DestinationOf(v.version);
      if (!dest) continue;
      destinations[id] = *dest;
      if (!v.kept && v.store == 0 && tried.count(id) == 0) fresh.insert(FolderOf(*dest));
    }
    bool stored_one = false;
    for (const auto& [id, v] : st.versions) {
      if (v.done) continue;
      if (run->Stopped()) return;
      auto d = destinations.find(id);
      if (d == destinations.end()) {
        // Never spooled for a name the work folder refused.
        if (!v.kept) {
          Log(qk::strings::Printf(EngineText(kStrOpenFailed).c_str(),
                                  DisplayName(v.version.meta.name, v.version.meta.encoding).c_str(),
                                  EINVAL));
          journal.MarkKept(id);
        }
        continue;
      }
      const std::string& dest = d->second;
      if (!run->only_destinations.empty() && run->only_destinations.count(dest) == 0) continue;
      if (v.store != 0) {
        // Held by its store, not settled or not confirmed yet: what follows
        // for the file waits for it (versions of one file are stored and
        // confirmed in the order told, also when one is put back).
        waiting.insert(dest);
        continue;
      }
      if (tried.count(id) > 0) {
        waiting.insert(dest);  // tried in this run already
        continue;
      }
      if (waiting.count(dest) > 0 || DestinationHeld(st, dest)) {
        TellKeptBehind(journal, v, dest);
        waiting.insert(dest);
        continue;
      }
      if (v.kept && !run->retry_all && fresh.count(FolderOf(dest)) == 0) {
        waiting.insert(dest);
        continue;
      }
      tried.insert(id);
      StoreRequest req;
      req.source = v.version.path;
      req.destination = dest;
      req.mode = v.version.meta.same_file_mode;
      req.version = id;
      req.window = WindowOf(journal, id);
      req.kept_report = KeptReport::kWillStore;
      req.retry = v.kept;
      const StoreResult r = StoreFile(turn, req);
      run->outcomes[id] = r.outcome;
      if (r.locked || r.away) g_locked_waits = true;
      if (r.outcome == StoreOutcome::kNoSource) {
        journal.VersionGone(id);  // its file is not there: nothing to store
      } else if (r.outcome == StoreOutcome::kKept) {
        if (!v.kept) journal.MarkKept(id);
        waiting.insert(dest);
      }
      stored_one = true;
      break;  // the journal changed: read it again
    }
    if (!stored_one) return;
  }
}

StoreOutcome OutcomeOf(RecvJournal& journal, const QueueRun& run, uint64_t id) {
  auto it = run.outcomes.find(id);
  if (it != run.outcomes.end()) return it->second;
  JournalState st;
  if (!journal.State(&st)) return StoreOutcome::kKept;
  auto v = st.versions.find(id);
  // Gone or done: stored (by another process, or before).
  return v == st.versions.end() || v->second.done ? StoreOutcome::kStored : StoreOutcome::kKept;
}

// A file kept without a try: told where it is.
int KeepWhereItIs(const std::string& source, ErrTextReceiver* window, int e, int* error,
                  StoreOutcome* outcome) {
  TellKept(source, window);
  if (error) *error = e;
  if (outcome) *outcome = StoreOutcome::kKept;
  return 0;
}

void RetryWith(RecvJournal& journal, const std::atomic<bool>* stop);

// One second of the retries: the events of watched receive folders are
// read (what they saw is recorded at once, and none is lost to a full
// queue while a stored file waits to be judged); a run that is `due` tries
// the waiting versions again.
void RetrySecond(RecvJournal* journal, bool due, const std::atomic<bool>* stop) {
  DrainFolderWatches();
  if (journal && due) RetryWith(*journal, stop);
}

// The owners in the spool of `journal` that have died since the last look
// (their folders, and the owners its records name): whoever notices stores
// and settles what they left at once.
class DeathWatch {
 public:
  bool NewDeaths(RecvJournal& journal) {
    if (journal.root() != root_) {
      root_ = journal.root();
      dead_.clear();
    }
    std::set<std::string> owners = journal.KnownOwners();
    std::vector<std::string> names;
    if (recvfs::Get().ListDir(root_, &names) == 0)
      for (const std::string& n : names)
        if (n.size() > 1 && n[0] == 'o') owners.insert(n);
    owners.erase(journal.owner());
    bool found = false;
    std::set<std::string> dead;
    for (const std::string& owner : owners) {
      if (dead_.count(owner) > 0) {
        dead.insert(owner);
        continue;
      }
      if (OwnerAlive(owner, root_)) continue;
      dead.insert(owner);
      found = true;
    }
    dead_ = std::move(dead);
    return found;
  }

 private:
  std::string root_;
  std::set<std::string> dead_;
};

// A transfer's store waiting for its turn. Whoever of this process takes
// the turn for a journal stores every one waiting for it together
// (StoreFiles), so they share their syncs.
struct DirectStore {
  RecvJournal* journal = nullptr;
  StoreRequest req;
  bool taken = false;  // in the group of the thread holding the turn
  bool done = false;
  StoreResult result;
  int turn_error = 0;  // the turn did not come (errno)
};

std::mutex g_direct_mu;
std::condition_variable g_direct_cv;
std::deque<DirectStore*> g_direct;        // waiting, in the order asked
std::set<RecvJournal*> g_direct_leading;  // a thread takes or holds their turn for them
// How often a store waiting for another thread's group checks for a stop.
constexpr std::chrono::milliseconds kDirectPoll{20};
// A group takes in stores that come while its files are written up to
// this many, for this long: then the turn goes to whoever waits for it.
constexpr std::size_t kGroupMost = 256;
constexpr std::chrono::seconds kGroupJoinFor{1};

// The destinations versions wait for: a store there waits behind them.
// False when the journal cannot be read.
bool VersionsWaiting(RecvJournal& journal, std::set<std::string>* behind) {
  JournalState st;
  if (!journal.State(&st)) return false;
  for (const auto& [id, v] : st.versions) {
    if (v.done) continue;
    if (std::optional<std::string> dest = DestinationOf(v.version)) behind->insert(*dest);
  }
  return true;
}

// Takes the overwrites of `journal` waiting at the head of the queue that
// may join a group under way (nothing waits for their files), in order.
std::vector<DirectStore*> Joining(RecvJournal& journal) {
  auto first_ones = [&journal] {
    std::vector<DirectStore*> out;
    for (DirectStore* d : g_direct) {
      if (d->journal != &journal) continue;
      if (d->req.mode != kSameFileOverwrite) break;
      out.push_back(d);
    }
    return out;
  };
  {
    std::lock_guard<std::mutex> lock(g_direct_mu);
    if (first_ones().empty()) return {};
  }
  std::set<std::string> behind;
  if (!VersionsWaiting(journal, &behind)) return {};
  std::lock_guard<std::mutex> lock(g_direct_mu);
  std::vector<DirectStore*> joining;
  for (DirectStore* d : first_ones()) {
    if (behind.count(d->req.destination) > 0) break;
    d->taken = true;
    g_direct.erase(std::find(g_direct.begin(), g_direct.end(), d));
    joining.push_back(d);
  }
  return joining;
}

// Stores the group under the turn: what waits for the same files first;
// a file that some of it still waits for waits too.
void StoreDirectGroup(StoreTurn& turn, std::vector<DirectStore*>* taken, LeftSources* left) {
  RecvJournal& journal = *turn.journal();
  const std::vector<DirectStore*> group = *taken;
  QueueRun run;
  for (const DirectStore* d : group) run.only_destinations.insert(d->req.destination);
  RunQueue(turn, &run);
  std::set<std::string> behind;
  const bool read = VersionsWaiting(journal, &behind);
  std::vector<StoreRequest> reqs;
  std::vector<DirectStore*> storing;
  for (DirectStore* d : group) {
    if (!read || behind.count(d->req.destination) > 0) {
      errno = EBUSY;
      Log(qk::strings::Printf(EngineText(kStrSaveFailed).c_str(), d->req.destination.c_str(),
                              EBUSY));
      KeepWhereItIs(d->req.source, d->req.window, EBUSY, &d->result.error, &d->result.outcome);
      continue;
    }
    reqs.push_back(d->req);
    storing.push_back(d);
  }
  // Those that come meanwhile join while the files are written.
  const auto until = std::chrono::steady_clock::now() + kGroupJoinFor;
  MoreStores more = [&]() -> std::vector<StoreRequest> {
    if (storing.size() >= kGroupMost || std::chrono::steady_clock::now() >= until) return {};
    std::vector<StoreRequest> joined;
    for (DirectStore* d : Joining(journal)) {
      taken->push_back(d);
      storing.push_back(d);
      joined.push_back(d->req);
    }
    return joined;
  };
  const std::vector<StoreResult> results = StoreFiles(turn, reqs, left, more);
  for (std::size_t i = 0; i < storing.size() && i < results.size(); ++i)
    storing[i]->result = results[i];
}

// Takes the turn of `journal` for this process's stores waiting for it,
// stores them and lets the turn go; the next group may start while their
// sources go. `lock` (g_direct_mu) is held on entry and on return, not
// meanwhile. REQUIRES: the caller's own store waits.
void LeadDirectStores(RecvJournal& journal, std::unique_lock<std::mutex>& lock) {
  g_direct_leading.insert(&journal);
  lock.unlock();
  std::unique_ptr<RecvJournal::Turn> turn = journal.TakeTurn(kDirectTurnWait);
  const int e = errno;
  lock.lock();
  std::vector<DirectStore*> group;
  for (auto it = g_direct.begin(); it != g_direct.end();) {
    if ((*it)->journal != &journal) {
      ++it;
      continue;
    }
    (*it)->taken = true;
    group.push_back(*it);
    it = g_direct.erase(it);
  }
  LeftSources left;
  if (!turn) {
    // Each waits in its work folder, told so by its own thread.
    for (DirectStore* d : group) d->turn_error = e;
  } else {
    lock.unlock();
    {
      StoreTurn held(*turn);
      StoreDirectGroup(held, &group, &left);
    }
    turn.reset();
    lock.lock();
  }
  g_direct_leading.erase(&journal);
  g_direct_cv.notify_all();
  lock.unlock();
  // Their callers may remove their work folders once told.
  left.Remove();
  lock.lock();
  for (DirectStore* d : group) d->done = true;
  g_direct_cv.notify_all();
}

class Retries {
 public:
  void Start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || thread_.joinable()) return;
    thread_ = std::thread([this] { Run(); });
  }
  // Ends a retry under way after the store it is in (its waits give up
  // meanwhile); none starts after it.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      stop_ = true;
      thread = std::move(thread_);
    }
    cv_.notify_all();
    if (thread.joinable()) thread.join();
  }
  void Reset() {
    Stop();
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = false;
    stop_ = false;
  }

 private:
  void Run() {
    using std::chrono::milliseconds;
    DeathWatch watch;
    auto last = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_) {
      if (cv_.wait_for(lock, milliseconds(g_watch_ms.load()), [this] { return stopped_; })) break;
      lock.unlock();
      const milliseconds every =
          g_locked_waits.load()
              ? std::min<milliseconds>(kLockedRetry, milliseconds(g_retry_ms.load()))
              : milliseconds(g_retry_ms.load());
      bool due = std::chrono::steady_clock::now() - last >= every;
      std::shared_ptr<RecvJournal> journal = ProcessJournal();
      if (journal && !due) due = watch.NewDeaths(*journal);
      RetrySecond(journal.get(), due, &stop_);
      if (journal && due) last = std::chrono::steady_clock::now();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Retries& TheRetries() {
  // Never destroyed: the program stops it at its end.
  static Retries* retries = new Retries();
  return *retries;
}

}  // namespace

std::shared_ptr<RecvJournal> ProcessJournal(int* error) {
  const std::string data = GetAppFolder();
  {
    std::lock_guard<std::mutex> lock(g_journal_mu);
    if (g_journal && g_journal->data_folder() == data) return g_journal;
  }
  // Opened without the process's lock held: the open waits (bounded) for
  // the journal's lock, which another process may hold.
  int e = 0;
  std::shared_ptr<RecvJournal> made = RecvJournal::Open(data, &e);
  std::lock_guard<std::mutex> lock(g_journal_mu);
  if (g_journal && g_journal->data_folder() == data) return g_journal;  // another thread's
  if (!made) {
    if (error) *error = e;
    if (g_unavailable_logged != data) {
      g_unavailable_logged = data;
      Log(qk::strings::FormatPositional(kSpoolUnavailableText,
                                        {data + "_spool/", std::to_string(e)}));
    }
    return nullptr;
  }
  g_unavailable_logged.clear();
  g_journal = made;
  return made;
}

int StoreReceivedFileIn(RecvJournal* journal, const std::string& source,
                        const std::string& destination, int mode, int* error,
                        ErrTextReceiver* window, StoreOutcome* outcome) {
  StoreRequest req;
  req.source = source;
  // One spelling of a destination, as the versions' own, so the order and
  // the holds see every store to the same file.
  req.destination = NormalPath(destination);
  req.mode = mode;
  req.window = window;
  StoreResult r;
  if (journal == nullptr) {
    StoreTurn loose;
    r = StoreFile(loose, req);
  } else {
    // A destination another process locks (a reader) is tried again for a
    // while, without the turn meanwhile: other stores go on.
    const auto until = std::chrono::steady_clock::now() + kDirectLockWait;
    for (;;) {
      DirectStore me;
      me.journal = journal;
      me.req = req;
      std::unique_lock<std::mutex> lock(g_direct_mu);
      g_direct.push_back(&me);
      while (!me.done) {
        if (!me.taken && g_direct_leading.count(journal) == 0) {
          LeadDirectStores(*journal, lock);
          continue;
        }
        if (!me.taken && ReceivedFileStopping()) {
          g_direct.erase(std::find(g_direct.begin(), g_direct.end(), &me));
          me.done = true;
          me.turn_error = EAGAIN;
          break;
        }
        g_direct_cv.wait_for(lock, kDirectPoll);
      }
      lock.unlock();
      if (me.turn_error != 0) return KeepWhereItIs(source, window, me.turn_error, error, outcome);
      r = me.result;
      // Another process's lock on the file, or an earlier store of it not
      // confirmed yet (its folder's sync fails): tried again for a while.
      if ((!r.locked && !r.held) || std::chrono::steady_clock::now() >= until) break;
      WaitSpec pause;
      pause.bound = kLockedRetry;
      BoundedWait([] { return EAGAIN; }, pause);
      if (ReceivedFileStopping()) break;
    }
    // Kept while another process held its file, or an earlier store of it
    // waited: told where it is now.
    if (r.locked || r.held) TellKept(source, window);
  }
  if (error) *error = r.error;
  if (outcome) *outcome = r.outcome;
  return r.stored;
}

int StoreReceivedFile(const std::string& source, const std::string& destination, int mode,
                      int* error, ErrTextReceiver* window, StoreOutcome* outcome) {
  std::shared_ptr<RecvJournal> journal = ProcessJournal();
  return StoreReceivedFileIn(journal.get(), source, destination, mode, error, window, outcome);
}

int StorePeerFile(const std::string& work_folder, const std::string& recv_folder,
                  const std::string& name, qk::NameEncoding encoding, int mode, int* error,
                  ErrTextReceiver* window, StoreOutcome* outcome) {
  std::optional<std::string> source = qk::ConfinePeerName(work_folder, name, encoding);
  std::optional<std::string> destination = qk::ConfinePeerName(recv_folder, name, encoding);
  if (!source || !destination) {
    Log(qk::strings::Printf(EngineText(kStrOpenFailed).c_str(), DisplayName(name, encoding).c_str(),
                            EINVAL));
    if (error) *error = EINVAL;
    if (outcome) *outcome = StoreOutcome::kKept;
    return 0;
  }
  return StoreReceivedFile(*source, *destination, mode, error, window, outcome);
}

int MoveToRecvFolder(const SCommTarget& target, const std::string& name, ErrTextReceiver* window,
                     qk::NameEncoding encoding) {
  int error = 0;
  return StorePeerFile(target.work_folder,
                       RecvFolderOf(target.recv_folder, target.ExistSubRecvDir, target.head.id),
                       name, encoding, target.GetSameFile, &error, window);
}

void TellVersionTo(const RecvJournal& journal, uint64_t version, ErrTextReceiver* window) {
  std::lock_guard<std::mutex> lock(g_windows_mu);
  if (window) {
    g_windows[{journal.root(), version}] = window;
  } else {
    g_windows.erase({journal.root(), version});
  }
}

int StoreVersionIn(RecvJournal& journal, const SpooledVersion& version, ErrTextReceiver* window,
                   StoreOutcome* outcome) {
  if (window) TellVersionTo(journal, version.id, window);
  QueueRun run;
  // A holder that kept the turn from a page a moment ago is stuck (stopped,
  // hung): the pages' next versions wait in the spool at once rather than
  // each for the whole wait.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const bool stuck = now < g_turn_stuck_until.load();
  std::unique_ptr<RecvJournal::Turn> turn =
      journal.TakeTurn(stuck ? std::chrono::milliseconds(0) : kVersionTurnWait);
  if (!turn && errno == EAGAIN && !stuck)
    g_turn_stuck_until =
        (std::chrono::steady_clock::now() + kVersionTurnWait).time_since_epoch().count();
  if (turn) {
    g_turn_stuck_until = 0;
    StoreTurn held(*turn);
    RunQueue(held, &run);
  }
  const StoreOutcome result = OutcomeOf(journal, run, version.id);
  ForgetWindow(journal, version.id);
  if (outcome) *outcome = result;
  auto it = run.outcomes.find(version.id);
  return it != run.outcomes.end() && it->second == StoreOutcome::kStored ? 1 : 0;
}

int StoreVersion(const SpooledVersion& version, ErrTextReceiver* window, StoreOutcome* outcome) {
  std::shared_ptr<RecvJournal> journal = ProcessJournal();
  if (!journal) {
    // The journal is gone (the data folder changed or cannot hold it any
    // more): the file is stored without the spool's bookkeeping, and told
    // where it is when it cannot be.
    const std::optional<std::string> destination = DestinationOf(version);
    if (!destination) {
      Log(qk::strings::Printf(EngineText(kStrOpenFailed).c_str(),
                              DisplayName(version.meta.name, version.meta.encoding).c_str(),
                              EINVAL));
      if (outcome) *outcome = StoreOutcome::kKept;
      return 0;
    }
    int error = 0;
    return StoreReceivedFileIn(nullptr, version.path, *destination, version.meta.same_file_mode,
                               &error, window, outcome);
  }
  return StoreVersionIn(*journal, version, window, outcome);
}

RecoveryReport RecoverIn(RecvJournal& journal) {
  RecoveryReport report;
  std::unique_ptr<RecvJournal::Turn> turn = journal.TakeTurn(kStartTurnWait);
  if (!turn) return report;
  StoreTurn held(*turn);
  journal.AdoptOlderFolders();
  JournalState before;
  if (!journal.State(&before)) return report;
  std::set<uint64_t> waiting;
  for (const auto& [id, v] : before.versions)
    if (!v.done && !OwnerAlive(v.owner, journal.root())) waiting.insert(id);
  SettleReport settle;
  SettleStores(held, &settle);
  QueueRun run;
  run.retry_all = true;
  RunQueue(held, &run);
  TakeoverReport taken;
  TakeOverDeadOwners(held, TempRoots(), &taken);
  JournalState after;
  journal.State(&after);
  for (uint64_t id : waiting) {
    auto o = run.outcomes.find(id);
    auto v = after.versions.find(id);
    if (o != run.outcomes.end() && o->second == StoreOutcome::kRescued) {
      ++report.rescued;
    } else if (v != after.versions.end() && !v->second.done) {
      ++report.left;
    } else {
      ++report.stored;
    }
  }
  report.versions = waiting.size();
  report.repaired = settle.repaired;
  report.completed = settle.completed;
  report.work_folders = taken.work_folders;
  report.work_files_removed = taken.work_files_removed;
  report.work_files_stored = settle.redone;
  const std::size_t versions_rescued = report.rescued;
  report.rescued += taken.work_files_rescued + taken.spool_files_rescued;
  report.left += taken.work_files_left + taken.spool_files_left;
  if (report.versions > 0 || taken.spool_files_rescued > 0) {
    Log(qk::strings::FormatPositional(
        kTakenOverText,
        {std::to_string(report.versions + taken.spool_files_rescued), std::to_string(report.stored),
         std::to_string(versions_rescued + taken.spool_files_rescued),
         std::to_string(report.versions - report.stored - versions_rescued)}));
  }
  return report;
}

RecoveryReport RecoverReceivedFiles() {
  std::shared_ptr<RecvJournal> journal = ProcessJournal();
  if (!journal) return RecoveryReport{};
  return RecoverIn(*journal);
}

namespace {
void RetryWith(RecvJournal& journal, const std::atomic<bool>* stop) {
  journal.Flush();  // work folders not recorded yet
  std::unique_ptr<RecvJournal::Turn> turn = journal.TakeTurn(kRetryTurnWait, stop);
  if (!turn) return;
  g_locked_waits = false;  // set again by a version that still waits for a lock
  StoreTurn held(*turn);
  journal.AdoptOlderFolders();
  QueueRun run;
  run.retry_all = true;
  run.stop = stop;
  RunQueue(held, &run);
  if (run.Stopped()) return;
  TakeoverReport taken;
  TakeOverDeadOwners(held, TempRoots(), &taken);
  ClearReleasedWorkFolders(journal);
}
}  // namespace

void RetryIn(RecvJournal& journal) { RetryWith(journal, nullptr); }

void RetryKeptVersionsNow() {
  if (std::shared_ptr<RecvJournal> journal = ProcessJournal()) RetryIn(*journal);
}

void StartKeptVersionRetry() {
  // A program that ends without its end (pages still busy) stops them too.
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(StopKeptVersionRetry); });
  TheRetries().Start();
}

void StopKeptVersionRetry() {
  BeginReceivedFileStop();
  TheRetries().Stop();
}

std::optional<std::string> MakeSessionWorkFolder(const std::string& temp_root, bool listening) {
  {
    std::lock_guard<std::mutex> lock(g_roots_mu);
    g_roots.insert(AddBackslash(temp_root));
  }
  if (std::shared_ptr<RecvJournal> journal = ProcessJournal()) {
    std::optional<std::string> folder = journal->MakeWorkFolder(temp_root, listening);
    // Not recorded now: recorded with the next record that is (its name
    // tells a start whose it is meanwhile).
    if (folder) journal->AddWorkFolder(*folder);
    return folder;
  }
  std::string path = WorkFolderTemplate(temp_root, ProcessOwner(), listening);
  if (recvfs::Get().Mkdtemp(&path) != 0) return std::nullopt;
  return path + "/";
}

void ForgetSessionWorkFolder(const std::string& folder) {
  if (std::shared_ptr<RecvJournal> journal = ProcessJournal())
    journal->ForgetWorkFolder(journal->owner(), folder);
}

void ReleaseSessionWorkFolder(const std::string& folder) {
  if (std::shared_ptr<RecvJournal> journal = ProcessJournal()) ReleaseWorkFolder(*journal, folder);
}

void RetireJournal(RecvJournal& journal) {
  // What the watches saw and did not hand on yet is recorded now: once the
  // journal goes, no one can.
  DrainFolderWatches();
  journal.Flush();
  // ... and made to last where its folder syncs: once its watcher is gone,
  // a take no sync made last cannot be told from one an unmount undid.
  if (std::unique_ptr<RecvJournal::Turn> turn = journal.TakeTurn(kRetireTurnWait)) {
    StoreTurn held(*turn);
    SettleReport settled;
    SettleStores(held, &settled);
  }
  // The owner's spool folder goes when nothing waits in it; what waits is
  // stored by whoever holds the turn next, or the next start.
  recvfs::Get().Rmdir(journal.OwnerFolder());
}

void RetireRecvJournal() {
  StopKeptVersionRetry();
  std::shared_ptr<RecvJournal> journal;
  {
    std::lock_guard<std::mutex> lock(g_journal_mu);
    journal = std::move(g_journal);
  }
  if (journal) RetireJournal(*journal);
}

namespace testing {
void SetRetryIntervalForTest(std::chrono::milliseconds interval) { g_retry_ms = interval.count(); }

void SetDeathWatchForTest(std::chrono::milliseconds interval) { g_watch_ms = interval.count(); }

void RunRetrySecond(RecvJournal* journal, bool due) { RetrySecond(journal, due, nullptr); }

void ForgetRecvJournal() {
  TheRetries().Reset();
  ForgetLastingFolders();
  ResetReceivedFileStop();
  g_turn_stuck_until = 0;
  g_locked_waits = false;
  std::lock_guard<std::mutex> lock(g_journal_mu);
  g_journal.reset();
  g_unavailable_logged.clear();
}
}  // namespace testing

}  // namespace tesseldesk
