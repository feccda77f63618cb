// The liveness sweep: every wait the spool makes on what another process
// may hold (each flock: the journal's lock, the store turn, a received
// file's lock) is held by another process for as long as the run lasts,
// while two instances take versions, store them as pages do, a transfer
// stores a file of its own and the retries run. Whatever is held, the
// program's stop (the pages' last stores and the retries') ends within
// its bound, versions of other destinations are stored, a terminal whose
// version cannot be recorded is refused within its time-out, and once the
// holder lets go every version told OK is stored once and in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/files.h"
#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/recv_spool.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/spool_test_lines.h"

namespace tesseldesk {
namespace {

using Clock = std::chrono::steady_clock;
using qk::testing::ReadAll;

// What the stop may take, whatever another process holds: half of what
// the program gives its transfers to stop (20 s), so a slow machine passes.
constexpr std::chrono::seconds kStopBound{10};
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

// The real file system, noting which files are flocked and how.
class FlockSpy : public recvfs::Fs {
 public:
  int Flock(int fd, int operation) override {
    if ((operation & LOCK_UN) == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      flocked_.insert(PathOf(fd));
    }
    return recvfs::Fs::Flock(fd, operation);
  }
  std::set<std::string> flocked() {
    std::lock_guard<std::mutex> lock(mu_);
    return flocked_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> flocked_;
};

// Another process holding a flock on `path` until it is let go (or the
// holder dies with the test).
class Holder {
 public:
  Holder(const std::string& path, int operation) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const std::string p = path;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls here. The descriptors a fork copies
      // would keep the locks this process holds right now held too.
      for (int fd = 3; fd < 4096; ++fd)
        if (fd != ready[1]) ::close(fd);
      const int fd = ::open(p.c_str(), O_RDONLY | O_CREAT, 0600);
      const char ok = fd >= 0 && ::flock(fd, operation) == 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 'n';
    held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~Holder() { LetGo(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  void LetGo() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

struct Version {
  std::string tag, name;
  int mode = 0;
  bool told = false;  // the terminal heard OK (a transfer's file: it is safe)
  int order = 0;
  SpooledVersion spooled;
};

// Every version holds its tag and a ';'.
std::vector<std::string> Tags(const std::string& text) { return testing::VersionTags(text); }

struct Wait {
  const char* what;
  const char* file;  // relative to the sandbox: "data/_spool/lock", "recv/APP.DAT"
  int operation;
};

void PrintTo(const Wait& w, std::ostream* out) { *out << w.file << " (" << w.what << ")"; }

// Aborts the test program when a run hangs: a wait that does not end is a
// failure, not a wait for the suite's time-out.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "hung: the liveness sweep's run did not end\n");
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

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

  bool Stored(const std::string& tag) {
    for (const char* f : {"APP.DAT", "OVR.DAT", "NEW.DAT", "OTH.DAT", "DIR.DAT", "DOV.DAT"}) {
      const std::vector<std::string> tags = Tags(ReadAll(recv + std::string(f)));
      if (std::count(tags.begin(), tags.end(), tag) > 0) return true;
    }
    return false;
  }

  Watchdog watchdog{std::chrono::seconds(150)};
  testing::EngineSandbox box;
  std::string recv, data, work;
  std::vector<Version> versions;
  int told_ = 0;
};

TEST_P(LivenessSweep, AWaitHeldForEverByAnotherProcess) {
  const Wait& wait = GetParam();
  const std::string held_path = box.root() + "/" + wait.file;
  const bool journal_lock = std::string(wait.file).find("_spool/lock") != std::string::npos;
  const bool turn = std::string(wait.file).find("_spool/turn") != std::string::npos;
  const bool file_lock = !journal_lock && !turn;
  const std::string held_name = file_lock ? held_path.substr(held_path.rfind('/') + 1) : "";

  FlockSpy spy;
  recvfs::Set(&spy);
  struct Unset {
    ~Unset() { recvfs::Set(nullptr); }
  } unset;

  std::shared_ptr<RecvJournal> a = ProcessJournal();
  ASSERT_NE(a, nullptr);
  int error = 0;
  std::shared_ptr<RecvJournal> b = RecvJournal::Open(data, &error);
  ASSERT_NE(b, nullptr) << error;
  StartKeptVersionRetry();

  // Before the wait is held: versions told OK and stored.
  Take(*a, "APP.DAT", kSameFileAppend, "a1");
  Take(*b, "OVR.DAT", kSameFileOverwrite, "o1");
  StoreAll(*a, *b, 0);

  Holder holder(held_path, wait.operation);
  ASSERT_TRUE(holder.held()) << held_path;
  const std::string lock_said = "他のプログラム（プロセス" + std::to_string(holder.pid()) +
                                "）がファイルをロックしているため、保存を待っています " + held_path;
  const std::size_t from = versions.size();
  Take(*a, "APP.DAT", kSameFileAppend, "a2");
  Take(*b, "APP.DAT", kSameFileAppend, "b2");
  Take(*b, "OVR.DAT", kSameFileOverwrite, "o2");
  Take(*a, "NEW.DAT", kSameFileNewName, "n2");
  Take(*b, "OTH.DAT", kSameFileAppend, "x2");
  if (journal_lock) {
    for (std::size_t i = from; i < versions.size(); ++i)
      EXPECT_FALSE(versions[i].told) << versions[i].tag << " was recorded past the journal's lock";
  } else {
    for (std::size_t i = from; i < versions.size(); ++i)
      EXPECT_TRUE(versions[i].told) << versions[i].tag << " was refused";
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

  // The program stops: the pages' last stores, the transfer and the retries
  // end within the stop's bound.
  const Clock::time_point stop = Clock::now();
  BeginReceivedFileStop();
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
  for (const Fetch& f : fetches) {
    Version d;
    d.tag = f.tag;
    d.name = f.name;
    d.told = true;  // the transfer's file is safe where it is, or stored
    d.order = ++told_;
    versions.push_back(d);
  }
  EXPECT_EQ(Check(false), "");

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

  // Every wait the run made was one of those this sweep holds.
  std::set<std::string> waits;
  for (const std::string& p : spy.flocked()) {
    if (p.find("/_spool/o") != std::string::npos)
      continue;  // an owner's own folder: never waited for
    waits.insert(p.substr(box.root().size() + 1));
  }
  std::printf(
      "liveness sweep: held %s (%s) for the whole run; the run waited on %zu kinds of lock; the "
      "stop took %.1f s\n",
      wait.file, wait.what, waits.size(), Seconds(stop_took));
  for (const std::string& w : waits) {
    const bool known = w == "data/_spool/lock" || w == "data/_spool/turn" || w == "recv/APP.DAT" ||
                       w == "recv/OVR.DAT" || w == "recv/DIR.DAT" || w == "recv/DOV.DAT";
    EXPECT_TRUE(known) << "a wait this sweep does not hold: " << w;
  }
}

const Wait kWaits[] = {
    {"the journal's lock, by a peer that stopped while it records", "data/_spool/lock", LOCK_EX},
    {"the store turn, by a peer that does not move", "data/_spool/turn", LOCK_EX},
    {"a reader's lock on an appended file", "recv/APP.DAT", LOCK_SH},
    {"a reader's lock on a replaced file", "recv/OVR.DAT", LOCK_SH},
    {"a reader's lock on a transfer's appended file", "recv/DIR.DAT", LOCK_SH},
    {"a reader's lock on a transfer's replaced file", "recv/DOV.DAT", LOCK_SH},
};

INSTANTIATE_TEST_SUITE_P(Held, LivenessSweep, ::testing::ValuesIn(kWaits),
                         [](const ::testing::TestParamInfo<Wait>& info) {
                           return std::to_string(info.index);
                         });

}  // namespace
}  // namespace tesseldesk
