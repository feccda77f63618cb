/*
 * Tests DataProtect, which seals strings with a per-machine key kept in a key file and opens them
 * again. Protect creates the 32-byte key file on first use with mode 0640. Each sealed result is
 * one line marked by a QKP1: prefix and uses a fresh nonce. Unprotect gives nothing for text
 * sealed with another key, for damaged text, or when no key file exists yet. A key file of the
 * wrong form is left as it is, and Protect then fails.
 */
#include "platform/data_protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/tempfile.h"

namespace qk {
namespace {

TEST(DataProtect, RoundTripWithTheMachineKey) {
  ScopedTempDir dir("dp");
  DataProtect dp(dir.path() + "/machine.key");
  EXPECT_FALSE(dp.Unprotect("QKP1:AAAA")) << "no key yet: nothing opens, and no key is made";
  struct stat st;
  EXPECT_NE(::stat(dp.key_file().c_str(), &st), 0);

  // The cases cover an empty string, multibyte text, an embedded NUL and a long value; the NUL
  // case shows the length is kept rather than cut at the first zero byte.
  for (std::string plain : {std::string("secret-psk"), std::string(""), std::string("日本語のパスワード"),
                            std::string("a\0b", 3), std::string(500, 'k')}) {
    std::optional<std::string> p = dp.Protect(plain);
    ASSERT_TRUE(p);
    EXPECT_TRUE(DataProtect::IsProtected(*p));
    EXPECT_EQ(p->find_first_of("\r\n"), std::string::npos) << "one printable line";
    // For an empty plain text, find would match at position 0, so a byte that is never in the
    // output is searched for instead.
    EXPECT_EQ(p->find(plain.empty() ? "\x01" : plain), std::string::npos) << "the plain text does not show";
    EXPECT_EQ(dp.Unprotect(*p), plain);
  }
  EXPECT_NE(*dp.Protect("same"), *dp.Protect("same")) << "a fresh nonce each time";

  ASSERT_EQ(::stat(dp.key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 32);
  // A second object on the same key file opens text sealed by the first, so the key lives in the
  // file and not in the object.
  DataProtect again(dp.key_file());
  EXPECT_EQ(again.Unprotect(*dp.Protect("x")), "x") << "another object of this machine reads it";
}

TEST(DataProtect, OtherKeysAndDamagedTextDoNotOpen) {
  ScopedTempDir dir("dp");
  DataProtect here(dir.path() + "/a/machine.key");
  DataProtect elsewhere(dir.path() + "/b/machine.key");
  // The a and b subfolders do not exist yet, so Protect must create the folder for its key file.
  std::string p = *here.Protect("password");
  ASSERT_TRUE(elsewhere.Protect("other PC"));
  EXPECT_FALSE(elsewhere.Unprotect(p)) << "another machine's key";

  std::string flipped = p;
  // Changes one character past the five-character prefix, so the text still looks well formed yet
  // must fail to open.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // Also refused are the bare prefix, characters outside the encoding, a truncated text, plain
  // text, and a lower-case prefix, which shows the prefix check is case-sensitive.
  for (const std::string& bad : {flipped, std::string("QKP1:"), std::string("QKP1:%%%"), p.substr(0, 20),
                                 std::string("password"), std::string("qkp1:") + p.substr(5)})
    EXPECT_FALSE(here.Unprotect(bad)) << bad;
  EXPECT_FALSE(DataProtect::IsProtected("plain"));
}

TEST(DataProtect, ADamagedKeyFileIsNeverReplaced) {
  ScopedTempDir dir("dp");
  const std::string key = dir.path() + "/machine.key";
  // A five-byte key file is not a usable key; replacing it with a fresh key would leave anything
  // sealed with the old one unreadable.
  std::ofstream(key) << "short";
  DataProtect dp(key);
  EXPECT_FALSE(dp.Protect("x"));
  std::string data;
  ASSERT_TRUE(fileio::ReadFile(key, data));
  EXPECT_EQ(data, "short");
}

TEST(DataProtect, ConcurrentFirstUseSharesOneKey) {
  ScopedTempDir dir("dp");
  DataProtect dp(dir.path() + "/machine.key");
  std::vector<std::string> made(8);
  std::vector<std::thread> threads;
  // Eight threads seal at once on an object with no key file yet; every result opens afterwards
  // only if all of them used one key, created once.
  for (std::size_t i = 0; i < made.size(); ++i)
    threads.emplace_back([&, i] { made[i] = dp.Protect("v" + std::to_string(i)).value_or(""); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(dp.Unprotect(made[i]), "v" + std::to_string(i));
}

}  // namespace
}  // namespace qk
