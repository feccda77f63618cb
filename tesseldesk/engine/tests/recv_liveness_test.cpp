// The liveness sweep: every wait the spool makes on what another process
// may hold (each flock: the journal's lock, the store turn, an owner's
// folder, a received file's lock) is held by another process for as long
// as the run lasts, while two instances take versions, store them as pages
// do, a transfer stores a file of its own and the retries run. Whatever is
// held, each wait ends within what it promises once the program stops (the
// journal's lock a second more, the others one more try, a received file's
// lock is never waited for at all), versions of other destinations are
// stored, a terminal whose version cannot be recorded is refused within
// its time-out, and once the holder lets go every version told OK is
// stored once and in order.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/files.h"
#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/recv_spool.h"
#include "tesseldesk/engine/tests/deadline.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/lock_holder.h"
#include "tesseldesk/engine/tests/spool_test_lines.h"

namespace tesseldesk {
namespace {

using Clock = std::chrono::steady_clock;
using qk::testing::ReadAll;

// What the stop may take, whatever another process holds: half of what
// the program gives its transfers to stop (20 s), so a slow machine passes.
constexpr std::chrono::seconds kStopBound{10};
// What each wait promises is checked with this much room, enough for a
// loaded machine of two processors with the sanitizers.
constexpr std::chrono::milliseconds kRoom{750};
// A terminal hears OK or an error within this.
constexpr std::chrono::seconds kTerminalTimeout{10};
// A page's store of one version returns within this (its wait for the turn
// and the waits of the store itself).
constexpr std::chrono::seconds kPageStoreBound{16};

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The path a descriptor of this process was opened with.
std::string PathOf(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The real file system, noting which files are flocked; and while a wait
// on the lock of one path goes on (at its second try), a record made on
// another thread meanwhile.
class FlockSpy : public recvfs::Fs {
 public:
  ~FlockSpy() override {
    if (record_.joinable()) record_.join();
  }
  int Flock(int fd, int operation) override {
    const std::string path = PathOf(fd);
    if ((operation & LOCK_UN) == 0) {
      std::unique_lock<std::mutex> lock(mu_);
      flocked_.insert(path);
      if (during_ && path == during_path_ && ++tries_ == 2) {
        // This thread holds what its wait holds: a record of another
        // thread goes on meanwhile.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        record_ = std::thread([record = std::move(during_), ended] {
          record();
          *ended = true;
        });
        during_ = nullptr;
        lock.unlock();
        const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
        while (!*ended && Clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
        record_ended_ = ended->load();
      }
    }
    return recvfs::Fs::Flock(fd, operation);
  }
  std::set<std::string> flocked() {
    std::lock_guard<std::mutex> lock(mu_);
    return flocked_;
  }
  // `record` runs on a thread of its own during the next wait on `path`.
  void DuringWaitOn(const std::string& path, std::function<void()> record) {
    std::lock_guard<std::mutex> lock(mu_);
    during_path_ = path;
    during_ = std::move(record);
    tries_ = 0;
  }
  // Whether the record ended while the wait went on; nullopt when no such
  // wait came.
  std::optional<bool> RecordEnded() {
    std::lock_guard<std::mutex> lock(mu_);
    return record_ended_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> flocked_;
  std::string during_path_;
  std::function<void()> during_;
  int tries_ = 0;
  std::thread record_;
  std::optional<bool> record_ended_;
};

// A wait of the run that did not get its lock at the first try, and what
// it waited for (relative to the sandbox; "" for none: a pause between
// tries).
struct SeenWait {
  std::string path;
  testing::EndedWait wait;
};

// What a wait on `path` promises once the program stops: how long it may
// go on after the stop began, or (a received file's lock) that it never
// waits at all. Nullopt: a wait this sweep does not know.
struct Promise {
  const char* what;
  std::chrono::milliseconds after_stop{0};
  bool no_wait = false;
};
std::optional<Promise> PromiseOf(const std::string& path) {
  if (path == "data/_spool/lock") return Promise{"the journal's lock", std::chrono::seconds(1)};
  if (path == "data/_spool/turn") return Promise{"the turn", {}};
  if (path.rfind("data/_spool/o", 0) == 0) return Promise{"an owner's folder", {}};
  if (path.rfind("recv/", 0) == 0) return Promise{"a received file's lock", {}, true};
  if (path.empty()) return Promise{"a pause between tries", {}};
  return std::nullopt;
}

struct Version {
  std::string tag, name;
  int mode = 0;
  bool told = false;  // the terminal heard OK (a transfer's file: it is safe)
  int order = 0;
  SpooledVersion spooled;
  const RecvJournal* by = nullptr;  // the instance that took it
};

// Every version holds its tag and a ';'.
std::vector<std::string> Tags(const std::string& text) { return testing::VersionTags(text); }

enum class Held { kJournalLock, kTurn, kOwnerFolder, kFileLock };

struct Wait {
  const char* what;
  // Relative to the sandbox: "data/_spool/lock", "recv/APP.DAT"; for an
  // owner's folder, the first instance's.
  const char* file;
  int operation;
  Held held;
};

void PrintTo(const Wait& w, std::ostream* out) {
  *out << (*w.file ? w.file : "data/_spool/<owner>/") << " (" << w.what << ")";
}

class LivenessSweep : public ::testing::TestWithParam<Wait> {
 protected:
  void SetUp() override {
    testing::ForgetRecvJournal();
    testing::SetRetryIntervalForTest(std::chrono::milliseconds(200));
    testing::SetDeathWatchForTest(std::chrono::milliseconds(100));
    recv = box.root() + "/recv/";
    data = box.data() + "/";
    work = box.temp() + "/work/";
    ASSERT_TRUE(qk::paths::MakeFolders(recv));
    ASSERT_TRUE(qk::paths::MakeFolders(work));
    qk::testing::WriteAll(recv + "APP.DAT", "EXISTING\n");
    qk::testing::WriteAll(recv + "OVR.DAT", "ORIGINAL;");
    qk::testing::WriteAll(recv + "DIR.DAT", "");
    qk::testing::WriteAll(recv + "DOV.DAT", "ORIGINAL;");
  }
  void TearDown() override {
    testing::WatchWaits(nullptr);
    StopKeptVersionRetry();
    testing::ForgetRecvJournal();
    testing::SetRetryIntervalForTest(std::chrono::seconds(30));
    testing::SetDeathWatchForTest(std::chrono::seconds(1));
  }

  // A terminal puts `tag` as `name` to `journal`: told OK when the spool
  // took it within the terminal's time-out, refused otherwise (which must
  // come within it too).
  void Take(RecvJournal& journal, const std::string& name, int mode, const std::string& tag) {
    Version v;
    v.tag = tag;
    v.name = name;
    v.mode = mode;
    v.by = &journal;
    const std::string file = work + tag + "_" + name;
    qk::testing::WriteAll(file, tag + ";");
    VersionMeta meta;
    meta.name = name;
    meta.recv_folder = recv;
    meta.same_file_mode = mode;
    int error = 0;
    const Clock::time_point start = Clock::now();
    std::optional<SpooledVersion> s = journal.Spool(file, meta, &error);
    const Clock::duration took = Clock::now() - start;
    EXPECT_LT(took, kTerminalTimeout) << tag << ": the terminal heard nothing in time";
    v.told = s.has_value() && took < kTerminalTimeout;
    if (s) v.spooled = *s;
    v.order = ++told_;
    versions.push_back(v);
  }

  // The pages store what they took, each on a thread of its own (as each
  // page's save worker does); every store returns within its bound.
  void StoreAll(RecvJournal& a, RecvJournal& b, std::size_t from) {
    std::vector<std::future<void>> stores;
    for (std::size_t i = from; i < versions.size(); ++i) {
      const Version& v = versions[i];
      if (!v.told) continue;
      RecvJournal& j = v.spooled.path.find(a.owner()) != std::string::npos ? a : b;
      const SpooledVersion s = v.spooled;
      stores.push_back(std::async(std::launch::async, [&j, s] {
        const Clock::time_point start = Clock::now();
        StoreVersionIn(j, s, nullptr);
        EXPECT_LT(Clock::now() - start, kPageStoreBound) << "a page's store of " << s.path;
      }));
    }
    for (auto& f : stores) f.get();
  }

  // Whether every version of `name` told OK is in the receive folder once,
  // in the order told (append), or stands as the last told (overwrite).
  std::string Check(bool all) {
    std::string problems;
    const std::string app = ReadAll(recv + "APP.DAT");
    std::vector<std::string> tags = Tags(app.substr(std::min<std::size_t>(app.size(), 9)));
    int last = 0;
    std::map<std::string, int> seen;
    for (const std::string& t : tags) ++seen[t];
    for (const Version& v : versions) {
      if (v.name != "APP.DAT" && v.name != "DIR.DAT") continue;
      const std::string text = ReadAll(recv + v.name);
      const std::vector<std::string> in =
          Tags(v.name == "APP.DAT" ? text.substr(std::min<std::size_t>(text.size(), 9)) : text);
      const auto n = std::count(in.begin(), in.end(), v.tag);
      if (n > 1 || (!v.told && n > 0)) problems += v.tag + " is there " + std::to_string(n) + "x\n";
      if (all && v.told && n != 1)
        problems += v.tag + " told OK is there " + std::to_string(n) + "x\n";
    }
    for (const std::string& t : tags) {
      auto it = std::find_if(versions.begin(), versions.end(),
                             [&](const Version& v) { return v.tag == t; });
      if (it == versions.end()) continue;
      if (it->order < last) problems += "APP.DAT out of order: " + app + "\n";
      last = std::max(last, it->order);
    }
    if (all) {
      int newest = 0;
      std::string want = "ORIGINAL";
      for (const Version& v : versions) {
        if (v.name == "OVR.DAT" && v.told && v.order > newest) {
          newest = v.order;
          want = v.tag;
        }
      }
      if (ReadAll(recv + "OVR.DAT") != want + ";")
        problems += "OVR.DAT is " + ReadAll(recv + "OVR.DAT") + ", not " + want + "\n";
      for (const Version& v : versions)
        if (v.name == "NEW.DAT" && v.told && ReadAll(recv + "NEW.DAT") != v.tag + ";")
          problems += "NEW.DAT is " + ReadAll(recv + "NEW.DAT") + "\n";
    }
    return problems;
  }

  std::size_t Said(const std::string& text) {
    const std::vector<std::string> texts = box.LogTexts();
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
  }

  // Every wait of the run that did not get its lock at the first try is
  // kept (Seen).
  void WatchWaits() {
    testing::WatchWaits([this](const testing::EndedWait& w) {
      std::string path = w.fd >= 0 ? PathOf(w.fd) : "";
      if (!path.empty()) path = path.substr(std::min(path.size(), box.root().size() + 1));
      std::lock_guard<std::mutex> lock(seen_mu_);
      seen_.push_back({path, w});
    });
  }
  std::vector<SeenWait> Seen() {
    std::lock_guard<std::mutex> lock(seen_mu_);
    return seen_;
  }

  bool Stored(const std::string& tag) {
    for (const char* f : {"APP.DAT", "OVR.DAT", "NEW.DAT", "OTH.DAT", "DIR.DAT", "DOV.DAT"}) {
      const std::vector<std::string> tags = Tags(ReadAll(recv + std::string(f)));
      if (std::count(tags.begin(), tags.end(), tag) > 0) return true;
    }
    return false;
  }

  testing::Deadline deadline{std::chrono::seconds(150), "the liveness sweep's run did not end"};
  testing::EngineSandbox box;
  std::string recv, data, work;
  std::vector<Version> versions;
  int told_ = 0;
  std::mutex seen_mu_;
  std::vector<SeenWait> seen_;
};

TEST_P(LivenessSweep, AWaitHeldForEverByAnotherProcess) {
  const Wait& wait = GetParam();
  const bool journal_lock = wait.held == Held::kJournalLock;
  const bool turn = wait.held == Held::kTurn;
  const bool owner_folder = wait.held == Held::kOwnerFolder;
  const bool file_lock = wait.held == Held::kFileLock;

  FlockSpy spy;
  recvfs::Set(&spy);
  struct Unset {
    ~Unset() { recvfs::Set(nullptr); }
  } unset;
  WatchWaits();

  std::shared_ptr<RecvJournal> a = ProcessJournal();
  ASSERT_NE(a, nullptr);
  int error = 0;
  std::shared_ptr<RecvJournal> b = RecvJournal::Open(data, &error);
  ASSERT_NE(b, nullptr) << error;
  StartKeptVersionRetry();
  const std::string held_path = owner_folder ? a->OwnerFolder() : box.root() + "/" + wait.file;
  std::string held = held_path.substr(box.root().size() + 1);
  if (owner_folder) held.pop_back();  // as a descriptor shows it
  const std::string held_name = file_lock ? held_path.substr(held_path.rfind('/') + 1) : "";

  // Before the wait is held: versions told OK and stored.
  Take(*a, "APP.DAT", kSameFileAppend, "a1");
  Take(*b, "OVR.DAT", kSameFileOverwrite, "o1");
  StoreAll(*a, *b, 0);

  if (owner_folder) {
    // The first instance's folder went once empty (as at an instance's
    // end); another process holds the lock of the one made at its name.
    ASSERT_EQ(::rmdir(held_path.c_str()), 0) << held_path << " is not empty";
    // Its records on other threads go on while its next version waits
    // for the lock.
    RecvJournal* first = a.get();
    spy.DuringWaitOn(held_path.substr(0, held_path.size() - 1), [first] {
      JournalState st;
      first->State(&st);
    });
  }
  testing::LockHolder holder(held_path, wait.operation);
  ASSERT_TRUE(holder.held()) << held_path;
  const std::string lock_said = "他のプログラム（プロセス" + std::to_string(holder.pid()) +
                                "）がファイルをロックしているため、保存を待っています " + held_path;
  const std::size_t from = versions.size();
  Take(*a, "APP.DAT", kSameFileAppend, "a2");
  Take(*b, "APP.DAT", kSameFileAppend, "b2");
  Take(*b, "OVR.DAT", kSameFileOverwrite, "o2");
  Take(*a, "NEW.DAT", kSameFileNewName, "n2");
  Take(*b, "OTH.DAT", kSameFileAppend, "x2");
  // A version is never recorded past the journal's lock, nor put in a
  // folder no lock shows alive: its terminal is refused.
  auto expect_told = [&](std::size_t from_version) {
    for (std::size_t i = from_version; i < versions.size(); ++i) {
      const bool refused = journal_lock || (owner_folder && versions[i].by == a.get());
      EXPECT_EQ(versions[i].told, !refused) << versions[i].tag;
    }
  };
  expect_told(from);
  if (owner_folder) {
    EXPECT_EQ(spy.RecordEnded(), std::optional<bool>(true))
        << "a record of the first instance waited for its folder's lock";
  }
  // Transfers store files they fetched, each on its session's thread.
  struct Fetch {
    const char* tag;
    const char* name;
    int mode;
  };
  const Fetch fetches[] = {{"d2", "DIR.DAT", kSameFileAppend},
                           {"e2", "DOV.DAT", kSameFileOverwrite}};
  std::vector<std::future<void>> direct;
  for (const Fetch& f : fetches) {
    const std::string fetched = work + f.tag + "_" + f.name;
    qk::testing::WriteAll(fetched, std::string(f.tag) + ";");
    direct.push_back(std::async(std::launch::async, [&a, fetched, f, this] {
      int e = 0;
      StoreReceivedFileIn(a.get(), fetched, recv + f.name, f.mode, &e, nullptr);
    }));
  }
  StoreAll(*a, *b, from);

  if (file_lock) {
    // Everything else went on; what goes to the locked file waits, said
    // once with the process that holds it.
    for (std::size_t i = from; i < versions.size(); ++i) {
      if (versions[i].name == held_name) continue;
      EXPECT_TRUE(Stored(versions[i].tag)) << versions[i].tag << " waited for " << held_name;
    }
    // (A transfer's store runs on its own: it may come a moment later.)
    const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    while (Said(lock_said) == 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Said(lock_said), 1u) << lock_said;
  }
  if (turn) {
    const std::vector<std::string> texts = box.LogTexts();
    const std::string said = "他のプロセス（" + std::to_string(holder.pid()) +
                             "）が受信ファイルを保存中のため、保存を待っています " + data;
    EXPECT_GE(std::count(texts.begin(), texts.end(), said), 1) << said;
  }

  // The program stops: terminals still put versions, then the pages' last
  // stores, the transfer and the retries end within the stop's bound.
  const Clock::time_point stop = Clock::now();
  BeginReceivedFileStop();
  const std::size_t stopping = versions.size();
  Take(*a, "APP.DAT", kSameFileAppend, "a3");
  Take(*b, "APP.DAT", kSameFileAppend, "b3");
  StoreAll(*a, *b, from);
  StopKeptVersionRetry();
  for (std::future<void>& d : direct) {
    ASSERT_EQ(d.wait_until(stop + kStopBound), std::future_status::ready)
        << "a transfer's store did not hear the stop";
    d.get();
  }
  const Clock::duration stop_took = Clock::now() - stop;
  EXPECT_LT(stop_took, kStopBound) << Seconds(stop_took) << " s";
  if (file_lock) {
    EXPECT_EQ(Said(lock_said), 1u) << "said once, however often tried";
  }
  expect_told(stopping);
  for (const Fetch& f : fetches) {
    Version d;
    d.tag = f.tag;
    d.name = f.name;
    d.told = true;  // the transfer's file is safe where it is, or stored
    d.order = ++told_;
    versions.push_back(d);
  }
  EXPECT_EQ(Check(false), "");

  // Each wait went on after the stop no longer than it promises.
  std::size_t met = 0;
  Clock::duration longest{0};
  for (const SeenWait& w : Seen()) {
    if (w.path == held) ++met;
    longest = std::max<Clock::duration>(longest, w.wait.past_stop);
    const std::optional<Promise> promise = PromiseOf(w.path);
    if (!promise) {
      ADD_FAILURE() << "a wait this sweep does not hold: " << w.path;
      continue;
    }
    if (promise->no_wait) {
      EXPECT_LE(w.wait.lasted, kRoom)
          << promise->what << " " << w.path << " was waited for " << Seconds(w.wait.lasted) << " s";
    } else {
      EXPECT_LE(w.wait.past_stop, promise->after_stop + kRoom)
          << promise->what << " " << w.path << ": waited " << Seconds(w.wait.past_stop)
          << " s after the stop began (of " << Seconds(w.wait.lasted) << " s)";
    }
  }
  EXPECT_GT(met, 0u) << "the run never met the lock held";

  // The holder lets go; the next start stores every version told OK.
  holder.LetGo();
  a.reset();
  b.reset();
  testing::ForgetRecvJournal();
  RecoverReceivedFiles();
  RetryKeptVersionsNow();
  // A transfer's file kept where it is goes to the receive folder no more
  // (a start rescues it from a session's work folder): it is either.
  for (const Fetch& f : fetches) {
    const std::string fetched = work + f.tag + "_" + f.name;
    EXPECT_NE(Stored(f.tag), Exists(fetched)) << f.tag;
    if (!Stored(f.tag))
      versions.erase(std::find_if(versions.begin(), versions.end(),
                                  [&](const Version& v) { return v.tag == f.tag; }));
  }
  if (Stored("e2")) {
    EXPECT_EQ(ReadAll(recv + "DOV.DAT"), "e2;");
  }
  EXPECT_EQ(Check(true), "");

  // Every lock the run took was one of those this sweep holds.
  for (const std::string& p : spy.flocked()) {
    const std::string w = p.substr(box.root().size() + 1);
    EXPECT_TRUE(PromiseOf(w).has_value() && !w.empty()) << "a wait this sweep does not hold: " << w;
  }
  std::printf(
      "liveness sweep: held %s (%s) for the whole run; %zu waits met it; the stop took %.1f s, "
      "the longest wait after it began %.2f s\n",
      held.c_str(), wait.what, met, Seconds(stop_took), Seconds(longest));
}

const Wait kWaits[] = {
    {"the journal's lock, by a peer that stopped while it records", "data/_spool/lock", LOCK_EX,
     Held::kJournalLock},
    {"the store turn, by a peer that does not move", "data/_spool/turn", LOCK_EX, Held::kTurn},
    {"an instance's own folder made again, by a peer that stopped while it looks", "", LOCK_SH,
     Held::kOwnerFolder},
    {"a reader's lock on an appended file", "recv/APP.DAT", LOCK_SH, Held::kFileLock},
    {"a reader's lock on a replaced file", "recv/OVR.DAT", LOCK_SH, Held::kFileLock},
    {"a reader's lock on a transfer's appended file", "recv/DIR.DAT", LOCK_SH, Held::kFileLock},
    {"a reader's lock on a transfer's replaced file", "recv/DOV.DAT", LOCK_SH, Held::kFileLock},
};

INSTANTIATE_TEST_SUITE_P(Held, LivenessSweep, ::testing::ValuesIn(kWaits),
                         [](const ::testing::TestParamInfo<Wait>& info) {
                           return std::to_string(info.index);
                         });

}  // namespace
}  // namespace tesseldesk
