// One scenario that reaches every path of the spool, its stores and its
// takeover, run again and again with one file-system step failing each
// time (and every step from it on), and cut off by a power cut at every
// sync: after each, the fault is lifted, what was running stops, a new
// process starts on what is left, and the receive folder must hold every
// version a terminal was told OK, once, in order.
//
// The scenario: two processes A and B share one data folder and one
// receive folder and take versions in turn, in each same-file mode; a drive
// image is taken whole; an append fails and its cut-back too (a blocked
// append), the version and the one after it wait, and are tried again; a
// third process C takes versions, keeps a file for the operator in its work
// folder and is killed, and B takes it over; a transfer stores from a work
// folder; two transfers' replacements of one file are stored together; the
// journal is written anew again and again (small); A and B stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/tempfile.h"
#include "platform/testing/files.h"
#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/recv_spool.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/sweep_fs.h"

namespace tesseldesk {
namespace {

using qk::testing::ListDir;
using testing::FsCall;
using testing::SweepFs;
using testing::UseFs;

constexpr int kShards = 8;
// A run that takes longer has hung.
constexpr std::chrono::seconds kRunLimit{60};
// What a stop may take.
constexpr std::chrono::seconds kStopLimit{10};

// Every version of the scenario holds its tag and a ';'.
struct Version {
  std::string tag;
  std::string name;  // its file name in the receive folder
  int mode = 0;
  bool told = false;  // the terminal heard OK (a transfer's file: it is safe)
  uint64_t mark = 0;  // the log position when it was told
  int order = 0;      // the order told
};

// The file system as a power cut leaves it: a file laid out again from a
// state is a new file to the kernel, but was the same file before the cut,
// so what stat says of it (device, inode) is mapped back to what it was;
// every other file gets a number no file of the state had. Birth times are
// not known.
class AfterCutFs : public recvfs::Fs {
 public:
  void Map(const SweepFs& sweep, const testing::CrashState& state) {
    was_.clear();
    for (const testing::CrashNode& n : state.nodes) {
      struct stat st;
      const std::optional<std::pair<uint64_t, uint64_t>> real = sweep.RealId(n.id);
      if (real && ::lstat((sweep.root() + "/" + n.path).c_str(), &st) == 0)
        was_[{uint64_t(st.st_dev), uint64_t(st.st_ino)}] = *real;
    }
  }
  int Stat(const std::string& path, struct stat* st) override {
    return Fix(recvfs::Fs::Stat(path, st), st);
  }
  int Lstat(const std::string& path, struct stat* st) override {
    return Fix(recvfs::Fs::Lstat(path, st), st);
  }
  int Fstat(int fd, struct stat* st) override { return Fix(recvfs::Fs::Fstat(fd, st), st); }
  int64_t BirthNs(int) override { return 0; }

 private:
  int Fix(int r, struct stat* st) {
    if (r != 0) return r;
    auto it = was_.find({uint64_t(st->st_dev), uint64_t(st->st_ino)});
    if (it != was_.end()) {
      st->st_dev = static_cast<dev_t>(it->second.first);
      st->st_ino = static_cast<ino_t>(it->second.second);
    } else {
      st->st_ino |= ino_t(1) << 62;
    }
    return 0;
  }
  std::map<std::pair<uint64_t, uint64_t>, std::pair<uint64_t, uint64_t>> was_;
};

// Aborts the test program with `what` when a run does not end in time: a
// hang is a failure, never a wait for the suite's time-out.
class Watchdog {
 public:
  Watchdog() : thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Arm(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    what_ = std::move(what);
    deadline_ = std::chrono::steady_clock::now() + kRunLimit;
    cv_.notify_all();
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mu_);
    what_.clear();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done_) {
      if (what_.empty()) {
        cv_.wait(lock);
        continue;
      }
      if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && !what_.empty() &&
          std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "hung: %s\n", what_.c_str());
        std::abort();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string what_;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;
};

class Sweep {
 public:
  explicit Sweep(const std::string& root)
      : root_(root),
        data_(root + "/data/"),
        recv_(root + "/recv/"),
        temp_(root + "/tmp/"),
        in_(temp_ + "in/") {}

  const std::string& root() const { return root_; }

  // The folders as every run begins: made directly, not through the seam.
  void Lay() {
    qk::RemoveTree(root_);
    for (const std::string& f : {data_, recv_, temp_, in_}) qk::paths::MakeFolders(f);
    qk::testing::WriteAll(recv_ + "APP.DAT", "EXISTING\n");
    qk::testing::WriteAll(recv_ + "OVR.DAT", "ORIGINAL;");
    qk::testing::WriteAll(recv_ + "GRP.DAT", "ORIGINAL;");
    qk::testing::WriteAll(recv_ + "NEW.DAT", "NEW0;");
    versions_.clear();
    told_ = 0;
    kept_path_.clear();
    kept_mark_ = UINT64_MAX;
  }

  // The scenario; `fs` is in place. Nothing in it may expect a step to
  // work: any may fail.
  void Run(SweepFs& fs) {
    RecvJournal::SetCompactBytesForTest(1500);
    std::shared_ptr<RecvJournal> a = Open(), b = Open();
    Take(fs, a, "APP.DAT", kSameFileAppend, "a1");
    Take(fs, b, "APP.DAT", kSameFileAppend, "b1");
    Take(fs, a, "OVR.DAT", kSameFileOverwrite, "o1");
    Take(fs, b, "OVR.DAT", kSameFileOverwrite, "o2");
    Take(fs, a, "NEW.DAT", kSameFileNewName, "n1");
    const SpooledVersion n2 = Take(fs, b, "NEW.DAT", kSameFileNewName, "n2");
    Store(b, n2);
    // A drive image: all its files or none.
    const SpooledVersion i1 = TakeImage(fs, b, {{"IMG1.TXT", "i1"}, {"IMG2.TXT", "i2"}});
    Store(a, i1);
    // A blocked append: its write fails, and so does every cut-back of the
    // file; the version and the next one of the file wait, and are tried
    // again once the file takes writes.
    bool fail_write = true, fail_cut = true;
    const std::string app = recv_ + "APP.DAT";
    fs.SetScript([&](const testing::CallInfo& c) {
      if (c.path != app) return 0;
      if (c.kind == FsCall::kWrite && fail_write) {
        fail_write = false;
        return ENOSPC;
      }
      return c.kind == FsCall::kFtruncate && fail_cut ? EIO : 0;
    });
    Store(a, Take(fs, a, "APP.DAT", kSameFileAppend, "a2"));
    Store(b, Take(fs, b, "APP.DAT", kSameFileAppend, "b2"));
    fs.SetScript(nullptr);
    if (a) RetryIn(*a);
    // C takes versions, keeps a file for the operator in its work folder,
    // and is killed; B takes over what it left.
    {
      std::shared_ptr<RecvJournal> c = Open();
      Take(fs, c, "APP.DAT", kSameFileAppend, "c1");
      Take(fs, c, "OVR.DAT", kSameFileOverwrite, "o3");
      if (const std::optional<std::string> work = WorkFolder(c)) {
        kept_path_ = *work + "K.DAT";
        if (Put(*work + "K.DAT", "k1;")) {
          int error = 0;
          StoreReceivedFileIn(c.get(), *work + "K.DAT", recv_ + "K.DAT", 9, &error, nullptr);
          kept_mark_ = fs.Mark();
        }
        Put(*work + "P.DAT", "p1;");  // received, never stored: the terminal still has it
      }
    }  // killed
    // A transfer of A stores a file of its work folder.
    if (const std::optional<std::string> work = WorkFolder(a)) {
      if (Put(*work + "D.DAT", "d1;")) {
        int error = 0;
        StoreOutcome outcome = StoreOutcome::kKept;
        StoreReceivedFileIn(a.get(), *work + "D.DAT", recv_ + "DIR.DAT", kSameFileAppend, &error,
                            nullptr, &outcome);
        Version d;
        d.tag = "d1";
        d.name = "DIR.DAT";
        d.told = outcome == StoreOutcome::kStored || outcome == StoreOutcome::kRescued;
        d.mark = fs.Mark();
        d.order = ++told_;
        versions_.push_back(d);
      }
      // The session ends: its folder goes when nothing was kept in it.
      if (recvfs::Get().Rmdir(*work) == 0 && a) a->ForgetWorkFolder(a->owner(), *work);
    }
    // Two transfers of A replace one file, stored together under one turn.
    if (a) StoreTogether(fs, a, {"g1", "g2"});
    if (b) RetryIn(*b);
    Take(fs, a, "APP.DAT", kSameFileAppend, "a3");
    const SpooledVersion o4 = Take(fs, b, "OVR.DAT", kSameFileOverwrite, "o4");
    Store(b, o4);
    // The program stops.
    const auto stop = std::chrono::steady_clock::now();
    Stop(a);
    Stop(b);
    stop_time_ = std::chrono::steady_clock::now() - stop;
    RecvJournal::SetCompactBytesForTest(256 * 1024);
  }

  // A new process starts on what is left and takes a version: every check
  // that must hold afterwards. `told_before`: only versions told before
  // that log position count (a power cut's), else all that were told.
  // Empty when all hold, else what did not.
  std::string StartAndCheck(uint64_t told_before,
                            const std::function<std::vector<std::string>()>& log_lines) {
    std::vector<std::string> problems;
    auto problem = [&](const std::string& what) { problems.push_back(what); };
    if (stop_time_ > kStopLimit) problem("the stop took too long");
    std::shared_ptr<RecvJournal> r = Open();
    if (!r) return "a start could not open the journal";
    RecoverIn(*r);
    Version z;
    z.tag = "z";
    z.name = "APP.DAT";
    z.order = 1000;
    const std::string file = in_ + "z";
    qk::testing::WriteAll(file, "z;");
    VersionMeta meta;
    meta.name = "APP.DAT";
    meta.recv_folder = recv_;
    int error = 0;
    std::optional<SpooledVersion> v = r->Spool(file, meta, &error);
    if (!v) {
      problem("a new version is not taken after the fault (" + std::to_string(error) + ")");
    } else if (StoreVersionIn(*r, *v, nullptr) != 1) {
      problem("a new version is not stored after the fault");
    }
    z.told = v.has_value();
    Stop(r);

    std::vector<Version> counted;
    for (Version ver : versions_) {
      if (ver.told && ver.mark > told_before) ver.told = false;
      counted.push_back(ver);
    }
    counted.push_back(z);
    // What lies in the receive folder and in rescue folders, by tag.
    std::map<std::string, int> rescued;
    std::set<std::string> named;
    for (const std::string& line : log_lines()) named.insert(line);
    for (const std::string& f : ListDir(data_)) {
      if (f.size() != 25 || f[14] != '_') continue;
      for (const std::string& leaf : ListDir(data_ + f)) {
        const std::string path = data_ + f + "/" + leaf;
        for (const std::string& tag : Tags(qk::testing::ReadAll(path))) ++rescued[tag];
        if (named.count("ファイルコピーに失敗したため、" + path + "にファイルを保存します。") == 0)
          problem("a rescued copy no log line names: " + path);
      }
    }
    auto check_told = [&](const Version& ver, int in_recv) {
      const int copies = in_recv + rescued[ver.tag];
      if (ver.told && copies != 1)
        problem(ver.tag + " was told OK and is there " + std::to_string(in_recv) +
                " times, rescued " + std::to_string(rescued[ver.tag]) + " times");
      if (!ver.told && copies > 1)
        problem(ver.tag + " (not told) is there " + std::to_string(copies) + " times");
    };
    // Append: each once, the ones told in the order told.
    for (const std::string& name : {std::string("APP.DAT"), std::string("DIR.DAT")}) {
      std::string text = qk::testing::ReadAll(recv_ + name);
      if (name == "APP.DAT") {
        if (text.rfind("EXISTING\n", 0) != 0) {
          problem("APP.DAT lost its old contents: " + text);
        } else {
          text.erase(0, 9);
        }
      }
      const std::vector<std::string> tags = Tags(text);
      if (Join(tags) != text) problem(name + " holds bytes no version put there: " + text);
      int last = 0;
      for (const std::string& tag : tags) {
        const Version* ver = Find(counted, tag);
        if (!ver || ver->name != name) {
          problem(name + " holds " + tag);
          continue;
        }
        if (ver->told) {
          if (ver->order < last)
            problem(name + ": " + tag + " stored after a version told OK later: " + text);
          last = std::max(last, ver->order);
        }
      }
      for (const Version& ver : counted)
        if (ver.name == name) check_told(ver, int(std::count(tags.begin(), tags.end(), ver.tag)));
    }
    // New name: each version once, under a name of its own.
    std::map<std::string, int> numbered;
    for (const std::string& f : ListDir(recv_)) {
      if (f[0] == '.') {
        problem("a temp file is left in the receive folder: " + f);
        continue;
      }
      if (f.rfind("NEW", 0) != 0 && f.rfind("IMG", 0) != 0) continue;
      const std::string text = qk::testing::ReadAll(recv_ + f);
      if (f == "NEW.DAT") {
        if (text != "NEW0;") problem("NEW.DAT was changed: " + text);
        continue;
      }
      const std::vector<std::string> tags = Tags(text);
      if (tags.size() != 1 || Join(tags) != text) {
        problem(f + " is no whole version: " + text);
        continue;
      }
      ++numbered[tags[0]];
    }
    for (const Version& ver : counted)
      if (ver.mode == kSameFileNewName && ver.name != "APP.DAT") check_told(ver, numbered[ver.tag]);
    // Overwrite: never ends older than a version told OK after it.
    for (const std::string name : {"OVR.DAT", "GRP.DAT"}) {
      const std::string text = qk::testing::ReadAll(recv_ + name);
      const std::vector<std::string> tags = Tags(text);
      int final_order = 0;
      if (text != "ORIGINAL;") {
        const Version* ver =
            tags.size() == 1 && Join(tags) == text ? Find(counted, tags[0]) : nullptr;
        if (!ver || ver->name != name) {
          problem(name + " is no whole version: " + text);
        } else {
          final_order = ver->order;
        }
      }
      for (const Version& ver : counted) {
        if (ver.name != name) continue;
        if (ver.told && ver.order > final_order && rescued[ver.tag] != 1)
          problem(name + " ends with " + text + ", older than " + ver.tag + ", told OK after it");
        if (rescued[ver.tag] > 1) problem(ver.tag + " rescued twice");
      }
    }
    // What the operator was told is kept is rescued.
    if (kept_mark_ <= told_before &&
        named.count("ファイルコピーに失敗したため、" + KeptPath() + "にファイルを保存します。") >
            0 &&
        rescued["k1"] != 1)
      problem("k1 was told kept and is rescued " + std::to_string(rescued["k1"]) + " times");
    if (qk::testing::ReadAll(recv_ + "K.DAT").size() > 0)
      problem("K.DAT was stored by a rule nobody knows");
    // Nothing left behind.
    for (const std::string& f : ListDir(data_ + "_spool/"))
      if (f != "journal" && f != "lock" && f != "turn") problem("left in the spool: " + f);
    for (const std::string& f : ListDir(temp_))
      if (f != "in") problem("left in the temp folder: " + f);
    std::string out;
    for (const std::string& p : problems) out += "  " + p + "\n";
    return out;
  }

  uint64_t stop_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(stop_time_).count();
  }

 private:
  static std::vector<std::string> Tags(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find(';', at);
      if (end == std::string::npos) break;
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  static std::string Join(const std::vector<std::string>& tags) {
    std::string out;
    for (const std::string& t : tags) out += t + ";";
    return out;
  }
  static const Version* Find(const std::vector<Version>& all, const std::string& tag) {
    for (const Version& v : all)
      if (v.tag == tag) return &v;
    return nullptr;
  }
  std::string KeptPath() const { return kept_path_; }

  std::shared_ptr<RecvJournal> Open() {
    int error = 0;
    return RecvJournal::Open(data_, &error);
  }
  // Files of one work folder of `j`, one per tag, replace GRP.DAT in this
  // order through one StoreFiles. Each counts from before the store once
  // its file lasts in the work folder: a start stores it, in order.
  void StoreTogether(SweepFs& fs, const std::shared_ptr<RecvJournal>& j,
                     const std::vector<std::string>& tags) {
    const std::optional<std::string> work = WorkFolder(j);
    if (!work) return;
    std::vector<StoreRequest> reqs;
    std::vector<std::string> put;
    for (const std::string& tag : tags) {
      StoreRequest req;
      req.source = *work + tag + ".DAT";
      req.destination = recv_ + "GRP.DAT";
      req.mode = kSameFileOverwrite;
      if (!Put(req.source, tag + ";")) continue;
      reqs.push_back(req);
      put.push_back(tag);
    }
    const bool lasts = recvfs::SyncFolder(*work) && recvfs::SyncFolder(temp_);
    const uint64_t mark = lasts ? fs.Mark() : UINT64_MAX;
    std::vector<StoreResult> results;
    if (std::unique_ptr<RecvJournal::Turn> turn = j->TakeTurn(std::chrono::seconds(10))) {
      StoreTurn held(*turn);
      results = StoreFiles(held, reqs);
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
      const StoreOutcome o = results[i].outcome;
      Note(fs, put[i], "GRP.DAT", kSameFileOverwrite,
           o == StoreOutcome::kStored || o == StoreOutcome::kRescued);
      versions_.back().mark = std::min(mark, versions_.back().mark);
    }
    if (recvfs::Get().Rmdir(*work) == 0) j->ForgetWorkFolder(j->owner(), *work);
  }

  // A file written through the seam (as a receiving host writes it, synced).
  bool Put(const std::string& path, const std::string& bytes) {
    recvfs::Fd fd(recvfs::Get().Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    return fd.ok() && recvfs::WriteAll(fd.get(), bytes) && recvfs::Get().Fsync(fd.get()) == 0 &&
           fd.Close();
  }
  std::optional<std::string> WorkFolder(const std::shared_ptr<RecvJournal>& j) {
    if (!j) return std::nullopt;
    std::optional<std::string> work = j->MakeWorkFolder(temp_, false);
    if (work) j->AddWorkFolder(*work);
    return work;
  }
  void Note(SweepFs& fs, const std::string& tag, const std::string& name, int mode, bool told) {
    Version v;
    v.tag = tag;
    v.name = name;
    v.mode = mode;
    v.told = told;
    v.mark = fs.Mark();
    v.order = ++told_;
    versions_.push_back(v);
  }
  SpooledVersion Take(SweepFs& fs, const std::shared_ptr<RecvJournal>& j, const std::string& name,
                      int mode, const std::string& tag) {
    std::optional<std::vector<SpooledVersion>> v = TakeAll(fs, j, {{name, tag}}, mode);
    return v ? v->front() : SpooledVersion{};
  }
  SpooledVersion TakeImage(SweepFs& fs, const std::shared_ptr<RecvJournal>& j,
                           const std::vector<std::pair<std::string, std::string>>& files) {
    std::optional<std::vector<SpooledVersion>> v = TakeAll(fs, j, files, kSameFileNewName);
    return v ? v->front() : SpooledVersion{};
  }
  std::optional<std::vector<SpooledVersion>> TakeAll(
      SweepFs& fs, const std::shared_ptr<RecvJournal>& j,
      const std::vector<std::pair<std::string, std::string>>& files, int mode) {
    std::vector<RecvJournal::Incoming> incoming;
    bool put = j != nullptr;
    for (const auto& [name, tag] : files) {
      const std::string file = in_ + tag + "_" + name;
      put = put && Put(file, tag + ";");
      VersionMeta meta;
      meta.name = name;
      meta.recv_folder = recv_;
      meta.same_file_mode = mode;
      incoming.push_back({file, meta});
    }
    std::optional<std::vector<SpooledVersion>> v;
    int error = 0;
    if (put) v = j->Spool(incoming, &error);
    for (const auto& [name, tag] : files) Note(fs, tag, name, mode, v.has_value());
    return v;
  }
  void Store(const std::shared_ptr<RecvJournal>& j, const SpooledVersion& v) {
    if (j && v.id != 0) StoreVersionIn(*j, v, nullptr);
  }
  // The program's end for one process: what it recorded too late is
  // recorded, and its spool folder goes when empty.
  static void Stop(std::shared_ptr<RecvJournal>& j) {
    if (!j) return;
    j->Flush();
    recvfs::Get().Rmdir(j->OwnerFolder());
    j.reset();
  }

  const std::string root_, data_, recv_, temp_, in_;
  std::vector<Version> versions_;
  int told_ = 0;
  std::string kept_path_;
  uint64_t kept_mark_ = UINT64_MAX;  // when k1 was told kept
  std::chrono::steady_clock::duration stop_time_{};
};

// The sandbox every sweep runs in: its own log, its temp folder as the
// system's.
class SweepTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    sweep = std::make_unique<Sweep>(box.root() + "/sweep");
    ::setenv("TMPDIR", (box.root() + "/sweep/tmp").c_str(), 1);
  }
  void TearDown() override { ::setenv("TMPDIR", box.temp().c_str(), 1); }
  // A fresh log for one run; its lines so far.
  void NewLog() {
    log_ = std::make_shared<CCommLog>();
    log_->Open(box.root() + "/commlog.txt");
    collector_ = std::make_shared<testing::LogCollector>();
    log_->SetViewWnd(collector_);
    InstallCommLog(log_);
  }
  std::vector<std::string> LogLines() const { return collector_->texts(); }

  testing::EngineSandbox box;
  std::unique_ptr<Sweep> sweep;
  std::shared_ptr<CCommLog> log_;
  std::shared_ptr<testing::LogCollector> collector_;
  Watchdog watchdog;
};

// The calls of the scenario, counted once without a fault.
uint64_t CountCalls(Sweep& sweep, SweepFs& fs,
                    const std::function<std::vector<std::string>()>& lines, std::string* clean) {
  sweep.Lay();
  fs.ResetCalls();
  {
    UseFs use(&fs);
    sweep.Run(fs);
  }
  const uint64_t n = fs.calls();
  // The paths the scenario is there for were taken.
  bool rewritten = false;
  for (uint64_t k = 1; k <= n && !rewritten; ++k) {
    const std::string d = fs.Describe(k);
    rewritten = d.find("rename") != std::string::npos && d.find("journal.new") != std::string::npos;
  }
  const std::vector<std::string> said = lines();
  auto said_part = [&](const std::string& part) {
    return std::any_of(said.begin(), said.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  *clean = sweep.StartAndCheck(UINT64_MAX, lines);
  if (!rewritten) *clean += "  the journal was never written anew\n";
  if (!said_part("APP.DATに自動で保存します")) *clean += "  no version was kept\n";
  if (!said_part("中断された保存を元に戻しました")) *clean += "  no torn append was cut back\n";
  if (!said_part("前回終了できなかった作業フォルダ1個を片付けました"))
    *clean += "  C's work folder was not taken over\n";
  if (!said_part("K.DATにファイルを保存します。"))
    *clean += "  nothing was kept for the operator\n";
  return n;
}

TEST_P(SweepTest, EveryFileSystemStepOfTheSpoolFailedInTurn) {
  const int shard = GetParam();
  SweepFs fs(sweep->root());
  fs.set_partial_writes(true);  // a disk that fills in the middle of a write
  NewLog();
  std::string clean;
  const uint64_t calls = CountCalls(
      *sweep, fs, [this] { return LogLines(); }, &clean);
  ASSERT_EQ(clean, "") << "the scenario without a fault";
  ASSERT_GT(calls, 500u) << "the scenario reaches the spool's steps";
  uint64_t tried = 0;
  std::vector<std::string> failures;
  // QK_SWEEP_CALL=k runs call k's failures alone (in shard 0), for a look.
  const char* only = std::getenv("QK_SWEEP_CALL");
  const uint64_t first = only ? std::strtoull(only, nullptr, 10) : 1 + shard;
  const uint64_t last = only ? (shard == 0 ? first : 0) : calls;
  for (uint64_t k = first; k <= last; k += kShards) {
    for (bool onwards : {false, true}) {
      const std::string what =
          "call " + std::to_string(k) + (onwards ? " and every one after it" : "") + " failed";
      watchdog.Arm(what);
      sweep->Lay();
      NewLog();
      fs.ResetCalls();
      fs.FailAt(k, onwards);
      std::string described;
      {
        UseFs use(&fs);
        sweep->Run(fs);
        described = fs.Describe(k);
      }
      fs.Lift();
      const std::string problems = sweep->StartAndCheck(UINT64_MAX, [this] { return LogLines(); });
      watchdog.Disarm();
      ++tried;
      if (!problems.empty() && failures.size() < 10)
        failures.push_back(what + " (" + described + "):\n" + problems);
    }
  }
  std::printf(
      "fault sweep, shard %d of %d: %llu failure points tried (the scenario makes %llu calls)\n",
      shard + 1, kShards, static_cast<unsigned long long>(tried),
      static_cast<unsigned long long>(calls));
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

TEST_P(SweepTest, APowerCutAtEverySyncOfTheSpool) {
  const int shard = GetParam();
  SweepFs fs(sweep->root());
  fs.set_partial_writes(true);  // the blocked append's write stops half-way
  sweep->Lay();
  NewLog();
  ASSERT_TRUE(fs.Snapshot());
  {
    UseFs use(&fs);
    sweep->Run(fs);
  }
  const std::vector<std::string> run_log = LogLines();
  const std::vector<uint64_t> points = fs.CrashPoints();
  ASSERT_GT(points.size(), 50u) << "the scenario syncs";
  AfterCutFs after_cut;
  uint64_t tried_points = 0, tried_states = 0;
  std::vector<std::string> failures;
  // QK_SWEEP_POINT=p tries the power cut at p alone (in shard 0) and says
  // more of each state that fails.
  const char* only = std::getenv("QK_SWEEP_POINT");
  for (std::size_t i = shard; i < points.size(); i += kShards) {
    const uint64_t at =
        only ? (shard == 0 && i == 0 ? std::strtoull(only, nullptr, 10) : UINT64_MAX) : points[i];
    if (at == UINT64_MAX) continue;
    const std::vector<testing::CrashState> states = fs.StatesAt(at);
    ++tried_points;
    for (const testing::CrashState& state : states) {
      const std::string what =
          "a power cut at " + std::to_string(at) + " (" + state.description + ")";
      watchdog.Arm(what);
      ASSERT_TRUE(fs.Materialize(state));
      after_cut.Map(fs, state);
      UseFs use(&after_cut);
      std::string before;
      if (only) {
        for (const testing::CrashNode& n : state.nodes)
          before += "    " + n.path +
                    (n.folder ? "/" : " " + std::to_string(n.data->size()) + " bytes") + "\n";
        before += "  journal:\n" + qk::testing::ReadAll(sweep->root() + "/data/_spool/journal");
      }
      NewLog();
      // What the run before the cut said counts, and what the start says.
      const std::string problems = sweep->StartAndCheck(at, [&] {
        std::vector<std::string> lines = run_log;
        for (std::string& line : LogLines()) lines.push_back(std::move(line));
        return lines;
      });
      watchdog.Disarm();
      ++tried_states;
      if (!problems.empty() && only) {
        std::string said;
        for (const std::string& line : LogLines()) said += "    " + line + "\n";
        said += "  the receive folder after:\n";
        for (const std::string& f : ListDir(sweep->root() + "/recv"))
          said += "    " + f + ": " + qk::testing::ReadAll(sweep->root() + "/recv/" + f) + "\n";
        failures.push_back(what + ":\n" + problems + "  state:\n" + before + "  the start said:\n" +
                           said);
        continue;
      }
      if (!problems.empty() && failures.size() < 10) failures.push_back(what + ":\n" + problems);
    }
  }
  std::printf(
      "power-cut sweep, shard %d of %d: %llu power-cut points tried, %llu states left by them\n",
      shard + 1, kShards, static_cast<unsigned long long>(tried_points),
      static_cast<unsigned long long>(tried_states));
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Shard, SweepTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace tesseldesk
