/*
 * Tests an in-memory model file system, ModelFs, that answers POSIX-style calls (open, read,
 * write, rename, link, flock, inotify) for paths under /qkmodel. It also covers mounts of extra
 * file systems, what lasts through power cuts and unmounts, and injected faults. Small helpers
 * make files, sync folders, stat paths and decode inotify reads byte by byte as the kernel lays
 * them out. Each test builds its own ModelFs, so tests share no state. Durability results depend
 * on which file and folder syncs came before a PowerCut, Remount or Unmount. Paths outside the
 * root go to the real system and get descriptors below kFirstFd.
 */
#include "tesseldesk/engine/tests/model_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/tempfile.h"
#include "platform/testing/files.h"

namespace tesseldesk::testing {
namespace {

using Loss = ModelFs::Loss;
using Numbers = ModelFs::Numbers;
using Fate = ModelFs::Event::Fate;

// Every model path is built under this root; At("x") gives "/qkmodel/x".
const std::string kRoot = "/qkmodel";

// At("") would give a trailing slash, so callers that mean the root itself pass kRoot instead (see
// SyncFolder and the birth lambdas).
std::string At(const std::string& rel) { return kRoot + "/" + rel; }

// A file made and closed; its bytes synced when asked.
void Put(ModelFs& m, const std::string& rel, const std::string& data, bool sync = false) {
  // O_TRUNC lets a second Put replace a file's bytes, as WhatAnUnmountOrPowerCutKeeps does to
  // shrink "mnt/shrunk".
  const int fd = m.Open(At(rel), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A fatal assertion in a void helper returns from the helper only; the calling test goes on,
  // with the failure recorded.
  ASSERT_GE(fd, ModelFs::kFirstFd) << rel << ": " << std::strerror(errno);
  ASSERT_EQ(ssize_t(data.size()), m.Write(fd, data.data(), data.size()));
  // A file sync covers bytes only; the file's entry lasts only once its folder is synced too (see
  // FileSyncKeepsBytesAndFolderSyncKeepsEntries).
  if (sync) {
    ASSERT_EQ(0, m.Fsync(fd));
  }
  ASSERT_EQ(0, m.Close(fd));
}

void SyncFolder(ModelFs& m, const std::string& rel) {
  // An empty rel means the root. O_DIRECTORY makes the open fail if the path names a file.
  const int fd = m.Open(rel.empty() ? kRoot : At(rel), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, ModelFs::kFirstFd) << rel << ": " << std::strerror(errno);
  ASSERT_EQ(0, m.Fsync(fd)) << rel;
  ASSERT_EQ(0, m.Close(fd));
}

struct stat StatOf(ModelFs& m, const std::string& rel) {
  // Zero-filled so a failed Stat still returns defined fields. EXPECT rather than ASSERT because
  // fatal assertions need a void function.
  struct stat st {};
  EXPECT_EQ(0, m.Stat(At(rel), &st)) << rel << ": " << std::strerror(errno);
  return st;
}

// "<point> <identity>" ("-": none), or the error.
std::string MountOf(ModelFs& m, int fd) {
  recvfs::Fs::Mount mo;
  // On failure errno from the model's MountOf is turned into "error <text>", so tests can compare
  // one string whether the call worked or not.
  if (m.MountOf(fd, &mo) != 0) return std::string("error ") + std::strerror(errno);
  // An identity the file system does not know prints as "-", which SetIdentityKnown(inner, false)
  // produces further down.
  return mo.point + " " + (mo.identity.empty() ? "-" : mo.identity);
}

// The errno of a failed call, 0 for one that worked.
template <typename T>
int ErrnoOf(T result) {
  // errno is read only for a negative result, so this must wrap the call directly before anything
  // else can change errno. Works for int and ssize_t returns alike.
  return result < 0 ? errno : 0;
}

// The decoded form of one inotify record. operator== lets whole event vectors be compared with
// EXPECT_EQ.
struct Ev {
  int wd;
  uint32_t mask;
  uint32_t cookie;
  std::string name;
  bool operator==(const Ev& o) const {
    return wd == o.wd && mask == o.mask && cookie == o.cookie && name == o.name;
  }
};

// gtest finds PrintTo by argument-dependent lookup, so a failed comparison prints events readably
// with the mask in hex.
void PrintTo(const Ev& e, std::ostream* os) {
  *os << "{wd " << e.wd << ", mask 0x" << std::hex << e.mask << std::dec << ", cookie " << e.cookie
      << ", \"" << e.name << "\"}";
}

// Decodes the kernel's format field by field; checks the padding.
std::vector<Ev> Decode(const char* buf, std::size_t n) {
  std::vector<Ev> out;
  for (std::size_t at = 0; at < n;) {
    Ev e;
    int32_t wd;
    uint32_t len;
    std::memcpy(&wd, buf + at + offsetof(inotify_event, wd), sizeof wd);
    std::memcpy(&e.mask, buf + at + offsetof(inotify_event, mask), sizeof e.mask);
    std::memcpy(&e.cookie, buf + at + offsetof(inotify_event, cookie), sizeof e.cookie);
    std::memcpy(&len, buf + at + offsetof(inotify_event, len), sizeof len);
    e.wd = wd;
    // The model pads every name field to a multiple of 16: "exactly15chars_" plus its NUL fills 16
    // bytes, a 16-character name plus NUL needs 32.
    EXPECT_EQ(0u, len % 16);
    const char* name = buf + at + sizeof(inotify_event);
    // strnlen stops at the first NUL or at len, so a name with no terminator still cannot run into
    // the next record.
    e.name.assign(name, strnlen(name, len));
    // Everything after the name up to len must be zero padding.
    for (std::size_t i = e.name.size(); i < len; ++i) EXPECT_EQ('\0', name[i]);
    if (len > 0) {
      // A non-empty name field must hold at least one NUL, so the name is strictly shorter than
      // len.
      EXPECT_LT(e.name.size(), len);
    }
    out.push_back(e);
    // The next record starts right after this one's name field; a zero len advances by the header
    // alone.
    at += sizeof(inotify_event) + len;
  }
  return out;
}

// Every event queued for `in`, read until EAGAIN.
std::vector<Ev> Drain(ModelFs& m, int in) {
  std::vector<Ev> out;
  char buf[4096];
  for (;;) {
    // A read returns only whole events, so each chunk decodes on its own; 4096 bytes hold many of
    // them per read.
    const ssize_t n = m.Read(in, buf, sizeof buf);
    if (n < 0) {
      EXPECT_EQ(EAGAIN, errno);
      return out;
    }
    for (const Ev& e : Decode(buf, std::size_t(n))) out.push_back(e);
  }
}

// ------------------------------------------------------------------ files

TEST(ModelFs, OpenReadWriteAsPosix) {
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("d"), 0755));
  // Repeated slashes, "." steps and a trailing slash name the same folder.
  const int fd = m.Open("//qkmodel/./d//f", O_RDWR | O_CREAT | O_EXCL, 0640);
  ASSERT_GE(fd, ModelFs::kFirstFd);
  ASSERT_EQ(5, m.Write(fd, "hello", 5));
  // Offset 2 then "LLO" overwrites bytes 2 to 4: "hello" becomes "heLLO".
  EXPECT_EQ(2, m.Lseek(fd, 2, SEEK_SET));
  ASSERT_EQ(3, m.Write(fd, "LLO", 3));
  // SEEK_END plus 3 on a 5-byte file gives 8, leaving bytes 5 to 7 unwritten.
  EXPECT_EQ(8, m.Lseek(fd, 3, SEEK_END));
  ASSERT_EQ(1, m.Write(fd, "!", 1));  // beyond the end: a hole of zeros
  char buf[16] = {};
  // Reading 4 bytes from offset 1 of "heLLO\0\0\0!" gives "eLLO".
  EXPECT_EQ(4, m.Pread(fd, buf, 4, 1));
  EXPECT_EQ("eLLO", std::string(buf, 4));
  // Cutting to 7 drops the last zero and the "!", leaving "heLLO" and two zeros.
  EXPECT_EQ(0, m.Ftruncate(fd, 7));
  struct stat st {};
  ASSERT_EQ(0, m.Fstat(fd, &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(7, st.st_size);
  EXPECT_EQ(1u, st.st_nlink);
  EXPECT_NE(0u, st.st_ino);
  EXPECT_NE(0, m.BirthNs(fd)) << "a birth time of its own";
  // With birth times off the model reports 0 for every file, as a file system without them would;
  // they are switched back on before going on.
  m.SetBirthTimes(false);
  EXPECT_EQ(0, m.BirthNs(fd)) << "a file system that keeps none";
  m.SetBirthTimes(true);
  EXPECT_EQ(0, m.Fchmod(fd, 0600));
  ASSERT_EQ(0, m.Close(fd));
  // Read(path) returns the whole contents, or nullopt when there is no such file.
  EXPECT_EQ(std::string("heLLO\0\0", 7), m.Read(At("d/f")));
  EXPECT_EQ(0600u, StatOf(m, "d/f").st_mode & 07777);

  // Each open has its own offset; O_APPEND writes at the end.
  const int a = m.Open(At("d/f"), O_WRONLY | O_APPEND);
  const int r = m.Open(At("d/f"), O_RDONLY);
  // The O_APPEND descriptor writes at the current end, 7, whatever its own offset; the file
  // becomes 9 bytes.
  ASSERT_EQ(2, m.Write(a, "zz", 2));
  // The reading descriptor's own offset is still 0, untouched by the other's write.
  EXPECT_EQ(3, m.Read(r, buf, 3));
  EXPECT_EQ("heL", std::string(buf, 3));
  // Each descriptor keeps its access mode: writing through a read-only one, or reading through a
  // write-only one, gives EBADF.
  EXPECT_EQ(-1, m.Write(r, "x", 1));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, m.Read(a, buf, 1));
  EXPECT_EQ(EBADF, errno);
  m.Close(a);
  m.Close(r);
  EXPECT_EQ(std::string("heLLO\0\0zz", 9), m.Read(At("d/f")));

  // Opening with O_TRUNC empties the file even though nothing is written.
  const int t = m.Open(At("d/f"), O_WRONLY | O_TRUNC);
  m.Close(t);
  EXPECT_EQ("", m.Read(At("d/f")));

  std::string tmp = At("d/tmp.XXXXXX");
  // Mkdtemp replaces the trailing six Xs in place and makes the folder.
  ASSERT_EQ(0, m.Mkdtemp(&tmp));
  EXPECT_EQ(At("d/tmp."), tmp.substr(0, tmp.size() - 6));
  EXPECT_TRUE(m.IsFolder(tmp));
  // Dropping kRoot and its slash (8 + 1 characters) turns the full name back into "d/tmp.XXXXXX"
  // with the Xs filled in, as StatOf wants.
  EXPECT_EQ(0700u, StatOf(m, tmp.substr(kRoot.size() + 1)).st_mode & 07777);
  std::string tmp2 = At("d/tmp.XXXXXX");
  ASSERT_EQ(0, m.Mkdtemp(&tmp2));
  EXPECT_NE(tmp, tmp2);

  std::vector<std::string> names;
  // A trailing slash on a folder path is accepted.
  ASSERT_EQ(0, m.ListDir(At("d/"), &names));
  // The last 10 characters of each full name are "tmp." plus the six replaced Xs, i.e. the entry
  // name in "d". The expected order has "f" first and the first temporary folder before the
  // second.
  EXPECT_EQ(
      (std::vector<std::string>{"f", tmp.substr(tmp.size() - 10), tmp2.substr(tmp2.size() - 10)}),
      names);
  // List is the convenience form of ListDir and gives the same names.
  EXPECT_EQ(names, m.List(At("d")));
  const struct stat d = StatOf(m, "d/");
  EXPECT_TRUE(S_ISDIR(d.st_mode));
  // Folders count links as POSIX ones do: 2 for the folder itself plus one per subfolder.
  EXPECT_EQ(4u, d.st_nlink);  // itself, "." and its two subfolders
}

// Each call below must fail with its errno and change nothing; the model's state is checked after
// the whole table.
TEST(ModelFs, CallErrors) {
  ModelFs model;
  ASSERT_EQ(0, model.Mkdir(At("d"), 0755));
  ASSERT_EQ(0, model.Mkdir(At("d/sub"), 0755));
  ASSERT_EQ(0, model.Mkdir(At("e"), 0755));
  ASSERT_EQ(0, model.Mkdir(At("full"), 0755));
  Put(model, "full/x", "x");
  Put(model, "f", "f");
  Put(model, "g", "g");
  // Capture-free lambdas convert to plain function pointers, so each case runs against the one
  // shared model in the loop below.
  const struct {
    const char* what;
    int (*call)(ModelFs&);
    int error;
  } cases[] = {
      {"open missing", [](ModelFs& m) { return m.Open(At("none"), O_RDONLY); }, ENOENT},
      {"open below a file", [](ModelFs& m) { return m.Open(At("f/x"), O_RDONLY); }, ENOTDIR},
      {"open in a missing folder",
       [](ModelFs& m) { return m.Open(At("none/x"), O_WRONLY | O_CREAT, 0644); }, ENOENT},
      {"open excl", [](ModelFs& m) { return m.Open(At("f"), O_WRONLY | O_CREAT | O_EXCL, 0644); },
       EEXIST},
      {"open file as folder", [](ModelFs& m) { return m.Open(At("f"), O_RDONLY | O_DIRECTORY); },
       ENOTDIR},
      {"open file with slash", [](ModelFs& m) { return m.Open(At("f/"), O_RDONLY); }, ENOTDIR},
      {"open folder to write", [](ModelFs& m) { return m.Open(At("d"), O_RDWR); }, EISDIR},
      {"dot dot", [](ModelFs& m) { return m.Open(At("d/../f"), O_RDONLY); }, EINVAL},
      {"mkdir there", [](ModelFs& m) { return m.Mkdir(At("f"), 0755); }, EEXIST},
      {"mkdir root", [](ModelFs& m) { return m.Mkdir(kRoot, 0755); }, EEXIST},
      {"unlink folder", [](ModelFs& m) { return m.Unlink(At("d")); }, EISDIR},
      {"unlink missing", [](ModelFs& m) { return m.Unlink(At("none")); }, ENOENT},
      {"rmdir file", [](ModelFs& m) { return m.Rmdir(At("f")); }, ENOTDIR},
      {"rmdir full", [](ModelFs& m) { return m.Rmdir(At("full")); }, ENOTEMPTY},
      {"rmdir root", [](ModelFs& m) { return m.Rmdir(kRoot); }, EBUSY},
      {"link folder", [](ModelFs& m) { return m.Link(At("d"), At("d2")); }, EPERM},
      {"link over", [](ModelFs& m) { return m.Link(At("f"), At("g")); }, EEXIST},
      {"rename missing", [](ModelFs& m) { return m.Rename(At("none"), At("x")); }, ENOENT},
      {"rename no replace", [](ModelFs& m) { return m.RenameNoReplace(At("f"), At("g")); }, EEXIST},
      {"rename folder over full", [](ModelFs& m) { return m.Rename(At("e"), At("full")); },
       ENOTEMPTY},
      {"rename folder over file", [](ModelFs& m) { return m.Rename(At("e"), At("f")); }, ENOTDIR},
      {"rename file over folder", [](ModelFs& m) { return m.Rename(At("f"), At("e")); }, EISDIR},
      {"rename into itself", [](ModelFs& m) { return m.Rename(At("d"), At("d/sub/d")); }, EINVAL},
      {"rename to a real path", [](ModelFs& m) { return m.Rename(At("f"), "/tmp/qkmodel-f"); },
       EXDEV},
      {"list a file",
       [](ModelFs& m) {
         std::vector<std::string> n;
         return m.ListDir(At("f"), &n);
       },
       ENOTDIR},
      {"stat missing",
       [](ModelFs& m) {
         struct stat s;
         return m.Stat(At("d/none"), &s);
       },
       ENOENT},
      {"mkdtemp without Xs",
       [](ModelFs& m) {
         std::string p = At("tmpXX");
         return m.Mkdtemp(&p);
       },
       EINVAL},
      {"bad descriptor", [](ModelFs& m) { return m.Fsync(ModelFs::kFirstFd + 999); }, EBADF},
  };
  // The cases run in table order on the same model, so any case that did change something would
  // show up in the checks that follow.
  for (const auto& c : cases) EXPECT_EQ(c.error, ErrnoOf(c.call(model))) << c.what;
  // Nothing above changed anything.
  EXPECT_EQ((std::vector<std::string>{"d", "e", "f", "full", "g"}), model.List(kRoot));
  EXPECT_EQ("f", model.Read(At("f")));
  EXPECT_EQ(std::vector<std::string>{"sub"}, model.List(At("d")));
  EXPECT_EQ(std::vector<std::string>{"x"}, model.List(At("full")));
}

// rename and link replace targets as POSIX does; the checks below trace inode numbers and link
// counts.
TEST(ModelFs, RenameAndLinkReplaceAsPosix) {
  ModelFs m;
  Put(m, "a", "A");
  Put(m, "b", "B");
  const ino_t a = StatOf(m, "a").st_ino;
  // Renaming over "b" replaces it; the file keeps the inode number "a" had.
  ASSERT_EQ(0, m.Rename(At("a"), At("b")));
  EXPECT_EQ(std::nullopt, m.Read(At("a")));
  EXPECT_EQ("A", m.Read(At("b")));
  EXPECT_EQ(a, StatOf(m, "b").st_ino);

  ASSERT_EQ(0, m.Link(At("b"), At("c")));
  // The link count is shared by both names of the file.
  EXPECT_EQ(2u, StatOf(m, "c").st_nlink);
  // POSIX rename of one name onto another name of the same file succeeds and leaves both names in
  // place.
  EXPECT_EQ(0, m.Rename(At("b"), At("c")));  // two names of one file: nothing happens
  EXPECT_EQ("A", m.Read(At("b")));

  ASSERT_EQ(0, m.Mkdir(At("x"), 0755));
  ASSERT_EQ(0, m.Mkdir(At("y"), 0755));
  Put(m, "x/in", "in");
  // Renaming a folder over an empty folder replaces it; the trailing slash on the target is
  // accepted.
  ASSERT_EQ(0, m.Rename(At("x"), At("y/")));  // over an empty folder
  EXPECT_EQ("in", m.Read(At("y/in")));
  EXPECT_FALSE(m.IsFolder(At("x")));

  // A file unlinked while open stays readable through it.
  const int fd = m.Open(At("y/in"), O_RDONLY);
  // The entry goes, but the open descriptor still reaches the bytes, and Fstat reports a link
  // count of 0.
  ASSERT_EQ(0, m.Unlink(At("y/in")));
  char buf[4];
  EXPECT_EQ(2, m.Read(fd, buf, sizeof buf));
  struct stat st;
  ASSERT_EQ(0, m.Fstat(fd, &st));
  EXPECT_EQ(0u, st.st_nlink);
  m.Close(fd);
}

// ------------------------------------------------------------------ mounts

TEST(ModelFs, PathsCrossMountsAndHideWhatIsBeneath) {
  // A second file system mounted on a folder hides what was there and changes its device and
  // inode; unmounting brings both back.
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("mnt"), 0755));
  Put(m, "mnt/under", "beneath");
  const struct stat before = StatOf(m, "mnt");
  // NewFileSystem returns the new file system's number. It has no tag until it is mounted.
  const int fs = m.NewFileSystem();
  EXPECT_EQ("", m.Tag(fs));

  // Mounting needs an existing folder: a missing path gives ENOENT, a file gives ENOTDIR, and a
  // folder already mounted on gives EBUSY.
  EXPECT_FALSE(m.Mount(fs, At("none")));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(m.Mount(fs, At("mnt/under")));
  EXPECT_EQ(ENOTDIR, errno);
  ASSERT_TRUE(m.Mount(fs, At("mnt/")));
  EXPECT_FALSE(m.Mount(fs, At("mnt")));
  EXPECT_EQ(EBUSY, errno);

  const struct stat top = StatOf(m, "mnt");
  // Device(n) gives the st_dev of file system n; number 0 is the root file system the model starts
  // with.
  EXPECT_EQ(m.Device(fs), top.st_dev);
  EXPECT_NE(m.Device(0), top.st_dev);
  EXPECT_EQ(before.st_dev, m.Device(0));
  // Stat of the mount point now reports the mounted file system's root, not the folder below it.
  EXPECT_NE(before.st_ino, top.st_ino);
  EXPECT_TRUE(m.List(At("mnt")).empty());
  // The file under the mount point is hidden, not gone: it reads as missing until the unmount.
  EXPECT_EQ(std::nullopt, m.Read(At("mnt/under")));

  ASSERT_EQ(0, m.Mkdir(At("mnt/sub"), 0755));
  Put(m, "mnt/sub/x", "on fs");
  EXPECT_EQ(m.Device(fs), StatOf(m, "mnt/sub/x").st_dev);
  // A file system mounted on a folder of the mounted one: paths cross both.
  const int fs2 = m.NewFileSystem();
  ASSERT_TRUE(m.Mount(fs2, At("mnt/sub")));
  Put(m, "mnt/sub/y", "on fs2");
  EXPECT_EQ(m.Device(fs2), StatOf(m, "mnt/sub/y").st_dev);

  // AllFiles reports every file on every file system, with its file-system number and whether a
  // mount hides it.
  const std::vector<ModelFs::FileSeen> all = m.AllFiles();
  std::set<std::string> seen;
  for (const auto& f : all)
    seen.insert(std::to_string(f.fs) + " " + f.path + " " + f.data + (f.hidden ? " hidden" : ""));
  EXPECT_EQ(
      (std::set<std::string>{"0 /qkmodel/mnt/under beneath hidden",
                             "1 /qkmodel/mnt/sub/x on fs hidden", "2 /qkmodel/mnt/sub/y on fs2"}),
      seen);

  // The calls run while the array is initialised, in order, so each ErrnoOf reads the errno of its
  // own call.
  const struct {
    const char* what;
    int error;
    int want;
  } refused[] = {
      {"rename across", ErrnoOf(m.Rename(At("mnt/sub/y"), At("y"))), EXDEV},
      {"link across", ErrnoOf(m.Link(At("mnt/sub/y"), At("y"))), EXDEV},
      {"rmdir a mount point", ErrnoOf(m.Rmdir(At("mnt/sub"))), EBUSY},
      {"move a mount point", ErrnoOf(m.Rename(At("mnt/sub"), At("mnt/moved"))), EBUSY},
  };
  for (const auto& r : refused) EXPECT_EQ(r.want, r.error) << r.what;
  EXPECT_EQ("on fs2", m.Read(At("mnt/sub/y")));

  // A file system with another mounted inside it cannot be unmounted first; inner mounts come off
  // before outer ones.
  EXPECT_FALSE(m.Unmount(At("mnt"), Loss::kNone));  // fs2 is mounted within it
  EXPECT_EQ(EBUSY, errno);
  // Unmounting a path that is not a mount point, or the model's root, gives EINVAL.
  EXPECT_FALSE(m.Unmount(At("mnt/sub/y"), Loss::kNone));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_FALSE(m.Unmount(kRoot, Loss::kNone));
  EXPECT_EQ(EINVAL, errno);
  ASSERT_TRUE(m.Unmount(At("mnt/sub"), Loss::kNone));
  ASSERT_TRUE(m.Unmount(At("mnt"), Loss::kNone));
  // After both unmounts the hidden file and the folder's original inode are visible again.
  EXPECT_EQ("beneath", m.Read(At("mnt/under")));
  EXPECT_EQ(before.st_ino, StatOf(m, "mnt").st_ino);
  seen.clear();
  for (const auto& f : m.AllFiles())
    seen.insert(std::to_string(f.fs) + " " + f.path + (f.hidden ? " hidden" : ""));
  // A file on an unmounted file system is named "<fs N>" plus its path within that file system.
  EXPECT_EQ((std::set<std::string>{"0 /qkmodel/mnt/under", "1 <fs 1>/sub/x", "2 <fs 2>/y"}), seen);
}

TEST(ModelFs, RenameErrorsAtMountPointsAreChecked) {
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("mnt"), 0755));
  ASSERT_EQ(0, m.Mkdir(At("empty"), 0755));
  ASSERT_TRUE(m.Mount(m.NewFileSystem(), At("mnt")));
  // A mount point can be neither the target nor the source of a rename (EBUSY), and a rename into
  // a mounted file system crosses devices (EXDEV). The failed calls leave "empty" where it was.
  EXPECT_EQ(EBUSY, ErrnoOf(m.Rename(At("empty"), At("mnt"))));
  EXPECT_EQ(EBUSY, ErrnoOf(m.Rename(At("mnt"), At("moved"))));
  EXPECT_EQ(EXDEV, ErrnoOf(m.Rename(At("empty"), At("mnt/empty"))));
  EXPECT_TRUE(m.IsFolder(At("empty")));
}

TEST(ModelFs, DescriptorsGoStaleWhenTheirFileSystemIsUnmounted) {
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("mnt"), 0755));
  const int fs = m.NewFileSystem();
  ASSERT_TRUE(m.Mount(fs, At("mnt")));
  // The file and its entry are synced, so "data" is still there when the file system is mounted
  // again.
  Put(m, "mnt/f", "data", true);
  SyncFolder(m, "mnt");
  const int fd = m.Open(At("mnt/f"), O_RDWR);
  const int dir = m.Open(At("mnt"), O_RDONLY);
  const int other = m.Open(kRoot, O_RDONLY);
  // The lock is taken before the unmount so the test can check further down that the stale
  // descriptor no longer holds it.
  ASSERT_EQ(0, m.Flock(fd, LOCK_EX | LOCK_NB));

  // An unmount that keeps everything still succeeds with descriptors open. Those descriptors go
  // stale: each call through them below fails with EIO.
  ASSERT_TRUE(m.Unmount(At("mnt"), Loss::kNone));
  char buf[4];
  struct stat st;
  // Directory calls go through `dir` and file calls through `fd`; both belong to the unmounted
  // file system.
  const struct {
    const char* what;
    int error;
  } calls[] = {
      {"Read", ErrnoOf(m.Read(fd, buf, 4))},      {"Pread", ErrnoOf(m.Pread(fd, buf, 4, 0))},
      {"Write", ErrnoOf(m.Write(fd, "x", 1))},    {"Lseek", ErrnoOf(m.Lseek(fd, 0, SEEK_SET))},
      {"Fsync", ErrnoOf(m.Fsync(dir))},           {"Fdatasync", ErrnoOf(m.Fdatasync(fd))},
      {"Ftruncate", ErrnoOf(m.Ftruncate(fd, 0))}, {"Fchmod", ErrnoOf(m.Fchmod(fd, 0600))},
      {"Fstat", ErrnoOf(m.Fstat(dir, &st))},      {"Flock", ErrnoOf(m.Flock(fd, LOCK_UN))},
  };
  for (const auto& c : calls) EXPECT_EQ(EIO, c.error) << c.what;
  // MountTag on a stale descriptor returns an empty tag and sets errno to EIO.
  EXPECT_EQ("", m.MountTag(fd));
  EXPECT_EQ(EIO, errno);
  // Descriptors on other file systems are unaffected; the root file system's tag is "u1".
  EXPECT_EQ(0, m.Fstat(other, &st)) << "a descriptor on another file system";
  EXPECT_EQ("u1", m.MountTag(other));

  // The same file system can be mounted again; the synced file is read back from it.
  ASSERT_TRUE(m.Mount(fs, At("mnt")));
  EXPECT_EQ("data", m.Read(At("mnt/f")));
  // The stale descriptor holds its lock no longer.
  const int again = m.Open(At("mnt/f"), O_RDONLY);
  EXPECT_EQ(0, m.Flock(again, LOCK_EX | LOCK_NB));
  // Closing a stale descriptor still works once; a second close gives EBADF like any closed
  // descriptor.
  EXPECT_EQ(0, m.Close(fd));
  EXPECT_EQ(0, m.Close(dir));
  EXPECT_EQ(-1, m.Close(fd));
  EXPECT_EQ(EBADF, errno);
  m.Close(again);
  m.Close(other);
}

TEST(ModelFs, ADetachedFileSystemLingersUntilItsLastDescriptorCloses) {
  // Detach leaves the path at once but keeps the file system working for open descriptors, ending
  // it only when the last one closes.
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("mnt"), 0755));
  Put(m, "mnt/under", "beneath");
  // The root is synced so that "mnt" and "mnt/under" last on the root file system.
  SyncFolder(m, "");
  const int fs = m.NewFileSystem();
  ASSERT_TRUE(m.Mount(fs, At("mnt")));
  Put(m, "mnt/f", "x");
  const int fd = m.Open(At("mnt/f"), O_RDWR | O_APPEND);
  const int dir = m.Open(At("mnt"), O_RDONLY);
  // The watch is added while "mnt" shows the mounted root, so it watches that root and goes with
  // it.
  const int in = m.InotifyInit();
  const int wd = m.InotifyAddWatch(in, At("mnt"), IN_CREATE);
  // The tag is saved so the test can check that a descriptor keeps reporting it after the detach.
  const std::string tag = m.MountTag(fd);

  // The model's root cannot be detached.
  EXPECT_FALSE(m.Detach(kRoot, Loss::kNone));
  EXPECT_EQ(EINVAL, errno);
  // With kDrop, whatever no sync made durable is lost when the detached file system finally ends.
  ASSERT_TRUE(m.Detach(At("mnt"), Loss::kDrop));
  EXPECT_EQ("beneath", m.Read(At("mnt/under")));
  EXPECT_EQ("", m.Tag(fs));
  // MountOf finds no mount for a detached file system (ENOENT), while MountTag still gives the tag
  // it was mounted under.
  EXPECT_EQ("error " + std::string(std::strerror(ENOENT)), MountOf(m, fd));
  EXPECT_EQ(tag, m.MountTag(fd));
  // Its descriptors work, and their syncs make durable.
  ASSERT_EQ(1, m.Write(fd, "y", 1));
  EXPECT_EQ(0, m.Fsync(fd));
  EXPECT_EQ(0, m.Fsync(dir));
  ASSERT_EQ(1, m.Write(fd, "z", 1));
  // A folder made through the root's descriptor is made on it, not on the
  // bare folder its path shows now.
  ASSERT_EQ(0, m.MkdirAt(dir, "sub", 0755));
  ASSERT_EQ(0, m.MkdirAt(dir, "sub/deeper", 0755));
  // MkdirAt resolves its path from the descriptor: an existing name gives EEXIST, a missing parent
  // ENOENT.
  EXPECT_EQ(-1, m.MkdirAt(dir, "sub", 0755));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ(-1, m.MkdirAt(dir, "none/deeper", 0755));
  EXPECT_EQ(ENOENT, errno);
  struct stat st;
  // Through the path "mnt" is the bare folder on the root file system, so the new folder cannot be
  // seen there.
  EXPECT_NE(0, m.Stat(At("mnt/sub"), &st));
  // The watch followed the detached root, so it hears the folder made through the descriptor;
  // "deeper" was made inside "sub", which is not watched.
  EXPECT_EQ((std::vector<Ev>{{wd, IN_CREATE | IN_ISDIR, 0, "sub"}}), Drain(m, in));
  // This sync makes the entry of "sub" durable, which the check after remounting relies on.
  EXPECT_EQ(0, m.Fsync(dir));
  char buf[8];
  // Through the descriptor the file holds "xyz", all three bytes, before the file system ends.
  EXPECT_EQ(3, m.Pread(fd, buf, sizeof buf, 0));
  // flock works on the detached file system as well.
  EXPECT_EQ(0, m.Flock(fd, LOCK_EX | LOCK_NB));
  ASSERT_EQ(0, m.Close(fd));
  EXPECT_TRUE(Drain(m, in).empty()) << "still open through `dir`";
  // Closing the last descriptor ends the file system: the watch gets IN_UNMOUNT then IN_IGNORED.
  ASSERT_EQ(0, m.Close(dir));
  EXPECT_EQ((std::vector<Ev>{{wd, IN_UNMOUNT | IN_ISDIR, 0, ""}, {wd, IN_IGNORED, 0, ""}}),
            Drain(m, in));
  ASSERT_TRUE(m.Mount(fs, At("mnt")));
  // kDrop kept "x" and the synced "y" and lost the unsynced "z".
  EXPECT_EQ("xy", m.Read(At("mnt/f"))) << "what no sync covered was lost";
  EXPECT_EQ(0, m.Stat(At("mnt/sub"), &st)) << "made and synced through the descriptor";

  // With nothing open it goes at once.
  const int wd2 = m.InotifyAddWatch(in, At("mnt"), IN_CREATE);
  // A trailing slash is accepted here too.
  ASSERT_TRUE(m.Detach(At("mnt/"), Loss::kNone));
  EXPECT_EQ((std::vector<Ev>{{wd2, IN_UNMOUNT | IN_ISDIR, 0, ""}, {wd2, IN_IGNORED, 0, ""}}),
            Drain(m, in));
  m.Close(in);
}

TEST(ModelFs, AFileSystemMountedAgainWhileItsDetachLingers) {
  // The same steps run twice, ending the file system once by a mount and kDrop unmount and once by
  // a power cut.
  for (const char* end : {"unmount", "power cut"}) {
    ModelFs m;
    ASSERT_EQ(0, m.Mkdir(At("mnt"), 0755));
    ASSERT_EQ(0, m.Mkdir(At("other"), 0755));
    SyncFolder(m, "");
    const int fs = m.NewFileSystem();
    ASSERT_TRUE(m.Mount(fs, At("mnt")));
    Put(m, "mnt/f", "x", true);
    SyncFolder(m, "mnt");
    // This descriptor keeps the detached file system alive after the detach below.
    const int old = m.Open(At("mnt/f"), O_WRONLY | O_APPEND);
    const std::string tag = m.MountTag(old);
    ASSERT_TRUE(m.Detach(At("mnt"), Loss::kDrop));
    // "y" is written but never synced.
    ASSERT_EQ(1, m.Write(old, "y", 1));

    // The same file system, as it is now, under a new tag.
    ASSERT_TRUE(m.Mount(fs, At("other")));
    EXPECT_EQ("xy", m.Read(At("other/f")));
    // Mounting again gives a new tag, while the old descriptor keeps the tag it had.
    EXPECT_NE(tag, m.Tag(fs));
    EXPECT_EQ(tag, m.MountTag(old));
    // MountOf finds no mount for the old descriptor, though its file system is mounted again
    // elsewhere.
    EXPECT_EQ("error " + std::string(std::strerror(ENOENT)), MountOf(m, old));
    const int now = m.Open(At("other/f"), O_RDONLY);
    // The identity printed ends with the file system's number, 1 here.
    EXPECT_EQ("/qkmodel/other model:1", MountOf(m, now));
    ASSERT_EQ(0, m.Flock(old, LOCK_SH));
    // Both descriptors reach one file, so the old shared lock blocks the new exclusive one.
    EXPECT_EQ(EWOULDBLOCK, ErrnoOf(m.Flock(now, LOCK_EX | LOCK_NB))) << "one file behind both";
    const int in = m.InotifyInit();
    ASSERT_GT(m.InotifyAddWatch(in, At("other"), IN_CREATE), 0);
    ASSERT_EQ(1, m.Write(old, "z", 1));
    // Closing the last lingering descriptor ends nothing, because the file system is mounted at
    // "other": no bytes are dropped and no IN_UNMOUNT comes.
    ASSERT_EQ(0, m.Close(old));  // the file system stays: nothing lost, nothing heard
    EXPECT_EQ("xyz", m.Read(At("other/f")));
    EXPECT_TRUE(Drain(m, in).empty());

    const int again = m.Open(At("other/f"), O_WRONLY | O_APPEND);
    // `again` keeps this detach lingering, so the file system is not yet ended.
    ASSERT_TRUE(m.Detach(At("other"), Loss::kDrop));
    if (std::string(end) == "unmount") {
      // Mounting it at "mnt" and unmounting with kDrop ends it; the power-cut branch ends it too.
      ASSERT_TRUE(m.Mount(fs, At("mnt")));
      ASSERT_TRUE(m.Unmount(At("mnt"), Loss::kDrop));
    } else {
      m.PowerCut();
    }
    // Both ends leave `again` and `now` stale, so writes and syncs through them fail with EIO.
    EXPECT_EQ(EIO, ErrnoOf(m.Write(again, "w", 1))) << end;
    EXPECT_EQ(EIO, ErrnoOf(m.Fsync(now))) << end;
    EXPECT_EQ("", m.Tag(fs)) << end;
    ASSERT_TRUE(m.Mount(fs, At("mnt"))) << end;
    // Only the synced "x" survives: "y" and "z" were never covered by a sync.
    EXPECT_EQ("x", m.Read(At("mnt/f"))) << end;
    m.Close(again);
    m.Close(now);
    m.Close(in);
  }
}

// ------------------------------------------------------------------ durability

std::string Cut(ModelFs& m, const char* how) {
  const std::string h = how;
  if (h == "power cut") {
    m.PowerCut();
  } else if (h == "torn power cut") {
    m.PowerCut(true);
  } else {
    const Loss loss = h == "none" ? Loss::kNone : h == "drop" ? Loss::kDrop : Loss::kTorn;
    // Remount needs "mnt" to be a mount point, so the tests using "none", "drop" or "torn" mount a
    // file system there first.
    EXPECT_TRUE(m.Remount(At("mnt"), {loss, Numbers::kKept})) << std::strerror(errno);
  }
  return h;
}

TEST(ModelFs, FileSyncKeepsBytesAndFolderSyncKeepsEntries) {
  // Each case says what "d/f" must read after a power cut: nullopt for a file whose entry did not
  // last, "" for an entry without its bytes.
  const struct {
    bool sync_file;
    bool sync_folder;
    std::optional<std::string> after;
  } cases[] = {
      {false, false, std::nullopt},
      {true, false, std::nullopt},
      {false, true, ""},  // its entry lasts, its bytes never reached the disk
      {true, true, "data"},
  };
  for (const auto& c : cases) {
    ModelFs m;
    ASSERT_EQ(0, m.Mkdir(At("d"), 0755));
    // The root is synced so that "d" itself lasts in every case.
    SyncFolder(m, "");
    Put(m, "d/f", "data", c.sync_file);
    if (c.sync_folder) SyncFolder(m, "d");
    m.PowerCut();
    EXPECT_EQ(c.after, m.Read(At("d/f"))) << c.sync_file << c.sync_folder;
    EXPECT_TRUE(m.IsFolder(At("d")));
  }
}

TEST(ModelFs, SyncOfAFolderCoversOnlyItsEntries) {
  // A folder sync makes durable only the entries that folder holds at that moment, and only if the
  // folder's own entry lasts.
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("a"), 0755));
  ASSERT_EQ(0, m.Mkdir(At("b"), 0755));
  SyncFolder(m, "");
  // A folder whose own entry never lasted takes what its sync kept with it.
  ASSERT_EQ(0, m.Mkdir(At("a/new"), 0755));
  Put(m, "a/new/f", "x", true);
  SyncFolder(m, "a/new");
  Put(m, "b/f", "y", true);
  SyncFolder(m, "b");
  // "top" and "b/late" are synced as files, but no folder sync comes after them, so their entries
  // are lost.
  Put(m, "top", "z", true);
  Put(m, "b/late", "w", true);
  m.PowerCut();
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), m.List(kRoot));
  // "a/new" was synced but its entry in "a" never was, so it and "f" are gone; "a" is empty.
  EXPECT_TRUE(m.List(At("a")).empty());
  EXPECT_EQ((std::vector<std::string>{"f"}), m.List(At("b")));
  // The only file left on any file system is "b/f".
  EXPECT_EQ(1u, m.AllFiles().size());
}

TEST(ModelFs, RenameIsDurableFromEitherSide) {
  // A rename becomes durable when either of its folders is synced. Without a sync the old name is
  // back after the cut.
  for (const char* side : {"", "a", "b"}) {
    ModelFs m;
    ASSERT_EQ(0, m.Mkdir(At("a"), 0755));
    ASSERT_EQ(0, m.Mkdir(At("b"), 0755));
    SyncFolder(m, "");
    Put(m, "a/x", "x", true);
    SyncFolder(m, "a");
    ASSERT_EQ(0, m.Rename(At("a/x"), At("b/y")));
    // An empty side means no folder is synced after the rename.
    if (*side) SyncFolder(m, side);
    m.PowerCut();
    const bool moved = *side != '\0';
    EXPECT_EQ(moved ? std::nullopt : std::optional<std::string>("x"), m.Read(At("a/x"))) << side;
    EXPECT_EQ(moved ? std::optional<std::string>("x") : std::nullopt, m.Read(At("b/y"))) << side;
  }
}

TEST(ModelFs, AnEarlierEntryOperationNeverComesBackAfterALaterOne) {
  // Entry operations become durable in order: once a later one lasts, an earlier one cannot come
  // back.
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("a"), 0755));
  ASSERT_EQ(0, m.Mkdir(At("b"), 0755));
  SyncFolder(m, "");
  Put(m, "a/t", "t", true);  // its create is not durable yet
  ASSERT_EQ(0, m.Rename(At("a/t"), At("b/t")));
  // Syncing "b" makes the rename last, and with it the create of "a/t" that came before it.
  SyncFolder(m, "b");
  SyncFolder(m, "a");  // nothing of a's left to make durable
  // A file made and unlinked before the sync leaves nothing in "a" to make durable.
  Put(m, "a/u", "u", true);
  ASSERT_EQ(0, m.Unlink(At("a/u")));
  SyncFolder(m, "a");
  m.PowerCut();
  EXPECT_TRUE(m.List(At("a")).empty());
  EXPECT_EQ("t", m.Read(At("b/t")));
  struct stat st = StatOf(m, "b/t");
  // Only the name "b/t" remains, so the link count is 1.
  EXPECT_EQ(1u, st.st_nlink);
}

TEST(ModelFs, WhatAnUnmountOrPowerCutKeeps) {
  // Each case gives what the files read after one way of ending. Only "none" keeps unsynced
  // changes. "torn" keeps the grown length of 7 with the unsynced bytes read as zeros. An unsynced
  // mode change is lost except under "none".
  const struct {
    const char* how;
    std::optional<std::string> grown;
    std::optional<std::string> shrunk;
    std::optional<std::string> unsynced;
    mode_t mode;
  } cases[] = {
      {"none", "abcdefg", "x", "new", 0600},
      {"drop", "abc", "long", std::nullopt, 0644},
      {"torn", std::string("abc\0\0\0\0", 7), "long", std::nullopt, 0644},
      {"power cut", "abc", "long", std::nullopt, 0644},
      {"torn power cut", std::string("abc\0\0\0\0", 7), "long", std::nullopt, 0644},
  };
  for (const auto& c : cases) {
    ModelFs m;
    ASSERT_EQ(0, m.Mkdir(At("mnt"), 0755));
    SyncFolder(m, "");
    ASSERT_TRUE(m.Mount(m.NewFileSystem(), At("mnt")));
    Put(m, "mnt/grown", "abc", true);
    Put(m, "mnt/shrunk", "long", true);
    SyncFolder(m, "mnt");
    const int fd = m.Open(At("mnt/grown"), O_WRONLY | O_APPEND);
    // The appended bytes and the new mode are not synced.
    ASSERT_EQ(4, m.Write(fd, "defg", 4));
    ASSERT_EQ(0, m.Fchmod(fd, 0600));
    m.Close(fd);
    // "shrunk" is cut to "x" without a sync, so a lossy end brings back "long".
    Put(m, "mnt/shrunk", "x");
    // The bytes of "new" are synced but its entry is not.
    Put(m, "mnt/new", "new", true);
    const std::string how = Cut(m, c.how);
    EXPECT_EQ(c.grown, m.Read(At("mnt/grown"))) << how;
    EXPECT_EQ(c.shrunk, m.Read(At("mnt/shrunk"))) << how;
    EXPECT_EQ(c.unsynced, m.Read(At("mnt/new"))) << how;
    EXPECT_EQ(c.mode, StatOf(m, "mnt/grown").st_mode & 07777) << how;
    EXPECT_TRUE(m.IsFolder(At("mnt"))) << how;
  }
}

TEST(ModelFs, PowerCutStartsTheMachineAgain) {
  ModelFs m;
  // The model's boot id starts as the real machine's, read from the file it mirrors.
  const std::string boot = m.BootId();
  ASSERT_EQ(37u, boot.size());
  EXPECT_EQ(boot, qk::testing::ReadAll("/proc/sys/kernel/random/boot_id"));

  ASSERT_EQ(0, m.Mkdir(At("mnt"), 0755));
  SyncFolder(m, "");
  // No folder sync follows, so the entry of "gone" is not durable.
  ASSERT_EQ(0, m.Mkdir(At("gone"), 0755));  // never made durable
  const int fs = m.NewFileSystem();
  const int lost = m.NewFileSystem();
  ASSERT_TRUE(m.Mount(fs, At("mnt")));
  // A second file system is mounted on "gone"; its file and its root's entry are synced.
  ASSERT_TRUE(m.Mount(lost, At("gone")));
  Put(m, "gone/f", "kept", true);
  SyncFolder(m, "gone");
  const std::string tag = m.Tag(fs);
  const int fd = m.Open(At("mnt"), O_RDONLY);
  ASSERT_EQ(0, m.Flock(fd, LOCK_EX));
  const int in = m.InotifyInit();
  ASSERT_GT(m.InotifyAddWatch(in, At("mnt"), IN_ALL_EVENTS), 0);
  // EventMark counts every event the model has made so far.
  const uint64_t mark = m.EventMark();

  m.PowerCut();
  // A power cut gives a new boot id of the same length and a new tag for each mounted file system.
  EXPECT_NE(boot, m.BootId());
  EXPECT_EQ(37u, m.BootId().size());
  EXPECT_NE(tag, m.Tag(fs));
  EXPECT_NE("", m.Tag(fs));
  // "mnt" lasted, so its file system is mounted there again after the cut.
  EXPECT_EQ(m.Device(fs), StatOf(m, "mnt").st_dev) << "still mounted";
  // The folder it was mounted on did not last: it is not mounted, and kept.
  EXPECT_EQ("", m.Tag(lost));
  EXPECT_FALSE(m.IsFolder(At("gone")));
  ASSERT_EQ(1u, m.AllFiles().size());
  EXPECT_EQ("<fs 2>/f", m.AllFiles()[0].path);

  char buf[64];
  // Descriptors and inotify instances from before the cut are stale: their calls give EIO.
  EXPECT_EQ(-1, m.Read(in, buf, sizeof buf));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(-1, m.Fsync(fd));
  EXPECT_EQ(EIO, errno);
  // The cut ends watches without any IN_UNMOUNT or IN_IGNORED events.
  EXPECT_EQ(mark, m.EventMark()) << "watches go without events";
  const int again = m.Open(At("mnt"), O_RDONLY);
  // The stale descriptor's lock is gone, so a fresh descriptor gets it at once.
  EXPECT_EQ(0, m.Flock(again, LOCK_EX | LOCK_NB));
  EXPECT_EQ(0, m.Close(fd));
  EXPECT_EQ(0, m.Close(in));
  m.Close(again);

  // The model serves the boot id it has now.
  const int id = m.Open("/proc/sys/kernel//random/boot_id", O_RDONLY);
  ASSERT_GE(id, ModelFs::kFirstFd);
  const ssize_t n = m.Read(id, buf, sizeof buf);
  // The read returns the id the model has now, not the real file's contents; a failed read
  // compares against an empty string.
  EXPECT_EQ(m.BootId(), std::string(buf, n > 0 ? std::size_t(n) : 0));
  EXPECT_EQ(4, m.Pread(id, buf, 4, 0));
  EXPECT_EQ(m.BootId().substr(0, 4), std::string(buf, 4));
  m.Close(id);
  // The boot id file may only be opened for reading.
  EXPECT_EQ(EACCES, ErrnoOf(m.Open("/proc/sys/kernel/random/boot_id", O_WRONLY)));
}

TEST(ModelFs, RemountNumbers) {
  // Each Numbers choice decides whether the device stays and whether inode numbers are handed out
  // again.
  const struct {
    Numbers numbers;
    bool same_device;
    bool renumbered;
  } cases[] = {
      {Numbers::kKept, true, false},
      {Numbers::kReused, true, true},
      {Numbers::kNew, false, true},
      {Numbers::kNewDevice, false, false},  // a drive plugged back
  };
  for (const auto& c : cases) {
    ModelFs m;
    ASSERT_EQ(0, m.Mkdir(At("mnt"), 0755));
    const int fs = m.NewFileSystem();
    const int other = m.NewFileSystem();
    ASSERT_TRUE(m.Mount(fs, At("mnt")));
    // Made in an order other than a walk's: b, a, then c that will not last.
    Put(m, "mnt/b", "b", true);
    Put(m, "mnt/a", "a", true);
    SyncFolder(m, "mnt");
    // "c" is synced as a file, but its entry never is, so the kDrop remount removes it.
    Put(m, "mnt/c", "c", true);
    const ino_t root = StatOf(m, "mnt").st_ino;
    const ino_t a = StatOf(m, "mnt/a").st_ino;
    const ino_t b = StatOf(m, "mnt/b").st_ino;
    const ino_t gone = StatOf(m, "mnt/c").st_ino;
    EXPECT_NE(0u, root);
    // "b" was made first, so its number is lower than that of "a".
    EXPECT_LT(b, a);
    const uint64_t device = m.Device(fs);
    auto birth = [&](const char* path) {
      const int fd = m.Open(At(path), O_RDONLY);
      const int64_t ns = m.BirthNs(fd);
      m.Close(fd);
      return ns;
    };
    const int64_t born = birth("mnt/a");

    // kDrop loses "c"; the numbers choice of the case applies.
    ASSERT_TRUE(m.Remount(At("mnt"), {Loss::kDrop, c.numbers}));
    EXPECT_EQ(born, birth("mnt/a")) << "a file keeps its birth time whatever its number";
    EXPECT_EQ(std::nullopt, m.Read(At("mnt/c")));
    EXPECT_EQ(c.same_device, device == m.Device(fs));
    // A remount never gives a device of another file system or of the root file system.
    EXPECT_NE(m.Device(other), m.Device(fs));
    EXPECT_NE(m.Device(0), m.Device(fs));
    EXPECT_EQ(m.Device(fs), StatOf(m, "mnt").st_dev);
    Put(m, "mnt/d", "d");
    const ino_t d = StatOf(m, "mnt/d").st_ino;
    // Renumbered trees number root, "a", "b" in walk order from the root's number, so "a" gets the
    // number "b" had and vice versa, and the next new file "d" gets the number "c" had. Kept
    // numbers go on from where they stopped: "d" gets one more than "c".
    if (c.renumbered) {
      // A fresh tree: in a walk's order from the first number, and the
      // next file gets the number after; here the one `c` had.
      EXPECT_EQ(root, StatOf(m, "mnt").st_ino);
      EXPECT_EQ(b, StatOf(m, "mnt/a").st_ino);
      EXPECT_EQ(a, StatOf(m, "mnt/b").st_ino);
      EXPECT_EQ(gone, d);
    } else {
      EXPECT_EQ(a, StatOf(m, "mnt/a").st_ino);
      EXPECT_EQ(b, StatOf(m, "mnt/b").st_ino);
      EXPECT_EQ(gone + 1, d) << "no number comes back";
    }
  }
}

TEST(ModelFs, MountTags) {
  ModelFs m;
  // The root file system starts with the tag "u1".
  EXPECT_EQ("u1", m.Tag(0));
  ASSERT_EQ(0, m.Mkdir(At("u"), 0755));
  ASSERT_EQ(0, m.Mkdir(At("m"), 0755));
  SyncFolder(m, "");
  // A kUnique file system gets a new tag at each remount and power cut; a kReused one keeps the
  // same tag.
  const int unique = m.NewFileSystem(ModelFs::Tags::kUnique);
  const int reused = m.NewFileSystem(ModelFs::Tags::kReused);
  ASSERT_TRUE(m.Mount(unique, At("u")));
  ASSERT_TRUE(m.Mount(reused, At("m")));
  EXPECT_EQ("u2", m.Tag(unique));
  EXPECT_EQ("m3", m.Tag(reused));
  const int fd = m.Open(At("m"), O_RDONLY);
  EXPECT_EQ("m3", m.MountTag(fd));
  m.Close(fd);

  std::set<std::string> unique_tags{"u1", "u2"};
  for (int i = 0; i < 2; ++i) {
    // Default options are used for both remounts.
    ASSERT_TRUE(m.Remount(At("u"), {}));
    ASSERT_TRUE(m.Remount(At("m"), {}));
    // insert reports true only for a tag not seen before, so each remount must give a fresh unique
    // tag.
    EXPECT_TRUE(unique_tags.insert(m.Tag(unique)).second) << m.Tag(unique);
    EXPECT_EQ("m3", m.Tag(reused));
  }
  // A power cut renews the unique tags, the root's too, but leaves the reused tag as it is.
  m.PowerCut();
  EXPECT_TRUE(unique_tags.insert(m.Tag(unique)).second);
  EXPECT_TRUE(unique_tags.insert(m.Tag(0)).second);
  EXPECT_EQ("m3", m.Tag(reused));
  const int again = m.Open(At("u/"), O_RDONLY);
  EXPECT_EQ(m.Tag(unique), m.MountTag(again));
  m.Close(again);
  ASSERT_TRUE(m.Unmount(At("u"), Loss::kNone));
  // An unmounted file system has no tag.
  EXPECT_EQ("", m.Tag(unique));
}

TEST(ModelFs, MountOfNamesTheMountPointAndTheFileSystem) {
  // MountOf reports the path a file system is mounted on now and an identity ending with its
  // number.
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("a"), 0755));
  ASSERT_EQ(0, m.Mkdir(At("a/mnt"), 0755));
  SyncFolder(m, "");
  SyncFolder(m, "a");
  const int fs = m.NewFileSystem();
  ASSERT_TRUE(m.Mount(fs, At("a/mnt")));
  // "sub" is made on the file system at "a/mnt", and a third file system is mounted on it.
  ASSERT_EQ(0, m.Mkdir(At("a/mnt/sub"), 0755));
  const int inner = m.NewFileSystem();
  ASSERT_TRUE(m.Mount(inner, At("a/mnt/sub/")));
  Put(m, "a/mnt/sub/f", "x");
  const int root = m.Open(kRoot, O_RDONLY);
  const int mnt = m.Open(At("a/mnt"), O_RDONLY);
  int f = m.Open(At("a/mnt/sub/f"), O_RDONLY);
  EXPECT_EQ("/qkmodel model:0", MountOf(m, root));
  EXPECT_EQ("/qkmodel/a/mnt model:1", MountOf(m, mnt));
  EXPECT_EQ("/qkmodel/a/mnt/sub model:2", MountOf(m, f));
  // The folders above a mount point may move, and it with them.
  ASSERT_EQ(0, m.Rename(At("a"), At("b")));
  // Renaming "a" moves the mount points below it, so the reported paths change with it.
  EXPECT_EQ("/qkmodel/b/mnt/sub model:2", MountOf(m, f));
  m.SetIdentityKnown(inner, false);
  EXPECT_EQ("/qkmodel/b/mnt/sub -", MountOf(m, f));
  m.SetIdentityKnown(inner, true);

  // The identity stays with the file system; the descriptor does not.
  ASSERT_TRUE(m.Remount(At("b/mnt/sub"), {Loss::kNone, Numbers::kNewDevice}));
  // Remounting with kNewDevice makes the old descriptor stale: MountOf gives EIO until the file is
  // opened again.
  EXPECT_EQ("error " + std::string(std::strerror(EIO)), MountOf(m, f));
  m.Close(f);
  f = m.Open(At("b/mnt/sub/f"), O_RDONLY);
  EXPECT_EQ("/qkmodel/b/mnt/sub model:2", MountOf(m, f));
  m.Close(f);
  ASSERT_TRUE(m.Unmount(At("b/mnt/sub"), Loss::kNone));
  // With "sub" unmounted, the inner file system is mounted over "b/mnt", hiding the one there.
  ASSERT_TRUE(m.Mount(inner, At("b/mnt")));  // the one below is hidden
  f = m.Open(At("b/mnt/f"), O_RDONLY);
  EXPECT_EQ("/qkmodel/b/mnt model:2", MountOf(m, f));
  // The earlier descriptor still reports the hidden file system under its mount point.
  EXPECT_EQ("/qkmodel/b/mnt model:1", MountOf(m, mnt)) << "under the other, still mounted";
  m.PowerCut();
  // The power cut makes descriptors from before it stale.
  EXPECT_EQ("error " + std::string(std::strerror(EIO)), MountOf(m, root));
  m.Close(f);
  // The rename of "a" to "b" was never made durable, so after the cut the mount points are at
  // "a/mnt" again, with the inner file system on top.
  f = m.Open(At("a/mnt/f"), O_RDONLY);  // the rename did not last
  EXPECT_EQ("/qkmodel/a/mnt model:2", MountOf(m, f));
  m.Close(f);
  m.Close(root);
  m.Close(mnt);

  const int in = m.InotifyInit();
  // An inotify instance is not a file: MountOf gives ENOENT.
  EXPECT_EQ("error " + std::string(std::strerror(ENOENT)), MountOf(m, in));
  m.Close(in);
  const int boot = m.Open("/proc/sys/kernel/random/boot_id", O_RDONLY);
  // The boot id file reports "/proc" with no known identity.
  EXPECT_EQ("/proc -", MountOf(m, boot));
  m.Close(boot);
}

TEST(ModelFs, BirthTimes) {
  ModelFs m;
  // An empty rel opens the model's root itself.
  auto birth = [&](const std::string& rel) {
    const int fd = m.Open(rel.empty() ? kRoot : At(rel), O_RDONLY);
    const int64_t ns = m.BirthNs(fd);
    m.Close(fd);
    return ns;
  };
  ASSERT_EQ(0, m.Mkdir(At("mnt"), 0755));
  SyncFolder(m, "");
  const int fs = m.NewFileSystem();
  ASSERT_TRUE(m.Mount(fs, At("mnt")));
  Put(m, "mnt/a", "a", true);
  ASSERT_EQ(0, m.Mkdir(At("mnt/d"), 0755));
  // TickClock moves the model's clock on, so "mnt/b" is made in a later tick than "a" and "d".
  m.TickClock();
  Put(m, "mnt/b", "b", true);
  SyncFolder(m, "mnt");

  // Each its own, folders too.
  std::set<int64_t> own;
  // By default every file and folder, the roots included, has a birth time of its own, none of
  // them 0.
  for (const char* rel : {"", "mnt", "mnt/a", "mnt/d", "mnt/b"}) {
    EXPECT_NE(0, birth(rel)) << rel;
    EXPECT_TRUE(own.insert(birth(rel)).second) << rel;
  }
  // With coarse births, a birth is reported at the start of its tick, and a tick here is 4000000
  // ns.
  m.SetBirths(ModelFs::Births::kCoarse);
  const int64_t first = birth("mnt/a");
  EXPECT_NE(0, first);
  EXPECT_EQ(first, birth("mnt/d")) << "made in one tick";
  EXPECT_EQ(first, birth("mnt")) << "its file system's root, made in the same tick";
  EXPECT_EQ(first + 4000000, birth("mnt/b")) << "made in the next tick";
  // No coarse value equals any of the fine ones recorded above.
  EXPECT_FALSE(own.count(first));
  // What a file was born with survives what it goes through.
  ASSERT_TRUE(m.Remount(At("mnt"), {Loss::kDrop, Numbers::kNew}));
  m.PowerCut();
  // The coarse births are the same after the remount with new numbers and the power cut.
  EXPECT_EQ(first, birth("mnt/a"));
  EXPECT_EQ(first + 4000000, birth("mnt/b"));
  m.SetBirthTimes(true);
  // After SetBirthTimes(true), "b" reports one of the fine birth times seen earlier.
  EXPECT_TRUE(own.count(birth("mnt/b")));
  m.SetBirths(ModelFs::Births::kNone);
  // With kNone every birth reads 0, the root's too.
  EXPECT_EQ(0, birth("mnt/b"));
  EXPECT_EQ(0, birth(""));
}

// ------------------------------------------------------------------ flock

TEST(ModelFs, FlockConflictsAcrossOpenFileDescriptions) {
  // Shared locks coexist; any pair with an exclusive lock conflicts between two open descriptions.
  const struct {
    int first;
    int second;
    bool conflict;
  } cases[] = {
      {LOCK_SH, LOCK_SH, false},
      {LOCK_SH, LOCK_EX, true},
      {LOCK_EX, LOCK_SH, true},
      {LOCK_EX, LOCK_EX, true},
  };
  // Each case runs on a file and on a folder.
  for (const bool folder : {false, true}) {
    for (const auto& c : cases) {
      ModelFs m;
      ASSERT_EQ(0, m.Mkdir(At("d"), 0755));
      if (!folder) Put(m, "d/f", "");
      const std::string path = At(folder ? "d" : "d/f");
      const int a = m.Open(path, O_RDONLY);
      const int b = m.Open(path, O_RDONLY);
      ASSERT_EQ(0, m.Flock(a, c.first | LOCK_NB));
      // Taking the same lock again on the description that holds it succeeds.
      EXPECT_EQ(0, m.Flock(a, c.first)) << "again on the same description";
      // A blocking request that would wait fails as well: nothing could wake it.
      for (const int nb : {LOCK_NB, 0}) {
        EXPECT_EQ(c.conflict ? EWOULDBLOCK : 0, ErrnoOf(m.Flock(b, c.second | nb)))
            << folder << c.first << c.second;
      }
      ASSERT_EQ(0, m.Close(a));
      // Closing `a` releases its lock, so `b` can take an exclusive one.
      EXPECT_EQ(0, m.Flock(b, LOCK_EX | LOCK_NB)) << "the lock went with its descriptor";
      m.Close(b);
    }
  }

  ModelFs m;
  Put(m, "f", "");
  const int a = m.Open(At("f"), O_RDONLY);
  const int b = m.Open(At("f"), O_RDONLY);
  const int c = m.Open(At("f"), O_RDONLY);
  // LOCK_NB with no lock operation is refused with EINVAL.
  EXPECT_EQ(EINVAL, ErrnoOf(m.Flock(a, LOCK_NB)));
  ASSERT_EQ(0, m.Flock(a, LOCK_SH));
  ASSERT_EQ(0, m.Flock(b, LOCK_SH));
  // As the kernel's: a conversion that cannot be had loses the old lock.
  EXPECT_EQ(EWOULDBLOCK, ErrnoOf(m.Flock(a, LOCK_EX | LOCK_NB)));
  // After `a` lost its shared lock in the failed conversion, unlocking `b` leaves no lock at all,
  // so `c` gets an exclusive one at once.
  ASSERT_EQ(0, m.Flock(b, LOCK_UN));
  EXPECT_EQ(0, m.Flock(c, LOCK_EX | LOCK_NB));
  m.Close(a);
  m.Close(b);
  m.Close(c);
}

// ------------------------------------------------------------------ inotify

TEST(ModelFs, InotifyEntryEvents) {
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("a"), 0755));
  ASSERT_EQ(0, m.Mkdir(At("b"), 0755));
  const int in = m.InotifyInit();
  ASSERT_GE(in, ModelFs::kFirstFd);
  // IN_ONLYDIR is accepted because both watched paths are folders.
  const uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
  const int a = m.InotifyAddWatch(in, At("a"), mask);
  const int b = m.InotifyAddWatch(in, At("b/"), mask);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_NE(a, b);
  // Adding a watch for a folder already watched returns the same descriptor, whatever the spelling
  // of the path.
  EXPECT_EQ(a, m.InotifyAddWatch(in, "/qkmodel//a", mask)) << "one watch per folder";

  Put(m, "a/f", "1");
  ASSERT_EQ(0, m.Mkdir(At("a/sub"), 0755));
  ASSERT_EQ(0, m.Link(At("a/f"), At("b/l")));
  ASSERT_EQ(0, m.Rename(At("a/f"), At("b/g")));
  Put(m, "a/r", "2");
  // A rename that replaces "g" reports only the move pair, with no IN_DELETE for the old "g".
  ASSERT_EQ(0, m.Rename(At("a/r"), At("b/g")));  // replaces g: no IN_DELETE for it
  ASSERT_EQ(0, m.Rename(At("a/sub"), At("a/sub2")));
  ASSERT_EQ(0, m.Unlink(At("b/l")));
  ASSERT_EQ(0, m.Rmdir(At("a/sub2")));
  // Changes in folders without watches produce no events.
  Put(m, "elsewhere", "not watched");

  const std::vector<Ev> got = Drain(m, in);
  ASSERT_EQ(12u, got.size());
  // Entries 3, 6 and 8 are the three IN_MOVED_FROM events; each cookie is non-zero and differs
  // from the one before it, and each IN_MOVED_TO carries the same cookie as its IN_MOVED_FROM.
  const uint32_t c1 = got[3].cookie, c2 = got[6].cookie, c3 = got[8].cookie;
  EXPECT_NE(0u, c1);
  EXPECT_NE(c1, c2);
  EXPECT_NE(c2, c3);
  const std::vector<Ev> want = {
      {a, IN_CREATE, 0, "f"},
      {a, IN_CREATE | IN_ISDIR, 0, "sub"},
      {b, IN_CREATE, 0, "l"},
      {a, IN_MOVED_FROM, c1, "f"},
      {b, IN_MOVED_TO, c1, "g"},
      {a, IN_CREATE, 0, "r"},
      {a, IN_MOVED_FROM, c2, "r"},
      {b, IN_MOVED_TO, c2, "g"},
      {a, IN_MOVED_FROM | IN_ISDIR, c3, "sub"},
      {a, IN_MOVED_TO | IN_ISDIR, c3, "sub2"},
      {b, IN_DELETE, 0, "l"},
      {a, IN_DELETE | IN_ISDIR, 0, "sub2"},
  };
  EXPECT_EQ(want, got);
  m.Close(in);
}

TEST(ModelFs, InotifyEventsOfTheWatchedFolderItself) {
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("p"), 0755));
  ASSERT_EQ(0, m.Mkdir(At("p/w"), 0755));
  ASSERT_EQ(0, m.Mkdir(At("p/empty"), 0755));
  ASSERT_EQ(0, m.Mkdir(At("mnt"), 0755));
  Put(m, "file", "");
  const int fs = m.NewFileSystem();
  ASSERT_TRUE(m.Mount(fs, At("mnt")));
  ASSERT_EQ(0, m.Mkdir(At("mnt/sub"), 0755));
  const int in = m.InotifyInit();
  const uint32_t all = IN_ALL_EVENTS;
  // "p" asks only for IN_CREATE, so removals and moves of its children are not reported on its
  // watch.
  const int p = m.InotifyAddWatch(in, At("p"), IN_CREATE);  // no removals asked for
  const int w = m.InotifyAddWatch(in, At("p/w"), all);
  const int e = m.InotifyAddWatch(in, At("p/empty"), all);
  // Watches on "mnt" and "mnt/sub" are on the mounted file system, so they go with its unmount.
  const int mnt = m.InotifyAddWatch(in, At("mnt"), IN_CREATE);
  const int sub = m.InotifyAddWatch(in, At("mnt/sub"), all);
  // Only folders can be watched: a file gives ENOTDIR with or without IN_ONLYDIR.
  EXPECT_EQ(ENOTDIR, ErrnoOf(m.InotifyAddWatch(in, At("file"), all | IN_ONLYDIR)));
  EXPECT_EQ(ENOTDIR, ErrnoOf(m.InotifyAddWatch(in, At("file"), all)));
  EXPECT_EQ(ENOENT, ErrnoOf(m.InotifyAddWatch(in, At("none"), all)));

  // Moved: its watch stays and follows it.
  ASSERT_EQ(0, m.Rename(At("p/w"), At("w2")));
  Put(m, "w2/in", "");
  // Replaced by a rename, and removed.
  ASSERT_EQ(0, m.Rename(At("w2"), At("p/empty")));
  // The rename moved "w2" over "p/empty", so this unlink and rmdir act on the folder that still
  // carries watch `w`.
  ASSERT_EQ(0, m.Unlink(At("p/empty/in")));
  ASSERT_EQ(0, m.Rmdir(At("p/empty")));
  ASSERT_TRUE(m.Unmount(At("mnt"), Loss::kNone));

  // The rename over "p/empty" ends the watch on the replaced folder with IN_DELETE_SELF and
  // IN_IGNORED. The unmount sends IN_UNMOUNT to every watch on the file system, then IN_IGNORED to
  // each.
  const std::vector<Ev> want = {
      {w, IN_MOVE_SELF | IN_ISDIR, 0, ""},
      {w, IN_CREATE, 0, "in"},
      {w, IN_MOVE_SELF | IN_ISDIR, 0, ""},
      {e, IN_DELETE_SELF | IN_ISDIR, 0, ""},
      {e, IN_IGNORED, 0, ""},
      {w, IN_DELETE, 0, "in"},
      {w, IN_DELETE_SELF | IN_ISDIR, 0, ""},
      {w, IN_IGNORED, 0, ""},
      {mnt, IN_UNMOUNT | IN_ISDIR, 0, ""},  // whatever the mask
      {sub, IN_UNMOUNT | IN_ISDIR, 0, ""},
      {mnt, IN_IGNORED, 0, ""},
      {sub, IN_IGNORED, 0, ""},
  };
  EXPECT_EQ(want, Drain(m, in));
  // Removing a watch that no longer exists gives EINVAL.
  EXPECT_EQ(EINVAL, ErrnoOf(m.InotifyRmWatch(in, sub))) << "gone with the unmount";
  // Removing a live watch queues IN_IGNORED for it; a second removal gives EINVAL.
  ASSERT_EQ(0, m.InotifyRmWatch(in, p));
  EXPECT_EQ((std::vector<Ev>{{p, IN_IGNORED, 0, ""}}), Drain(m, in));
  EXPECT_EQ(EINVAL, ErrnoOf(m.InotifyRmWatch(in, p)));
  m.Close(in);
}

TEST(ModelFs, InotifyReadGivesWholeEvents) {
  ModelFs m;
  const int in = m.InotifyInit();
  const int wd = m.InotifyAddWatch(in, kRoot, IN_CREATE);
  char buf[256];
  // An empty queue gives EAGAIN rather than blocking.
  EXPECT_EQ(EAGAIN, ErrnoOf(int(m.Read(in, buf, sizeof buf))));
  Put(m, "exactly15chars_", "");   // with its NUL: one block of 16
  Put(m, "sixteen_chars_16", "");  // with its NUL: two blocks
  // The first event takes one 16-byte name block after its header, the second takes two.
  const std::size_t first = sizeof(inotify_event) + 16, second = sizeof(inotify_event) + 32;
  // A buffer too small for the first whole event gives EINVAL.
  EXPECT_EQ(EINVAL, ErrnoOf(int(m.Read(in, buf, first - 1))));
  // Room for the first event and only part of the second returns the first event alone.
  ASSERT_EQ(ssize_t(first), m.Read(in, buf, first + second - 1));
  EXPECT_EQ((std::vector<Ev>{{wd, IN_CREATE, 0, "exactly15chars_"}}), Decode(buf, first));
  ASSERT_EQ(ssize_t(second), m.Read(in, buf, sizeof buf));
  EXPECT_EQ((std::vector<Ev>{{wd, IN_CREATE, 0, "sixteen_chars_16"}}), Decode(buf, second));
  EXPECT_EQ(EAGAIN, ErrnoOf(int(m.Read(in, buf, sizeof buf))));
  // The other calls on an instance.
  EXPECT_EQ(ESPIPE, ErrnoOf(int(m.Lseek(in, 0, SEEK_SET))));
  // Paths outside the model cannot be watched through a model instance.
  EXPECT_EQ(EINVAL, ErrnoOf(m.InotifyAddWatch(in, "/tmp", IN_CREATE))) << "not the model's";
  m.Close(in);
}

TEST(ModelFs, WatchLimit) {
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("a"), 0755));
  const int in = m.InotifyInit();
  const int wd = m.InotifyAddWatch(in, kRoot, IN_CREATE);
  // With the limit on, a watch on a new folder fails with ENOSPC and a new instance with EMFILE,
  // while changing the watch on a folder already watched still works and returns the same
  // descriptor.
  m.SetWatchLimit(true);
  EXPECT_EQ(ENOSPC, ErrnoOf(m.InotifyAddWatch(in, At("a"), IN_CREATE)));
  EXPECT_EQ(wd, m.InotifyAddWatch(in, kRoot, IN_CREATE | IN_DELETE)) << "one watched already";
  EXPECT_EQ(EMFILE, ErrnoOf(m.InotifyInit()));
  m.SetWatchLimit(false);
  // With the limit off, the new watch gets a larger descriptor.
  EXPECT_GT(m.InotifyAddWatch(in, At("a"), IN_CREATE), wd);
  // The mask was replaced: deletes are heard now.
  ASSERT_EQ(0, m.Rmdir(At("a")));
  const std::vector<Ev> got = Drain(m, in);
  ASSERT_FALSE(got.empty());
  // The second mask replaced the first, so the root's watch now hears the removal of "a".
  EXPECT_EQ((Ev{wd, IN_DELETE | IN_ISDIR, 0, "a"}), got.front());
  m.Close(in);
}

TEST(ModelFs, LostEventsAndTheirFates) {
  ModelFs m;
  const int in = m.InotifyInit();
  // `quiet` has no watches, so nothing is ever queued for it.
  const int quiet = m.InotifyInit();  // made after: its queue is not full
  const int wd = m.InotifyAddWatch(in, kRoot, IN_CREATE | IN_DELETE);
  const uint64_t start = m.EventMark();
  Put(m, "kept", "");
  Put(m, "read", "");
  char buf[64];
  // One header plus 16 name bytes holds exactly one event, so this reads "kept" and leaves "read"
  // queued.
  ASSERT_GT(m.Read(in, buf, sizeof(inotify_event) + 16), 0);  // "kept" only
  // LoseEvents fills the queues of the instances that exist now: their next events are dropped,
  // and an IN_Q_OVERFLOW with wd -1 is queued. `late` is made afterwards, so its queue takes
  // events.
  m.LoseEvents();
  const int late = m.InotifyInit();
  const int late_wd = m.InotifyAddWatch(late, kRoot, IN_CREATE);
  Put(m, "lost", "");
  Put(m, "lost too", "");
  EXPECT_EQ((std::vector<Ev>{{wd, IN_CREATE, 0, "read"}, {-1, IN_Q_OVERFLOW, 0, ""}}),
            Drain(m, in));
  Put(m, "heard", "");
  // Once the overflow has been read the queue takes events again.
  EXPECT_EQ((std::vector<Ev>{{wd, IN_CREATE, 0, "heard"}}), Drain(m, in));
  EXPECT_EQ(EAGAIN, ErrnoOf(int(m.Read(quiet, buf, sizeof buf))));

  std::vector<std::string> seen;
  // Events is the model's log of every event, numbered from 1, with the instance, watch, name and
  // whether the event was read, is still queued or was dropped.
  const std::vector<ModelFs::Event> events = m.Events();
  ASSERT_EQ(m.EventMark(), events.size());
  for (std::size_t i = start; i < events.size(); ++i) {
    const ModelFs::Event& e = events[i];
    EXPECT_EQ(i + 1, e.seq);
    // The log's fate is turned into a word for the comparison below.
    const char* fate = e.fate == Fate::kRead     ? "read"
                       : e.fate == Fate::kQueued ? "queued"
                                                 : "dropped";
    // Instances are numbered 0 for `in`, 1 for `late` and 2 for any other; the other one never
    // appears.
    seen.push_back(std::to_string(e.instance == in     ? 0
                                  : e.instance == late ? 1
                                                       : 2) +
                   " " + std::to_string(e.wd) + " " + (e.name.empty() ? "-" : e.name) + " " + fate);
  }
  const std::string w = std::to_string(wd), lw = std::to_string(late_wd);
  // The overflow is logged once, right after the first dropped event, and counts as read. "late"
  // still holds its events as queued because it was never drained.
  EXPECT_EQ(
      (std::vector<std::string>{
          "0 " + w + " kept read", "0 " + w + " read read", "0 " + w + " lost dropped",
          "0 -1 - read", "1 " + lw + " lost queued", "0 " + w + " lost too dropped",
          "1 " + lw + " lost too queued", "0 " + w + " heard read", "1 " + lw + " heard queued"}),
      seen);
  m.Close(in);
  m.Close(quiet);
  m.Close(late);
}

TEST(ModelFs, AFullEventQueueTakesEventsAgainOnceAReadMakesRoom) {
  ModelFs m;
  const int one = m.InotifyInit();
  const int w1 = m.InotifyAddWatch(one, kRoot, IN_CREATE);
  const uint64_t start = m.EventMark();
  Put(m, "a", "");
  Put(m, "b", "");
  // `two` is made after "a" and "b", so its queue is empty when LoseEvents fills it.
  const int two = m.InotifyInit();  // empty when it fills
  const int w2 = m.InotifyAddWatch(two, kRoot, IN_CREATE);
  m.LoseEvents();
  char buf[256];
  // A full queue with nothing in it gives EAGAIN, and the read makes no room.
  EXPECT_EQ(EAGAIN, ErrnoOf(int(m.Read(two, buf, sizeof buf)))) << "read nothing: no room";
  // "c" is dropped by both instances, and each queues an overflow.
  Put(m, "c", "");
  ASSERT_EQ(ssize_t(sizeof(inotify_event) + 16), m.Read(one, buf, sizeof(inotify_event) + 16));
  // `one` read "a" after "c" was dropped, so it has room for "d" behind its overflow; `two` has
  // read nothing and drops "d".
  Put(m, "d", "");  // one read "a": room behind its overflow
  // Both are full again; `one` has not read its overflow yet, so "e" is dropped without a second
  // overflow for it.
  m.LoseEvents();   // full again, its overflow not read: no second one
  Put(m, "e", "");
  const Ev overflow{-1, IN_Q_OVERFLOW, 0, ""};
  EXPECT_EQ((std::vector<Ev>{{w1, IN_CREATE, 0, "b"}, overflow, {w1, IN_CREATE, 0, "d"}}),
            Drain(m, one));
  // `two` holds only its overflow from "c".
  EXPECT_EQ(std::vector<Ev>{overflow}, Drain(m, two));
  // Both queues were emptied by the drains above, so both take "f".
  Put(m, "f", "");
  // A read before the next event makes room before anything is lost.
  m.LoseEvents();
  EXPECT_EQ((std::vector<Ev>{{w1, IN_CREATE, 0, "f"}}), Drain(m, one));
  Put(m, "g", "");
  // `one` drained "f" before "g" came, so it has room for "g".
  EXPECT_EQ((std::vector<Ev>{{w1, IN_CREATE, 0, "g"}}), Drain(m, one));
  // `two` still held "f" when "g" came, so "g" is dropped and a new overflow follows "f".
  EXPECT_EQ((std::vector<Ev>{{w2, IN_CREATE, 0, "f"}, overflow}), Drain(m, two));

  std::vector<std::string> seen;
  const std::vector<ModelFs::Event> events = m.Events();
  for (std::size_t i = start; i < events.size(); ++i) {
    const ModelFs::Event& e = events[i];
    seen.push_back(std::string(e.instance == one ? "1 " : "2 ") +
                   (e.name.empty() ? "overflow" : e.name) +
                   (e.fate == Fate::kRead     ? " read"
                    : e.fate == Fate::kQueued ? " queued"
                                              : " dropped"));
  }
  // The log keeps each instance's events in the order the model made them, with the second
  // overflow of `two` last.
  EXPECT_EQ((std::vector<std::string>{"1 a read", "1 b read", "1 c dropped", "1 overflow read",
                                      "2 c dropped", "2 overflow read", "1 d read", "2 d dropped",
                                      "1 e dropped", "2 e dropped", "1 f read", "2 f read",
                                      "1 g read", "2 g dropped", "2 overflow read"}),
            seen);
  m.Close(one);
  m.Close(two);
}

// ------------------------------------------------------------------ faults

TEST(ModelFs, FreezeChangesNothingButCloseCloses) {
  // While frozen, every call fails with EIO and changes nothing, except Close, which closes and
  // releases the descriptor's lock.
  ModelFs m;
  Put(m, "f", "before");
  const int fd = m.Open(At("f"), O_RDWR);
  ASSERT_EQ(0, m.Flock(fd, LOCK_EX));
  const uint64_t mark = m.EventMark();
  m.Freeze(true);
  std::vector<std::string> names;
  struct stat st;
  char buf[8];
  const struct {
    const char* what;
    int error;
  } calls[] = {
      {"Write", ErrnoOf(m.Write(fd, "x", 1))},
      {"Read", ErrnoOf(m.Read(fd, buf, 1))},
      {"Ftruncate", ErrnoOf(m.Ftruncate(fd, 0))},
      {"Fsync", ErrnoOf(m.Fsync(fd))},
      {"Flock", ErrnoOf(m.Flock(fd, LOCK_UN))},
      {"Open", ErrnoOf(m.Open(At("g"), O_WRONLY | O_CREAT, 0644))},
      {"Mkdir", ErrnoOf(m.Mkdir(At("d"), 0755))},
      {"Rename", ErrnoOf(m.Rename(At("f"), At("g")))},
      {"Unlink", ErrnoOf(m.Unlink(At("f")))},
      {"Stat", ErrnoOf(m.Stat(At("f"), &st))},
      {"ListDir", ErrnoOf(m.ListDir(kRoot, &names))},
      {"InotifyInit", ErrnoOf(m.InotifyInit())},
  };
  // None of the frozen calls made events or changed the files; the checks after unfreezing show
  // it.
  for (const auto& c : calls) EXPECT_EQ(EIO, c.error) << c.what;
  EXPECT_EQ(0, m.Close(fd));
  m.Freeze(false);
  EXPECT_EQ(std::vector<std::string>{"f"}, m.List(kRoot));
  EXPECT_EQ("before", m.Read(At("f")));
  EXPECT_EQ(mark, m.EventMark());
  // The close during the freeze really closed the descriptor: closing again gives EBADF.
  EXPECT_EQ(EBADF, ErrnoOf(m.Close(fd)));
  const int again = m.Open(At("f"), O_RDONLY);
  EXPECT_EQ(0, m.Flock(again, LOCK_EX | LOCK_NB)) << "the frozen close let the lock go";
  m.Close(again);
}

TEST(ModelFs, HooksSeeEveryCallAndMayChangeTheModel) {
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("mnt"), 0755));
  const int fs = m.NewFileSystem();
  ASSERT_TRUE(m.Mount(fs, At("mnt")));
  Put(m, "mnt/f", "x");
  std::vector<std::string> asked;
  int flags = -1;
  // The before hook sees each call with its name, its path with "." and repeated slashes removed
  // and any trailing slash dropped, its second path and its flags.
  m.SetBefore([&](const ModelFs::CallInfo& c) {
    asked.push_back(c.op + " " + c.path + (c.to.empty() ? "" : " " + c.to));
    // A reader moves the file away just before it is opened, and the file
    // system is mounted again; its own calls are not asked about.
    if (c.op == "Open" && c.path == At("mnt/f")) {
      // The flags are copied out so the check below can see what the call was made with.
      flags = c.flags;
      EXPECT_EQ(0, m.Rename(At("mnt/f"), At("mnt/taken")));
      EXPECT_TRUE(m.Remount(At("mnt"), {Loss::kNone, Numbers::kKept}));
    }
  });
  // The fail hook returns an errno to fail a call with, or 0 to let it run.
  m.SetFail([](const ModelFs::CallInfo& c) { return c.op == "Unlink" ? EROFS : 0; });
  // The hook renames the file away before the open runs, so the open finds nothing and fails with
  // ENOENT.
  EXPECT_EQ(ENOENT, ErrnoOf(m.Open(At("mnt/./f/"), O_RDONLY | O_NONBLOCK)));
  EXPECT_EQ(O_RDONLY | O_NONBLOCK, flags);
  EXPECT_EQ("x", m.Read(At("mnt/taken")));
  // The failed Unlink leaves the file in place.
  EXPECT_EQ(EROFS, ErrnoOf(m.Unlink(At("mnt/taken"))));
  EXPECT_EQ("x", m.Read(At("mnt/taken"))) << "a failed call changes nothing";
  const int fd = m.Open(At("mnt/taken"), O_RDONLY);
  m.Close(fd);
  EXPECT_EQ(0, m.Rename(At("mnt/taken"), At("mnt/again")));
  // Only the test's own calls are in the list; the Rename and Remount made inside the hook are
  // not. Close is reported with the path of its file.
  EXPECT_EQ((std::vector<std::string>{"Open /qkmodel/mnt/f", "Unlink /qkmodel/mnt/taken",
                                      "Open /qkmodel/mnt/taken", "Close /qkmodel/mnt/taken",
                                      "Rename /qkmodel/mnt/taken /qkmodel/mnt/again"}),
            asked);
  m.SetBefore(nullptr);
  // A Close that the fail hook fails still closes the descriptor: a second close gives EBADF.
  m.SetFail([](const ModelFs::CallInfo& c) { return c.op == "Close" ? EIO : 0; });
  const int c = m.Open(At("mnt/again"), O_RDONLY);
  EXPECT_EQ(EIO, ErrnoOf(m.Close(c)));
  EXPECT_EQ(EBADF, ErrnoOf(m.Close(c))) << "closed all the same";
}

TEST(ModelFs, FailedFolderSyncsAndDeniedOpens) {
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("d"), 0755));
  SyncFolder(m, "");
  Put(m, "d/f", "x", true);
  // Syncs of folder "d" fail with EIO; the path is matched after repeated and trailing slashes are
  // removed. Syncs of files in it still work.
  m.FailFolderSyncs("/qkmodel//d/", EIO);
  const int dir = m.Open(At("d"), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(EIO, ErrnoOf(m.Fsync(dir)));
  EXPECT_EQ(EIO, ErrnoOf(m.Fdatasync(dir)));
  const int file = m.Open(At("d/f"), O_RDONLY);
  EXPECT_EQ(0, m.Fsync(file)) << "files are not affected";
  m.Close(file);
  // Setting 0 clears the failure.
  m.FailFolderSyncs(At("d"), 0);
  EXPECT_EQ(0, m.Fsync(dir));
  m.Close(dir);

  // Deny makes opens of a path fail with EACCES, listing and watching a folder included; Stat is
  // still allowed.
  m.Deny(At("d/f/"), true);
  m.Deny(At("d"), true);
  std::vector<std::string> names;
  EXPECT_EQ(EACCES, ErrnoOf(m.Open(At("d/f"), O_RDONLY)));
  EXPECT_EQ(EACCES, ErrnoOf(m.ListDir(At("d"), &names)));
  const int in = m.InotifyInit();
  EXPECT_EQ(EACCES, ErrnoOf(m.InotifyAddWatch(in, At("d"), IN_CREATE)));
  struct stat st;
  EXPECT_EQ(0, m.Stat(At("d/f"), &st)) << "only opens are denied";
  m.Deny(At("d/f"), false);
  const int fd = m.Open(At("d/f"), O_RDONLY);
  EXPECT_GE(fd, ModelFs::kFirstFd);
  m.Close(fd);
  m.Close(in);

  m.PowerCut();
  // "d/f" and its entry were synced before the failures were set, so it survives the cut.
  EXPECT_EQ("x", m.Read(At("d/f"))) << "the sync that worked made it durable";
}

TEST(ModelFs, SyncsFailBelowAPath) {
  // FailSyncsBelow fails syncs of a folder and everything under it; the nearest rule wins, and a
  // FailFolderSyncs rule on a folder wins over both for that folder only.
  ModelFs m;
  for (const char* d : {"d", "d/sub", "d2"}) ASSERT_EQ(0, m.Mkdir(At(d), 0755));
  Put(m, "d/sub/f", "f");
  Put(m, "d2/g", "g");
  const int d = m.Open(At("d"), O_RDONLY);
  const int sub = m.Open(At("d/sub"), O_RDONLY);
  const int f = m.Open(At("d/sub/f"), O_RDWR);
  const int g = m.Open(At("d2/g"), O_RDWR);
  auto errors = [&] {
    return std::vector<int>{ErrnoOf(m.Fsync(d)), ErrnoOf(m.Fdatasync(sub)), ErrnoOf(m.Fdatasync(f)),
                            ErrnoOf(m.Fsync(g))};
  };
  m.FailSyncsBelow("/qkmodel//d/", EIO);
  m.FailSyncsBelow(At("d/sub"), ENOSPC);
  // `d` gets EIO from "d"; `sub` and `f` get ENOSPC from the nearer "d/sub"; `g` is under "d2" and
  // is not affected.
  EXPECT_EQ((std::vector<int>{EIO, ENOSPC, ENOSPC, 0}), errors()) << "the nearest; d2 is not below";
  m.FailFolderSyncs(At("d/sub"), EINVAL);
  // The folder rule on "d/sub" changes only `sub` to EINVAL; the file `f` still follows the ENOSPC
  // rule.
  EXPECT_EQ((std::vector<int>{EIO, EINVAL, ENOSPC, 0}), errors());
  m.FailSyncsBelow(At("d/sub"), 0);
  // With the "d/sub" rule gone, `f` falls back to EIO from "d"; `sub` keeps its folder rule.
  EXPECT_EQ((std::vector<int>{EIO, EINVAL, EIO, 0}), errors());
  m.FailFolderSyncs(At("d/sub"), 0);
  EXPECT_EQ((std::vector<int>{EIO, EIO, EIO, 0}), errors());
  m.FailSyncsBelow(At("d"), 0);
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), errors());
  m.FailSyncsBelow(kRoot, EIO);
  // A rule on the root covers every descriptor, the root folder's own too.
  EXPECT_EQ((std::vector<int>{EIO, EIO, EIO, EIO}), errors());
  const int root = m.Open(kRoot, O_RDONLY);
  EXPECT_EQ(EIO, ErrnoOf(m.Fsync(root)));
  m.FailSyncsBelow(kRoot, 0);
  EXPECT_EQ(0, m.Fsync(root));
  for (const int fd : {d, sub, f, g, root}) m.Close(fd);
}

TEST(ModelFs, AFailedFolderSyncDropsWhatItWouldHaveMadeDurable) {
  // With drop on, a failed folder sync discards the entry changes it would have made durable:
  // "old" comes back after a cut, and "new" is gone. A clean unmount keeps whatever is there now.
  const struct {
    bool drop;
    const char* cut;
    std::vector<std::string> after;
  } cases[] = {
      {false, "power cut", {"later", "moved", "new"}},
      {true, "power cut", {"later", "moved", "old"}},
      {true, "drop", {"later", "moved", "old"}},
      {true, "none", {"later", "moved", "new"}},  // a clean unmount keeps what is there now
  };
  for (const auto& c : cases) {
    ModelFs m;
    ASSERT_EQ(0, m.Mkdir(At("mnt"), 0755));
    SyncFolder(m, "");
    ASSERT_TRUE(m.Mount(m.NewFileSystem(), At("mnt")));
    Put(m, "mnt/old", "old", true);
    SyncFolder(m, "mnt");
    m.SetFailedSyncsDrop(c.drop);
    // The create of "new" and "moved" and the unlink of "old" are all pending when the failing
    // sync runs.
    m.FailFolderSyncs(At("mnt"), EIO);
    Put(m, "mnt/new", "new", true);
    Put(m, "mnt/moved", "moved", true);
    ASSERT_EQ(0, m.Unlink(At("mnt/old")));
    const int dir = m.Open(At("mnt"), O_RDONLY);
    EXPECT_EQ(EIO, ErrnoOf(m.Fsync(dir)));
    m.FailFolderSyncs(At("mnt"), 0);
    // A failed sync changes nothing that can be seen before a cut.
    EXPECT_EQ((std::vector<std::string>{"moved", "new"}), m.List(At("mnt"))) << "still there now";
    // Later operations are new ones, on a name dropped before too.
    ASSERT_EQ(0, m.Rename(At("mnt/moved"), At("mnt/tmp")));
    ASSERT_EQ(0, m.Rename(At("mnt/tmp"), At("mnt/moved")));
    Put(m, "mnt/later", "later", true);
    // This sync succeeds and covers the later renames and "later"; in the drop cases it does not
    // bring back the dropped operations.
    ASSERT_EQ(0, m.Fsync(dir));
    m.Close(dir);
    const std::string how = Cut(m, c.cut);
    EXPECT_EQ(c.after, m.List(At("mnt"))) << c.drop << " " << how;
    EXPECT_EQ("moved", m.Read(At("mnt/moved"))) << c.drop << " " << how;
  }
}

TEST(ModelFs, AFolderGoesForGoodThoughTheRemovalOfItsEntriesWasDropped) {
  // With drop on, a failed sync under "d" discards the unlink of "d/f", but removing "d" and
  // syncing the root still remove the folder and its file for good.
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("d"), 0755));
  SyncFolder(m, "");
  Put(m, "d/f", "f", true);
  SyncFolder(m, "d");
  m.SetFailedSyncsDrop(true);
  ASSERT_EQ(0, m.Unlink(At("d/f")));
  m.FailSyncsBelow(At("d"), EIO);
  const int dir = m.Open(At("d"), O_RDONLY);
  EXPECT_EQ(EIO, ErrnoOf(m.Fsync(dir)));
  m.Close(dir);
  ASSERT_EQ(0, m.Rmdir(At("d")));
  SyncFolder(m, "");
  m.PowerCut();
  EXPECT_TRUE(m.List(kRoot).empty());
  // No file is left on any file system, "d/f" included.
  EXPECT_TRUE(m.AllFiles().empty());
}

TEST(ModelFs, AFailedFileSyncDropsWhatNoSyncCovered) {
  // "f" starts as "abcdef" and becomes "XYcdefghi"; with drop on, the failed Fdatasync discards
  // the "XY" write and the growth to 9 bytes. A later successful sync keeps only "Z". A torn cut
  // keeps the 9-byte length but reads the dropped bytes as zeros.
  const struct {
    bool drop;
    bool torn;
    std::string after;
  } cases[] = {
      {false, false, "XYcdZfghi"},
      {true, false, "abcdZf"},  // the first two bytes and the length are lost
      {true, true, std::string("abcdZf\0\0\0", 9)},
  };
  for (const auto& c : cases) {
    ModelFs m;
    ASSERT_EQ(0, m.Mkdir(At("d"), 0755));
    SyncFolder(m, "");
    Put(m, "d/f", "abcdef", true);
    Put(m, "d/cut", "abcdef", true);
    SyncFolder(m, "d");
    m.SetFailedSyncsDrop(c.drop);
    const int fd = m.Open(At("d/f"), O_RDWR);
    // The first write runs from offset 0, so "XY" replaces "ab".
    ASSERT_EQ(2, m.Write(fd, "XY", 2));
    // SEEK_END on the 6-byte file gives 6; "ghi" makes it 9 bytes.
    ASSERT_EQ(6, m.Lseek(fd, 0, SEEK_END));
    ASSERT_EQ(3, m.Write(fd, "ghi", 3));
    m.FailSyncsBelow(At("d"), EIO);
    EXPECT_EQ(EIO, ErrnoOf(m.Fdatasync(fd)));
    m.FailSyncsBelow(At("d"), 0);
    ASSERT_EQ(4, m.Lseek(fd, 4, SEEK_SET));
    ASSERT_EQ(1, m.Write(fd, "Z", 1));
    // A hook's failure drops nothing.
    m.SetFail([](const ModelFs::CallInfo& i) { return i.op == "Fsync" ? EIO : 0; });
    EXPECT_EQ(EIO, ErrnoOf(m.Fsync(fd)));
    m.SetFail(nullptr);
    ASSERT_EQ(0, m.Fsync(fd));
    m.Close(fd);
    // Before any cut the file reads with every write in it, drop or not.
    EXPECT_EQ("XYcdZfghi", m.Read(At("d/f")));

    // Cut short and grown again: what was cut off reads as zeros.
    const int cut = m.Open(At("d/cut"), O_RDWR);
    // "A" replaces the first byte, and the sync of that write fails.
    ASSERT_EQ(1, m.Write(cut, "A", 1));
    m.FailSyncsBelow(At("d/cut"), EIO);
    EXPECT_EQ(EIO, ErrnoOf(m.Fsync(cut)));
    m.FailSyncsBelow(At("d/cut"), 0);
    // Cutting to 2 then growing to 4 leaves two zero bytes where "cd" was; this length change is
    // synced.
    ASSERT_EQ(0, m.Ftruncate(cut, 2));
    ASSERT_EQ(0, m.Ftruncate(cut, 4));
    ASSERT_EQ(0, m.Fsync(cut));
    m.Close(cut);

    m.PowerCut(c.torn);
    EXPECT_EQ(c.after, m.Read(At("d/f"))) << c.drop << c.torn;
    // With drop on, the "A" is lost and the first byte goes back to "a".
    EXPECT_EQ(std::string(c.drop ? "ab\0\0" : "Ab\0\0", 4), m.Read(At("d/cut"))) << c.drop;
  }
}

TEST(ModelFs, AFullFileSystemRefusesWhatNeedsSpace) {
  ModelFs model;
  ASSERT_EQ(0, model.Mkdir(At("mnt"), 0755));
  const int fs = model.NewFileSystem();
  ASSERT_TRUE(model.Mount(fs, At("mnt")));
  Put(model, "mnt/f", "abcd");
  Put(model, "mnt/g", "g");
  // A full file system refuses only what needs new space, and the refused calls change nothing.
  model.SetFull(fs, true);
  const int fd = model.Open(At("mnt/f"), O_RDWR);
  const int app = model.Open(At("mnt/f"), O_WRONLY | O_APPEND);
  // At offset 2 of the 4-byte file, writing 3 bytes would grow it to 5, so the first refused case
  // needs space.
  ASSERT_EQ(2, model.Lseek(fd, 2, SEEK_SET));
  const uint64_t mark = model.EventMark();
  const struct {
    const char* what;
    int (*call)(ModelFs&, int fd, int app);
  } refused[] = {
      {"a write past the end", [](ModelFs& m, int f, int) { return int(m.Write(f, "xyz", 3)); }},
      {"an append", [](ModelFs& m, int, int a) { return int(m.Write(a, "x", 1)); }},
      {"a longer length", [](ModelFs& m, int f, int) { return m.Ftruncate(f, 5); }},
      {"a create",
       [](ModelFs& m, int, int) { return m.Open(At("mnt/new"), O_WRONLY | O_CREAT, 0644); }},
      {"a folder", [](ModelFs& m, int, int) { return m.Mkdir(At("mnt/d"), 0755); }},
      {"a temporary folder",
       [](ModelFs& m, int, int) {
         std::string p = At("mnt/t.XXXXXX");
         return m.Mkdtemp(&p);
       }},
      {"a link", [](ModelFs& m, int, int) { return m.Link(At("mnt/f"), At("mnt/l")); }},
  };
  // Every refused call fails with ENOSPC, leaving contents, entries, the event count and the
  // offset unchanged.
  for (const auto& r : refused) EXPECT_EQ(ENOSPC, ErrnoOf(r.call(model, fd, app))) << r.what;
  EXPECT_EQ("abcd", model.Read(At("mnt/f")));
  EXPECT_EQ((std::vector<std::string>{"f", "g"}), model.List(At("mnt")));
  EXPECT_EQ(mark, model.EventMark());
  EXPECT_EQ(2, model.Lseek(fd, 0, SEEK_CUR)) << "the offset did not move";

  // What needs no new space works, and so does another file system.
  EXPECT_EQ(2, model.Write(fd, "CD", 2));
  // An empty append needs no space and returns 0.
  EXPECT_EQ(0, model.Write(app, "", 0));
  EXPECT_EQ(0, model.Rename(At("mnt/g"), At("mnt/h")));
  EXPECT_EQ(0, model.Ftruncate(fd, 3));
  // O_CREAT on an existing file creates nothing, so it is allowed.
  const int existing = model.Open(At("mnt/h"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(existing, ModelFs::kFirstFd);
  model.Close(existing);
  EXPECT_EQ(0, model.Unlink(At("mnt/h")));
  // "d" is on the root file system, which is not full.
  EXPECT_EQ(0, model.Mkdir(At("d"), 0755));
  // "CD" at offset 2 made "abCD", and the cut to 3 left "abC".
  EXPECT_EQ("abC", model.Read(At("mnt/f")));

  model.SetFull(fs, false);
  // Once the file system is no longer full, the append grows the file again.
  EXPECT_EQ(1, model.Write(app, "x", 1));
  EXPECT_EQ("abCx", model.Read(At("mnt/f")));
  model.Close(fd);
  model.Close(app);
}

// ------------------------------------------------------------------ the rest

TEST(ModelFs, RealPathsAndDescriptorsPassThrough) {
  // Paths outside the model go to the real system, with real descriptors below kFirstFd.
  qk::ScopedTempDir dir("modelfs");
  const std::string path = dir.path() + "/real";
  ModelFs m;
  const int fd = m.Open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_LT(fd, ModelFs::kFirstFd);
  ASSERT_EQ(4, m.Write(fd, "real", 4));
  ASSERT_EQ(0, m.Fsync(fd));
  char buf[4];
  EXPECT_EQ(4, m.Pread(fd, buf, 4, 0));
  struct stat st;
  ASSERT_EQ(0, m.Fstat(fd, &st));
  // A real file's device is not the model root's.
  EXPECT_NE(m.Device(0), st.st_dev);
  recvfs::Fs real;
  recvfs::Fs::Mount want, got;
  const int r = real.MountOf(fd, &want);
  // MountOf on a real descriptor gives the same result and mount point as a real recvfs::Fs.
  EXPECT_EQ(r, m.MountOf(fd, &got));
  EXPECT_EQ(want.point, got.point);
  ASSERT_EQ(0, m.Close(fd));
  EXPECT_EQ("real", qk::testing::ReadAll(path));
  ASSERT_EQ(0, m.Rename(path, path + "2"));
  std::vector<std::string> names;
  ASSERT_EQ(0, m.ListDir(dir.path() + "/", &names));
  EXPECT_EQ(std::vector<std::string>{"real2"}, names);
  // Stat of the boot id file goes to the real system; only opening and reading it are served by
  // the model.
  EXPECT_EQ(0, m.Stat("/proc/sys/kernel/random/boot_id", &st)) << "only its reads are the model's";
  // Real files are not counted among the model's files.
  EXPECT_TRUE(m.AllFiles().empty());
  // Linking a real file into the model crosses devices and gives EXDEV.
  EXPECT_EQ(EXDEV, ErrnoOf(m.Link(path + "2", At("in-model"))));
}

TEST(ModelFs, CallsFromSeveralThreads) {
  // Four threads each fill a folder of their own with 50 files at the same time; all 200 must be
  // there afterwards.
  ModelFs m;
  constexpr int kThreads = 4, kFiles = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      const std::string folder = At("t" + std::to_string(t));
      EXPECT_EQ(0, m.Mkdir(folder, 0755));
      for (int i = 0; i < kFiles; ++i) {
        const int fd = m.Open(folder + "/" + std::to_string(i), O_WRONLY | O_CREAT, 0644);
        EXPECT_EQ(1, m.Write(fd, "x", 1));
        EXPECT_EQ(0, m.Fsync(fd));
        m.Close(fd);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::size_t(kThreads * kFiles), m.AllFiles().size());
}

TEST(ModelFs, EntriesOfAFolderThatKeepsThemLastAtOnce) {
  // While SetEntriesLast is on for a folder, entry changes in it are durable at once without a
  // folder sync; turned off, they need one again.
  ModelFs m;
  ASSERT_EQ(0, m.Mkdir(At("d"), 0755));
  SyncFolder(m, "");
  m.SetEntriesLast(At("d"), true);
  Put(m, "d/kept", "k", true);
  m.SetEntriesLast(At("d"), false);
  Put(m, "d/lost", "l", true);
  // "kept" was made while the setting was on, "lost" after it was turned off, and no folder sync
  // follows either.
  m.PowerCut();
  EXPECT_EQ(std::optional<std::string>("k"), m.Read(At("d/kept")));
  EXPECT_EQ(std::nullopt, m.Read(At("d/lost")));
}

}  // namespace
}  // namespace tesseldesk::testing
