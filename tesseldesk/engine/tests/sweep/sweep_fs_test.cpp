/*
 * Exercises SweepFs through the recvfs seam. Each test gets a fresh temporary root, a SweepFs over
 * it and a UseFs that installs it, so every fs::Get() call in a test body is counted, can be
 * failed and, after Snapshot, is logged into the crash model. Setup that must stay uncounted and
 * unlogged uses raw POSIX calls and the qk::testing WriteAll/ReadAll helpers instead of the seam.
 * Crash-model tests compare the set of contents a path takes across StatesAt results. Random tests
 * check the model against a second SweepFs that snapshots the real tree, and Materialize tests lay
 * states out on disk and read them back the same way.
 */
#include "tesseldesk/engine/tests/sweep/sweep_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/tempfile.h"
#include "platform/testing/files.h"

namespace tesseldesk::testing {
namespace {

namespace fs = recvfs;
using qk::testing::ReadAll;
using qk::testing::WriteAll;

// lstat, so a symlink counts by its own entry, and a path is present whether it names a file, a
// folder or a link.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every state's contents of `path` ("<none>" where it is missing).
std::set<std::string> Versions(const std::vector<CrashState>& states, const std::string& path) {
  std::set<std::string> out;
  for (const CrashState& s : states) out.insert(s.Read(path).value_or("<none>"));
  return out;
}

// Failure text: each state's description, then one line per node, folders ending in "/" and files
// with their contents quoted; it dereferences data for every non-folder, which the header promises
// is never null for a file.
std::string Describe(const std::vector<CrashState>& states) {
  std::string out;
  for (const CrashState& s : states) {
    out += s.description + "\n";
    for (const CrashNode& n : s.nodes)
      out += "  " + n.path + (n.folder ? "/" : " = \"" + *n.data + "\"") + "\n";
  }
  return out;
}

class SweepFsTest : public ::testing::Test {
 public:
  // Members are built in declaration order, so dir exists before root is derived from it, and
  // UseFs installs sweep before this body runs. The root is made with raw mkdir, so it is neither
  // counted nor logged. Destruction runs in reverse: the earlier file system is put back before
  // sweep and then the temporary folder go away.
  SweepFsTest() : root(dir.path() + "/root"), sweep(root) { ::mkdir(root.c_str(), 0755); }

  std::string At(const std::string& rel) const { return root + "/" + rel; }

  // A file made through the seam: created, written, closed; synced when asked.
  void Put(const std::string& rel, const std::string& data, bool sync_file, bool sync_folder) {
    // Every step goes through the seam, so once recording is on this logs what the open changes,
    // the write and, when asked, the file's fsync; Close is not counted.
    fs::Fd fd(fs::Get().Open(At(rel), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd.ok()) << rel;
    ASSERT_TRUE(fs::WriteAll(fd.get(), data));
    if (sync_file) {
      ASSERT_EQ(0, fs::Get().Fsync(fd.get()));
    }
    ASSERT_TRUE(fd.Close());
    if (sync_folder) {
      // The folder synced is the entry's parent: root for a bare name like "new", At("w/sub") for
      // "w/sub/file". This is the sync that covers the file's create in the crash model.
      const std::size_t slash = rel.rfind('/');
      ASSERT_TRUE(fs::SyncFolder(slash == std::string::npos ? root : At(rel.substr(0, slash))));
    }
  }

  // Mark() is the log's end, so these are the trees a power cut after every logged operation may
  // leave.
  std::vector<CrashState> AtEnd() const { return sweep.StatesAt(sweep.Mark()); }

  qk::ScopedTempDir dir{"sweepfs"};
  std::string root;
  SweepFs sweep;
  UseFs use{&sweep};
};

// ------------------------------------------------------------------ counting

TEST_F(SweepFsTest, CountsTheCountableCallsAndDescribesEach) {
  fs::Fs& f = fs::Get();
  const int fd = f.Open(At("a"), O_RDWR | O_CREAT, 0600);  // 1
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(0, f.Fstat(fd, &st));       // not counted
  ASSERT_EQ(0, f.Stat(At("a"), &st));   // not counted
  ASSERT_EQ(0, f.Lstat(At("a"), &st));  // not counted
  ASSERT_EQ(3, f.Write(fd, "abc", 3));  // 2
  ASSERT_EQ(0, f.Fsync(fd));            // 3
  ASSERT_EQ(0, f.Flock(fd, LOCK_EX));   // 4
  char buf[4];
  ASSERT_EQ(2, f.Pread(fd, buf, 2, 1));      // 5
  ASSERT_EQ(1, f.Lseek(fd, 1, SEEK_SET));    // 6
  ASSERT_EQ(0, f.Close(fd));                 // not counted
  ASSERT_EQ(0, f.Rename(At("a"), At("b")));  // 7
  std::vector<std::string> names;
  ASSERT_EQ(0, f.ListDir(root, &names));  // 8
  // Eight counted calls: open, write, fsync, flock, pread, lseek, rename and listdir; Fstat, Stat,
  // Lstat and Close got no number.
  EXPECT_EQ(8u, sweep.calls());

  // Call 1 is described with its path and with its flags spelled out by name.
  EXPECT_NE(std::string::npos, sweep.Describe(1).find("open " + At("a"))) << sweep.Describe(1);
  EXPECT_NE(std::string::npos, sweep.Describe(1).find("O_CREAT"));
  // Calls on a descriptor name the path it was opened with.
  EXPECT_NE(std::string::npos, sweep.Describe(2).find("write " + At("a"))) << sweep.Describe(2);
  EXPECT_NE(std::string::npos, sweep.Describe(3).find("fsync " + At("a")));
  EXPECT_NE(std::string::npos, sweep.Describe(6).find("lseek " + At("a")));
  EXPECT_NE(std::string::npos, sweep.Describe(7).find("rename " + At("a") + " -> " + At("b")));
  // Numbering starts at 1, so both 0 and one past the last call (9) have no description.
  EXPECT_NE(std::string::npos, sweep.Describe(9).find("no such call"));
  EXPECT_NE(std::string::npos, sweep.Describe(0).find("no such call"));

  // ResetCalls restarts numbering, so the next counted call, the unlink, becomes number 1 and
  // Describe(1) now names it.
  sweep.ResetCalls();
  EXPECT_EQ(0u, sweep.calls());
  ASSERT_EQ(0, f.Unlink(At("b")));
  EXPECT_NE(std::string::npos, sweep.Describe(1).find("unlink " + At("b")));
}

// A modelled fsync does not sync, but still meets a bad descriptor.
TEST_F(SweepFsTest, ModelledSyncChecksTheDescriptor) {
  // errno is cleared first so a leftover value cannot make the check pass; 987 is taken to be a
  // descriptor nobody opened, which the fstat done by the modelled sync rejects with EBADF.
  errno = 0;
  EXPECT_EQ(-1, fs::Get().Fsync(987));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, fs::Get().Fdatasync(987));
  EXPECT_EQ(EBADF, errno);
}

// ------------------------------------------------------------------- failing

// Each countable call, failed: the errno it meets, and nothing changed on
// disk. A file "f" (open on `fd`) and a folder "d" are there.
struct FailCase {
  // One row of the failure table: `call` makes the counted call on the open descriptor or by path
  // and returns its result widened to long, `expected` is the errno it must meet, and `untouched`
  // checks on disk that nothing changed.
  const char* name;
  std::function<long(SweepFsTest&, int fd)> call;
  int expected;
  std::function<bool(SweepFsTest&)> untouched;
};

class SweepFsFail : public SweepFsTest {
 protected:
  // f and d are made with raw calls, so only the seam's Open below is counted. FailAt(calls() + 1)
  // then fails exactly the next counted call, which is the one the case makes, and
  // Describe(calls()) describes that call.
  void Run(const FailCase& c) {
    SCOPED_TRACE(c.name);
    WriteAll(At("f"), "0123456789");
    ASSERT_EQ(0, ::mkdir(At("d").c_str(), 0755));
    const int fd = fs::Get().Open(At("f"), O_RDWR);
    ASSERT_GE(fd, 0);
    sweep.FailAt(sweep.calls() + 1, false);
    errno = 0;
    EXPECT_EQ(-1, c.call(*this, fd));
    EXPECT_EQ(c.expected, errno);
    EXPECT_TRUE(sweep.failed_any());
    EXPECT_NE(std::string::npos, sweep.Describe(sweep.calls()).find("failed"));
    EXPECT_TRUE(c.untouched(*this));
    // Close is not counted, so it is never failed and the descriptor is released even after a
    // failed call.
    EXPECT_EQ(0, fs::Get().Close(fd));
  }
};

TEST_F(SweepFsFail, EachCallMeetsItsErrnoAndChangesNothing) {
  // The default check: f still holds the ten bytes WriteAll put there, used for calls that could
  // only touch its contents.
  const auto same = [](SweepFsTest& t) { return ReadAll(t.At("f")) == "0123456789"; };
  const std::vector<FailCase> cases = {
      {"open create",
       [](SweepFsTest& t, int) {
         return long(fs::Get().Open(t.At("n"), O_WRONLY | O_CREAT, 0600));
       },
       ENOSPC, [](SweepFsTest& t) { return !Exists(t.At("n")); }},
      {"open",
       [](SweepFsTest& t, int) { return long(fs::Get().Open(t.At("f"), O_WRONLY | O_TRUNC)); }, EIO,
       same},
      {"read",
       [](SweepFsTest&, int fd) {
         char b[4];
         return long(fs::Get().Read(fd, b, 4));
       },
       EIO, same},
      {"pread",
       [](SweepFsTest&, int fd) {
         char b[4];
         return long(fs::Get().Pread(fd, b, 4, 0));
       },
       EIO, same},
      {"write", [](SweepFsTest&, int fd) { return long(fs::Get().Write(fd, "xxxx", 4)); }, ENOSPC,
       same},
      {"fsync", [](SweepFsTest&, int fd) { return long(fs::Get().Fsync(fd)); }, EIO, same},
      {"fdatasync", [](SweepFsTest&, int fd) { return long(fs::Get().Fdatasync(fd)); }, EIO, same},
      {"ftruncate", [](SweepFsTest&, int fd) { return long(fs::Get().Ftruncate(fd, 2)); }, EIO,
       same},
      {"fchmod", [](SweepFsTest&, int fd) { return long(fs::Get().Fchmod(fd, 0400)); }, EIO,
       [](SweepFsTest& t) {
         struct stat st;
         // Any mode other than 0400 shows the failed Fchmod never reached the file.
         return ::stat(t.At("f").c_str(), &st) == 0 && (st.st_mode & 07777) != 0400;
       }},
      {"flock", [](SweepFsTest&, int fd) { return long(fs::Get().Flock(fd, LOCK_EX)); }, ENOLCK,
       [](SweepFsTest& t) {
         // Not taken: another descriptor still gets the lock.
         const int other = ::open(t.At("f").c_str(), O_RDONLY | O_CLOEXEC);
         // flock locks belong to the open file description, so a second open of f can take LOCK_EX
         // without blocking only if the failed Flock never took it.
         const bool free = ::flock(other, LOCK_EX | LOCK_NB) == 0;
         ::close(other);
         return free;
       }},
      {"rename", [](SweepFsTest& t, int) { return long(fs::Get().Rename(t.At("f"), t.At("g"))); },
       ENOSPC, [](SweepFsTest& t) { return Exists(t.At("f")) && !Exists(t.At("g")); }},
      {"rename no replace",
       [](SweepFsTest& t, int) { return long(fs::Get().RenameNoReplace(t.At("f"), t.At("g"))); },
       ENOSPC, [](SweepFsTest& t) { return Exists(t.At("f")) && !Exists(t.At("g")); }},
      {"link", [](SweepFsTest& t, int) { return long(fs::Get().Link(t.At("f"), t.At("g"))); },
       ENOSPC, [](SweepFsTest& t) { return !Exists(t.At("g")); }},
      {"unlink", [](SweepFsTest& t, int) { return long(fs::Get().Unlink(t.At("f"))); }, EIO,
       [](SweepFsTest& t) { return Exists(t.At("f")); }},
      {"mkdir", [](SweepFsTest& t, int) { return long(fs::Get().Mkdir(t.At("m"), 0755)); }, ENOSPC,
       [](SweepFsTest& t) { return !Exists(t.At("m")); }},
      {"rmdir", [](SweepFsTest& t, int) { return long(fs::Get().Rmdir(t.At("d"))); }, EIO,
       [](SweepFsTest& t) { return Exists(t.At("d")); }},
      {"mkdtemp",
       [](SweepFsTest& t, int) {
         // d is empty before the call, so a failed Mkdtemp must leave it empty.
         std::string path = t.At("d/tmpXXXXXX");
         return long(fs::Get().Mkdtemp(&path));
       },
       ENOSPC, [](SweepFsTest& t) { return qk::testing::ListDir(t.At("d")).empty(); }},
      {"listdir",
       [](SweepFsTest& t, int) {
         std::vector<std::string> names;
         return long(fs::Get().ListDir(t.root, &names));
       },
       EIO, same},
      {"lseek", [](SweepFsTest&, int fd) { return long(fs::Get().Lseek(fd, 4, SEEK_SET)); }, EIO,
       same},
  };
  // All cases share one fixture, so numbering keeps growing across them and Run always aims FailAt
  // at calls() + 1. Lift clears that aim, and f and d are removed with raw calls so the next case
  // makes them afresh.
  for (const FailCase& c : cases) {
    Run(c);
    sweep.Lift();
    ::unlink(At("f").c_str());
    ::rmdir(At("d").c_str());
  }
}

TEST_F(SweepFsTest, FailsOnceOrFromACallOnwards) {
  fs::Fs& f = fs::Get();
  const int fd = f.Open(At("a"), O_RDWR | O_CREAT, 0600);  // 1
  ASSERT_GE(fd, 0);

  // Fails only call 3, the write of "b", so the file ends up with "a" and then "c".
  sweep.FailAt(3, false);
  EXPECT_EQ(1, f.Write(fd, "a", 1));   // 2
  EXPECT_EQ(-1, f.Write(fd, "b", 1));  // 3
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ(1, f.Write(fd, "c", 1));  // 4
  EXPECT_EQ("ac", ReadAll(At("a")));

  // From call 6 on, every counted call fails with the errno of its kind: EIO for fsync, ENOSPC for
  // write and mkdir. The failed calls are still counted, which makes 8.
  sweep.FailAt(6, true);
  EXPECT_EQ(0, f.Fsync(fd));       // 5
  EXPECT_FALSE(f.Fsync(fd) == 0);  // 6
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(-1, f.Write(fd, "d", 1));     // 7
  EXPECT_EQ(-1, f.Mkdir(At("m"), 0755));  // 8
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ(8u, sweep.calls());
  EXPECT_EQ("ac", ReadAll(At("a")));
  EXPECT_FALSE(Exists(At("m")));

  // Lift ends the onwards failing, but failed_any keeps remembering the earlier failures until
  // ResetCalls.
  sweep.Lift();
  EXPECT_EQ(1, f.Write(fd, "e", 1));
  EXPECT_EQ(0, f.Close(fd));  // never failed: descriptors are not lost
  EXPECT_EQ("ace", ReadAll(At("a")));
  EXPECT_TRUE(sweep.failed_any());
  sweep.ResetCalls();
  EXPECT_FALSE(sweep.failed_any());
}

// A failed write writes nothing, or with partial writes its first half,
// which the crash model then holds.
TEST_F(SweepFsTest, PartialWriteLeavesTheFirstHalf) {
  // Snapshot turns recording on, so the create and the half-write below are logged. The first
  // FailAt runs with partial writes off (the default), so that failed write leaves the file empty.
  ASSERT_TRUE(sweep.Snapshot());
  fs::Fs& f = fs::Get();
  const int fd = f.Open(At("a"), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  sweep.FailAt(sweep.calls() + 1, false);
  EXPECT_EQ(-1, f.Write(fd, "0123456789", 10));
  EXPECT_EQ("", ReadAll(At("a")));

  sweep.set_partial_writes(true);
  sweep.FailAt(sweep.calls() + 1, false);
  errno = 0;
  // With partial writes on, the failed 10-byte write first really writes its first half, 10 / 2 =
  // 5 bytes "01234", then returns -1 with ENOSPC.
  EXPECT_EQ(-1, f.Write(fd, "0123456789", 10));
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ("01234", ReadAll(At("a")));
  sweep.FailAt(sweep.calls() + 1, false);
  EXPECT_EQ(-1, f.Write(fd, "X", 1));  // one byte: nothing
  EXPECT_EQ("01234", ReadAll(At("a")));
  ASSERT_EQ(0, f.Close(fd));

  // Torn by a power cut too: half of what reached the file.
  EXPECT_EQ((std::set<std::string>{"<none>", "", "01234", std::string("01\0\0\0", 5)}),
            Versions(AtEnd(), "a"))
      << Describe(AtEnd());
  EXPECT_EQ("01234", AtEnd().front().Read("a"));
}

TEST_F(SweepFsTest, ScriptFailsChosenCalls) {
  WriteAll(At("APP.DAT"), "payload");
  WriteAll(At("OTHER.DAT"), "other");
  std::vector<CallInfo> asked;
  int left = 1;
  // The script sees every counted call before it runs and can fail any of them with any errno;
  // `left` limits the failure to the first ftruncate of APP.DAT.
  sweep.SetScript([&](const CallInfo& c) {
    asked.push_back(c);
    // number equals calls() because the call is counted before the script is asked, and the lock
    // is not held, so calls() can be read from inside.
    EXPECT_EQ(c.number, sweep.calls());  // the object can be asked from inside
    if (c.kind == FsCall::kFtruncate && c.path == At("APP.DAT") && left > 0) {
      --left;
      return EIO;
    }
    return 0;
  });
  fs::Fs& f = fs::Get();
  const int other = f.Open(At("OTHER.DAT"), O_RDWR);
  const int app = f.Open(At("APP.DAT"), O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_GE(app, 0);
  EXPECT_EQ(0, f.Ftruncate(other, 1));
  EXPECT_EQ(-1, f.Ftruncate(app, 1));  // the next ftruncate of APP.DAT
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ("payload", ReadAll(At("APP.DAT")));
  EXPECT_EQ(0, f.Ftruncate(app, 1));  // only once
  EXPECT_EQ("p", ReadAll(At("APP.DAT")));
  // Five counted calls: two opens and three ftruncates; asked[3] is the failed ftruncate, number
  // 4.
  EXPECT_EQ(5u, sweep.calls());
  ASSERT_EQ(5u, asked.size());
  EXPECT_EQ(FsCall::kOpen, asked[0].kind);
  EXPECT_EQ(O_RDWR, asked[0].flags & O_ACCMODE);
  EXPECT_EQ(4u, asked[3].number);
  EXPECT_TRUE(sweep.failed_any());

  // A script may answer with an errno outside the FailAt table. EROFS fails this rename and leaves
  // OTHER.DAT in place, as the later successful rename of it shows.
  sweep.SetScript([](const CallInfo&) { return EROFS; });
  EXPECT_EQ(-1, f.Rename(At("OTHER.DAT"), At("X")));
  EXPECT_EQ(EROFS, errno);
  sweep.Lift();  // the script too
  EXPECT_EQ(0, f.Rename(At("OTHER.DAT"), At("X")));
  f.Close(app);
  f.Close(other);
}

// ---------------------------------------------------------- the crash model

TEST_F(SweepFsTest, SyncedFileInAnUnsyncedFolderMayBeMissingButNeverWrong) {
  // Only the file is synced, not root, so its create stays optional: every state holds either the
  // whole "hello" or no file at all.
  ASSERT_TRUE(sweep.Snapshot());
  Put("new", "hello", /*sync_file=*/true, /*sync_folder=*/false);
  const auto states = AtEnd();
  EXPECT_EQ((std::set<std::string>{"<none>", "hello"}), Versions(states, "new"))
      << Describe(states);

  // Before the fsync its contents were not safe either.
  const std::vector<uint64_t> points = sweep.CrashPoints();
  // Two crash points: just before the fsync, and the log's end.
  ASSERT_EQ(2u, points.size());
  // At the first point the write is optional too. Dropped, it gives ""; torn, it keeps length 5
  // and 5 / 2 = 2 bytes "he", with zeros for the rest.
  EXPECT_EQ((std::set<std::string>{"<none>", "", "hello", std::string("he\0\0\0", 5)}),
            Versions(sweep.StatesAt(points[0]), "new"));
}

TEST_F(SweepFsTest, WriteAfterTheLastSyncIsInTheAllStateOnly) {
  ASSERT_TRUE(sweep.Snapshot());
  fs::Fs& f = fs::Get();
  // Logged: the create, covered by the root sync; the write of "a", covered by the fdatasync; the
  // write of "b", which no later sync covers.
  const int fd = f.Open(At("log"), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(fs::SyncFolder(root));
  ASSERT_TRUE(fs::WriteAll(fd, "a"));
  ASSERT_EQ(0, f.Fdatasync(fd));
  ASSERT_TRUE(fs::WriteAll(fd, "b"));
  ASSERT_EQ(0, f.Close(fd));

  const auto states = AtEnd();
  // Three trees: all operations (with "b"), none of the optional ones (the description names the
  // dropped write by offset and length, [1,+1)), and "b" torn, where the one-byte write keeps its
  // length but 1 / 2 = 0 bytes.
  ASSERT_EQ(3u, states.size()) << Describe(states);
  EXPECT_EQ("ab", states[0].Read("log"));  // all
  EXPECT_EQ("a", states[1].Read("log"));   // none
  EXPECT_NE(std::string::npos, states[1].description.find("write log [1,+1)"))
      << states[1].description;
  EXPECT_EQ(std::string("a\0", 2), states[2].Read("log"));  // torn: its length, not its byte
}

TEST_F(SweepFsTest, RenameCoveredByAFolderSyncStandsInEveryState) {
  WriteAll(At("target"), "old");
  // target is made before Snapshot, so "old" is durable from the start.
  ASSERT_TRUE(sweep.Snapshot());
  Put("tmp", "new", true, false);
  ASSERT_EQ(0, fs::Get().Rename(At("tmp"), At("target")));
  // This root sync comes after the rename and covers both tmp's create and the rename into root;
  // tmp's data was synced by Put, so no optional operation is left and only one state remains.
  ASSERT_TRUE(fs::SyncFolder(root));

  const auto states = AtEnd();
  ASSERT_EQ(1u, states.size()) << Describe(states);
  EXPECT_EQ("new", states[0].Read("target"));
  EXPECT_EQ(nullptr, states[0].Find("tmp"));

  // Just before that folder sync the rename was not safe.
  const std::vector<uint64_t> points = sweep.CrashPoints();
  // CrashPoints ends with the log's end, so the second-to-last point lies just before the last
  // sync.
  EXPECT_EQ((std::set<std::string>{"old", "new"}),
            Versions(sweep.StatesAt(points[points.size() - 2]), "target"));
}

// Only the destination folder's sync covers a rename.
TEST_F(SweepFsTest, RenameIsCoveredByItsDestinationFolderOnly) {
  ASSERT_EQ(0, ::mkdir(At("from").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(At("to").c_str(), 0755));
  WriteAll(At("from/x"), "x");
  // x exists before Snapshot, so only the rename is logged.
  ASSERT_TRUE(sweep.Snapshot());
  ASSERT_EQ(0, fs::Get().Rename(At("from/x"), At("to/x")));
  ASSERT_TRUE(fs::SyncFolder(At("from")));
  // After syncing from/, two states remain, with the rename done or not; after syncing to/, one.
  const auto unsure = AtEnd();
  EXPECT_EQ(2u, unsure.size()) << Describe(unsure);
  ASSERT_TRUE(fs::SyncFolder(At("to")));
  const auto sure = AtEnd();
  ASSERT_EQ(1u, sure.size()) << Describe(sure);
  EXPECT_EQ("x", sure[0].Read("to/x"));
  // In the single state x has moved, so nothing is left at from/x.
  EXPECT_EQ(std::nullopt, sure[0].Read("from/x"));
}

// Appends through two descriptors: each lands at the end, whatever either
// descriptor's position.
TEST_F(SweepFsTest, AppendsWithASyncBetween) {
  // The journal exists, empty, before Snapshot. The fsync on `one` covers every earlier write to
  // the file, whichever descriptor made it.
  WriteAll(At("journal"), "");
  ASSERT_TRUE(sweep.Snapshot());
  fs::Fs& f = fs::Get();
  const int one = f.Open(At("journal"), O_WRONLY | O_APPEND);
  const int two = f.Open(At("journal"), O_WRONLY | O_APPEND);
  ASSERT_TRUE(fs::WriteAll(one, "one"));
  ASSERT_EQ(0, f.Fsync(one));
  ASSERT_TRUE(fs::WriteAll(two, "two"));
  ASSERT_TRUE(fs::WriteAll(one, "three"));
  f.Close(one);
  f.Close(two);
  ASSERT_EQ("onetwothree", ReadAll(At("journal")));

  // Writes are replayed at the offsets they landed at: "two" at [3,+3), "three" at [6,+5).
  // Dropping "two" leaves a zero gap before "three"; dropping "three" gives "onetwo". Torn "two"
  // keeps length 6 with 3 / 2 = 1 byte "t"; torn "three" keeps length 11 with 5 / 2 = 2 bytes
  // "th".
  const auto states = AtEnd();
  const std::set<std::string> want = {"onetwothree",
                                      "one",
                                      "onetwo",
                                      std::string("one\0\0\0three", 11),
                                      std::string("onet\0\0three", 11),
                                      std::string("onetwoth\0\0\0", 11)};
  EXPECT_EQ(want, Versions(states, "journal")) << Describe(states);
  // Before the sync even the first append may be lost, or torn.
  EXPECT_EQ((std::set<std::string>{"", "one", std::string("o\0\0", 3)}),
            Versions(sweep.StatesAt(sweep.CrashPoints()[0]), "journal"));
}

// The classic safe replace: the temp file's data synced, then renamed over
// the target. A power cut leaves the old target or the new one, never a mix.
TEST_F(SweepFsTest, TempFileRenamedOverTargetLeavesOldOrNew) {
  // target, made before Snapshot, holds durable "old contents".
  WriteAll(At("target"), "old contents");
  ASSERT_TRUE(sweep.Snapshot());
  Put("target.tmp", "new contents", /*sync_file=*/true, /*sync_folder=*/false);
  ASSERT_EQ(0, fs::Get().Rename(At("target.tmp"), At("target")));

  // The temp file's data is synced before the rename, so the target is whole whether the unsynced
  // rename took place or not. target.tmp keeps "new contents" only in states that dropped the
  // rename but kept its create.
  const auto states = AtEnd();
  EXPECT_EQ((std::set<std::string>{"old contents", "new contents"}), Versions(states, "target"))
      << Describe(states);
  EXPECT_EQ((std::set<std::string>{"<none>", "new contents"}), Versions(states, "target.tmp"));

  // Without the file's sync the target may end up empty: the bug it shows.
  WriteAll(At("target"), "old contents");
  ::unlink(At("target.tmp").c_str());
  // Snapshot again empties the log and takes the reset tree, made with raw calls, as durable.
  ASSERT_TRUE(sweep.Snapshot());
  Put("target.tmp", "new contents", false, false);
  ASSERT_EQ(0, fs::Get().Rename(At("target.tmp"), At("target")));
  // With the write unsynced, a state that keeps the create and the rename but drops the write
  // leaves the target empty.
  EXPECT_TRUE(Versions(AtEnd(), "target").count(""));
}

// A write no sync covers yet may be torn: the file's length reached the
// disk, half of the bytes did. Where it lengthened the file the rest reads
// zeros; where it overwrote, the old bytes. A synced write is never torn.
TEST_F(SweepFsTest, AWriteNoSyncCoversMayBeTorn) {
  // f starts as durable "old"; it is opened O_WRONLY without O_TRUNC, so writes overwrite from
  // offset 0.
  WriteAll(At("f"), "old");
  ASSERT_TRUE(sweep.Snapshot());
  fs::Fs& f = fs::Get();
  const int fd = f.Open(At("f"), O_WRONLY);
  ASSERT_TRUE(fs::WriteAll(fd, "XY"));
  // A raw lseek, not counted: the next write still lands where the descriptor points, offset 3,
  // right after "XYd".
  ASSERT_EQ(3, ::lseek(fd, 0, SEEK_END));
  ASSERT_TRUE(fs::WriteAll(fd, "abcd"));
  ASSERT_EQ(0, f.Fsync(fd));
  ASSERT_TRUE(fs::WriteAll(fd, "zz"));
  f.Close(fd);

  // The fsync covers "XY" at [0,+2) and "abcd" at [3,+4). Only "zz" at [7,+2) is optional: kept,
  // dropped, or torn to 2 / 2 = 1 byte "z" followed by a zero, with length 9 kept.
  const auto states = AtEnd();
  EXPECT_EQ((std::set<std::string>{"XYdabcdzz", "XYdabcd", std::string("XYdabcdz\0", 9)}),
            Versions(states, "f"))
      << Describe(states);
  EXPECT_NE(std::string::npos, states.back().description.find("write f [7,+2) torn"))
      << states.back().description;
  // Before the fsync both earlier writes are optional: "old" with none of them; "oldabcd" without
  // "XY"; "XYd" without "abcd". Torn "XY" keeps 1 byte "X" over the old "l"; torn "abcd"
  // lengthened the file, so 4 / 2 = 2 bytes "ab" and then zeros.
  const auto before_sync = sweep.StatesAt(sweep.CrashPoints()[0]);
  EXPECT_EQ((std::set<std::string>{"XYdabcd", "old", "oldabcd", "XYd", "Xldabcd",
                                   std::string("XYdab\0\0", 7)}),
            Versions(before_sync, "f"))
      << Describe(before_sync);
}

// f starts durable and empty; the three one-byte writes all land at offset 0, and none of them is
// synced.
TEST_F(SweepFsTest, StatesAreDistinct) {
  WriteAll(At("f"), "");
  ASSERT_TRUE(sweep.Snapshot());
  fs::Fs& f = fs::Get();
  const int fd = f.Open(At("f"), O_WRONLY);
  // Two writes of the same byte: dropping either leaves the same tree.
  ASSERT_TRUE(fs::WriteAll(fd, "x"));
  ASSERT_EQ(0, ::lseek(fd, 0, SEEK_SET));
  ASSERT_TRUE(fs::WriteAll(fd, "x"));
  ASSERT_EQ(0, ::lseek(fd, 0, SEEK_SET));
  ASSERT_TRUE(fs::WriteAll(fd, "y"));
  f.Close(fd);

  // Dropping either "x" leaves "y", dropping "y" leaves "x", and dropping all leaves "". Trees
  // that come out equal are given once, so there are three states.
  const auto states = AtEnd();
  EXPECT_EQ((std::set<std::string>{"y", "x", ""}), Versions(states, "f")) << Describe(states);
  EXPECT_EQ(3u, states.size()) << Describe(states);
}

// Folders made, emptied and removed, and links: entry operations stay
// optional until their folder is synced.
TEST_F(SweepFsTest, EntryOperationsWaitForTheirFolderSync) {
  // old exists before Snapshot, so its unlink is logged as an entry operation of root.
  WriteAll(At("old"), "gone soon");
  ASSERT_TRUE(sweep.Snapshot());
  fs::Fs& f = fs::Get();
  std::string work = At("workXXXXXX");
  // Mkdtemp fills in the XXXXXX and makes the folder; mkdtemp creates it with mode 0700, as
  // asserted below.
  ASSERT_EQ(0, f.Mkdtemp(&work));
  ASSERT_EQ(0, f.Mkdir(work + "/sub", 0700));
  // These two folder syncs cover work's entry in root and sub's entry in work, so only what
  // follows them stays optional.
  ASSERT_TRUE(fs::SyncFolder(root));
  ASSERT_TRUE(fs::SyncFolder(work));
  // Put takes a path relative to the root, so the root prefix and its slash are cut from work;
  // both the file's data and its entry in sub get synced.
  Put(work.substr(root.size() + 1) + "/sub/file", "data", true, true);
  ASSERT_EQ(0, f.Link(work + "/sub/file", At("linked")));
  ASSERT_EQ(0, f.Unlink(At("old")));
  ASSERT_EQ(0, f.Unlink(work + "/sub/file"));
  // The link, both unlinks and the rmdir come after the last sync, so each one is optional.
  ASSERT_EQ(0, f.Rmdir(work + "/sub"));

  const std::string w = work.substr(root.size() + 1);
  const auto states = AtEnd();
  std::set<std::string> shapes;
  // A state's shape is its sorted paths joined by spaces, so states that differ only in contents
  // or modes count once.
  for (const CrashState& s : states) {
    std::set<std::string> paths;
    for (const CrashNode& n : s.nodes) paths.insert(n.path);
    std::string shape;
    for (const std::string& p : paths) shape += p + " ";
    shapes.insert(shape);
    ASSERT_NE(nullptr, s.Find(w)) << s.description;  // the folder syncs made it safe
    EXPECT_EQ(0700u, s.Find(w)->mode);
    // The link names the synced file, so whenever it exists it reads the file's full data.
    if (s.Find("linked")) {
      EXPECT_EQ("data", s.Read("linked"));
    }
  }
  const std::string sub = w + "/sub ", file = w + "/sub/file ";
  EXPECT_EQ((std::set<std::string>{
                "linked " + w + " ",            // all
                "old " + w + " " + sub + file,  // none
                w + " ",                        // no link
                "linked old " + w + " ",        // old kept
                "linked " + w + " " + sub,      // no rmdir
                // The file kept, the rmdir done: the folder goes with it, as "all".
            }),
            shapes)
      << Describe(states);
}

TEST_F(SweepFsTest, OpenWithTruncateAndChmodAreDataOperations) {
  WriteAll(At("f"), "long old contents");
  // The mode is set before Snapshot, so 0644 is durable.
  ASSERT_EQ(0, ::chmod(At("f").c_str(), 0644));
  ASSERT_TRUE(sweep.Snapshot());
  fs::Fs& f = fs::Get();
  // Open with O_TRUNC logs a truncate of f. With the write and the fchmod after it and no sync at
  // all, each of the three is optional.
  const int fd = f.Open(At("f"), O_WRONLY | O_TRUNC);
  ASSERT_TRUE(fs::WriteAll(fd, "new"));
  ASSERT_EQ(0, f.Fchmod(fd, 0400));
  f.Close(fd);

  // Without the truncate, "new" overwrites the first three bytes of the old contents; without the
  // write, the truncate leaves "". Torn, the write keeps length 3 but only 3 / 2 = 1 byte "n",
  // followed by zeros. The fchmod, kept or dropped, gives 0400 or 0644.
  const auto states = AtEnd();
  EXPECT_EQ((std::set<std::string>{"long old contents", "", "new",
                                   std::string("new") + "g old contents", std::string("n\0\0", 3)}),
            Versions(states, "f"))
      << Describe(states);
  std::set<mode_t> modes;
  for (const CrashState& s : states) modes.insert(s.Find("f")->mode);
  EXPECT_EQ((std::set<mode_t>{0644, 0400}), modes);
}

// Files made below the root outside the seam are taken in as they are when a
// call first meets them; a file renamed in from outside the root comes with
// its contents, its new name waiting for the folder sync.
TEST_F(SweepFsTest, TakesInFilesMadeOutsideTheSeam) {
  ASSERT_TRUE(sweep.Snapshot());
  // Raw mkdir and WriteAll after Snapshot. The seam first meets made and made/f at the rename
  // below, and takes them in as durable then.
  ASSERT_EQ(0, ::mkdir(At("made").c_str(), 0755));
  WriteAll(At("made/f"), "outside");
  ASSERT_EQ(0, fs::Get().Rename(At("made/f"), At("made/g")));
  // elsewhere lies outside the root; the rename brings it in with its contents, and its new entry
  // in root stays optional.
  WriteAll(dir.path() + "/elsewhere", "came in");
  ASSERT_EQ(0, fs::Get().Rename(dir.path() + "/elsewhere", At("in")));

  const auto states = AtEnd();
  EXPECT_EQ((std::set<std::string>{"<none>", "outside"}), Versions(states, "made/g"))
      << Describe(states);
  EXPECT_EQ((std::set<std::string>{"<none>", "outside"}), Versions(states, "made/f"));
  EXPECT_EQ((std::set<std::string>{"<none>", "came in"}), Versions(states, "in"));
  // made was taken in as durable, so no state lacks it.
  for (const CrashState& s : states) EXPECT_NE(nullptr, s.Find("made")) << s.description;
}

TEST_F(SweepFsTest, CrashPointsAreBeforeEachSyncAndAtTheEnd) {
  ASSERT_TRUE(sweep.Snapshot());
  // Nothing is logged yet: the only crash point is the end, 0, where the snapshot is the one
  // state.
  EXPECT_EQ(std::vector<uint64_t>{0}, sweep.CrashPoints());
  EXPECT_EQ(1u, sweep.StatesAt(0).size());
  const int fd = fs::Get().Open(At("f"), O_WRONLY | O_CREAT, 0600);  // op 0
  ASSERT_TRUE(fs::WriteAll(fd, "a"));                                // op 1
  ASSERT_EQ(0, fs::Get().Fsync(fd));                                 // op 2
  const uint64_t told = sweep.Mark();
  ASSERT_TRUE(fs::SyncFolder(root));  // op 3
  fs::Get().Close(fd);
  EXPECT_EQ(3u, told);
  // The points sit just before each sync, the fsync at 2 and the folder sync at 3, plus the end at
  // 4.
  EXPECT_EQ((std::vector<uint64_t>{2, 3, 4}), sweep.CrashPoints());
  // Mark is 4, so position 5 is past the end and gives no states.
  EXPECT_TRUE(sweep.StatesAt(5).empty());
}

// A random mix of every kind of call on a few names, folders included,
// through the seam; calls that do not fit (a missing source) just fail.
void RandomCalls(const std::string& root, unsigned seed, int count,
                 const std::function<bool()>& after = nullptr) {
  // A fixed seed repeats the same sequence of calls, so a failing seed can be run again.
  std::mt19937 rng(seed);
  auto pick = [&](std::initializer_list<const char*> from) {
    return root + "/" + from.begin()[rng() % from.size()];
  };
  // The names overlap and folders come and go, so many calls hit missing parents, taken names or
  // non-empty folders and fail; only the open's result is looked at.
  auto file = [&] { return pick({"a", "b", "d1/a", "d1/b", "d2/a", "d1/d3/a"}); };
  auto folder = [&] { return pick({"d1", "d2", "d1/d3", "d2/d3"}); };
  fs::Fs& f = fs::Get();
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    // -1 when no descriptor is open; each descriptor case checks for that.
    const int fd = fds.empty() ? -1 : fds[rng() % fds.size()];
    // One to five copies of a single random letter.
    const std::string data(1 + rng() % 5, static_cast<char>('a' + rng() % 26));
    // Sixteen cases; opens and plain writes get two each, so files are made and filled more often
    // than the other calls are made.
    switch (rng() % 16) {
      case 0:
      case 1: {
        // O_TRUNC and O_APPEND are each added in about a third of opens.
        const int flags =
            O_RDWR | O_CREAT | (rng() % 3 == 0 ? O_TRUNC : 0) | (rng() % 3 == 0 ? O_APPEND : 0);
        const int opened = f.Open(file(), flags, rng() % 2 ? 0644 : 0600);
        if (opened >= 0) fds.push_back(opened);
        break;
      }
      case 2:
      case 3:
        if (fd >= 0) f.Write(fd, data.data(), data.size());
        break;
      case 4:
        if (fd >= 0) f.Ftruncate(fd, rng() % 6);
        break;
      case 5:
        if (fd >= 0) f.Fchmod(fd, rng() % 2 ? 0400 : 0640);
        break;
      case 6:
        // The conditional's value is discarded; it only picks between fsync and fdatasync.
        if (fd >= 0) rng() % 2 ? f.Fsync(fd) : f.Fdatasync(fd);
        break;
      case 7:
        // Two times in three a random folder, which may be missing; otherwise the root.
        fs::SyncFolder(rng() % 3 ? folder() : root);
        break;
      case 8:
        f.Rename(file(), file());
        break;
      case 9:
        rng() % 2 ? f.Rename(folder(), folder()) : f.RenameNoReplace(file(), file());
        break;
      case 10:
        f.Link(file(), file());
        break;
      case 11:
        f.Unlink(file());
        break;
      case 12:
        f.Mkdir(folder(), 0755);
        break;
      case 13:
        f.Rmdir(folder());
        break;
      case 14:
        // Moves the descriptor with a raw, uncounted lseek before writing, so writes at offsets
        // other than the current end are exercised too.
        if (fd >= 0 && lseek(fd, rng() % 4, SEEK_SET) >= 0) f.Write(fd, data.data(), data.size());
        break;
      case 15:
        if (fd >= 0) {
          f.Close(fd);
          // The closed descriptor leaves the list so no later step uses it.
          fds.erase(std::find(fds.begin(), fds.end(), fd));
        }
        break;
    }
    // `after` runs after every step and ends the sequence early by returning false.
    if (after && !after()) break;
  }
  // Descriptors still open at the end are closed.
  for (int fd : fds) f.Close(fd);
}

// Includes the mode and inode number, so comparisons catch wrong permission bits and wrong
// hard-link grouping, not only wrong contents.
std::string Render(const CrashState& s) {
  std::string out;
  for (const CrashNode& n : s.nodes) {
    out += n.path + " " + std::to_string(n.mode) + " #" + std::to_string(n.inode);
    out += n.folder ? "/\n" : " = " + *n.data + "\n";
  }
  return out;
}

// The quick paths of StatesAt give what replaying the log gives, state for
// state; and the "all" state at the end is the real tree.
TEST_F(SweepFsTest, QuickStatesEqualReplayedOnes) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Each seed starts from a fresh tree, with a durable "a" and an empty d1, so some random names
    // exist from the start.
    ASSERT_TRUE(qk::RemoveTree(root));
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(At("d1").c_str(), 0755));
    WriteAll(At("a"), "first");
    ASSERT_TRUE(sweep.Snapshot());
    uint64_t seen = 0;
    RandomCalls(root, seed, 150, [&] {
      // A second SweepFs, never installed, snapshots the real tree as it is now. Its one state at
      // 0 must render exactly as the model's all-operations state at the log's end.
      SweepFs now(root);
      if (!now.Snapshot()) return false;
      const std::string real = Render(now.StatesAt(0).front());
      const std::string model = Render(sweep.StatesAt(sweep.Mark()).front());
      if (real != model) {
        std::string calls;
        // Lists only the calls since the last step where model and disk agreed, which narrows
        // things down to the call that made them differ.
        for (uint64_t k = seen + 1; k <= sweep.calls(); ++k) calls += sweep.Describe(k) + "\n";
        ADD_FAILURE() << calls << "real:\n" << real << "model:\n" << model;
        return false;
      }
      seen = sweep.calls();
      return true;
    });
    std::size_t compared = 0;
    // At each crash point, the states from the quick paths and from plain replay must match in
    // number, order, description and rendered tree.
    for (uint64_t p : sweep.CrashPoints()) {
      sweep.set_plain_replay(false);
      const auto quick = sweep.StatesAt(p);
      sweep.set_plain_replay(true);
      const auto plain = sweep.StatesAt(p);
      ASSERT_EQ(plain.size(), quick.size()) << "at " << p << "\n"
                                            << Describe(plain) << "--\n"
                                            << Describe(quick);
      for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].description, quick[i].description);
        EXPECT_EQ(Render(plain[i]), Render(quick[i])) << plain[i].description;
      }
      compared += plain.size();
    }
    // Requires the seeds' logs to have given enough states for the comparison to cover something.
    EXPECT_GT(compared, 20u);

    SweepFs now(root);
    ASSERT_TRUE(now.Snapshot());
    // After all the calls, the model's all state at the end must be the real tree.
    EXPECT_EQ(Render(now.StatesAt(0).front()), Render(AtEnd().front()));
  }
}

// Calls from several threads at once are all counted and all recorded.
TEST_F(SweepFsTest, CallsFromSeveralThreads) {
  ASSERT_TRUE(sweep.Snapshot());
  // Each thread opens its own file and then alternates a write with an fdatasync. With each line
  // taking one Write, 4 threads make 4 × (1 + 2 × 50) = 404 counted calls.
  constexpr int kThreads = 4, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      fs::Fd fd(fs::Get().Open(At("f" + std::to_string(t)), O_WRONLY | O_CREAT | O_APPEND, 0600));
      for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(fs::WriteAll(fd.get(), std::to_string(i) + "\n"));
        EXPECT_EQ(0, fs::Get().Fdatasync(fd.get()));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(uint64_t{kThreads * (1 + 2 * kLines)}, sweep.calls());
  SweepFs now(root);
  ASSERT_TRUE(now.Snapshot());
  // Recording from several threads at once must still leave a model whose end state is the real
  // tree.
  EXPECT_EQ(Render(now.StatesAt(0).front()), Render(AtEnd().front()));
}

// --------------------------------------------------------------- materialize

TEST_F(SweepFsTest, MaterializeRecreatesModesLinksAndNothingElse) {
  // Everything is written and linked before the chmods below, since ro at 0500 refuses new
  // entries; b holds a NUL byte, so contents must be compared as bytes.
  ASSERT_EQ(0, ::mkdir(At("ro").c_str(), 0755));
  WriteAll(At("ro/a"), "read only");
  WriteAll(At("b"), std::string("bin\0ary", 7));
  ASSERT_EQ(0, ::link(At("ro/a").c_str(), At("a2").c_str()));
  ASSERT_EQ(0, ::chmod(At("ro/a").c_str(), 0400));
  ASSERT_EQ(0, ::chmod(At("ro").c_str(), 0500));
  ASSERT_TRUE(sweep.Snapshot());
  // With nothing logged, StatesAt(0) gives the snapshot as the one state.
  const auto states = sweep.StatesAt(0);
  ASSERT_EQ(1u, states.size());
  const CrashState& state = states[0];

  // Laid out over changed trees: first with a file gone and one too many;
  // then with what is there unlike the state in subtler ways.
  ASSERT_EQ(0, ::unlink(At("b").c_str()));
  // b is removed and an extra file added before the first pass, so even the no-op change leaves
  // the tree unlike the state.
  WriteAll(At("extra"), "x");
  const std::vector<std::function<void()>> changes = {
      [] {},
      [&] {
        // Each change runs after the previous Materialize has put ro back to 0500, so ro is made
        // writable first.
        ASSERT_EQ(0, ::chmod(At("ro").c_str(), 0755));
        WriteAll(At("b"), std::string("bin\0arY", 7));  // same size, other bytes
        ASSERT_EQ(0, ::unlink(At("a2").c_str()));       // same bytes, not a link
        WriteAll(At("a2"), "read only");
        ASSERT_EQ(0, ::link(At("b").c_str(), At("ro/b").c_str()));  // a link too many
        ASSERT_EQ(0, ::mkdir(At("ro/d").c_str(), 0755));
        ASSERT_EQ(0, ::symlink("a", At("ro/s").c_str()));
      },
      [&] {
        ASSERT_EQ(0, ::chmod(At("ro").c_str(), 0755));
        ASSERT_EQ(0, ::chmod(At("a2").c_str(), 0644));  // the mode of both names
        ASSERT_EQ(0, ::rename(At("b").c_str(), At("ro/b").c_str()));
        ASSERT_EQ(0, ::mkdir(At("b").c_str(), 0755));  // a folder where a file was
      },
  };
  for (const auto& change : changes) {
    change();
    ASSERT_TRUE(sweep.Materialize(state)) << std::strerror(errno);
    // Exactly three names in root: extra and every other addition were removed.
    EXPECT_EQ((std::vector<std::string>{"a2", "b", "ro"}), qk::testing::ListDir(root));
    EXPECT_EQ("read only", ReadAll(At("ro/a")));
    EXPECT_EQ(std::string("bin\0ary", 7), ReadAll(At("b")));
    struct stat a, a2, ro;
    ASSERT_EQ(0, ::lstat(At("ro/a").c_str(), &a));
    ASSERT_EQ(0, ::lstat(At("a2").c_str(), &a2));
    ASSERT_EQ(0, ::lstat(At("ro").c_str(), &ro));
    // The same inode number: a2 and ro/a are one file again, not two files with equal bytes.
    EXPECT_EQ(a.st_ino, a2.st_ino);
    EXPECT_EQ(0400u, a.st_mode & 07777);
    EXPECT_EQ(0500u, ro.st_mode & 07777);
  }

  // Recorded again from there, the same tree.
  ASSERT_TRUE(sweep.Snapshot());
  const auto again = sweep.StatesAt(0);
  ASSERT_EQ(1u, again.size());
  ASSERT_EQ(state.nodes.size(), again[0].nodes.size());
  for (std::size_t i = 0; i < state.nodes.size(); ++i) {
    EXPECT_EQ(state.nodes[i].path, again[0].nodes[i].path);
    EXPECT_EQ(state.nodes[i].mode, again[0].nodes[i].mode);
    EXPECT_EQ(state.nodes[i].inode, again[0].nodes[i].inode);
  }
  ::chmod(At("ro").c_str(), 0755);  // for the temp folder's removal
}

// A crash state from the model, laid out and read back by a fresh snapshot.
TEST_F(SweepFsTest, MaterializedStatesMatchTheModel) {
  WriteAll(At("target"), "old");
  ASSERT_TRUE(sweep.Snapshot());
  Put("target.tmp", "new", true, false);
  ASSERT_EQ(0, fs::Get().Rename(At("target.tmp"), At("target")));
  // Each state is laid over the tree the previous one left. The real tree must then agree with the
  // state on target's contents and on whether target.tmp exists.
  for (const CrashState& s : AtEnd()) {
    SCOPED_TRACE(s.description);
    ASSERT_TRUE(sweep.Materialize(s));
    EXPECT_EQ(s.Read("target").value_or("<none>"),
              Exists(At("target")) ? ReadAll(At("target")) : "<none>");
    EXPECT_EQ(s.Find("target.tmp") != nullptr, Exists(At("target.tmp")));
  }
}

// States laid out one after the other, each over the last, come back as
// they are when the tree is taken in again.
TEST_F(SweepFsTest, MaterializedStatesComeBackFromDisk) {
  std::size_t laid = 0;
  for (unsigned seed = 1; seed <= 3; ++seed) {
    ASSERT_TRUE(qk::RemoveTree(root));
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    ASSERT_TRUE(sweep.Snapshot());
    RandomCalls(root, seed, 120);
    const std::vector<uint64_t> points = sweep.CrashPoints();
    std::vector<CrashState> states;
    // Takes the states of every third crash point, starting with the first one.
    for (std::size_t i = 0; i < points.size(); i += 3)
      for (CrashState& s : sweep.StatesAt(points[i])) states.push_back(std::move(s));
    // Each state is laid over whatever the last one left. A fresh SweepFs snapshot must then
    // render exactly like the state: paths, modes, inode grouping and contents.
    for (const CrashState& s : states) {
      SCOPED_TRACE(s.description);
      ASSERT_TRUE(sweep.Materialize(s)) << std::strerror(errno);
      SweepFs back(root);
      ASSERT_TRUE(back.Snapshot());
      ASSERT_EQ(Render(s), Render(back.StatesAt(0).front()));
      ++laid;
    }
  }
  EXPECT_GT(laid, 50u);
}

// Bad input is refused before anything is removed.
TEST_F(SweepFsTest, RefusesBadRootsAndStates) {
  WriteAll(At("keep"), "kept");
  CrashState escape;
  // A path with ".." would land outside the root; these five-field initializers leave id at 0.
  escape.nodes.push_back(
      CrashNode{"../outside", false, 0600, 1, std::make_shared<std::string>("x")});
  errno = 0;
  EXPECT_FALSE(sweep.Materialize(escape));
  EXPECT_EQ(EINVAL, errno);
  // A file inside a folder the state does not have.
  CrashState orphan;
  orphan.nodes.push_back(
      CrashNode{"nofolder/x", false, 0600, 1, std::make_shared<std::string>("x")});
  EXPECT_FALSE(sweep.Materialize(orphan));
  EXPECT_EQ(EINVAL, errno);
  // The same path twice, once as a file and once as a folder.
  CrashState twice;
  twice.nodes.push_back(CrashNode{"x", false, 0600, 1, std::make_shared<std::string>("x")});
  twice.nodes.push_back(CrashNode{"x", true, 0700, 2, nullptr});
  EXPECT_FALSE(sweep.Materialize(twice));
  EXPECT_EQ(EINVAL, errno);
  // All three were refused before anything changed: keep is intact, and nothing was written
  // outside the root.
  EXPECT_EQ("kept", ReadAll(At("keep")));
  EXPECT_FALSE(Exists(dir.path() + "/outside"));

  // Relative, "/", empty and "/.." roots are all refused by Snapshot and by Materialize with
  // EINVAL, and StatesAt gives nothing since no recording started.
  for (const char* bad : {"relative/root", "/", "", "/.."}) {
    SweepFs wrong(bad);
    errno = 0;
    EXPECT_FALSE(wrong.Snapshot()) << bad;
    EXPECT_EQ(EINVAL, errno) << bad;
    EXPECT_FALSE(wrong.Materialize(CrashState{})) << bad;
    EXPECT_EQ(EINVAL, errno) << bad;
    EXPECT_TRUE(wrong.StatesAt(0).empty());
  }
  // An absolute root that does not exist passes the root check but fails when the tree is read,
  // with ENOENT.
  SweepFs missing(dir.path() + "/missing");
  EXPECT_FALSE(missing.Snapshot());
  EXPECT_EQ(ENOENT, errno);
  // sweep itself was never snapshotted in this test, so it has no recording to give states from.
  EXPECT_TRUE(sweep.StatesAt(0).empty());  // nothing recorded yet
  EXPECT_EQ("kept", ReadAll(At("keep")));
}

}  // namespace
}  // namespace tesseldesk::testing
