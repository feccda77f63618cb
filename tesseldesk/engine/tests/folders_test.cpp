/*
 * Checks the engine's folder helpers inside a sandbox. Folder creation makes every missing parent
 * and returns true only when it created something. Tree removal keeps any file or link, yet drops
 * the empty branches beside them, and each of its steps goes through the replaceable recvfs seam.
 * Temp names and private work folders are made under a temp root. The temp folder comes from the
 * profile's TempFolder value, falling back to the system folder and logging each refused value.
 */
#include "tesseldesk/engine/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "platform/ini_profile.h"
#include "tesseldesk/engine/recv_fs.h"
#include "tesseldesk/engine/tests/engine_test_env.h"

namespace tesseldesk {
namespace {

// stat follows links, so a link to a folder also counts as a folder here.
bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Folders, CreateFolderTreeMakesEveryMissingParent) {
  testing::EngineSandbox box;
  const std::string deep = box.root() + "/a/b/c/";
  EXPECT_TRUE(CreateFolderTree(deep));
  EXPECT_TRUE(IsDir(box.root() + "/a/b/c"));
  // A false result means nothing was created, not that the folder is missing.
  EXPECT_FALSE(CreateFolderTree(deep)) << "an existing folder is not created again";
  EXPECT_TRUE(CreateFolderPath((box.root() + "/a/x").c_str()));

  std::ofstream(box.root() + "/file") << "x";
  // A regular file inside the path stops creation, so nothing is made beneath it.
  EXPECT_FALSE(CreateFolderTree(box.root() + "/file/sub/deeper"));
  EXPECT_FALSE(IsDir(box.root() + "/file/sub"));

  EXPECT_TRUE(CreateFolderTree("/")) << "the root needs nothing";
  // A relative name without a slash returns true yet creates nothing, not even the name itself.
  EXPECT_TRUE(CreateFolderTree("plain")) << "a name without a parent is left alone";
  EXPECT_FALSE(IsDir("plain"));
}

TEST(Folders, RemoveFolderTreeRemovesOnlyTreesWithoutFiles) {
  testing::EngineSandbox box;
  const std::string empty = box.root() + "/empty";
  ASSERT_TRUE(CreateFolderTree(empty + "/x/y"));
  ASSERT_TRUE(CreateFolderTree(empty + "/z"));
  // An empty tree with nested branches is removed whole; the trailing slash is accepted.
  EXPECT_TRUE(RemoveFolderTree(empty + "/"));
  EXPECT_FALSE(IsDir(empty));

  const std::string held = box.root() + "/held";
  ASSERT_TRUE(CreateFolderTree(held + "/sub/deep"));
  ASSERT_TRUE(CreateFolderTree(held + "/other"));
  std::ofstream(held + "/sub/received.txt") << "keep me";
  EXPECT_FALSE(RemoveFolderTree(held));
  std::ifstream kept(held + "/sub/received.txt");
  EXPECT_TRUE(kept.good()) << "files are never deleted";
  EXPECT_TRUE(IsDir(held + "/sub"));
  EXPECT_FALSE(IsDir(held + "/other")) << "empty branches beside it go";

  const std::string linked = box.root() + "/linked";
  ASSERT_TRUE(CreateFolderTree(linked));
  ASSERT_EQ(::symlink(held.c_str(), (linked + "/to-held").c_str()), 0);
  EXPECT_FALSE(RemoveFolderTree(linked)) << "a link is never followed nor removed";
  EXPECT_TRUE(IsDir(held + "/sub"));

  // A missing folder counts as removed, while an empty path fails.
  EXPECT_TRUE(RemoveFolderTree(box.root() + "/missing"));
  EXPECT_FALSE(RemoveFolderTree(""));
  EXPECT_FALSE(RemoveFolderTree(held + "/sub/received.txt")) << "a file is no folder";
}

// Its steps go through the spool's file-system seam: one failed there
// keeps the tree, and says so.
TEST(Folders, RemoveFolderTreeCallsTheSeam) {
  testing::EngineSandbox box;
  struct FailingFs : recvfs::Fs {
    bool fail_list = false, fail_rmdir = false;
    int ListDir(const std::string& folder, std::vector<std::string>* names) override {
      if (!fail_list) return recvfs::Fs::ListDir(folder, names);
      errno = EIO;
      return -1;
    }
    int Rmdir(const std::string& path) override {
      if (!fail_rmdir) return recvfs::Fs::Rmdir(path);
      errno = EIO;
      return -1;
    }
  } fs;
  const std::string tree = box.root() + "/tree/";
  ASSERT_TRUE(CreateFolderTree(tree + "sub"));
  recvfs::Set(&fs);
  // Listing and rmdir are failed one at a time; either one keeps the tree and returns false.
  for (bool* fail : {&fs.fail_list, &fs.fail_rmdir}) {
    *fail = true;
    EXPECT_FALSE(RemoveFolderTree(tree));
    EXPECT_TRUE(IsDir(tree)) << (fail == &fs.fail_list ? "listdir" : "rmdir");
    *fail = false;
  }
  EXPECT_TRUE(RemoveFolderTree(tree));
  // A null seam restores the default file system for later tests.
  recvfs::Set(nullptr);
  EXPECT_FALSE(IsDir(tree));
}

TEST(Folders, TempNamesAndWorkFolders) {
  testing::EngineSandbox box;
  const std::string root = AddBackslash(box.temp());
  EXPECT_EQ(SystemTempFolder(), root);
  std::set<std::string> names;
  // All 50 names start with the root plus "get", and none repeat.
  for (int i = 0; i < 50; ++i) {
    std::string n = UniqueTempName(root, "get");
    EXPECT_EQ(n.rfind(root + "get", 0), 0u) << n;
    EXPECT_TRUE(names.insert(n).second) << n;
  }
  auto work = MakeWorkFolder(root, "get");
  ASSERT_TRUE(work);
  EXPECT_EQ(work->back(), '/');
  struct stat st;
  ASSERT_EQ(::stat(work->c_str(), &st), 0);
  // The work folder ends in a slash and is owner-only: mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // It fails when its parent is missing, since it creates no parents.
  EXPECT_FALSE(MakeWorkFolder(box.root() + "/missing/", "get"));
}

TEST(Folders, TempFolderFromTheSettings) {
  testing::EngineSandbox box;
  const std::string ini = ProfilePath();
  const std::string system = SystemTempFolder();
  EXPECT_EQ(GetTempFolder(), system) << "no setting";

  const std::string wanted = box.root() + "/work/tmp";
  ASSERT_TRUE(qk::ini::WriteString(ini, "SystemParam", "TempFolder", wanted));
  // A configured folder is returned with a trailing slash and is created if missing.
  EXPECT_EQ(GetTempFolder(), wanted + "/") << "a missing folder is created";
  EXPECT_TRUE(IsDir(wanted));

  std::ofstream(box.root() + "/afile") << "x";
  // A file, a name 211 characters long and a path below a file are each refused, and each falls
  // back to the system folder.
  const std::string refused[] = {box.root() + "/afile", box.root() + "/" + std::string(211, 'x'),
                                 box.root() + "/afile/below"};
  for (const std::string& r : refused) {
    ASSERT_TRUE(qk::ini::WriteString(ini, "SystemParam", "TempFolder", r));
    EXPECT_EQ(GetTempFolder(), system) << r;
  }
  std::vector<CCommLogEntry> log = box.LogEntries();
  // There is one entry for each refused value, at level 'D' with id "00000"; the text names the
  // value and ends with a code in parentheses.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].level, 'D');
  EXPECT_EQ(log[0].id, "00000");
  EXPECT_EQ(log[0].text, box.root() + "/afile を一時フォルダに設定出来ませんでした(20) ");
  EXPECT_EQ(log[1].text, box.root() + "/" + std::string(211, 'x') + " を一時フォルダに設定出来ませんでした(36) ");
}

}  // namespace
}  // namespace tesseldesk
