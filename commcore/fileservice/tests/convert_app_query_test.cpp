#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "commcore/fileservice/app_header.h"
#include "commcore/fileservice/tests/test_folder.h"
#include "platform/tempfile.h"

namespace {

using qktest::WriteAll;

// An ".sb3" file: "SCB", then at byte 8 the 64-byte block with the title
// and the two version bytes at its end.
std::string Sb3(const std::string& title, uint8_t major, uint8_t minor) {
  std::string f(128, '\0');
  std::memcpy(f.data(), "SCB\x01", 4);
  std::memcpy(f.data() + 8, title.data(), title.size());
  f[70] = static_cast<char>(major);
  f[71] = static_cast<char>(minor);
  return f;
}

std::string Hex(const std::string& bytes) {
  std::string s;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X", c);
    s += b;
  }
  return s;
}

// An ".xho" file: hex text of the header at 32-63, 80-111, 128-143 and of
// the version block at 168-199, 216-247, 264-271; blanks elsewhere.
std::string Xho(const std::string& title, uint8_t major, uint8_t minor) {
  std::string f(300, ' ');
  std::string header(kAppHeaderText, kAppHeaderSize);
  header.resize(40, '\0');
  std::string h = Hex(header);
  f.replace(32, 32, h.substr(0, 32));
  f.replace(80, 32, h.substr(32, 32));
  f.replace(128, 16, h.substr(64, 16));
  std::string ver(36, '\0');
  ver[0] = static_cast<char>(major);
  ver[1] = static_cast<char>(minor);
  std::memcpy(ver.data() + 2, title.data(), title.size());
  std::string v = Hex(ver);
  f.replace(168, 32, v.substr(0, 32));
  f.replace(216, 32, v.substr(32, 32));
  f.replace(264, 8, v.substr(64, 8));
  return f;
}

QKCOMM_APP_INFO Query(const std::string& folder, const std::string& title, uint8_t major, uint8_t minor) {
  QKCOMM_APP_INFO q{};
  q.version1 = major;
  q.version2 = minor;
  SetText(q.text, title);
  SetText(q.path, folder);
  return q;
}

class AppQueryTest : public qktest::FolderTest {
 protected:
  AppQueryTest() : FolderTest("appq") {}
  void SetUp() override {
    MakeFolders({"send"});
    ep_.send_folder = P("send") + "/";
  }
  FileEndpoint ep_;
};

TEST_F(AppQueryTest, ReadAppHeaderBothKinds) {
  WriteAll(P("a.sb3"), Sb3("Inventory", 2, 7));
  AppIdentity id;
  ASSERT_EQ(ReadAppHeader(P("a.sb3"), kAppSb3, &id), 0);
  EXPECT_EQ(id.title, "Inventory");
  EXPECT_EQ(id.major, 2);
  EXPECT_EQ(id.minor, 7);

  WriteAll(P("a.xho"), Xho("Picking", 1, 12));
  ASSERT_EQ(ReadAppHeader(P("a.xho"), kAppXho, &id), 0);
  EXPECT_EQ(id.title, "Picking");
  EXPECT_EQ(id.major, 1);
  EXPECT_EQ(id.minor, 12);

  // Wrong kind, wrong signature, short files, missing files.
  EXPECT_EQ(ReadAppHeader(P("a.sb3"), kAppXho, &id), -2);
  EXPECT_EQ(ReadAppHeader(P("a.xho"), kAppSb3, &id), -2);
  WriteAll(P("short.sb3"), Sb3("x", 1, 1).substr(0, 71));
  EXPECT_EQ(ReadAppHeader(P("short.sb3"), kAppSb3, &id), -2);
  std::string other = Xho("x", 1, 1);
  other[33] = 'F';  // one header byte changed
  WriteAll(P("other.xho"), other);
  EXPECT_EQ(ReadAppHeader(P("other.xho"), kAppXho, &id), -2);
  EXPECT_EQ(ReadAppHeader(P("none.sb3"), kAppSb3, &id), -3);
  EXPECT_EQ(ReadAppHeader(P("a.sb3"), 3, &id), -2);
}

TEST_F(AppQueryTest, AnswersSameDifferentAndNone) {
  ASSERT_EQ(::mkdir(P("send/APP1").c_str(), 0755), 0);
  WriteAll(P("send/APP1/MAIN.SB3"), Sb3("Inventory", 2, 7));

  QKCOMM_APP_INFO reply{};
  EXPECT_EQ(AppQuery(&ep_, Query("APP1", "Inventory", 2, 7), &reply), kAppSame);
  EXPECT_EQ(GetText(reply.path), "APP1\\MAIN.SB3");
  EXPECT_EQ(GetText(reply.text), "Inventory");
  EXPECT_EQ(reply.version1, 2);
  EXPECT_EQ(reply.version2, 7);

  EXPECT_EQ(AppQuery(&ep_, Query("APP1\\", "Inventory", 2, 8), &reply), kAppDifferent);
  EXPECT_EQ(GetText(reply.path), "APP1\\MAIN.SB3");
  EXPECT_EQ(AppQuery(&ep_, Query("APP1", "Inventorx", 2, 7), &reply), kAppDifferent);
  EXPECT_EQ(AppQuery(&ep_, Query("APP1", "Inventory", 3, 7), &reply), kAppDifferent);

  // An empty folder, a missing one, and a folder name leaving the send folder.
  ASSERT_EQ(::mkdir(P("send/EMPTY").c_str(), 0755), 0);
  EXPECT_EQ(AppQuery(&ep_, Query("EMPTY", "Inventory", 2, 7), &reply), kAppNone);
  EXPECT_EQ(AppQuery(&ep_, Query("NOPE", "Inventory", 2, 7), &reply), kAppNone);
  WriteAll(P("OUT.SB3"), Sb3("Inventory", 2, 7));
  EXPECT_EQ(AppQuery(&ep_, Query("..", "Inventory", 2, 7), &reply), kAppNone);
  EXPECT_EQ(AppQuery(&ep_, Query("APP1\\..\\..", "Inventory", 2, 7), &reply), kAppNone);
}

TEST_F(AppQueryTest, XhoWhenNoSb3AndTopFolder) {
  WriteAll(P("send/PICK.xho"), Xho("Picking", 1, 12));
  QKCOMM_APP_INFO reply{};
  EXPECT_EQ(AppQuery(&ep_, Query("", "Picking", 1, 12), &reply), kAppSame);
  EXPECT_EQ(GetText(reply.path), "PICK.xho");

  // A .sb3 that is no application file ends the search: none found.
  WriteAll(P("send/BAD.sb3"), std::string(100, 'x'));
  EXPECT_EQ(AppQuery(&ep_, Query("", "Picking", 1, 12), &reply), kAppNone);

  // A folder that is the first match is no answer either.
  std::string name;
  ASSERT_EQ(::mkdir(P("send/A.xho").c_str(), 0755), 0);
  EXPECT_FALSE(FindFirstMatching(P("send"), "*.xho", &name));
  EXPECT_EQ(FindAppFile(P("send/"), "*.bin", nullptr, &name), -1);
}

// Files outside the send folder stay unseen through symlinks leading there;
// a symlink that stays inside is followed.
TEST_F(AppQueryTest, SymlinksLeadingOutAreNotFollowed) {
  MakeFolders({"outside", "send/real"});
  WriteAll(P("outside/OUT.sb3"), Sb3("Secret", 9, 9));
  WriteAll(P("send/real/IN.sb3"), Sb3("Inventory", 2, 7));
  ASSERT_EQ(::symlink(P("outside").c_str(), P("send/out").c_str()), 0);
  ASSERT_EQ(::symlink("real", P("send/in").c_str()), 0);
  QKCOMM_APP_INFO reply{};
  EXPECT_EQ(AppQuery(&ep_, Query("out", "Secret", 9, 9), &reply), kAppNone);
  EXPECT_EQ(AppQuery(&ep_, Query("in", "Inventory", 2, 7), &reply), kAppSame);
  EXPECT_EQ(GetText(reply.path), "in\\IN.sb3");
}

class SysUpTest : public AppQueryTest {
 protected:
  QKCOMM_RESULT Ask(const std::string& name, SysUpVersionRecord* rec) {
    *rec = SysUpVersionRecord{};
    SetText(rec->file, name);
    std::memcpy(rec->version, "\xAA\xAA\xAA\xAA\xAA\xAA\xAA\xAA", 8);
    rec->word = 0x0042;
    return SysUpVersion(&ep_, rec);
  }
};

TEST_F(SysUpTest, SystemProgram) {
  WriteAll(P("send/SYS.BIN"), std::string("SYSPG  2") + std::string(100, 'x') + std::string("0123\0\0", 6));
  SysUpVersionRecord rec;
  ASSERT_EQ(Ask("SYS.BIN", &rec), QKCOMM_OK);
  EXPECT_EQ(std::memcmp(rec.version, "0123\0\0\xAA\xAA", 8), 0);
  EXPECT_EQ(rec.word, ('2' << 8) | 0x42);  // byte 269 is the kind character

  // Another kind byte leaves the kind as it was.
  WriteAll(P("send/SYS4.BIN"), std::string("SYSPG  4") + std::string("12345\0", 6));
  ASSERT_EQ(Ask("SYS4.BIN", &rec), QKCOMM_OK);
  EXPECT_STREQ(rec.version, "12345");
  EXPECT_EQ(rec.word, 0x0042);

  // Bad tails: zero first byte, nonzero sixth byte, a letter.
  for (const char* tail : {"\0" "1234\0", "123456", "12a4\0\0"}) {
    WriteAll(P("send/T.BIN"), std::string("SYSPG  1xxx") + std::string(tail, 6));
    EXPECT_EQ(Ask("T.BIN", &rec), QKCOMM_FILENOTFOUND) << tail;
  }
  WriteAll(P("send/SHORT.BIN"), "SYSPG  ");
  EXPECT_EQ(Ask("SHORT.BIN", &rec), QKCOMM_FILENOTFOUND);
  EXPECT_EQ(Ask("MISSING.BIN", &rec), QKCOMM_FILENOTFOUND);
  EXPECT_EQ(Ask("..\\SYS.BIN", &rec), QKCOMM_FILENOTFOUND);
  // Not through a symlink leading out of the send folder.
  MakeFolders({"outside"});
  WriteAll(P("outside/SYS.BIN"), std::string("SYSPG  2") + std::string("0123\0\0", 6));
  ASSERT_EQ(::symlink(P("outside/SYS.BIN").c_str(), P("send/LINK.BIN").c_str()), 0);
  EXPECT_EQ(Ask("LINK.BIN", &rec), QKCOMM_FILENOTFOUND);
}

TEST_F(SysUpTest, ApplicationFile) {
  const std::string header(kAppHeaderText, kAppHeaderSize);
  auto at28 = [&](const std::string& ver) {
    std::string f(100, '\0');
    f.replace(1, ver.size(), ver);
    f.replace(28, header.size(), header);
    return f;
  };
  SysUpVersionRecord rec;
  WriteAll(P("send/A.APP"), at28("12.345"));
  ASSERT_EQ(Ask("A.APP", &rec), QKCOMM_OK);
  EXPECT_STREQ(rec.version, "12345");
  EXPECT_EQ(rec.word, ('0' << 8) | 0x42);

  // The header at 40 when the 20 bytes at 8 are zero.
  std::string f(100, '\0');
  f.replace(1, 4, "0102");
  f.replace(40, header.size(), header);
  WriteAll(P("send/B.APP"), f);
  ASSERT_EQ(Ask("B.APP", &rec), QKCOMM_OK);
  EXPECT_STREQ(rec.version, "0102");
  f[10] = 'x';
  WriteAll(P("send/C.APP"), f);
  EXPECT_EQ(Ask("C.APP", &rec), QKCOMM_FILENOTFOUND);

  // Version texts: two dots, two digits after the dot, a letter, six digits.
  for (const char* bad : {"1.2.345", "12.34", "1a.345", "123456"}) {
    WriteAll(P("send/V.APP"), at28(bad));
    EXPECT_EQ(Ask("V.APP", &rec), QKCOMM_FILENOTFOUND) << bad;
  }
}

}  // namespace
