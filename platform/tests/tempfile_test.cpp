/*
 * Tests the temporary-file helpers. MakeTempFile and MakeTempDir create uniquely named entries
 * that only the owner can access, either under a given folder or under paths::TempFolder().
 * RemoveTree deletes whole trees without following symbolic links. MakeOwnedTempFile puts the
 * creating process's pid in the file name and keeps the file locked through its descriptor, and
 * RemoveOrphanedTempFiles deletes only matching files whose owner is dead and that nobody holds
 * locked. A forked child killed with SIGKILL supplies a real orphan.
 */
#include "platform/tempfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"

namespace qk {
namespace {

// Returns the permission and special bits of the path itself, using lstat so a link is not
// followed. Returns 0 when lstat fails, a mode that no check here expects.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Uses lstat, so a dangling symbolic link still counts as existing.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Creates the file if it is missing, without truncating it. An ASSERT inside this void helper only
// returns from the helper, so the calling test continues after the failure is recorded.
void Touch(const std::string& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ::close(fd);
}

TEST(TempFileTest, FileIsMode0600OpenAndInFolder) {
  ScopedTempDir dir;
  auto f = MakeTempFile("abc", dir.path());
  ASSERT_TRUE(f.has_value());
  EXPECT_GE(f->fd, 0);
  // rfind(x, 0) == 0 holds only when the path begins with x, so this is a prefix test on folder +
  // "/" + prefix.
  EXPECT_EQ(f->path.rfind(dir.path() + "/abc", 0), 0u) << f->path;
  EXPECT_EQ(ModeOf(f->path), 0600);
  EXPECT_EQ(::write(f->fd, "x", 1), 1);
  EXPECT_TRUE(::fcntl(f->fd, F_GETFD) & FD_CLOEXEC);
  ::close(f->fd);
}

// With umask 0 nothing is masked off, so the exact 0600 and 0700 show that the helpers themselves
// never create anything wider.
TEST(TempFileTest, ModesHoldUnderAWideUmask) {
  ScopedTempDir dir;
  mode_t old = ::umask(0);
  auto f = MakeTempFile("w", dir.path());
  auto d = MakeTempDir("w", dir.path());
  ::umask(old);
  ASSERT_TRUE(f && d);
  EXPECT_EQ(ModeOf(f->path), 0600);
  EXPECT_EQ(ModeOf(*d), 0700);
  ::close(f->fd);
}

TEST(TempFileTest, DirIsMode0700) {
  ScopedTempDir dir;
  auto d = MakeTempDir("sub", dir.path());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(ModeOf(*d), 0700);
  EXPECT_EQ(d->rfind(dir.path() + "/sub", 0), 0u);
}

TEST(TempFileTest, NamesAreUnique) {
  ScopedTempDir dir;
  auto a = MakeTempFile("same", dir.path());
  auto b = MakeTempFile("same", dir.path());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  ::close(a->fd);
  ::close(b->fd);
}

// No ScopedTempDir owns this folder, so the test removes it itself.
TEST(TempFileTest, DefaultFolderIsTempFolder) {
  auto d = MakeTempDir("qkdefault");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->rfind(paths::TempFolder() + "/qkdefault", 0), 0u);
  EXPECT_TRUE(RemoveTree(*d));
}

TEST(TempFileTest, FailuresGiveNullopt) {
  ScopedTempDir dir;
  errno = 0;
  EXPECT_FALSE(MakeTempFile("x", dir.path() + "/missing").has_value());
  // errno was cleared just before, so this sees the value MakeTempFile left.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(MakeTempDir("x", dir.path() + "/missing").has_value());
  errno = 0;
  // A prefix that climbs out of the folder is refused with EINVAL.
  EXPECT_FALSE(MakeTempFile("../x", dir.path()).has_value());
  EXPECT_EQ(errno, EINVAL);
}

// Builds tree/a holding f1, a link to another folder and b/c/f2, with b made read-only. RemoveTree
// must delete all of it while leaving the link target's contents alone. Removing the root a second
// time, when it no longer exists, still returns true.
TEST(TempFileTest, RemoveTreeRemovesEverythingButFollowsNoLink) {
  ScopedTempDir outside;
  Touch(outside.path() + "/keep");
  ScopedTempDir dir;
  std::string root = dir.path() + "/tree";
  ASSERT_TRUE(paths::MakeFolders(root + "/a/b/c"));
  Touch(root + "/a/f1");
  Touch(root + "/a/b/c/f2");
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/a/link").c_str()), 0);
  ASSERT_EQ(::chmod((root + "/a/b").c_str(), 0500), 0);  // read-only folder
  EXPECT_TRUE(RemoveTree(root));
  EXPECT_FALSE(Exists(root));
  EXPECT_TRUE(Exists(outside.path() + "/keep"));
  EXPECT_TRUE(RemoveTree(root));  // nothing left is not an error
}

TEST(TempFileTest, RemoveTreeOfAFileOrLink) {
  ScopedTempDir dir;
  Touch(dir.path() + "/f");
  EXPECT_TRUE(RemoveTree(dir.path() + "/f"));
  EXPECT_FALSE(Exists(dir.path() + "/f"));
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir.path() + "/l").c_str()), 0);
  EXPECT_TRUE(RemoveTree(dir.path() + "/l"));
  EXPECT_FALSE(Exists(dir.path() + "/l"));
  EXPECT_TRUE(Exists(dir.path()));
}

// The path of an owned temporary file whose owner was killed with it open.
std::string FileOfKilledOwner(const std::string& folder, const std::string& prefix, pid_t* owner) {
  // The child writes its file's path into the pipe and then kills itself with SIGKILL, so no
  // destructor or exit handler runs and the file stays behind with the dead pid in its name.
  int p[2];
  if (::pipe(p) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    auto f = MakeOwnedTempFile(prefix, folder);
    std::string path = f ? f->path : "";
    (void)!::write(p[1], path.c_str(), path.size());
    ::raise(SIGKILL);
  }
  ::close(p[1]);
  // The buffer is zeroed and read with one byte to spare, so the path is NUL-terminated. If the
  // child sent nothing, the result is empty, and callers assert against that.
  char buf[512] = {};
  (void)!::read(p[0], buf, sizeof buf - 1);
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  *owner = pid;
  return buf;
}

TEST(TempFileTest, OwnedFilesOfKilledOwnersAreRemovedOthersStay) {
  ScopedTempDir dir;
  pid_t dead = 0;
  const std::string orphan = FileOfKilledOwner(dir.path(), "_cm", &dead);
  ASSERT_FALSE(orphan.empty());
  // The name is the prefix, then the dead child's pid, then a dot and a suffix.
  EXPECT_EQ(orphan.rfind(dir.path() + "/_cm" + std::to_string(dead) + ".", 0), 0u) << orphan;
  // Still held by someone (this process took it over): in use.
  pid_t dead2 = 0;
  // A second orphan, which this process then opens and locks with a shared flock. A held lock
  // marks the file as in use even though its owner is dead.
  const std::string held = FileOfKilledOwner(dir.path(), "_cm", &dead2);
  int hold = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  ASSERT_EQ(::flock(hold, LOCK_SH), 0);
  // This process's own files, open or closed.
  auto open_mine = MakeOwnedTempFile("_cm", dir.path());
  auto closed_mine = MakeOwnedTempFile("_cm", dir.path());
  ASSERT_TRUE(open_mine && closed_mine);
  ::close(closed_mine->fd);
  {
    // The owner's descriptor holds the lock.
    int probe = ::open(open_mine->path.c_str(), O_RDONLY | O_CLOEXEC);
    // A non-blocking exclusive lock fails because the owner's still-open descriptor holds a lock.
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
  }
  // Names that only look alike.
  const std::string d = std::to_string(dead);
  // These differ from the owned-file pattern by prefix, by a short suffix, by a longer prefix, by
  // a missing dot and by a dot inside the suffix.
  const std::string others[] = {dir.path() + "/_cv" + d + ".ABCDEF", dir.path() + "/_cm" + d + ".ABC",
                                dir.path() + "/_cmx" + d + ".ABCDEF", dir.path() + "/_cm" + d + "ABCDEF",
                                dir.path() + "/_cm" + d + ".AB.DEF"};
  for (const std::string& o : others) Touch(o);
  const std::string link = dir.path() + "/_cm" + d + ".LINKED";
  // A link whose name matches the pattern must be neither removed nor followed.
  ASSERT_EQ(::symlink(others[0].c_str(), link.c_str()), 0);

  // The count is of files removed. Only the orphan qualifies, since held is locked and the other
  // files belong to this live process.
  EXPECT_EQ(RemoveOrphanedTempFiles(dir.path(), "_cm"), 1u);
  EXPECT_FALSE(Exists(orphan));
  EXPECT_TRUE(Exists(held));
  EXPECT_TRUE(Exists(open_mine->path));
  EXPECT_TRUE(Exists(closed_mine->path));
  for (const std::string& o : others) EXPECT_TRUE(Exists(o)) << o;
  EXPECT_TRUE(Exists(link));

  ::close(hold);  // nobody holds it any more
  // With the lock gone and its owner dead, held is now the one orphan.
  EXPECT_EQ(RemoveOrphanedTempFiles(dir.path(), "_cm"), 1u);
  EXPECT_FALSE(Exists(held));
  ::close(open_mine->fd);
}

// ScopedTempDir creates a 0700 folder and removes it, contents included, when it goes out of
// scope.
TEST(TempFileTest, ScopedTempDirIsRemoved) {
  std::string p;
  {
    ScopedTempDir d("scoped");
    p = d.path();
    EXPECT_EQ(ModeOf(p), 0700);
    Touch(p + "/x");
  }
  EXPECT_FALSE(Exists(p));
}

}  // namespace
}  // namespace qk
