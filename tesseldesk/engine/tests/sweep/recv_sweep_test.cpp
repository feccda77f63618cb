// One scenario that reaches every path of the spool, its stores and its
// takeover, run again and again with one file-system step failing each
// time (and every step from it on), and cut off by a power cut at every
// sync: after each, the fault is lifted, what was running stops, a new
// process starts on what is left, and the receive folder must hold every
// version a terminal was told OK, once, in order.
//
// The scenario: a dead process of an earlier build left its own spool
// folder (its journal, its lock, two versions), and a dead process of this
// build two versions, the line of the first damaged. Two processes A and B
// share one data folder and one receive folder and take versions in turn,
// in each same-file mode, as a receiving host leaves them (written, not
// synced); a drive image is taken whole; a version larger than one write
// is copied into the spool (its work folder on another file system) and
// appended; an append fails and its cut-back too (a blocked append), the
// version and the one after it wait, and are tried again, and the older
// folder is taken in; a third process C takes versions, keeps a file for
// the operator in its work folder and is killed, and B takes it over; a
// transfer stores from a work folder; while the receive folder's syncs
// fail, a page's new name and append, a transfer's file and two transfers'
// replacements of one file (stored together) stand unconfirmed, and an
// import job takes every file out while the program runs; the journal is
// written anew again and again (small); A and B stop. After a single
// failure, an import job takes the stored files out of the receive folder
// before the next start. Every delivery is counted: a version told OK is
// delivered once, twice only where a fault or a cut kept the program from
// watching and the log says a second copy may stand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "platform/unique_fd.h"
#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/recv_spool.h"
#include "tesseldesk/engine/recv_watch.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/engine/tests/spool_test_lines.h"
#include "tesseldesk/engine/tests/sweep/sweep_fs.h"

namespace tesseldesk {
namespace {

using qk::testing::ListDir;
using testing::FsCall;
using testing::SweepFs;
using testing::UseFs;

// Each sweep is cut into this many tests, so each stays well within the
// suite's time-out on a two-processor machine running several at once.
constexpr int kShards = 24;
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
  // Stored before its folder's file system was mounted again (the watch
  // lost what it saw): it may be stored again.
  bool remounted = false;
};

// The real file system without real syncs: what the sweeps check does not
// hang on them (durability is modelled), and they are slow.
class NoSyncFs : public recvfs::Fs {
 public:
  int Fsync(int fd) override {
    struct stat st;
    return ::fstat(fd, &st);
  }
  int Fdatasync(int fd) override { return Fsync(fd); }
};

// The file system as a power cut leaves it: a file laid out again from a
// state is a new file to the kernel, but was the same file before the cut,
// so what stat says of it (device, inode) is mapped back to what it was;
// every other file gets a number no file of the state had. Birth times are
// not known. After a power cut the machine has started again: its boot id is
// another. After a remount (the file system unmounted and mounted again,
// what no sync covered gone) the boot is the same, the mount another.
class AfterCutFs : public NoSyncFs {
 public:
  void set_remount(bool on) { remount_ = on; }
  std::string MountTag(int fd) override {
    return remount_ ? "u" + std::to_string(~uint64_t(0) >> 1) : recvfs::Fs::MountTag(fd);
  }
  int Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = recvfs::Fs::Open(path, flags, mode);
    if (fd < 0 || remount_ || path != "/proc/sys/kernel/random/boot_id") return fd;
    char id[64] = {};
    const ssize_t n = ::read(fd, id, sizeof id - 1);
    ::close(fd);
    id[0] = id[0] == '0' ? '1' : '0';
    const int other = ::memfd_create("boot_id", MFD_CLOEXEC);
    if (n <= 0 || other < 0 || ::write(other, id, std::size_t(n)) != n ||
        ::lseek(other, 0, SEEK_SET) != 0) {
      if (other >= 0) ::close(other);
      errno = EIO;
      return -1;
    }
    return other;
  }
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
  bool remount_ = false;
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

using testing::OlderField;
using testing::OlderLine;

class Sweep {
 public:
  explicit Sweep(const std::string& root)
      : root_(root),
        data_(root + "/data/"),
        recv_(root + "/recv/"),
        temp_(root + "/tmp/"),
        in_(temp_ + "in/"),
        taken_(root + "/taken/") {}

  const std::string& root() const { return root_; }

  // The folders as every run begins: made directly, not through the seam.
  void Lay() {
    qk::RemoveTree(root_);
    for (const std::string& f : {data_, recv_, temp_, in_, taken_}) qk::paths::MakeFolders(f);
    qk::testing::WriteAll(recv_ + "APP.DAT", "EXISTING\n");
    qk::testing::WriteAll(recv_ + "OVR.DAT", "ORIGINAL;");
    qk::testing::WriteAll(recv_ + "GRP.DAT", "ORIGINAL;");
    qk::testing::WriteAll(recv_ + "NEW.DAT", "NEW0;");
    versions_.clear();
    told_ = 0;
    imported_ = 0;
    kept_path_.clear();
    kept_mark_ = UINT64_MAX;
    // An earlier build's process has two versions of OLD.DAT waiting in its
    // own folder, and holds its lock until it dies in the scenario (once the
    // damaged line no longer matters: what it leaves unnamed is deleted).
    const std::string older = data_ + "_spool/p4242-77-AbCdEf/";
    qk::paths::MakeFolders(older);
    std::string lines;
    for (const std::string tag : {"q1", "q2"}) {
      const std::string file = older + tag + "_OLD.DAT";
      qk::testing::WriteAll(file, tag + ";");
      lines += OlderLine({"V", tag.substr(1), "0", std::to_string(kSameFileAppend), "0", "7",
                          OlderField(recv_), OlderField("OLD.DAT"), OlderField(file)});
      Told(tag, "OLD.DAT");
    }
    qk::testing::WriteAll(older + "journal", lines);
    qk::testing::WriteAll(older + "lock", "");
    older_lock_.reset(::open((older + "lock").c_str(), O_RDWR | O_CLOEXEC));
    if (::flock(older_lock_.get(), LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "the older lock";
    // A process of this build died with two versions of DMG.DAT waiting;
    // the line of the first no longer reads, and stands before the other.
    {
      NoSyncFs quick;
      UseFs use(&quick);
      std::shared_ptr<RecvJournal> dead = Open();
      for (const std::string tag : {"r1", "r2"}) {
        qk::testing::WriteAll(in_ + tag, tag + ";");
        VersionMeta meta;
        meta.name = "DMG.DAT";
        meta.recv_folder = recv_;
        meta.same_file_mode = kSameFileAppend;
        int error = 0;
        if (!dead || !dead->Spool(in_ + tag, meta, &error)) ADD_FAILURE() << "not spooled: " << tag;
        Told(tag, "DMG.DAT");
      }
    }
    std::string journal = qk::testing::ReadAll(data_ + "_spool/journal");
    journal[journal.find("DMG.DAT")] = 'Z';
    qk::testing::WriteAll(data_ + "_spool/journal", journal);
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
    // Larger than one write, and copied into the spool: its work folder
    // lies on another file system.
    const std::string big = "g1" + std::string(66000, '-');
    fs.SetScript([&](const testing::CallInfo& c) {
      return c.kind == FsCall::kRename && c.path == in_ + "g1_APP.DAT" ? EXDEV : 0;
    });
    Store(a, Take(fs, a, "APP.DAT", kSameFileAppend, big));
    fs.SetScript(nullptr);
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
    older_lock_.reset();  // the earlier build's process dies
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
      // The transfer's file and its folder last (their entries synced).
      if (Put(*work + "D.DAT", "d1;") && recvfs::SyncFolder(*work) && recvfs::SyncFolder(temp_)) {
        int error = 0;
        StoreOutcome outcome = StoreOutcome::kKept;
        // The sync of the work folder once its file went fails: until one
        // works, its removal may not last.
        bool fail_sync = true;
        fs.SetScript([&](const testing::CallInfo& c) {
          if (c.kind != FsCall::kFsync || c.path != *work || !fail_sync) return 0;
          fail_sync = false;
          return EIO;
        });
        StoreReceivedFileIn(a.get(), *work + "D.DAT", recv_ + "DIR.DAT", kSameFileAppend, &error,
                            nullptr, &outcome);
        fs.SetScript(nullptr);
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
    if (b) RetryIn(*b);
    // The receive folder's syncs fail for a while: what is stored meanwhile
    // stands unconfirmed, and is watched. An import job then takes every
    // file out while the program runs, and the retries judge what it took.
    bool recv_fails = true;
    fs.SetScript([&](const testing::CallInfo& c) {
      return recv_fails && c.kind == FsCall::kFsync && c.path == recv_ ? EIO : 0;
    });
    const std::size_t unconfirmed_from = versions_.size();
    Store(a, Take(fs, a, "NEW.DAT", kSameFileNewName, "n3"));
    Store(b, Take(fs, b, "APP.DAT", kSameFileAppend, "a4"));
    const std::optional<std::string> t_work = StoreAlone(fs, a, "t1", "T.DAT", kSameFileAppend);
    // The receive folder's file system is unmounted and mounted again while
    // the program runs: the new files no sync covered are gone, and the
    // watch hears the unmount. They are stored again, never taken for a
    // reader's; the stores into the folder that follow confirm none of them.
    fs.Remounted();
    Remount(a ? a : b, unconfirmed_from);
    // Two transfers of A replace one file, stored together under one turn.
    if (a) StoreTogether(fs, a, {"g1", "g2"});
    recv_fails = false;
    fs.SetScript(nullptr);
    Import(a ? a : b, "r");
    if (a) RetryIn(*a);
    if (b) RetryIn(*b);
    // The transfer's session ended: its folder goes once its file did.
    if (t_work && recvfs::Get().Rmdir(*t_work) == 0 && a) a->ForgetWorkFolder(a->owner(), *t_work);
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
  // `import`: an import job first takes the stored files out of the
  // receive folder. Empty when all hold, else what did not.
  // `faulted`: a fault or a cut came (only then may a version stand twice,
  // and only where the log says so).
  std::string StartAndCheck(uint64_t told_before,
                            const std::function<std::vector<std::string>()>& log_lines,
                            bool import, bool faulted) {
    std::vector<std::string> problems;
    auto problem = [&](const std::string& what) { problems.push_back(what); };
    if (stop_time_ > kStopLimit) problem("the stop took too long");
    std::shared_ptr<RecvJournal> r = Open();
    if (!r) return "a start could not open the journal";
    if (import) Import(r, "s");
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
    // The files the log says may stand twice (by their names without a
    // number "~n"): a version may be delivered twice there, where a fault or
    // a cut kept the program from watching.
    std::set<std::string> again;
    const std::string again_said = StoredAgainText();
    for (const std::string& line : named) {
      if (line.rfind(again_said, 0) != 0) continue;
      std::string leaf = line.substr(line.rfind('/') + 1);
      const std::size_t tilde = leaf.find('~'), dot = leaf.rfind('.');
      if (tilde != std::string::npos) leaf.erase(tilde, dot == std::string::npos || dot < tilde
                                                            ? std::string::npos
                                                            : dot - tilde);
      again.insert(leaf);
    }
    auto most = [&](const Version& ver) {
      return (faulted || ver.remounted) && again.count(ver.name) > 0 ? 2 : 1;
    };
    // `delivered`: how often the import job took it and how often it is
    // left in the receive folder; rescued copies count too.
    auto check_told = [&](const Version& ver, int delivered, bool may_be_replaced) {
      const int copies = delivered + rescued[ver.tag];
      if (ver.told && !may_be_replaced && copies < 1)
        problem(ver.tag + " was told OK and is not there");
      if (copies > most(ver))
        problem(ver.tag + (ver.told ? "" : " (not told)") + " is there " +
                std::to_string(delivered) + " times, rescued " +
                std::to_string(rescued[ver.tag]) + " times");
    };
    // What the import job took of each file, in the order taken (in the run,
    // then at the start), then what is left in the receive folder.
    std::map<std::string, std::vector<std::string>> pieces;
    for (const std::string& f : ListDir(taken_))
      pieces[f.substr(5)].push_back(qk::testing::ReadAll(taken_ + f));
    for (const std::string& f : ListDir(recv_)) {
      if (f[0] == '.') {
        problem("a temp file is left in the receive folder: " + f);
        continue;
      }
      pieces[f].push_back(qk::testing::ReadAll(recv_ + f));
    }
    // Append: each once, the ones told in the order told.
    for (const std::string name : {"APP.DAT", "DIR.DAT", "OLD.DAT", "DMG.DAT", "T.DAT"}) {
      std::string text;
      for (const std::string& piece : pieces[name]) text += piece;
      if (name == "APP.DAT") {
        if (text.rfind("EXISTING\n", 0) != 0) {
          problem("APP.DAT lost its old contents: " + Brief(text));
        } else {
          text.erase(0, 9);
        }
      }
      const std::vector<std::string> tags = Tags(text);
      if (Join(tags) != text) problem(name + " holds bytes no version put there: " + Brief(text));
      int last = 0;
      std::set<std::string> seen;
      for (const std::string& tag : tags) {
        const Version* ver = Find(counted, tag);
        if (!ver || ver->name != name) {
          problem(name + " holds " + Brief(tag));
          continue;
        }
        // A second copy the log owns to is delivered again, out of order.
        if (!seen.insert(tag).second && most(*ver) > 1) continue;
        if (ver->told) {
          if (ver->order < last)
            problem(name + ": " + Brief(tag) +
                    " stored after a version told OK later: " + Brief(text));
          last = std::max(last, ver->order);
        }
      }
      for (const Version& ver : counted)
        if (ver.name == name)
          check_told(ver, int(std::count(tags.begin(), tags.end(), ver.tag)), false);
    }
    // New name: each version once, under a name of its own.
    std::map<std::string, int> numbered;
    for (const auto& [f, texts] : pieces) {
      if (f.rfind("NEW", 0) != 0 && f.rfind("IMG", 0) != 0) continue;
      for (const std::string& text : texts) {
        // The file there before (the job may have taken it, freeing its name).
        if (f == "NEW.DAT" && text == "NEW0;") continue;
        const std::vector<std::string> tags = Tags(text);
        if (tags.size() != 1 || Join(tags) != text) {
          problem(f + " is no whole version: " + text);
          continue;
        }
        ++numbered[tags[0]];
      }
    }
    if (pieces["NEW.DAT"].empty() || pieces["NEW.DAT"].front() != "NEW0;")
      problem("NEW.DAT was changed");
    for (const Version& ver : counted)
      if (ver.mode == kSameFileNewName && ver.name != "APP.DAT")
        check_told(ver, numbered[ver.tag], false);
    // Overwrite: never ends older than a version told OK after it; each
    // delivered once at most (a later one may replace it before the job
    // takes it).
    for (const std::string name : {"OVR.DAT", "GRP.DAT"}) {
      int final_order = 0;
      std::string text;
      std::map<std::string, int> delivered;
      for (const std::string& piece : pieces[name]) {
        text = piece;
        if (text == "ORIGINAL;") continue;
        const std::vector<std::string> tags = Tags(text);
        const Version* ver =
            tags.size() == 1 && Join(tags) == text ? Find(counted, tags[0]) : nullptr;
        if (!ver || ver->name != name) {
          problem(name + " is no whole version: " + text);
        } else {
          final_order = ver->order;
          ++delivered[ver->tag];
        }
      }
      for (const Version& ver : counted) {
        if (ver.name != name) continue;
        if (ver.told && ver.order > final_order && rescued[ver.tag] != 1)
          problem(name + " ends with " + text + ", older than " + ver.tag + ", told OK after it");
        if (rescued[ver.tag] > 1) problem(ver.tag + " rescued twice");
        check_told(ver, delivered[ver.tag], true);
      }
    }
    // What the operator was told is kept is rescued.
    if (kept_mark_ <= told_before &&
        named.count("ファイルコピーに失敗したため、" + KeptPath() + "にファイルを保存します。") >
            0 &&
        rescued["k1"] != 1)
      problem("k1 was told kept and is rescued " + std::to_string(rescued["k1"]) + " times");
    if (!pieces["K.DAT"].empty()) problem("K.DAT was stored by a rule nobody knows");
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
    return testing::VersionTags(text);
  }
  static std::string Join(const std::vector<std::string>& tags) { return testing::JoinTags(tags); }
  // `text` with each long tag cut short, for messages.
  static std::string Brief(const std::string& text) {
    std::string out;
    for (const std::string& tag : Tags(text))
      out += (tag.size() > 16 ? tag.substr(0, 2) + "<" + std::to_string(tag.size()) + " bytes>"
                              : tag) +
             ";";
    const std::size_t whole = Join(Tags(text)).size();
    return out + (whole < text.size() ? "<" + std::to_string(text.size() - whole) + " more>" : "");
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
  // The text the log says a file may stand twice with, without its path.
  static std::string StoredAgainText() {
    return "保存したファイルが見つからないため、もう一度保存します（同じファイルが2つ保存されている場合があります"
           "） ";
  }
  // Whether a store not ended (open: not an unconfirmed one) names `path`.
  static bool StoreOpenOn(const JournalState& now, const std::string& path) {
    for (const auto& [id, st] : now.stores)
      if (!st.unconfirmed && !st.done && st.intent.kind != StoreKind::kRescue &&
          (st.intent.destination == path || st.final_path == path))
        return true;
    return false;
  }
  // An import job takes every file of the receive folder, named `prefix`,
  // a number and its name, and syncs where it put them. It leaves temp
  // files, and a file a store still open holds (a settle may cut bytes of
  // it back).
  void Import(const std::shared_ptr<RecvJournal>& j, const char* prefix) {
    JournalState now;
    if (!j || !j->State(&now)) return;
    for (const std::string& f : ListDir(recv_)) {
      if (f[0] == '.' || StoreOpenOn(now, recv_ + f)) continue;
      char seq[16];
      std::snprintf(seq, sizeof seq, "%s%03d_", prefix, ++imported_);
      recvfs::Get().Rename(recv_ + f, taken_ + seq + f);
    }
    recvfs::SyncFolder(taken_);
  }
  // The receive folder's file system unmounted and mounted again: the
  // watch hears it, and the new files of unconfirmed stores (their entries
  // never synced) are gone. The versions from `from` on were stored while
  // the folder did not sync.
  void Remount(const std::shared_ptr<RecvJournal>& j, std::size_t from) {
    JournalState now;
    if (!j || !j->State(&now)) return;
    tesseldesk::testing::InjectWatchEvent(recv_, IN_UNMOUNT);
    tesseldesk::testing::InjectWatchEvent(recv_, IN_IGNORED);
    for (const auto& [id, st] : now.stores) {
      if (!st.unconfirmed || st.intent.kind == StoreKind::kAppend) continue;
      recvfs::Get().Unlink(st.intent.kind == StoreKind::kCreate && !st.final_path.empty()
                               ? st.final_path
                               : st.intent.destination);
    }
    for (std::size_t i = from; i < versions_.size(); ++i) versions_[i].remounted = true;
  }
  // A transfer of `j` stores the file `tag` of its work folder as `name`:
  // told once it is stored or rescued. Its work folder (still there when
  // its file is), or nullopt.
  std::optional<std::string> StoreAlone(SweepFs& fs, const std::shared_ptr<RecvJournal>& j,
                                        const std::string& tag, const std::string& name,
                                        int mode) {
    const std::optional<std::string> work = WorkFolder(j);
    if (!work) return work;
    // The transfer's file and its folder last (their entries synced).
    if (!Put(*work + tag + ".DAT", tag + ";") || !recvfs::SyncFolder(*work) ||
        !recvfs::SyncFolder(temp_))
      return work;
    int error = 0;
    StoreOutcome outcome = StoreOutcome::kKept;
    StoreReceivedFileIn(j.get(), *work + tag + ".DAT", recv_ + name, mode, &error, nullptr,
                        &outcome);
    Note(fs, tag, name, mode, outcome == StoreOutcome::kStored || outcome == StoreOutcome::kRescued);
    return work;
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

  // A file written through the seam; synced when `sync` (a transfer's
  // file), else as a receiving host leaves it: the spool's own sync is all
  // that makes it last.
  bool Put(const std::string& path, const std::string& bytes, bool sync = true) {
    recvfs::Fd fd(recvfs::Get().Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    return fd.ok() && recvfs::WriteAll(fd.get(), bytes) &&
           (!sync || recvfs::Get().Fsync(fd.get()) == 0) && fd.Close();
  }
  std::optional<std::string> WorkFolder(const std::shared_ptr<RecvJournal>& j) {
    if (!j) return std::nullopt;
    std::optional<std::string> work = j->MakeWorkFolder(temp_, false);
    if (work) j->AddWorkFolder(*work);
    return work;
  }
  // A version a terminal heard OK for before the scenario.
  void Told(const std::string& tag, const std::string& name) {
    Version v;
    v.tag = tag;
    v.name = name;
    v.mode = kSameFileAppend;
    v.told = true;
    v.order = ++told_;
    versions_.push_back(v);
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
      const std::string file = in_ + tag.substr(0, 2) + "_" + name;
      put = put && Put(file, tag + ";", false);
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

  const std::string root_, data_, recv_, temp_, in_, taken_;
  std::vector<Version> versions_;
  int told_ = 0;
  int imported_ = 0;
  qk::UniqueFd older_lock_;  // held by a live process of an earlier build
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
  bool rewritten = false, copied = false;
  for (uint64_t k = 1; k <= n; ++k) {
    const std::string d = fs.Describe(k);
    rewritten = rewritten || (d.find("rename") != std::string::npos &&
                              d.find("journal.new") != std::string::npos);
    copied = copied || d.find(std::strerror(EXDEV)) != std::string::npos;
  }
  NoSyncFs quick;
  UseFs use(&quick);
  const std::vector<std::string> said = lines();
  auto said_part = [&](const std::string& part) {
    return std::any_of(said.begin(), said.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  *clean = sweep.StartAndCheck(UINT64_MAX, lines, true, false);
  if (!rewritten) *clean += "  the journal was never written anew\n";
  if (!copied) *clean += "  no version was copied into the spool\n";
  if (!said_part("/DMG.DATにファイルを保存します。"))
    *clean += "  nothing was rescued from the damaged journal's spool\n";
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
      std::string problems;
      {
        NoSyncFs quick;
        UseFs use(&quick);
        // After a single failure an import job takes what was stored,
        // unconfirmed stores' files too.
        problems = sweep->StartAndCheck(
            UINT64_MAX, [this] { return LogLines(); }, !onwards, true);
      }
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
    // Each state a power cut may leave; and the file system unmounted and
    // mounted again in the same boot, which drops what no sync covered.
    std::vector<std::pair<const testing::CrashState*, bool>> runs;
    for (const testing::CrashState& state : states) {
      runs.push_back({&state, false});
      if (states.size() == 1 || state.description.find("none of the") != std::string::npos)
        runs.push_back({&state, true});
    }
    for (const auto& [state_at, remount] : runs) {
      const testing::CrashState& state = *state_at;
      const std::string what = (remount ? "a remount at " : "a power cut at ") +
                               std::to_string(at) + " (" + state.description + ")";
      watchdog.Arm(what);
      ASSERT_TRUE(fs.Materialize(state));
      after_cut.Map(fs, state);
      after_cut.set_remount(remount);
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
      const std::string problems = sweep->StartAndCheck(
          at,
          [&] {
            std::vector<std::string> lines = run_log;
            for (std::string& line : LogLines()) lines.push_back(std::move(line));
            return lines;
          },
          false, true);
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
      "power-cut sweep, shard %d of %d: %llu power-cut points tried, %llu states left by them "
      "(remounts among them)\n",
      shard + 1, kShards, static_cast<unsigned long long>(tried_points),
      static_cast<unsigned long long>(tried_states));
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Shard, SweepTest, ::testing::Range(0, kShards));

// A failed append is cut back, and its end lasts before anything else may
// change the file: a program of another data folder appends the same
// bytes to the file and tells its terminal OK, then the power fails. Were
// the end lost, this data folder's start would find its append open with
// the other program's bytes after the old length, take them for its own,
// and one version would be gone.
TEST(SweepFailedAppend, ItsEndLastsBeforeAnotherDataFolderAppendsTheSameBytes) {
  testing::EngineSandbox box;
  const std::string root = box.root() + "/cut";
  const std::string data1 = root + "/data1/", data2 = root + "/data2/", recv = root + "/recv/";
  const std::string file = recv + "F.DAT";
  for (const std::string& f : {data1, data2, recv}) ASSERT_TRUE(qk::paths::MakeFolders(f));
  qk::testing::WriteAll(file, "OLD;");
  auto open = [](const std::string& data) {
    int error = 0;
    std::shared_ptr<RecvJournal> j = RecvJournal::Open(data, &error);
    EXPECT_NE(j, nullptr) << data << ": " << error;
    return j;
  };
  std::shared_ptr<RecvJournal> one = open(data1), two = open(data2);
  ASSERT_TRUE(one && two);
  // Each data folder holds the same version of F, taken before the run.
  auto take = [&](RecvJournal& j, const std::string& in) {
    qk::testing::WriteAll(in, "V;");
    VersionMeta meta;
    meta.name = "F.DAT";
    meta.recv_folder = recv;
    meta.same_file_mode = kSameFileAppend;
    int error = 0;
    std::optional<SpooledVersion> v = j.Spool(in, meta, &error);
    EXPECT_TRUE(v.has_value()) << error;
    return v.value_or(SpooledVersion{});
  };
  SweepFs fs(root);
  SpooledVersion v1, v2;
  {
    NoSyncFs quick;
    UseFs use(&quick);
    v1 = take(*one, root + "/v1");
    v2 = take(*two, root + "/v2");
  }
  ASSERT_NE(v1.id, 0u);
  ASSERT_NE(v2.id, 0u);
  ASSERT_TRUE(fs.Snapshot());
  uint64_t told = UINT64_MAX;  // data folder 2's bytes are synced from here on
  {
    UseFs use(&fs);
    // Data folder 1's append fails at its write, and its rescue cannot read
    // the version: the version waits, and no later record of data folder 1
    // syncs its journal.
    int file_syncs = 0;
    bool failed = false;
    fs.SetScript([&](const testing::CallInfo& c) {
      if (file_syncs == 2 && told == UINT64_MAX) told = fs.Mark();
      if (c.kind == FsCall::kFsync && c.path == file) ++file_syncs;  // the cut-back's, then 2's
      if (c.kind == FsCall::kWrite && c.path == file && !failed) {
        failed = true;
        return ENOSPC;
      }
      return c.kind == FsCall::kOpen && c.path == v1.path && failed ? EIO : 0;
    });
    StoreOutcome outcome = StoreOutcome::kStored;
    StoreVersionIn(*one, v1, nullptr, &outcome);
    ASSERT_TRUE(failed);
    ASSERT_EQ(outcome, StoreOutcome::kKept);
    ASSERT_EQ(qk::testing::ReadAll(file), "OLD;") << "cut back";
    // Data folder 2 appends the same bytes, synced: its terminal hears OK.
    ASSERT_EQ(StoreVersionIn(*two, v2, nullptr), 1);
    fs.SetScript(nullptr);
    ASSERT_EQ(qk::testing::ReadAll(file), "OLD;V;");
    ASSERT_NE(told, UINT64_MAX);
    one.reset();  // both programs die with the power
    two.reset();
  }
  AfterCutFs after_cut;
  std::vector<std::string> failures;
  std::size_t states = 0;
  for (const uint64_t at : fs.CrashPoints()) {
    if (at < told) continue;
    for (const testing::CrashState& state : fs.StatesAt(at)) {
      // Either data folder's program may start first.
      for (const bool first_one : {true, false}) {
        ++states;
        ASSERT_TRUE(fs.Materialize(state));
        after_cut.Map(fs, state);
        UseFs use(&after_cut);
        for (const std::string& data :
             first_one ? std::vector{data1, data2} : std::vector{data2, data1}) {
          std::shared_ptr<RecvJournal> start = open(data);
          if (start) RecoverIn(*start);
        }
        const std::string text = qk::testing::ReadAll(file);
        if (text != "OLD;V;V;" && failures.size() < 10)
          failures.push_back("a power cut at " + std::to_string(at) + " (" + state.description +
                             "), data folder " + (first_one ? "1" : "2") +
                             " started first: F holds " + text);
      }
    }
  }
  EXPECT_GE(states, 4u) << "cut after data folder 2's OK";
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tesseldesk
