/*
 * Tests the file library that maps terminal and local names onto the PC's send, receive, temporary
 * and current folders and moves files between them. The fixture gives every test fresh folders,
 * makes "cwd" the process's current folder, and points the endpoint at "send" and "recv". Tests
 * swap in fake statvfs, sync, background-sync and log-image converters through the library's test
 * seams, and TearDown always resets them. Most tests end by checking that no work file is left in
 * the private temporary folder.
 */
#include "commcore/fileservice/file_lib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "commcore/fileservice/tests/test_folder.h"
#include "commcore/fileservice/zip_archive.h"
#include "platform/tempfile.h"

namespace {

using qktest::ReadAll;
using qktest::WriteAll;
using qktest::Exists;
using qktest::ListDir;

// Each test gets its own send, receive, outside and temporary folders, and
// runs in a folder of its own (names without a folder are relative to it).
class FileLibTest : public qktest::FolderTest {
 protected:
  FileLibTest() : FolderTest("flib") {}
  void SetUp() override {
    // "outside" is never named by the endpoint, so anything that appears there shows a path
    // escaped its folder.
    MakeFolders({"send", "recv", "outside", "cwd"});
    UseTempFolder();
    // The old folder is saved so TearDown can return to it; names with drive 5, or with no
    // endpoint, resolve against "cwd".
    ASSERT_NE(::getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    ASSERT_EQ(::chdir(P("cwd").c_str()), 0);
    ep_.send_folder = P("send") + "/";
    ep_.recv_folder = P("recv");  // without a trailing '/': joined all the same
    // The converter test at 700 expects this exact value as the option passed on to the log-image
    // converter.
    ep_.log_option = 0x8000000F;
  }
  // TearDown still runs after a failed ASSERT, so resetting every seam here keeps one test's fakes
  // from leaking into the next.
  void TearDown() override {
    ASSERT_EQ(::chdir(old_cwd_), 0);
    SetStatvfsForTest(nullptr);
    SetSyncForTest(nullptr);
    SetTrailingSyncForTest(0, nullptr);
    SetLogImageConvertersForTest(nullptr, nullptr);
  }
  // Lists the private work folder, where open-for-write files are staged before they are stored.
  std::vector<std::string> WorkFiles() { return ListDir(PcTempFolder()); }

  FileEndpoint ep_;
  char old_cwd_[4096];
};

TEST_F(FileLibTest, NameHelpers) {
  EXPECT_EQ(DriveOfName("3:LOG.TXT"), 3);
  EXPECT_EQ(DriveOfName("LOG.TXT"), 2);
  // The letter is not checked to be a digit, so 'L' gives 76 - 48 = 28.
  EXPECT_EQ(DriveOfName("L:"), 'L' - '0');
  // No drive prefix, the empty name included, means drive 2.
  EXPECT_EQ(DriveOfName(""), 2);
  // The "_l0gfile_" prefix marks kind 3 and "_l4gfile_" kind 4; a prefix cut short is kind 0.
  EXPECT_EQ(LogFileKind("_l0gfile_A.TXT"), 3);
  EXPECT_EQ(LogFileKind("_l4gfile_"), 4);
  EXPECT_EQ(LogFileKind("_l4gfil"), 0);
  EXPECT_EQ(LogFileLocalName(3, "a.txt"), "_l0gfile_a.txt");
  EXPECT_EQ(LogFileLocalName(4, nullptr), "_l4gfile_");
  // Kind 2 gets no prefix.
  EXPECT_EQ(LogFileLocalName(2, "a.txt"), "a.txt");
  // A 300-byte name is cut to 247 bytes after the 9-byte prefix.
  EXPECT_EQ(LogFileLocalName(3, std::string(300, 'a').c_str()).size(), 9u + 247u);
  // A cut never splits a UTF-8 character ("表" is 3 bytes).
  std::string jp;
  for (int i = 0; i < 90; ++i) jp += "\xe8\xa1\xa8";
  // 90 three-byte characters make 270 bytes; 247 = 82 * 3 + 1 would split one, so the cut falls
  // back to 246 = 82 * 3.
  EXPECT_EQ(LogFileLocalName(3, jp.c_str()).size(), 9u + 246u);

  // A drive prefix is the only place a colon is allowed; '/', wildcards and control bytes are
  // refused, a two-byte sequence whose second byte is a backslash is accepted whole, a lead byte
  // 0x95 with no second byte is refused, and the empty name passes.
  struct {
    const char* name;
    bool valid;
  } names[] = {
      {"2:TEST.TXT", true}, {"TEST.TXT", true}, {"a\\b.txt", true}, {"\x95\x5C.txt", true},
      {"ab:c", false},      {"ab:", false},     {"a/b", false},     {"a*b", false},
      {"a?b", false},       {"a|b", false},     {"a\"b", false},    {"a<b>", false},
      {"a\x01", false},     {"x\x95", false},   {"", true},
  };
  for (const auto& c : names) EXPECT_EQ(IsValidTerminalName(c.name), c.valid) << c.name;

  EXPECT_EQ(FileNamePart("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(FileNamePart("c.txt"), "c.txt");
  // Only the last component's extension is replaced, so the dot in "b.c" is left alone; a name
  // with none gets the extension appended.
  EXPECT_EQ(ReplaceExtension("/a/b.c/file.csv", ".idx"), "/a/b.c/file.idx");
  EXPECT_EQ(ReplaceExtension("/a/b.c/file", ".idx"), "/a/b.c/file.idx");
}

TEST_F(FileLibTest, MapsNamesOrRefusesThem) {
  const std::string send = P("send"), recv = P("recv"), tmp = PcTempFolder();
  ASSERT_FALSE(tmp.empty());
  struct Case {
    bool with_ep;
    const char* name;
    int kind;
    NameOrigin origin;
    std::optional<std::string> want;
  };
  const NameOrigin L = NameOrigin::kLocal, R = NameOrigin::kPeer;
  // Kind 0 maps into send, 1 into recv, 2 into the temporary folder by the last name only, 3 into
  // send unless a drive prefix is given, and 4 is refused; with no endpoint a local name is
  // returned unchanged and a peer name is made relative to the current folder.
  const Case cases[] = {
      // Local names keep the absolute-name rule.
      {true, "/abs/x.txt", 0, L, "/abs/x.txt"},
      {true, "/abs/x.txt", 3, L, "/abs/x.txt"},
      {true, "x.txt", 0, L, send + "/x.txt"},
      {true, "x.txt", 1, L, recv + "/x.txt"},
      {true, "x.txt", 3, L, send + "/x.txt"},
      {true, "5:x.txt", 3, L, "5:x.txt"},
      {true, "C:x.txt", 3, L, "C:x.txt"},
      {true, "sub/x.txt", 2, L, tmp + "/x.txt"},
      {false, "x.txt", 0, L, "x.txt"},
      {false, "x.txt", 1, L, "x.txt"},
      {true, "x.txt", 4, L, std::nullopt},
      // Terminal names stay inside their folder.
      {true, "x.txt", 0, R, send + "/x.txt"},
      {true, "sub\\x.txt", 1, R, recv + "/sub/x.txt"},
      {true, "\x95\x5C.txt", 0, R, send + "/\xe8\xa1\xa8.txt"},
      {true, "x.txt", 3, R, send + "/x.txt"},
      {true, "5:x.txt", 3, R, "./x.txt"},
      {true, "5:sub\\x.txt", 3, R, "./sub/x.txt"},
      {true, "a\\b.txt", 2, R, tmp + "/b.txt"},
      {false, "x.txt", 0, R, "./x.txt"},
      {true, "..\\x.txt", 0, R, std::nullopt},
      {true, "sub\\..\\..\\x.txt", 1, R, std::nullopt},
      {true, "/etc/passwd", 0, R, std::nullopt},
      {true, "\\x.txt", 0, R, std::nullopt},
      {true, "C:\\x.txt", 0, R, std::nullopt},
      {true, "C:x.txt", 3, R, std::nullopt},
      {true, "1:x.txt", 3, R, std::nullopt},
      {true, "5:..\\x.txt", 3, R, std::nullopt},
      {true, "5:/etc/passwd", 3, R, std::nullopt},
      {true, "x\x01.txt", 0, R, std::nullopt},
      {true, "x\x95", 0, R, std::nullopt},
      {true, "", 0, R, std::nullopt},
      {true, "..", 2, R, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " kind " << c.kind << " peer " << (c.origin == R));
    // A peer name has backslashes turned into '/', its CP932 bytes turned into UTF-8, and any
    // drive 5 prefix resolved to "./"; absolute names, "..", letter drives, drive 1 under kind 3,
    // control bytes and the empty name give nullopt.
    EXPECT_EQ(MapPcPath(c.with_ep ? &ep_ : nullptr, c.name, c.kind, c.origin), c.want);
  }
}

TEST_F(FileLibTest, OpensTerminalNamesForReading) {
  WriteAll(P("send/A.TXT"), "from send");
  WriteAll(P("cwd/B.TXT"), "from cwd");
  struct {
    const char* name;
    const char* content;
  } ok[] = {{"0:A.TXT", "from send"}, {"A.TXT", "from send"}, {"5:B.TXT", "from cwd"}};
  for (const auto& c : ok) {
    SCOPED_TRACE(c.name);
    FileLib f;
    ASSERT_TRUE(f.OpenForTransfer(&ep_, c.name, "r", NameOrigin::kPeer));
    char buf[64] = {};
    // Read returns the number of bytes read and then 0 at the end of the file.
    EXPECT_EQ(f.Read(buf, sizeof buf), static_cast<long>(std::strlen(c.content)));
    EXPECT_STREQ(buf, c.content);
    EXPECT_EQ(f.Read(buf, sizeof buf), 0);
  }
  // A symlink inside the send folder does not lead a terminal out of it; a
  // FIFO or a folder is no file to send; an unknown mode opens nothing.
  WriteAll(P("outside/secret"), "secret");
  ASSERT_EQ(::symlink(P("outside").c_str(), P("send/link").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside/secret").c_str(), P("send/direct").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("send/fifo").c_str(), 0600), 0);
  FileLib f;
  // Both a symlinked folder and a symlink straight to a file are refused for a peer, even though
  // each sits inside send.
  EXPECT_FALSE(f.OpenForTransfer(&ep_, "link\\secret", "r", NameOrigin::kPeer));
  EXPECT_FALSE(f.OpenForTransfer(&ep_, "direct", "r", NameOrigin::kPeer));
  EXPECT_FALSE(f.OpenForTransfer(&ep_, "fifo", "r", NameOrigin::kPeer));
  EXPECT_FALSE(f.OpenForTransfer(&ep_, "0:MISSING", "r", NameOrigin::kPeer));
  // "a" is not a mode OpenForTransfer takes, and a wildcard name is refused as at 308.
  EXPECT_FALSE(f.OpenForTransfer(&ep_, "A.TXT", "a", NameOrigin::kPeer));
  EXPECT_FALSE(f.OpenForTransfer(&ep_, "A*.TXT", "r", NameOrigin::kPeer));
  // Every open above failed, so f holds no file and Read and Write both report -1.
  EXPECT_EQ(f.Read(nullptr, 10), -1);
  EXPECT_EQ(f.Write("x", 1), -1);
  // The caller's own absolute path is used as given.
  EXPECT_TRUE(f.OpenForTransfer(&ep_, P("outside/secret"), "r", NameOrigin::kLocal));
}

TEST_F(FileLibTest, AtMostThreeOpenFilesAndCloseIsIdempotent) {
  WriteAll(P("send/A.TXT"), "a");
  FileLib a, b, c, d;
  // FileLib objects share a limit of three open files, counting writes and drive images alike.
  ASSERT_TRUE(a.OpenForTransfer(&ep_, "A.TXT", "r", NameOrigin::kPeer));
  ASSERT_TRUE(b.OpenForTransfer(&ep_, "A.TXT", "r", NameOrigin::kPeer));
  ASSERT_TRUE(c.OpenForTransfer(&ep_, "X.TXT", "w", NameOrigin::kPeer));
  EXPECT_FALSE(d.OpenForTransfer(&ep_, "A.TXT", "r", NameOrigin::kPeer));
  // Drive 0's image is app.img in the send folder, as the successful open at 428 shows.
  WriteAll(P("send/app.img"), "img");
  EXPECT_FALSE(d.OpenDriveImage(&ep_, 0));
  a.Close();
  // A second Close on an already closed object must leave the count at two, which the failure at
  // 426 proves.
  a.Close();  // must not free a second slot
  EXPECT_TRUE(d.OpenForTransfer(&ep_, "A.TXT", "r", NameOrigin::kPeer));
  FileLib e;
  EXPECT_FALSE(e.OpenForTransfer(&ep_, "A.TXT", "r", NameOrigin::kPeer));
  c.Close();
  EXPECT_TRUE(e.OpenDriveImage(&ep_, 0));
  // b, d and e hold the three slots again, so this fails whatever drive 6 would do.
  EXPECT_FALSE(a.OpenDriveImage(&ep_, 6));
}

TEST_F(FileLibTest, ReceivesPlainArchivedAndNonArchiveFiles) {
  const std::string payload(100000, 'p');
  // Opens a name for writing, writes all bytes, then stores them; a non-null archive name asks
  // FinishReceive to unpack the work file into the destination.
  auto receive = [&](const std::string& bytes, const char* archive, const char* name) {
    FileLib f;
    EXPECT_TRUE(f.OpenForTransfer(&ep_, name, "w", NameOrigin::kPeer));
    EXPECT_EQ(f.Write(bytes.data(), static_cast<long>(bytes.size())),
              static_cast<long>(bytes.size()));
    return f.FinishReceive(archive);
  };

  // Plain: the work file becomes the destination, replacing an old one.
  WriteAll(P("recv/PLAIN.TXT"), "old");
  EXPECT_TRUE(receive(payload, nullptr, "PLAIN.TXT"));
  EXPECT_EQ(ReadAll(P("recv/PLAIN.TXT")), payload);

  // Archive: unpacked into the destination (the entry's own name is ignored).
  WriteAll(P("outside/src.bin"), payload);
  // The entry is named "other.bin" so 453 can show that the entry name is not used for the output.
  ASSERT_EQ(ZipCreate(1, P("outside/src.bin").c_str(), P("outside/a.zip").c_str(), 0, "other.bin"),
            0);
  // The "0:" prefix does not matter for writing: a received file goes to recv.
  EXPECT_TRUE(receive(ReadAll(P("outside/a.zip")), "_tmp_Put_1_2.zip", "0:ZIPPED.TXT"));
  EXPECT_EQ(ReadAll(P("recv/ZIPPED.TXT")), payload);
  EXPECT_FALSE(Exists(P("recv/other.bin")));

  // An archive name with a work file that is no archive: stored as received.
  EXPECT_TRUE(receive("not a zip", "x.zip", "RAW.TXT"));
  // Bytes that are no archive are kept as received even though an archive name was given.
  EXPECT_EQ(ReadAll(P("recv/RAW.TXT")), "not a zip");

  // Copy failure: the destination folder does not exist.
  EXPECT_FALSE(receive("x", nullptr, "nosuch\\X.TXT"));

  // A symlinked folder in the receive folder cannot take the file outside.
  ASSERT_EQ(::symlink(P("outside").c_str(), P("recv/link").c_str()), 0);
  // "link" points at outside, so storing through it is refused and 465 checks nothing was written
  // there.
  EXPECT_FALSE(receive("evil", nullptr, "link\\evil.txt"));
  EXPECT_FALSE(Exists(P("outside/evil.txt")));

  // Hostile names never open.
  FileLib f;
  // These names are refused at open, before any work file exists.
  EXPECT_FALSE(f.OpenForTransfer(&ep_, "..\\evil.txt", "w", NameOrigin::kPeer));
  EXPECT_FALSE(f.OpenForTransfer(&ep_, "C:\\evil.txt", "w", NameOrigin::kPeer));

  // No work file is left behind.
  EXPECT_TRUE(WorkFiles().empty()) << WorkFiles().front();
}

// The work file is renamed into place (the same file, no second copy) and
// gets the mode a newly created file would; from a work folder on another
// file system the file is copied instead, with the same result.
TEST_F(FileLibTest, ReceivedFileIsMovedIntoPlaceOrCopiedAcrossFileSystems) {
  const std::string payload(70000, 'm');
  // Records the inode of the single work file just before FinishReceive, so the caller can tell a
  // rename from a copy.
  auto receive = [&](const char* name, ino_t* work_inode) {
    FileLib f;
    EXPECT_TRUE(f.OpenForTransfer(&ep_, name, "w", NameOrigin::kPeer));
    EXPECT_EQ(f.Write(payload.data(), static_cast<long>(payload.size())),
              static_cast<long>(payload.size()));
    struct stat st {};
    EXPECT_EQ(WorkFiles().size(), 1u);
    if (!WorkFiles().empty()) ::stat((PcTempFolder() + "/" + WorkFiles().front()).c_str(), &st);
    *work_inode = st.st_ino;
    return f.FinishReceive(nullptr);
  };
  // With umask 027 a new file gets 0666 & ~027 = 0640, which 499 and 512 expect from both paths.
  const mode_t old_mask = ::umask(027);
  WriteAll(P("recv/MOVED.TXT"), "old");
  ino_t work = 0;
  EXPECT_TRUE(receive("MOVED.TXT", &work));
  struct stat st {};
  ASSERT_EQ(::stat(P("recv/MOVED.TXT").c_str(), &st), 0);
  // Same inode as the work file: it was renamed into place, not copied.
  EXPECT_EQ(st.st_ino, work);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadAll(P("recv/MOVED.TXT")), payload);
  EXPECT_TRUE(WorkFiles().empty());

  struct stat here {}, shm {};
  ::stat(P("tmp").c_str(), &here);
  // The copy path can only be tested when /dev/shm is a different file system from the test's tmp
  // folder; otherwise this part is skipped.
  if (::stat("/dev/shm", &shm) == 0 && shm.st_dev != here.st_dev) {
    // TMPDIR is pointed at this folder next, so the work file is created on the other file system.
    auto other = qk::MakeTempDir("flibx", "/dev/shm");
    if (other) {
      ::setenv("TMPDIR", other->c_str(), 1);
      EXPECT_TRUE(receive("COPIED.TXT", &work));
      ASSERT_EQ(::stat(P("recv/COPIED.TXT").c_str(), &st), 0);
      // The stored file is not on /dev/shm's device, so it was copied rather than renamed.
      EXPECT_NE(st.st_dev, shm.st_dev);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
      EXPECT_EQ(ReadAll(P("recv/COPIED.TXT")), payload);
      EXPECT_TRUE(WorkFiles().empty());
      ::setenv("TMPDIR", P("tmp").c_str(), 1);
      // TMPDIR has been set back first, so later work files return to the test's own temporary
      // folder.
      qk::RemoveTree(*other);
    }
  }
  ::umask(old_mask);
  // Neither way leaves a temporary file beside the destination.
  EXPECT_EQ(ListDir(P("recv")).size(), 2u);
}

TEST_F(FileLibTest, ArchiveThatCannotBeUnpackedFailsAndKeepsTheDestination) {
  // Random bytes barely compress, so the archive still holds about 300000 bytes to unpack.
  std::mt19937 rng(5);
  std::string noise(300000, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  WriteAll(P("outside/noise.bin"), noise);
  ASSERT_EQ(ZipCreate(1, P("outside/noise.bin").c_str(), P("outside/n.zip").c_str(), 0, nullptr),
            0);
  const std::string zip = ReadAll(P("outside/n.zip"));
  WriteAll(P("recv/KEEP.BIN"), "previous");

  FileLib f;
  ASSERT_TRUE(f.OpenForTransfer(&ep_, "KEEP.BIN", "w", NameOrigin::kPeer));
  // The archive is written in full while the file-size limit is still the old one.
  ASSERT_EQ(f.Write(zip.data(), static_cast<long>(zip.size())), static_cast<long>(zip.size()));
  // Unpacking hits the file-size limit: a write failure, not a bad archive.
  struct rlimit old;
  ::getrlimit(RLIMIT_FSIZE, &old);
  // With SIGXFSZ ignored, crossing the limit makes the write fail instead of ending the process.
  auto prev = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered to 200000 bytes; the hard limit is kept so 544 can restore the
  // old one.
  struct rlimit lim = {200000, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &lim);
  bool ok = f.FinishReceive("n.zip");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prev);
  EXPECT_FALSE(ok);
  // The failed unpack leaves the old destination as it was.
  EXPECT_EQ(ReadAll(P("recv/KEEP.BIN")), "previous");
  EXPECT_TRUE(WorkFiles().empty());
}

// What the sync seam saw: the bytes of the file it synced, and whether the
// destination already held them.
std::vector<std::string> g_synced;
bool g_dest_held_them = false;
std::string g_sync_dest;
int g_sync_result = 0;
// Seam for the final sync: reads up to 200000 bytes from the start of the synced file and notes
// whether the destination already held them.
int RecordSync(int fd) {
  std::string bytes(200000, '\0');
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  if (ReadAll(g_sync_dest) == bytes) g_dest_held_them = true;
  g_synced.push_back(bytes);
  // A failing sync also sets errno, as a failing fsync would.
  if (g_sync_result != 0) errno = EIO;
  return g_sync_result;
}

// The bytes are synced before they are put in place (the unpacked file of an
// archive, the work file otherwise); a failed sync stores nothing.
TEST_F(FileLibTest, ReceivedBytesAreSyncedBeforeTheyAreStored) {
  const std::string payload(50000, 's');
  WriteAll(P("outside/src.bin"), payload);
  ASSERT_EQ(ZipCreate(1, P("outside/src.bin").c_str(), P("outside/a.zip").c_str(), 0, nullptr), 0);
  const std::string zip = ReadAll(P("outside/a.zip"));
  struct Case {
    const char* what;
    std::string sent;
    const char* archive;
    int sync_result;
  } cases[] = {
      {"plain", payload, nullptr, 0},
      {"archive", zip, "a.zip", 0},
      {"no archive after all", payload, "a.zip", 0},
      {"plain, sync fails", payload, nullptr, -1},
      {"archive, sync fails", zip, "a.zip", -1},
  };
  SetSyncForTest(&RecordSync);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(P("recv/SYNCED.BIN"), "previous");
    g_synced.clear();
    g_dest_held_them = false;
    g_sync_dest = P("recv/SYNCED.BIN");
    g_sync_result = c.sync_result;
    FileLib f;
    ASSERT_TRUE(f.OpenForTransfer(&ep_, "SYNCED.BIN", "w", NameOrigin::kPeer));
    ASSERT_EQ(f.Write(c.sent.data(), static_cast<long>(c.sent.size())), static_cast<long>(c.sent.size()));
    const bool stored = f.FinishReceive(c.archive);
    // Exactly one sync, always of the payload: the unpacked file for an archive, the work file for
    // plain data or data that is no archive.
    EXPECT_EQ(g_synced, std::vector<std::string>{payload});
    // When the sync ran the destination still held "previous", so nothing was stored before the
    // bytes were on disk.
    EXPECT_FALSE(g_dest_held_them);
    EXPECT_EQ(stored, c.sync_result == 0);
    // A failed sync leaves the old destination in place.
    EXPECT_EQ(ReadAll(P("recv/SYNCED.BIN")), stored ? payload : "previous");
    EXPECT_TRUE(WorkFiles().empty());
  }
  SetSyncForTest(nullptr);
}

// The background syncs of a work file: the sizes they found, and their result.
std::mutex g_background_mu;
std::condition_variable g_background_cv;
std::vector<off_t> g_background;
int g_background_errno = 0;
// Fake background sync: records the work file's size under the mutex, wakes any waiter, and fails
// with the chosen errno when one is set.
int BackgroundSync(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  std::lock_guard<std::mutex> lock(g_background_mu);
  g_background.push_back(st.st_size);
  g_background_cv.notify_all();
  if (g_background_errno == 0) return 0;
  errno = g_background_errno;
  return -1;
}
// Waits up to 20 s for the first background sync, so the test does not depend on when the
// library's thread runs.
bool AwaitBackgroundSync() {
  std::unique_lock<std::mutex> lock(g_background_mu);
  return g_background_cv.wait_for(lock, std::chrono::seconds(20), [] { return !g_background.empty(); });
}

// A work file is synced in the background while it arrives and once more,
// whole, before it is stored; a failed background sync fails the receive
// and stores nothing.
TEST_F(FileLibTest, WorkFileIsSyncedWhileItArrives) {
  std::string payload;
  for (int i = 0; i < 5000; ++i) payload += static_cast<char>('a' + i % 26);
  SetSyncForTest(&RecordSync);
  // Background syncs are asked for once 1000 bytes have arrived; 661 checks each one saw at least
  // that much.
  SetTrailingSyncForTest(1000, &BackgroundSync);
  for (int fail_with : {0, EIO}) {
    SCOPED_TRACE(fail_with);
    WriteAll(P("recv/BIG.BIN"), "previous");
    g_synced.clear();
    g_sync_dest = P("recv/BIG.BIN");
    g_sync_result = 0;
    {
      std::lock_guard<std::mutex> lock(g_background_mu);
      g_background.clear();
      g_background_errno = fail_with;
    }
    FileLib f;
    ASSERT_TRUE(f.OpenForTransfer(&ep_, "BIG.BIN", "w", NameOrigin::kPeer));
    // 5000 bytes in ten 500-byte writes.
    for (std::size_t at = 0; at < payload.size(); at += 500) {
      const long n = f.Write(payload.data() + at, 500);
      if (n != 500) {
        // A failed background sync may make a later write return short; nothing else may.
        EXPECT_NE(fail_with, 0);  // only a failed sync stops the writes
        break;
      }
    }
    // Waits for the background sync before finishing, so its result is known to FinishReceive in
    // both rounds.
    ASSERT_TRUE(AwaitBackgroundSync());
    const bool stored = f.FinishReceive(nullptr);
    EXPECT_EQ(stored, fail_with == 0);
    EXPECT_EQ(ReadAll(P("recv/BIG.BIN")), stored ? payload : "previous");
    // After a failed background sync the final sync never runs.
    EXPECT_EQ(g_synced, stored ? std::vector<std::string>{payload} : std::vector<std::string>{});
    std::lock_guard<std::mutex> lock(g_background_mu);
    for (off_t size : g_background) EXPECT_GE(size, 1000);
    EXPECT_TRUE(WorkFiles().empty());
  }
}

// One call to a fake log-image converter: which one, the image's bytes at the moment of the call,
// the output folder and the option.
struct ConverterCall {
  int which;
  std::string image_content;
  std::string folder;
  uint32_t option;
};
std::vector<ConverterCall> g_calls;
int g_first_result = 0;
int First(const std::string& image, const std::string& folder, uint32_t option) {
  g_calls.push_back({1, ReadAll(image), folder, option});
  // A result of 0 lets the second converter run too; 1 stops after the first, as 694 and 705 show.
  return g_first_result;
}
int Second(const std::string& image, const std::string& folder, uint32_t option) {
  g_calls.push_back({2, ReadAll(image), folder, option});
  return 1;
}

TEST_F(FileLibTest, DriveImagesOfLogDrivesGoToTheConverters) {
  SetLogImageConvertersForTest(&First, &Second);
  auto receive = [&](const FileEndpoint* ep, int index, const std::string& bytes) {
    FileLib f;
    // The image is written under a local work name and handed over by FinishDriveImage with its
    // drive index.
    EXPECT_TRUE(f.OpenForTransfer(ep, "_tmptmp.tmp", "w", NameOrigin::kLocal));
    f.Write(bytes.data(), static_cast<long>(bytes.size()));
    return f.FinishDriveImage(ep, index);
  };

  g_calls.clear();
  g_first_result = 0;
  EXPECT_EQ(receive(&ep_, 3, "image3"), 1);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].which, 1);
  EXPECT_EQ(g_calls[1].which, 2);
  EXPECT_EQ(g_calls[1].image_content, "image3");
  // The receive folder was set without a trailing '/', and the converters get it with one.
  EXPECT_EQ(g_calls[1].folder, P("recv") + "/");
  EXPECT_EQ(g_calls[1].option, 0x8000000Fu);
  // The image of a log drive is also kept in the temporary folder as drive3.img.
  EXPECT_EQ(ReadAll(PcTempFolder() + "/drive3.img"), "image3");

  g_calls.clear();
  g_first_result = 1;
  // With no endpoint the converters get "./" and option 0.
  EXPECT_EQ(receive(nullptr, 4, "image4"), 1);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].folder, "./");
  EXPECT_EQ(g_calls[0].option, 0u);

  g_calls.clear();
  // Drive 2 is not passed to the converters, but its image is still kept.
  EXPECT_EQ(receive(&ep_, 2, "image2"), 1);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(ReadAll(PcTempFolder() + "/drive2.img"), "image2");
  // Drive 6 is refused.
  EXPECT_EQ(receive(&ep_, 6, "x"), 0);
  // Only the kept images remain in the private folder.
  for (const std::string& n : WorkFiles()) EXPECT_EQ(n.rfind("drive", 0), 0u) << n;
  struct stat st;
  ASSERT_EQ(::stat(PcTempFolder().c_str(), &st), 0);
  // The private folder is created with mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileLibTest, ADriveImageWhoseBackgroundSyncFailedIsNotTaken) {
  SetLogImageConvertersForTest(&First, &Second);
  SetTrailingSyncForTest(1000, &BackgroundSync);
  {
    std::lock_guard<std::mutex> lock(g_background_mu);
    g_background.clear();
    g_background_errno = EIO;
  }
  g_calls.clear();
  FileLib f;
  ASSERT_TRUE(f.OpenForTransfer(&ep_, "_tmptmp.tmp", "w", NameOrigin::kLocal));
  const std::string image(5000, 'i');
  for (std::size_t at = 0; at < image.size(); at += 500)
    if (f.Write(image.data() + at, 500) != 500) break;
  ASSERT_TRUE(AwaitBackgroundSync());
  // An image whose background sync failed is not taken, and the converters are never called.
  EXPECT_EQ(f.FinishDriveImage(&ep_, 3), 0);
  EXPECT_TRUE(g_calls.empty()) << "nothing converted from an image the disk may have lost";
  EXPECT_TRUE(WorkFiles().empty());
  std::lock_guard<std::mutex> lock(g_background_mu);
  // Put back so later tests using BackgroundSync start with success.
  g_background_errno = 0;
}

TEST_F(FileLibTest, FileListForDrive5) {
  FileLib f;
  // Drive 5's list has seven records.
  EXPECT_EQ(f.StartFileList(&ep_, 5), 7);
  const uint32_t sizes[] = {1010, 0, 1, 1024, 500, 250, 102400};
  for (int i = 0; i < 7; ++i) {
    QKCOMM_FileInfo r;
    // 0xEE in every byte shows which fields NextFileListRecord writes, reserved bytes included.
    std::memset(&r, 0xEE, sizeof r);
    ASSERT_EQ(f.NextFileListRecord(&r), 1);
    EXPECT_EQ(r.size, sizes[i]);
    std::string want = "5:TEST" + std::to_string(i + 1) + "   .AAA";
    // The name is "5:TEST<n>   .AAA", padded with NUL bytes to the 40-byte field.
    EXPECT_EQ(std::string(r.name, sizeof r.name), want + std::string(40 - want.size(), '\0'));
    EXPECT_EQ(r.year, 2002);
    EXPECT_EQ(r.month, 10);
    EXPECT_EQ(r.day, 11);
    EXPECT_EQ(r.hour, 12);
    EXPECT_EQ(r.minute, 34);
    EXPECT_EQ(r.reserved[0] | r.reserved[1], 0);
  }
  QKCOMM_FileInfo r;
  // After the seventh record the list reports 0.
  EXPECT_EQ(f.NextFileListRecord(&r), 0);
  // A new StartFileList restarts the list, and the drive digit in each name follows the drive
  // asked for.
  EXPECT_EQ(f.StartFileList(&ep_, 2), 7);
  ASSERT_EQ(f.NextFileListRecord(&r), 1);
  EXPECT_EQ(r.name[0], '2');
}

TEST_F(FileLibTest, RenameAndDeleteResults) {
  WriteAll(P("recv/A.TXT"), "a");
  WriteAll(P("recv/B.TXT"), "b");
  WriteAll(P("send/S.TXT"), "s");
  ::mkdir(P("recv/dir").c_str(), 0755);
  ASSERT_EQ(::symlink(P("outside").c_str(), P("recv/link").c_str()), 0);
  WriteAll(P("outside/o.txt"), "o");
  const NameOrigin R = NameOrigin::kPeer;

  // Renames work inside recv: an existing target is never replaced, a missing source gives
  // FILENOTFOUND, a missing target folder with an existing source gives INCOMPLETE, and ".." or a
  // symlink leading out on either side is refused.
  struct {
    const char* from;
    const char* to;
    QKCOMM_RESULT want;
  } renames[] = {
      {"A.TXT", "B.TXT", QKCOMM_INCOMPLETE},  // target exists: never replaced
      {"MISSING", "C.TXT", QKCOMM_FILENOTFOUND},
      {"A.TXT", "nosuch\\C.TXT", QKCOMM_INCOMPLETE},  // not found while the source exists
      {"nosuch\\A.TXT", "C.TXT", QKCOMM_FILENOTFOUND},
      {"..\\A.TXT", "C.TXT", QKCOMM_INCOMPLETE},
      {"A.TXT", "..\\C.TXT", QKCOMM_INCOMPLETE},
      {"A.TXT", "link\\C.TXT", QKCOMM_INCOMPLETE},  // a symlink leading out
      {"link\\o.txt", "C.TXT", QKCOMM_INCOMPLETE},
      {"A.TXT", "dir\\C.TXT", QKCOMM_OK},
  };
  for (const auto& c : renames) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    EXPECT_EQ(RenameOnPc(&ep_, c.from, c.to, R), c.want);
  }
  EXPECT_EQ(ReadAll(P("recv/B.TXT")), "b");
  // The rename into a real subfolder moved A's bytes.
  EXPECT_EQ(ReadAll(P("recv/dir/C.TXT")), "a");
  EXPECT_FALSE(Exists(P("outside/C.TXT")));
  EXPECT_TRUE(Exists(P("outside/o.txt")));

  // The bool picks send over recv; a folder is not deleted and a symlink leading out is refused.
  struct {
    const char* name;
    bool send;
    QKCOMM_RESULT want;
  } deletes[] = {
      {"MISSING", false, QKCOMM_FILENOTFOUND},
      {"nosuch\\X", false, QKCOMM_FILENOTFOUND},
      {"dir", false, QKCOMM_INCOMPLETE},
      {"..\\send\\S.TXT", false, QKCOMM_INCOMPLETE},
      {"link\\o.txt", false, QKCOMM_INCOMPLETE},
      {"S.TXT", false, QKCOMM_FILENOTFOUND},
      {"S.TXT", true, QKCOMM_OK},
      {"B.TXT", false, QKCOMM_OK},
  };
  for (const auto& c : deletes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeleteOnPc(&ep_, c.name, c.send, R), c.want);
  }
  EXPECT_FALSE(Exists(P("send/S.TXT")));
  EXPECT_FALSE(Exists(P("recv/B.TXT")));
  EXPECT_TRUE(Exists(P("outside/o.txt")));
  // Deleting through "link" touched neither the symlink nor its target.
  EXPECT_TRUE(Exists(P("recv/link")));
}

struct FakeVolume {
  unsigned long long tmp_free;
  unsigned long long recv_free;
  bool fail_recv;
};
FakeVolume g_volume;
std::string g_tmp_folder;
// Fake statvfs: the temporary folder's path gets tmp_free, any other path gets recv_free or fails;
// free bytes are f_bavail times the 4096-byte f_frsize.
int FakeStatvfs(const char* path, struct statvfs* out) {
  std::memset(out, 0, sizeof *out);
  out->f_frsize = 4096;
  if (g_tmp_folder == path) {
    out->f_bavail = g_volume.tmp_free / 4096;
    return 0;
  }
  if (g_volume.fail_recv) return -1;
  out->f_bavail = g_volume.recv_free / 4096;
  return 0;
}

TEST_F(FileLibTest, FreeSpaceIsTheSmallerVolumeCappedAt2G) {
  g_tmp_folder = P("tmp");
  SetStatvfsForTest(&FakeStatvfs);
  g_volume = {1ull << 40, 1ull << 35, false};
  // Both volumes hold far more than 2^31 bytes, so the answer is capped at 2147483647.
  EXPECT_EQ(FreeSpaceOnPc(&ep_), 2147483647);
  g_volume = {1ull << 40, 40960, false};
  // The smaller of the two volumes wins: 40960 from recv.
  EXPECT_EQ(FreeSpaceOnPc(&ep_), 40960);
  g_volume = {8192, 1ull << 40, false};
  // With no endpoint the temporary folder's 8192 bytes is the smaller value.
  EXPECT_EQ(FreeSpaceOnPc(nullptr), 8192);
  g_volume = {1ull << 40, 1ull << 40, true};
  // A failing statvfs on the receive side gives -1.
  EXPECT_EQ(FreeSpaceOnPc(&ep_), -1);
  SetStatvfsForTest(nullptr);
  // Real statvfs on the test machine must report some free space.
  EXPECT_GT(FreeSpaceOnPc(&ep_), 0);
}

TEST_F(FileLibTest, SizesOfFilesAndImages) {
  WriteAll(P("send/A.TXT"), "12345");
  WriteAll(P("send/drive5.img"), "123");
  EXPECT_EQ(FileSizeOnPc(&ep_, "0:A.TXT", NameOrigin::kPeer), 5);
  EXPECT_EQ(FileSizeOnPc(&ep_, "A.TXT", NameOrigin::kPeer), 5);
  EXPECT_EQ(FileSizeOnPc(&ep_, "B.TXT", NameOrigin::kPeer), -1);
  EXPECT_EQ(FileSizeOnPc(&ep_, "..\\A.TXT", NameOrigin::kPeer), -1);
  // drive5.img in send gives 3; drive 1 has no image file and drive 6 also gives -1.
  EXPECT_EQ(DriveImageSize(&ep_, 5), 3);
  EXPECT_EQ(DriveImageSize(&ep_, 1), -1);
  EXPECT_EQ(DriveImageSize(&ep_, 6), -1);
  // 2^31 bytes (sparse) cannot be announced in the 31 bits a size has.
  int fd = ::open(P("send/BIG").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // A sparse file of 2^31 = 2147483648 bytes needs a 32nd bit, so its size comes back as
  // QKCOMM_BIGDATA; one byte less fits.
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 31), 0);
  ::close(fd);
  EXPECT_EQ(FileSizeOnPc(&ep_, "BIG", NameOrigin::kPeer), QKCOMM_BIGDATA);
  ASSERT_EQ(::truncate(P("send/BIG").c_str(), (off_t{1} << 31) - 1), 0);
  EXPECT_EQ(FileSizeOnPc(&ep_, "BIG", NameOrigin::kPeer), 2147483647);
}

TEST_F(FileLibTest, CompressAndUncompressOnThePc) {
  const std::string payload(50000, 'z');
  WriteAll(P("recv/DATA.TXT"), payload);

  QKCOMM_COMPRESS_INFO ci{};
  std::strcpy(ci.source, "DATA.TXT");
  std::strcpy(ci.archive, "DATA.ZIP");
  std::strcpy(ci.entry, "dir\\INNER.TXT");
  ci.flags = 0x40;  // delete the source afterwards
  // Folder 1 is recv, folder 2 send, as the later cases show.
  ci.folder = 1;
  ASSERT_EQ(CompressOnPc(&ep_, &ci, NameOrigin::kPeer), QKCOMM_OK);
  EXPECT_FALSE(Exists(P("recv/DATA.TXT")));
  // The size is taken after the source was removed, hence 0.
  EXPECT_EQ(ci.source_size, 0u);  // gone by now
  struct stat st;
  ASSERT_EQ(::stat(P("recv/DATA.ZIP").c_str(), &st), 0);
  EXPECT_EQ(ci.archive_size, static_cast<uint32_t>(st.st_size));

  QKCOMM_UNCOMPRESS_INFO ui{};
  std::strcpy(ui.archive, "DATA.ZIP");
  ui.folder = 1;
  // The entry's folder part is dropped: the output is recv/INNER.TXT, and its full path is written
  // back into destination.
  ASSERT_EQ(UnCompressOnPc(&ep_, &ui, NameOrigin::kPeer), QKCOMM_OK);
  EXPECT_EQ(ReadAll(P("recv/INNER.TXT")), payload);
  EXPECT_EQ(std::string(ui.destination), P("recv") + "/INNER.TXT");
  // Flags 0 onto the existing output: refused, output kept.
  WriteAll(P("recv/INNER.TXT"), "kept");
  // Flags 0 do not overwrite an existing output; 0x01 does, and 0x40 also removes the archive.
  EXPECT_EQ(UnCompressOnPc(&ep_, &ui, NameOrigin::kPeer), QKCOMM_INCOMPLETE);
  EXPECT_EQ(ReadAll(P("recv/INNER.TXT")), "kept");
  ui.flags = 0x41;
  EXPECT_EQ(UnCompressOnPc(&ep_, &ui, NameOrigin::kPeer), QKCOMM_OK);
  EXPECT_FALSE(Exists(P("recv/DATA.ZIP")));

  // An output path the record cannot carry back (a receive folder CP932
  // cannot spell) is refused before anything is written, also when
  // overwriting: the file of that name stays.
  ASSERT_EQ(::mkdir(P("recv\xF0\x9F\x98\x80").c_str(), 0700), 0);
  ep_.recv_folder = P("recv\xF0\x9F\x98\x80");
  WriteAll(ep_.recv_folder + "/SRC.TXT", payload);
  WriteAll(ep_.recv_folder + "/OUT.TXT", "old");
  QKCOMM_COMPRESS_INFO lc{};
  std::strcpy(lc.source, "SRC.TXT");
  std::strcpy(lc.archive, "OUT.ZIP");
  std::strcpy(lc.entry, "OUT.TXT");
  lc.folder = 1;
  ASSERT_EQ(CompressOnPc(&ep_, &lc, NameOrigin::kPeer), QKCOMM_OK);
  QKCOMM_UNCOMPRESS_INFO lu{};
  std::strcpy(lu.archive, "OUT.ZIP");
  lu.folder = 1;
  lu.flags = 0x01;
  EXPECT_EQ(UnCompressOnPc(&ep_, &lu, NameOrigin::kPeer), QKCOMM_INCOMPLETE);
  EXPECT_EQ(ReadAll(ep_.recv_folder + "/OUT.TXT"), "old");
  EXPECT_TRUE(Exists(ep_.recv_folder + "/OUT.ZIP"));
  ep_.recv_folder = P("recv");

  // Missing source; a hostile archive name; sizes reported all the same.
  WriteAll(P("send/S.TXT"), "send");
  QKCOMM_COMPRESS_INFO bad{};
  std::strcpy(bad.source, "NONE.TXT");
  std::strcpy(bad.archive, "S.TXT");
  bad.folder = 2;
  // 99 is preset so the test can see both sizes written even though the call fails.
  bad.source_size = bad.archive_size = 99;
  EXPECT_EQ(CompressOnPc(&ep_, &bad, NameOrigin::kPeer), QKCOMM_FILENOTFOUND);
  EXPECT_EQ(bad.source_size, 0u);
  // The archive name points at the existing send/S.TXT, whose 4 bytes are reported as the archive
  // size.
  EXPECT_EQ(bad.archive_size, 4u);
  std::strcpy(bad.source, "S.TXT");
  std::strcpy(bad.archive, "..\\evil.zip");
  EXPECT_EQ(CompressOnPc(&ep_, &bad, NameOrigin::kPeer), QKCOMM_INCOMPLETE);
  // The source size is filled in before the archive name is refused.
  EXPECT_EQ(bad.source_size, 4u);
  EXPECT_FALSE(Exists(P("evil.zip")));
  std::strcpy(bad.archive, "OUT.ZIP");
  // Bit 0x0100 is refused, so nothing is compressed.
  bad.flags = 0x0101;  // an option bit the archiver does not know
  EXPECT_EQ(CompressOnPc(&ep_, &bad, NameOrigin::kPeer), QKCOMM_INCOMPLETE);

  // The local caller passes absolute UTF-8 paths and a UTF-8 entry name.
  QKCOMM_COMPRESS_INFO local{};
  std::strcpy(local.source, P("send/S.TXT").c_str());
  std::strcpy(local.archive, P("outside/L.ZIP").c_str());
  std::strcpy(local.entry, "\xe8\xa1\xa8.txt");
  // A local call with no endpoint uses the absolute paths as given.
  ASSERT_EQ(CompressOnPc(nullptr, &local, NameOrigin::kLocal), QKCOMM_OK);
  // In ZIP the entry name starts after the 30-byte local file header; the UTF-8 name is stored as
  // the two CP932 bytes also used at 313.
  EXPECT_EQ(ReadAll(P("outside/L.ZIP")).substr(30, 6), "\x95\x5C.txt");
  EXPECT_EQ(local.source_size, 4u);
}

// An archive of `payload` whose entry is named `entry` (CP932, folders kept).
std::string ArchiveWithEntry(const std::string& dir, const std::string& payload,
                             const std::string& entry) {
  // A placeholder of the same length lets the name be swapped byte for byte, so every length and
  // offset in the archive stays right.
  const std::string placeholder(entry.size(), 'Q');
  WriteAll(dir + "/entry.src", payload);
  EXPECT_EQ(ZipCreate(1, (dir + "/entry.src").c_str(), (dir + "/entry.zip").c_str(), 1,
                      placeholder.c_str()),
            0);
  std::string zip = ReadAll(dir + "/entry.zip");
  // Each occurrence is replaced, covering both the local header and the central directory.
  for (std::size_t at = 0; (at = zip.find(placeholder, at)) != std::string::npos;)
    zip.replace(at, entry.size(), entry);
  return zip;
}

// Symlinks planted in the terminal's folders, to a file and to a folder
// outside: nothing a terminal asks for is written through them or replaces
// them. A symlink that stays inside keeps working.
TEST_F(FileLibTest, PeerOutputsNeverGoThroughSymlinks) {
  const std::string payload(3000, 'd');
  WriteAll(P("outside/target.txt"), "outside");
  for (const std::string f : {"recv", "send"}) {
    ASSERT_EQ(::symlink(P("outside/target.txt").c_str(), P(f + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(P("outside").c_str(), P(f + "/ldir").c_str()), 0);
    WriteAll(P(f + "/DATA.TXT"), payload);
  }
  MakeFolders({"recv/sub"});
  // A relative symlink to "sub" stays inside recv, so it must keep working.
  ASSERT_EQ(::symlink("sub", P("recv/in").c_str()), 0);
  const NameOrigin R = NameOrigin::kPeer;

  auto compress = [&](int folder, const char* archive) {
    QKCOMM_COMPRESS_INFO ci{};
    std::strcpy(ci.source, "DATA.TXT");
    std::strcpy(ci.archive, archive);
    // Flag 1 allows overwriting, so a refusal cannot come from the target merely existing.
    ci.flags = 1;
    ci.folder = folder;
    return CompressOnPc(&ep_, &ci, R);
  };
  auto extract = [&](const std::string& entry, unsigned flags) {
    WriteAll(P("recv/E.ZIP"), ArchiveWithEntry(dir_.path(), payload, entry));
    QKCOMM_UNCOMPRESS_INFO ui{};
    std::strcpy(ui.archive, "E.ZIP");
    ui.folder = 1;
    ui.flags = flags;
    return UnCompressOnPc(&ep_, &ui, R);
  };
  auto put = [&](const char* name, const char* archive) {
    // With an archive name the bytes sent are an archive of payload; without one they are payload
    // itself.
    const std::string bytes = archive ? ArchiveWithEntry(dir_.path(), payload, "x") : payload;
    FileLib f;
    if (!f.OpenForTransfer(&ep_, name, "w", R)) return false;
    f.Write(bytes.data(), static_cast<long>(bytes.size()));
    return f.FinishReceive(archive);
  };

  struct {
    std::string what;
    std::function<bool()> refused;
  } cases[] = {
      {"compress into recv/link", [&] { return compress(1, "link") == QKCOMM_INCOMPLETE; }},
      {"compress into recv/ldir", [&] { return compress(1, "ldir\\a.zip") == QKCOMM_INCOMPLETE; }},
      {"compress into send/link", [&] { return compress(2, "link") == QKCOMM_INCOMPLETE; }},
      {"compress into send/ldir", [&] { return compress(2, "ldir\\a.zip") == QKCOMM_INCOMPLETE; }},
      {"extract entry link, flags 0", [&] { return extract("link", 0) == QKCOMM_INCOMPLETE; }},
      {"extract entry link, flags 1", [&] { return extract("link", 1) == QKCOMM_INCOMPLETE; }},
      {"extract entry ldir\\z.txt, flags 0",
       [&] { return extract("ldir\\z.txt", 0) == QKCOMM_INCOMPLETE; }},
      {"extract entry ldir\\z.txt, flags 1",
       [&] { return extract("ldir\\z.txt", 1) == QKCOMM_INCOMPLETE; }},
      {"put link", [&] { return !put("link", nullptr); }},
      {"put ldir\\p.txt", [&] { return !put("ldir\\p.txt", nullptr); }},
      {"compressed put link", [&] { return !put("link", "p.zip"); }},
      {"compressed put ldir\\p.txt", [&] { return !put("ldir\\p.txt", "p.zip"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // After each case outside still holds only its untouched target, and each planted symlink is
    // still a symlink (lstat, not stat).
    EXPECT_TRUE(c.refused());
    EXPECT_EQ(ListDir(P("outside")), std::vector<std::string>{"target.txt"});
    EXPECT_EQ(ReadAll(P("outside/target.txt")), "outside");
    for (const std::string f : {"recv/link", "recv/ldir", "send/link", "send/ldir"}) {
      struct stat st;
      EXPECT_TRUE(::lstat(P(f).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << f;
    }
  }
  // No temporary file stays in the folders either.
  EXPECT_EQ(ListDir(P("send")), (std::vector<std::string>{"DATA.TXT", "ldir", "link"}));

  // Through the symlink that stays inside, all of it works.
  EXPECT_EQ(compress(1, "in\\a.zip"), QKCOMM_OK);
  // The archive lands in recv/sub through the inside symlink.
  EXPECT_TRUE(Exists(P("recv/sub/a.zip")));
  EXPECT_EQ(extract("in\\z.txt", 0), QKCOMM_OK);
  EXPECT_EQ(ReadAll(P("recv/sub/z.txt")), payload);
  EXPECT_TRUE(put("in\\p.txt", nullptr));
  EXPECT_EQ(ReadAll(P("recv/sub/p.txt")), payload);
}

// A name ending in a separator names a folder: refused where a file is meant,
// and the file of the same name without it stays untouched.
TEST_F(FileLibTest, NamesEndingInASeparatorNameNoFile) {
  WriteAll(P("recv/x"), "x");
  WriteAll(P("recv/E.ZIP"), ArchiveWithEntry(dir_.path(), "data", "x\\"));
  WriteAll(P("recv/G.ZIP"), ArchiveWithEntry(dir_.path(), "data", "y"));
  auto compress = [&](const char* source, const char* archive, const char* entry) {
    QKCOMM_COMPRESS_INFO ci{};
    std::strcpy(ci.source, source);
    std::strcpy(ci.archive, archive);
    std::strcpy(ci.entry, entry);
    ci.flags = 1;
    ci.folder = 1;
    return CompressOnPc(&ep_, &ci, NameOrigin::kPeer);
  };
  auto extract = [&](const char* archive) {
    QKCOMM_UNCOMPRESS_INFO ui{};
    std::strcpy(ui.archive, archive);
    ui.folder = 1;
    ui.flags = 1;
    return UnCompressOnPc(&ep_, &ui, NameOrigin::kPeer);
  };
  // A trailing backslash on the source, the archive or the entry names a folder and is refused.
  EXPECT_EQ(compress("x\\", "A.ZIP", ""), QKCOMM_INCOMPLETE);
  EXPECT_EQ(compress("x", "x\\", ""), QKCOMM_INCOMPLETE);
  EXPECT_EQ(compress("x", "A.ZIP", "dir\\"), QKCOMM_INCOMPLETE);  // no file name to store
  // A trailing separator on the archive name refuses the unpack as well.
  EXPECT_EQ(extract("G.ZIP\\"), QKCOMM_INCOMPLETE);
  EXPECT_EQ(extract("E.ZIP"), QKCOMM_INCOMPLETE);  // the entry names a folder
  EXPECT_EQ(ReadAll(P("recv/x")), "x");
  // No A.ZIP or other output was created by any refused call.
  EXPECT_EQ(ListDir(P("recv")), (std::vector<std::string>{"E.ZIP", "G.ZIP", "x"}));
}

TEST_F(FileLibTest, StoresTheParameterImageInTheCurrentFolder) {
  const std::string block(256, '\x5A');
  // The 256-byte block is stored as param.img in the current folder, with no work file left
  // behind.
  EXPECT_TRUE(StoreParamImage(block.data(), block.size()));
  EXPECT_EQ(ReadAll(P("cwd/param.img")), block);
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(FileLibTest, DeleteFileRetrying) {
  WriteAll(P("outside/x"), "x");
  EXPECT_TRUE(DeleteFileRetrying(P("outside/x")));
  EXPECT_FALSE(Exists(P("outside/x")));
  // A file already missing at the first attempt gives false rather than being retried.
  EXPECT_FALSE(DeleteFileRetrying(P("outside/x")));  // missing at the first attempt
}

}  // namespace
