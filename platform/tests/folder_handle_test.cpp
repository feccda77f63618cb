/*
 * Tests FolderHandle, which opens, creates, removes and renames paths beneath one folder while
 * refusing absolute names, '..' that climbs out, symlinks that lead out and /proc links. Also
 * tests StagedOutput and MoveFileInto, which put new content in place of a name. Every test runs
 * twice, once with openat2 and once with the forced component walk. The expected results differ
 * where the two resolve symlinks inside the folder differently. Anywhere gives a handle that
 * resolves paths as plain open would.
 */
#include "platform/folder_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/tempfile.h"
#include "platform/testing/files.h"

namespace qk {
namespace {

using testing::ListDir;
using testing::ReadAll;
using testing::WriteAll;

// Reads to the end of the file; a read error also ends the loop and returns what was read so far.
std::string ReadFd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Uses lstat, so the link itself is examined and not its target.
bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A folder "in" with plain files, symlinks that stay inside and symlinks
// that lead out to the folder "out" beside it. Each test runs once with the
// kernel's openat2 and once with the component walk of kernels without it.
class FolderHandleTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Set before Beneath so the handle made below uses the chosen resolution; TearDown turns it
    // off again for later tests.
    ForceComponentWalkForTest(walk());
    for (const char* d : {"in", "in/sub", "out"}) ASSERT_EQ(::mkdir(P(d).c_str(), 0755), 0);
    WriteAll(P("in/a.txt"), "a");
    WriteAll(P("in/sub/b.txt"), "b");
    WriteAll(P("out/secret.txt"), "secret");
    // inlink and indir stay inside through relative targets; outlink is absolute, outdir climbs
    // out with '..', and magic leads through /proc/self/cwd.
    ASSERT_EQ(::symlink("a.txt", P("in/inlink").c_str()), 0);
    ASSERT_EQ(::symlink("sub", P("in/indir").c_str()), 0);
    ASSERT_EQ(::symlink(P("out/secret.txt").c_str(), P("in/outlink").c_str()), 0);
    ASSERT_EQ(::symlink("../out", P("in/outdir").c_str()), 0);
    ASSERT_EQ(::symlink("/proc/self/cwd", P("in/magic").c_str()), 0);
    in_ = FolderHandle::Beneath(P("in"));
    ASSERT_TRUE(in_.valid());
  }
  void TearDown() override { ForceComponentWalkForTest(false); }

  bool walk() const { return GetParam(); }
  std::string P(const std::string& rel) const { return dir_.path() + "/" + rel; }
  std::string ReadBeneath(const std::string& rel) {
    UniqueFd fd(in_.Open(rel, O_RDONLY));
    // A refused open is turned into a fixed marker, so expected results can be written as plain
    // strings.
    return fd ? ReadFd(fd.get()) : "<refused>";
  }

  ScopedTempDir dir_{"qkfolder"};
  FolderHandle in_;
};

TEST_P(FolderHandleTest, ReadsStayBeneathTheFolder) {
  // An inside symlink is followed by openat2; the walk refuses every one.
  const std::string inside_link = walk() ? "<refused>" : "a";
  const std::string inside_dir = walk() ? "<refused>" : "b";
  // The cases cover '.', doubled slashes, absolute names, '..' that climbs out, a path through the
  // /proc link, an embedded NUL that must not shorten the name to a.txt, and a missing file.
  struct {
    std::string rel;
    std::string want;
  } cases[] = {
      {"a.txt", "a"},
      {"sub/b.txt", "b"},
      {"./sub//b.txt", "b"},
      {"inlink", inside_link},
      {"indir/b.txt", inside_dir},
      {"outlink", "<refused>"},
      {"outdir/secret.txt", "<refused>"},
      {"../out/secret.txt", "<refused>"},
      {"sub/../../out/secret.txt", "<refused>"},
      {P("out/secret.txt"), "<refused>"},
      {"magic/" + P("out/secret.txt").substr(1), "<refused>"},
      {std::string("a.txt\0/x", 8), "<refused>"},
      {"missing", "<refused>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rel));
    EXPECT_EQ(ReadBeneath(c.rel), c.want);
  }
  // The same names through a handle of the caller's own paths resolve as
  // open(2) would.
  FolderHandle any = FolderHandle::Anywhere();
  // outdir leads out of in, yet the Anywhere handle follows it to out/secret.txt.
  UniqueFd fd(any.Open(P("in/outdir/secret.txt"), O_RDONLY));
  ASSERT_TRUE(fd);
  EXPECT_EQ(ReadFd(fd.get()), "secret");
}

TEST_P(FolderHandleTest, CreatesNeverFollowASymlink) {
  // Each name is a symlink or passes through one, so with O_CREAT each open must fail instead of
  // creating or truncating a target; the reads below confirm this.
  for (const char* rel : {"inlink", "outlink", "outdir/new.txt", "magic/x"}) {
    SCOPED_TRACE(rel);
    UniqueFd fd(in_.Open(rel, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    EXPECT_FALSE(fd);
  }
  EXPECT_EQ(ReadAll(P("in/a.txt")), "a");
  EXPECT_EQ(ReadAll(P("out/secret.txt")), "secret");
  EXPECT_EQ(ListDir(P("out")), std::vector<std::string>{"secret.txt"});
  UniqueFd fd(in_.Open("sub/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0644));
  EXPECT_TRUE(fd);
}

TEST_P(FolderHandleTest, StagedOutputReplacesOnlyPlainFiles) {
  // Writes the bytes through a StagedOutput and commits it with or without replacing; the sign of
  // the result tells a Create failure from a Commit failure.
  auto stage = [&](const std::string& rel, const std::string& bytes, bool replace) {
    StagedOutput out;
    if (!out.Create(in_, rel)) return -errno;
    EXPECT_EQ(::write(out.fd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return out.Commit(replace) ? 0 : errno;
  };
  EXPECT_EQ(stage("a.txt", "new a", true), 0);
  EXPECT_EQ(ReadAll(P("in/a.txt")), "new a");
  EXPECT_EQ(stage("sub/c.txt", "c", false), 0);
  EXPECT_EQ(ReadAll(P("in/sub/c.txt")), "c");

  // outdir/x.txt fails at Create in both modes but with different errors, ENOTDIR from the walk
  // and EXDEV from openat2, and a trailing slash is refused at Create.
  struct {
    const char* rel;
    bool replace;
    int want;  // errno of Commit, or -errno of Create
  } refused[] = {
      {"a.txt", false, EEXIST},
      {"sub", true, EISDIR},
      {"inlink", true, ELOOP},  // a symlink is neither followed nor replaced
      {"outlink", true, ELOOP},
      {"outlink", false, EEXIST},
      {"outdir/x.txt", true, walk() ? -ENOTDIR : -EXDEV},
      {"nosuch/x.txt", true, -ENOENT},
      {"sub/", true, -EISDIR},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(stage(c.rel, "evil", c.replace), c.want);
  }
  // After all the refusals nothing outside was written, and both symlinks are still links rather
  // than files put in their place.
  EXPECT_EQ(ReadAll(P("out/secret.txt")), "secret");
  EXPECT_EQ(ListDir(P("out")), std::vector<std::string>{"secret.txt"});
  EXPECT_TRUE(IsSymlink(P("in/inlink")));
  EXPECT_TRUE(IsSymlink(P("in/outlink")));
  // No temporary file is left anywhere.
  EXPECT_EQ(ListDir(P("in")), (std::vector<std::string>{"a.txt", "indir", "inlink", "magic",
                                                        "outdir", "outlink", "sub"}));
  EXPECT_EQ(ListDir(P("in/sub")), (std::vector<std::string>{"b.txt", "c.txt"}));

  // Dropped without Commit: nothing stays.
  {
    StagedOutput out;
    ASSERT_TRUE(out.Create(in_, "d.txt"));
    ASSERT_EQ(::write(out.fd(), "d", 1), 1);
  }
  EXPECT_FALSE(IsSymlink(P("in/d.txt")));
  // The seven entries listed above, so neither d.txt nor a temporary file was left behind.
  EXPECT_EQ(ListDir(P("in")).size(), 7u);
}

TEST_P(FolderHandleTest, RemoveRenameAndMoveStayBeneath) {
  // A symlink is removed itself, never its target; a folder leading out is
  // not walked through.
  EXPECT_TRUE(in_.Unlink("outlink"));
  EXPECT_EQ(ReadAll(P("out/secret.txt")), "secret");
  EXPECT_FALSE(in_.Unlink("outdir/secret.txt"));
  EXPECT_EQ(ReadAll(P("out/secret.txt")), "secret");

  EXPECT_FALSE(in_.Rename("a.txt", in_, "sub/b.txt", false));
  EXPECT_EQ(errno, EEXIST);
  // A destination through outdir is refused even though the source is inside.
  EXPECT_FALSE(in_.Rename("a.txt", in_, "outdir/a.txt", false));
  EXPECT_TRUE(in_.Rename("a.txt", in_, "sub/a.txt", false));
  EXPECT_EQ(ReadAll(P("in/sub/a.txt")), "a");

  // A private file moved in place of a name: plain files only.
  const std::string work = P("work.tmp");
  // work.tmp sits outside in and is named by a plain path; only the destination is resolved
  // beneath the handle.
  WriteAll(work, "moved");
  // A symlink destination gives ELOOP even with replace set, so a link is never swapped for a
  // file.
  EXPECT_FALSE(MoveFileInto(work, in_, "inlink", true));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(MoveFileInto(work, in_, "outdir/m.txt", true));
  EXPECT_FALSE(MoveFileInto(work, in_, "sub/b.txt", false));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(MoveFileInto(work, in_, "sub/b.txt", true));
  EXPECT_EQ(ReadAll(P("in/sub/b.txt")), "moved");
  EXPECT_EQ(ListDir(P("out")), std::vector<std::string>{"secret.txt"});
}

// false runs the suite with openat2 and true with the component walk; the lambda names each
// instance after its mode.
INSTANTIATE_TEST_SUITE_P(Resolution, FolderHandleTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace qk
