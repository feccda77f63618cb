/*
 * Tests how application files are recognised: the static readers of CUpdateManager fill a CAPPInfo
 * from an SB2, SB3 or S-record XHO header, the CRaptIF checks accept each file only for its model
 * group, ListFolderEntries picks names by extension without regard to case, and ConvertSRecordFile
 * turns S-record text into a binary image. Each test writes its files into the AppFiles folder and
 * passes them to the readers as FoundFileEntry values. The file bytes come from the rapttest
 * builders, which take the title, the version numbers and the model fields.
 */
#include "raptlib/app_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "raptlib/rapt_if.h"
#include "raptlib/tests/rapt_test_util.h"
#include "raptlib/update_manager.h"

namespace {

using rapttest::ReadAll;
using rapttest::SRecordText;
using rapttest::WriteAll;

// Fixture with a folder for each test; folder() is the path P gives for an empty name, which is
// the folder argument the readers take beside an entry.
class AppFiles : public qktest::FolderTest {
 protected:
  AppFiles() : FolderTest("raptapp") {}
  // Sets is_folder the way a listing would, from stat. A name that does not exist fails stat and
  // comes out as a plain file, so "none.sb2" still reaches the reader and is refused there.
  FoundFileEntry Entry(const std::string& name) {
    struct stat st;
    bool folder = ::stat(P(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return FoundFileEntry{name, folder};
  }
  std::string folder() const { return P(""); }
};

// Sb2Bytes("Inventory", 2, 7) gives version 0x0207, with the first number in the high byte and the
// second in the low byte. A lower-case extension and the "SCB" magic are accepted too.
TEST_F(AppFiles, Sb2Header) {
  WriteAll(P("AB.SB2"), rapttest::Sb2Bytes("Inventory", 2, 7) + "program");
  CAPPInfo app;
  ASSERT_TRUE(CUpdateManager::ReadSB2Header(Entry("AB.SB2"), folder(), &app));
  EXPECT_STREQ(app.GetFilename(), "AB.SB2");
  EXPECT_STREQ(app.GetTitle(), "Inventory");
  EXPECT_EQ(app.GetVersion(), 0x0207);
  EXPECT_EQ(app.GetType(), AppTypeSB2);
  EXPECT_EQ(app.GetModel(), ModelGroup0);
  WriteAll(P("b.sb2"), rapttest::Sb2Bytes("T", 1, 0, "SCB"));
  EXPECT_TRUE(CUpdateManager::ReadSB2Header(Entry("b.sb2"), folder(), &app));

  // Not applications: another magic, no zero after it, a short file, a
  // folder, a long name with another extension.
  WriteAll(P("bad1.sb2"), rapttest::Sb2Bytes("T", 1, 0, "SCX"));
  std::string no_zero = rapttest::Sb2Bytes("T", 1, 0);
  // Overwrites the byte that follows the three-byte magic, so the zero the reader expects there is
  // gone.
  no_zero[3] = 'Z';
  WriteAll(P("bad2.sb2"), no_zero);
  // Cut to 71 bytes, which is too short for the reader to take.
  WriteAll(P("bad3.sb2"), rapttest::Sb2Bytes("T", 1, 0).substr(0, 71));
  ::mkdir(P("dir.sb2").c_str(), 0755);
  WriteAll(P("app.sb2.bak"), rapttest::Sb2Bytes("T", 1, 0));
  for (const char* name :
       {"bad1.sb2", "bad2.sb2", "bad3.sb2", "dir.sb2", "app.sb2.bak", "none.sb2"})
    EXPECT_FALSE(CUpdateManager::ReadSB2Header(Entry(name), folder(), &app)) << name;
  // Up to five characters the name is not checked.
  WriteAll(P("x.bin"), rapttest::Sb2Bytes("T", 1, 0));
  EXPECT_TRUE(CUpdateManager::ReadSB2Header(Entry("x.bin"), folder(), &app));
}

TEST_F(AppFiles, Sb3HeaderAndItsModelRecord) {
  CAPPInfo app;
  WriteAll(P("t4.sb3"), rapttest::Sb3Bytes("Stock", 1, 2, 0, 0, 0));
  ASSERT_TRUE(CUpdateManager::ReadSB3Header(Entry("t4.sb3"), folder(), &app));
  EXPECT_EQ(app.GetModel(), ModelGroup1);  // flag 0: QK-T4
  EXPECT_EQ(app.GetType(), AppTypeSB3);
  EXPECT_STREQ(app.GetTitle(), "Stock");

  // Flag 1, N = 2: the model at 72 + 80 = 152.
  std::string b = rapttest::Sb3Bytes("Stock", 1, 2, 1, 2, ModelGroup2);
  // 156 = 152 + 4, so the model at 152 ends exactly at the end of the file, and cutting to 154
  // below leaves it incomplete.
  ASSERT_EQ(b.size(), 156u);
  WriteAll(P("l7.SB3"), b);
  ASSERT_TRUE(CUpdateManager::ReadSB3Header(Entry("l7.SB3"), folder(), &app));
  EXPECT_EQ(app.GetModel(), ModelGroup2);

  // A model offset beyond the end of the file is no application.
  WriteAll(P("cut.sb3"), b.substr(0, 154));
  EXPECT_FALSE(CUpdateManager::ReadSB3Header(Entry("cut.sb3"), folder(), &app));
  std::string far = rapttest::Sb3Bytes("S", 1, 2, 1, 0, 0).substr(0, 72);
  // Setting bytes 4 and 5 to 0xFF moves the computed model offset past the 72 bytes that are
  // written.
  far[4] = far[5] = '\xFF';
  WriteAll(P("far.sb3"), far);
  EXPECT_FALSE(CUpdateManager::ReadSB3Header(Entry("far.sb3"), folder(), &app));
}

// The images are written as S-record text, so the reader must decode the records before it sees
// either header layout. XhoNewImage(2, 3, 4, …) gives model group 2 and version 0x0304.
TEST_F(AppFiles, XhoHeaderBothLayouts) {
  CAPPInfo app;
  WriteAll(P("new.xho"), SRecordText(rapttest::XhoNewImage(2, 3, 4, "Picking")));
  ASSERT_TRUE(CUpdateManager::ReadXhoHeader(Entry("new.xho"), folder(), &app));
  EXPECT_EQ(app.GetModel(), ModelGroup2);
  EXPECT_EQ(app.GetVersion(), 0x0304);
  EXPECT_STREQ(app.GetTitle(), "Picking");
  EXPECT_EQ(app.GetType(), AppTypeXho);

  // Only the old layout: model 0, version from 184-185.
  WriteAll(P("old.XHO"), SRecordText(rapttest::XhoOldImage(5, 6, "Legacy")));
  ASSERT_TRUE(CUpdateManager::ReadXhoHeader(Entry("old.XHO"), folder(), &app));
  EXPECT_EQ(app.GetModel(), ModelGroup0);
  EXPECT_EQ(app.GetVersion(), 0x0506);
  EXPECT_STREQ(app.GetTitle(), "Legacy");

  // A new-layout model of 0xFFFFFFFF falls back to the old layout; a title
  // of 32 bytes without a zero is cut at 32.
  std::vector<uint8_t> both = rapttest::XhoOldImage(7, 8, std::string(32, 'L'));
  std::vector<uint8_t> head = rapttest::XhoNewImage(0xFFFFFFFFu, 1, 1, "New");
  // Lays the first 78 bytes of a new-layout header over an old image, so the file holds both. Its
  // model of 0xFFFFFFFF sends the reader to the old fields, where 7 and 8 give version 0x0708.
  std::copy(head.begin(), head.begin() + 78, both.begin());
  WriteAll(P("both.xho"), SRecordText(both));
  ASSERT_TRUE(CUpdateManager::ReadXhoHeader(Entry("both.xho"), folder(), &app));
  EXPECT_EQ(app.GetVersion(), 0x0708);
  EXPECT_EQ(std::string(app.GetTitle()), std::string(32, 'L'));

  // No header text, a bad record, not S-records at all.
  WriteAll(P("plain.xho"), SRecordText(std::vector<uint8_t>(240, 0x41)));
  std::string bad = SRecordText(rapttest::XhoNewImage(1, 1, 1, "T"));
  // Toggles one character of the text between '0' and '1', so that record's checksum fails and the
  // whole file is refused.
  bad[30] = bad[30] == '0' ? '1' : '0';  // a checksum that no longer adds up
  WriteAll(P("bad.xho"), bad);
  WriteAll(P("text.xho"), "hello\r\n");
  for (const char* name : {"plain.xho", "bad.xho", "text.xho", "none.xho"})
    EXPECT_FALSE(CUpdateManager::ReadXhoHeader(Entry(name), folder(), &app)) << name;
  // Nothing is left behind beside the files.
  EXPECT_EQ(qktest::ListDir(folder()).size(), 6u);
}

// Each check runs on all six files and must accept exactly the file named in its row. The L7 and
// V9 checks accept the same files: both XHO checks take model 2, and both SB3 checks take the
// flag-1 file with model 2. The flag-0 SB3 file goes only to QK-T4.
TEST_F(AppFiles, ValidityChecksByModel) {
  WriteAll(P("r2.sb2"), rapttest::Sb2Bytes("T", 1, 0));
  WriteAll(P("t4.sb3"), rapttest::Sb3Bytes("T", 1, 0, 0, 0, 0));
  WriteAll(P("l7.sb3"), rapttest::Sb3Bytes("T", 1, 0, 1, 0, 2));
  WriteAll(P("r2.xho"), SRecordText(rapttest::XhoNewImage(0, 1, 0, "T")));
  WriteAll(P("t4.xho"), SRecordText(rapttest::XhoNewImage(1, 1, 0, "T")));
  WriteAll(P("v9.xho"), SRecordText(rapttest::XhoNewImage(2, 1, 0, "T")));
  using Check = bool (*)(const FoundFileEntry&, const char*);
  const struct {
    const char* name;
    Check check;
    const char* accepted;  // the one file it accepts
  } checks[] = {
      {"SB2ForQKR2R6", &CRaptIF::IsValidSB2ForQKR2R6, "r2.sb2"},
      {"XhoForQKR2R6", &CRaptIF::IsValidXhoForQKR2R6, "r2.xho"},
      {"XhoForQKT4", &CRaptIF::IsValidXhoForQKT4, "t4.xho"},
      {"XhoForQKL7", &CRaptIF::IsValidXhoForQKL7, "v9.xho"},
      {"XhoForQKV9", &CRaptIF::IsValidXhoForQKV9, "v9.xho"},
      {"SB3ForQKT4", &CRaptIF::IsValidSB3ForQKT4, "t4.sb3"},
      {"SB3ForQKL7", &CRaptIF::IsValidSB3ForQKL7, "l7.sb3"},
      {"SB3ForQKV9", &CRaptIF::IsValidSB3ForQKV9, "l7.sb3"},
  };
  const std::string dir = folder();
  for (const auto& c : checks) {
    for (const char* file : {"r2.sb2", "t4.sb3", "l7.sb3", "r2.xho", "t4.xho", "v9.xho"}) {
      EXPECT_EQ(c.check(Entry(file), dir.c_str()), std::string(file) == c.accepted)
          << c.name << " " << file;
    }
  }
}

// Only names ending in .sb2, in any case, are listed, and folders are included and marked.
// "c.sb2x" and "d.xho" are left out, and a name that is only the extension still matches. Here the
// result comes back in name order; a missing folder gives an empty list.
TEST_F(AppFiles, FolderListingMatchesExtensionsWithoutCase) {
  for (const char* name : {"b.SB2", "a.sb2", "c.sb2x", "d.xho", ".sb2"}) WriteAll(P(name), "x");
  ::mkdir(P("e.Sb2").c_str(), 0755);
  std::vector<FoundFileEntry> found = ListFolderEntries(folder(), ".sb2");
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].name, ".sb2");
  EXPECT_EQ(found[1].name, "a.sb2");
  EXPECT_EQ(found[2].name, "b.SB2");
  EXPECT_EQ(found[3].name, "e.Sb2");
  EXPECT_TRUE(found[3].is_folder);
  EXPECT_TRUE(ListFolderEntries(P("missing"), ".sb2").empty());
}

// A good conversion returns 0 and writes exactly the image bytes, header records included. An
// empty or missing source returns -8. A record that does not parse, or a target in a folder that
// does not exist, returns -7.
TEST_F(AppFiles, ConvertKeepsTheHeaderRecords) {
  const std::vector<uint8_t> image = rapttest::XhoNewImage(1, 2, 3, "T");
  WriteAll(P("a.xho"), SRecordText(image));
  ASSERT_EQ(raptlib::ConvertSRecordFile(P("a.xho"), P("a.bin")), 0);
  EXPECT_EQ(ReadAll(P("a.bin")), std::string(image.begin(), image.end()));
  EXPECT_EQ(raptlib::ConvertSRecordFile("", P("x.bin")), -8);
  EXPECT_EQ(raptlib::ConvertSRecordFile(P("none.xho"), P("x.bin")), -8);
  WriteAll(P("bad.xho"), "S3garbage\r\n");
  EXPECT_EQ(raptlib::ConvertSRecordFile(P("bad.xho"), P("x.bin")), -7);
  EXPECT_EQ(raptlib::ConvertSRecordFile(P("a.xho"), P("missing/x.bin")), -7);
}

}  // namespace
