/*
 * Tests a file-backed store of keys and typed values. Key paths are split on backslashes and
 * matched without regard to case. Each hive is a folder holding a registry.txt file, and the
 * folder is chosen by QK_REGISTRY_ROOT or a fixed default. Separate `Registry` objects on the same
 * folder share that file, so one object sees another's writes, and concurrent writers must not
 * lose entries.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/tempfile.h"

namespace qk::reg {
namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

constexpr char kKey[] = "SOFTWARE\\ZORVANE\\Addrkeeper";

TEST(Registry, HiveFolderFollowsRootVariable) {
  ScopedTempDir dir("regroot");
  // The variable is saved first and restored at the end, because it is process-wide and later
  // tests read it.
  const char* old = std::getenv("QK_REGISTRY_ROOT");
  std::string saved = old ? old : "";
  ::setenv("QK_REGISTRY_ROOT", dir.path().c_str(), 1);
  EXPECT_EQ(HiveFolder(Hive::kLocalMachine), dir.path() + "/HKLM");
  EXPECT_EQ(HiveFolder(Hive::kCurrentUser), dir.path() + "/HKCU");
  ::unsetenv("QK_REGISTRY_ROOT");
  EXPECT_EQ(HiveFolder(Hive::kLocalMachine), "/etc/zorvane/registry");
  if (old) ::setenv("QK_REGISTRY_ROOT", saved.c_str(), 1);
}

TEST(Registry, TypedValuesRoundTripWithCaseInsensitiveNames) {
  ScopedTempDir dir("reg");
  Registry r(dir.path() + "/HKLM");
  EXPECT_FALSE(r.KeyExists(kKey));
  // Writing a value into a key that does not exist fails rather than creating the key.
  EXPECT_FALSE(r.WriteDword(kKey, "Query Port", 1)) << "a value needs an existing key";
  ASSERT_TRUE(r.CreateKey(kKey));
  // Creating a nested key also makes its parents, and lookups ignore case.
  EXPECT_TRUE(r.KeyExists("software\\zorvane"));
  EXPECT_TRUE(r.KeyExists("Software\\Zorvane\\ADDRKEEPER"));

  ASSERT_TRUE(r.WriteDword(kKey, "Query Port", 65021));
  ASSERT_TRUE(r.WriteDword(kKey, "Big", 0xFFFFFFFFu));
  // Mixes backslashes, quotes, a newline, a tab, a control byte and non-ASCII bytes, so the round
  // trip shows the stored form keeps every one of them.
  const std::string odd = "C:\\path \"q\"\n\t\x01 ①ｱ";
  ASSERT_TRUE(r.WriteString(kKey, "Install Path", odd));
  ASSERT_TRUE(r.WriteString(kKey, "Empty", ""));

  Registry again(dir.path() + "/HKLM");  // a fresh reader sees the file
  EXPECT_EQ(again.ReadDword("software\\ZORVANE\\addrkeeper", "query port"), 65021u);
  EXPECT_EQ(again.ReadDword(kKey, "Big"), 0xFFFFFFFFu);
  EXPECT_EQ(again.ReadString(kKey, "INSTALL PATH"), odd);
  EXPECT_EQ(again.ReadString(kKey, "Empty"), "");
  // A value read as the wrong type is reported as absent.
  EXPECT_FALSE(again.ReadString(kKey, "Query Port")) << "type mismatch";
  EXPECT_FALSE(again.ReadDword(kKey, "Missing"));
  EXPECT_FALSE(again.ReadDword("SOFTWARE\\Other", "Query Port"));

  // Rewriting under another case keeps one value with its first name.
  ASSERT_TRUE(r.WriteDword(kKey, "QUERY PORT", 7));
  auto values = r.Values(kKey);
  int count = 0;
  for (const Value& v : values)
    if (v.name == "Query Port") {
      ++count;
      EXPECT_EQ(v.dword, 7u);
    }
  EXPECT_EQ(count, 1);
  // The four values are Query Port, Big, Install Path and Empty, so the rewrite added no fifth
  // entry.
  EXPECT_EQ(values.size(), 4u);

  ASSERT_TRUE(r.DeleteValue(kKey, "big"));
  EXPECT_FALSE(r.ReadDword(kKey, "Big"));
  // Deleting a value that is already gone returns false.
  EXPECT_FALSE(r.DeleteValue(kKey, "big"));
}

TEST(Registry, MalformedPathsAreRefused) {
  ScopedTempDir dir("reg");
  Registry r(dir.path());
  // A leading, trailing or doubled separator leaves an empty path part and is refused.
  for (const char* bad : {"\\A", "A\\", "A\\\\B"}) {
    EXPECT_FALSE(r.CreateKey(bad)) << bad;
    EXPECT_FALSE(r.KeyExists(bad)) << bad;
  }
  // The empty path names the hive's root, which always exists and cannot be deleted.
  EXPECT_TRUE(r.KeyExists(""));
  EXPECT_FALSE(r.DeleteKey(""));
}

TEST(Registry, DeletingAKeyWithSubKeysIsRefused) {
  ScopedTempDir dir("reg");
  Registry r(dir.path());
  ASSERT_TRUE(r.CreateKey("A\\B\\C"));
  ASSERT_TRUE(r.CreateKey("A\\Bx"));
  ASSERT_TRUE(r.WriteDword("A\\B", "v", 1));
  // Sub-keys are found through a lower-case path but are listed with their stored case.
  EXPECT_EQ(r.SubKeys("a"), (std::vector<std::string>{"B", "Bx"}));

  // Key B still holds sub-key C, so the delete fails and B's value survives it.
  EXPECT_FALSE(r.DeleteKey("A\\B"));
  EXPECT_EQ(r.ReadDword("A\\B", "v"), 1u);
  EXPECT_TRUE(r.DeleteKey("a\\b\\c"));
  EXPECT_TRUE(r.DeleteKey("A\\B"));
  EXPECT_FALSE(r.KeyExists("A\\B"));
  EXPECT_TRUE(r.KeyExists("A\\Bx")) << "a name sharing the prefix is another key";
  EXPECT_FALSE(r.DeleteKey("A\\B")) << "already gone";
}

TEST(Registry, CorruptHiveIsNeverOverwritten) {
  ScopedTempDir dir("reg");
  const std::string garbage = "not a hive\nkey \"x\n";
  { std::ofstream(dir.path() + "/registry.txt", std::ios::binary) << garbage; }
  Registry r(dir.path());
  EXPECT_FALSE(r.CreateKey("A"));
  EXPECT_FALSE(r.KeyExists("A"));
  // The failed write left the unreadable file byte-for-byte as it was.
  EXPECT_EQ(ReadFile(dir.path() + "/registry.txt"), garbage);
}

TEST(Registry, UnwritableHiveFailsCleanly) {
  ScopedTempDir dir("reg");
  const std::string blocked = dir.path() + "/file";
  { std::ofstream(blocked) << "x"; }
  // The folder path runs through a regular file, so the hive folder cannot be created. Both writes
  // and reads then fail.
  Registry r(blocked + "/HKLM");  // its folder cannot be made
  EXPECT_FALSE(r.CreateKey("A"));
  EXPECT_FALSE(r.WriteString("A", "v", "x"));
  EXPECT_FALSE(r.ReadString("A", "v"));
}

TEST(Registry, ConcurrentWritersLoseNothing) {
  ScopedTempDir dir("reg");
  Registry r(dir.path());
  ASSERT_TRUE(r.CreateKey("K"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread uses its own `Registry` object, so no in-memory state is shared and the file
      // alone must keep writes apart.
      Registry own(dir.path());
      for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(own.WriteDword("K", "v" + std::to_string(t * 100 + i), uint32_t(i)));
    });
  }
  for (auto& th : threads) th.join();
  // Names v0..v24, v100..v124, v200..v224 and v300..v324 are all distinct, so 4 × 25 = 100 values
  // must be present.
  EXPECT_EQ(r.Values("K").size(), 100u);
}

}  // namespace
}  // namespace qk::reg
