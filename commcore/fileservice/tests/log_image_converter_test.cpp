/*
 * Runs the two log-image converters on images built record by record and checks what lands in the
 * receive folder. The fixture writes each image to one fixed path and calls the layout-1 or
 * layout-2 converter on it. The tests expect 1 where files are written, including when there are
 * none, and 0 where the conversion fails. Further tests call the field split and join helpers
 * directly and record progress reports through a global callback.
 */
#include "commcore/fileservice/log_image_converter.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commcore/fileservice/log_image_records.h"
#include "commcore/fileservice/tests/log_image_builder.h"
#include "commcore/fileservice/tests/test_folder.h"
#include "commcore/terminal/progress.h"
#include "platform/codepage.h"
#include "platform/tempfile.h"

namespace {

using qktest::ReadAll;
using qktest::WriteAll;
using qktest::ListDir;

using qktest::Image;
using qktest::kCrLf;
using qktest::kMark;
using qktest::kRepeat;
using qktest::U16;
using qktest::U32;

class LogImageTest : public qktest::FolderTest {
 protected:
  LogImageTest() : FolderTest("logimg") {}
  void SetUp() override {
    MakeFolders({"recv"});
    out_ = P("recv") + "/";
  }
  // Each call overwrites the same "image" file, so a test can convert several images in turn, or
  // call a converter again on the last image written.
  int Convert(int layout, const Image& image, uint32_t option = 0) {
    WriteAll(P("image"), image.bytes());
    return layout == 1 ? ConvertLogImage1(P("image"), out_, option) : ConvertLogImage2(P("image"), out_, option);
  }
  std::string Out(const std::string& name) { return ReadAll(P("recv/" + name)); }

  std::string out_;
};

// Padding words 0 and 0xFFFF alone, or no bytes at all, convert successfully under both layouts
// and write no file.
TEST_F(LogImageTest, PaddingOnlyGivesNoFiles) {
  Image a(1);
  a.Pad(0).Pad(0xFFFF).Pad(0xFFFF).Pad(0);
  EXPECT_EQ(Convert(1, a), 1);
  EXPECT_EQ(Convert(2, a), 1);
  EXPECT_EQ(Convert(1, Image(1)), 1);
  EXPECT_TRUE(ListDir(P("recv")).empty());
}

TEST_F(LogImageTest, Layout1RecordsRepeatsAndAddresses) {
  Image img(1);
  // Output is ordered by record number (1, 2, 3, 4), and the later record numbered 2 wins. The
  // repeat byte in record 3 takes "01" from the unwritten 0x2200 record, so repeats read the
  // record just before even when it is not written. The four raw bytes of record 4's fourth field
  // come out as dotted three-digit decimals.
  img.Header("LOG     TXT")
      .Data(0x2222, 2, ',', {"20240102", "0930", "15", "00002", "B"})
      .Data(0x2222, 1, ',', {"20240101", "0800", "00", "00001", "A"})
      .Data(0x2222, 2, ',', {"20240102", "0931", "16", "00002", "B2"})  // replaces number 2
      .Data(0x2200, 9, ',', {"20240103", "1000", "01", "00003", "REF", "X"})  // not written
      .Data(0x2222, 3, ';', {"20240103", "1000", std::string(1, kRepeat), "00004", "C", "X"})
      .Data(0x2222, 4, ',', {"D", "T", "S", "\xC0\xA8\x01\x0A", "ip"})
      .Pad(0);
  ASSERT_EQ(Convert(1, img), 1);
  EXPECT_EQ(ListDir(P("recv")), std::vector<std::string>{"LOG.TXT"});
  EXPECT_EQ(Out("LOG.TXT"),
            "20240101,0800,00,00001,A\n"
            "20240102,0931,16,00002,B2\n"
            "20240103;1000;01;00004;C;X\n"
            "D,T,S,192.168.001.010,ip\n");
}

// Bit i drops field i: 15 drops the first four, and 0x5 drops fields 0 and 2 ("20240101" and
// "00"). The top bit joins the kept fields with no separator.
TEST_F(LogImageTest, OptionBits) {
  Image img(1);
  img.Header("OPT     DAT").Data(0x2222, 1, ',', {"20240101", "0800", "00", "00001", "A", "B"});
  struct Case {
    uint32_t option;
    const char* line;
  } cases[] = {
      {0, "20240101,0800,00,00001,A,B\n"},
      {15, "A,B\n"},
      {0x80000000u, "2024010108000000001AB\n"},
      {0x8000000Fu, "AB\n"},
      {0x5, "0800,00001,A,B\n"},
      {0x70, "20240101,0800,00,00001,A,B\n"},  // other bits do nothing
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Convert(1, img, c.option), 1);
    EXPECT_EQ(Out("OPT.DAT"), c.line) << c.option;
  }
}

TEST_F(LogImageTest, RecordWithoutLineEndAndTrailingFF) {
  Image img(1);
  // The trailing 0xFF on the first record's last field is not written. The second record ends in
  // CR CR instead of CR LF, so it is replaced by the placeholder line.
  img.Header("A       CSV")
      .Data(0x2222, 1, ',', {"20240101", "0800", "00", "00001", "A\xFF"})
      .Data(0x2222, 2, ',', {"20240101", "0801", "00", "00002", "B"}, "\r\r");
  ASSERT_EQ(Convert(1, img), 1);
  // The expected placeholder text, encoded to CP932 as the converter writes it.
  const std::string invalid = *qk::cp::Utf8ToCp932("不正なレコードが存在しました");
  EXPECT_EQ(Out("A.CSV"), "20240101,0800,00,00001,A\nYYYYMMDD,HHMM,SS,XXXXX," + invalid + "\n");

  Image img2(2);
  // Twelve name bytes plus CR LF make the fourteen-byte layout-2 header; ".." in place of a line
  // end gives the placeholder line here too.
  img2.Header("B       .CSV").Data(0x2222, 1, ',', {"x"}, "..");
  ASSERT_EQ(Convert(2, img2), 1);
  EXPECT_EQ(Out("B.CSV"), "YYYYMMDD,HHMM,SS,XXXXX," + invalid + "\n");
}

TEST_F(LogImageTest, TextBlock) {
  Image img(1);
  // A name starting with the marker byte is taken as written (MEMO.TXT). Each line's ninth
  // character is its separator. The output puts record 1 in place of the second line, so lines
  // count from 0. The repeat in the third line still copies "20240102" from the replaced line as
  // it stands in the block.
  img.TextBlock("\x7FMEMO.TXT", "20240101,0800,A\r\n20240102|0900|B\n" + std::string(1, kRepeat) + "0000000|C\nshort\n")
      .Data(0x2222, 1, ',', {"20240103", "1000", "Z"});  // replaces line 1
  ASSERT_EQ(Convert(1, img), 1);
  // Line 3 has no ninth character: the whole line is its one field.
  EXPECT_EQ(Out("MEMO.TXT"), "20240101,0800,A\n20240103,1000,Z\n20240102|0000000|C\nshort\n");

  // A block whose last line runs past the announced length.
  Image longer(1);
  // Fifteen announced bytes end exactly after "more", so that line's newline lies past the block
  // and the conversion returns 0.
  longer.TextBlock("T       TXT", "abcdefgh,i\nmore", 15).Raw("\n");
  EXPECT_EQ(Convert(1, longer), 0);
  // Text blocks are layout 1 only.
  EXPECT_EQ(Convert(2, img), 0);
}

// After every failure the receive folder must still be empty.
TEST_F(LogImageTest, FormatErrorsDropEverything) {
  const std::string ok_rec = "20240101";
  std::vector<std::pair<const char*, Image>> cases;
  cases.emplace_back("unknown type", Image(1).Header("X       TXT").Pad(0x1234));
  cases.emplace_back("marker missing",
                     Image(1).Header("X       TXT").Raw(U16(0x2222) + U16(2) + U16(1) + ",!" + kCrLf));
  cases.emplace_back("repeat without previous field",
                     Image(1).Header("X       TXT").Data(0x2222, 1, ',', {"a", std::string(1, kRepeat)}));
  cases.emplace_back("data before any header", Image(1).Data(0x2222, 1, ',', {"a"}));
  cases.emplace_back("cut in the middle of a record", Image(1).Header("X       TXT").Raw(U16(0x2222) + U16(40)));
  // A header body announced as 8401 bytes is refused before it is read.
  cases.emplace_back("body too long", Image(1).Header("X       TXT").Raw(U16(0x1111) + U16(8401)));
  cases.emplace_back("body too short", Image(1).Raw(U16(0x1111) + U16(1) + "x"));
  for (auto& [what, image] : cases) {
    EXPECT_EQ(Convert(1, image), 0) << what;
    EXPECT_TRUE(ListDir(P("recv")).empty()) << what;
  }
  // Layout 2: header of another size than 14, a body over 2078.
  EXPECT_EQ(Convert(2, Image(2).Header("LOG.TXT")), 0);
  EXPECT_EQ(Convert(2, Image(2).Header("A       .TXT").Raw(U16(0x2222) + U16(2079))), 0);
  EXPECT_TRUE(ListDir(P("recv")).empty());
}

// A layout-2 image fed to the layout-1 converter fails and must leave the existing TEST.TXT as it
// was. The layout-2 converter then reads the same image file and replaces it.
TEST_F(LogImageTest, FirstLayoutFailsSecondReadsTheSameImage) {
  Image img(2);
  img.Header("TEST    .TXT")
      .Data(0x2222, 2, ',', {"20240101", "0800", "00", "00002", "B"})
      .Data(0x2222, 1, ',', {"20240101", "0800", "00", "00001", "A"})
      .Pad(0xFFFF);
  WriteAll(P("recv/TEST.TXT"), "old\n");
  ASSERT_EQ(Convert(1, img), 0);
  // The first layout left nothing of its own behind.
  EXPECT_EQ(ListDir(P("recv")), std::vector<std::string>{"TEST.TXT"});
  EXPECT_EQ(Out("TEST.TXT"), "old\n");
  ASSERT_EQ(ConvertLogImage2(P("image"), out_, 0), 1);
  EXPECT_EQ(Out("TEST.TXT"), "20240101,0800,00,00001,A\n20240101,0800,00,00002,B\n");
}

TEST_F(LogImageTest, AFileThatCannotBeWrittenLeavesNoHalfSet) {
  // A folder at B.TXT makes that file unwritable, so A.TXT, which could be written, must not be
  // left behind either.
  ASSERT_EQ(::mkdir(P("recv/B.TXT").c_str(), 0755), 0);
  Image img(1);
  img.Header("A       TXT").Data(0x2222, 1, ',', {"a"}).Header("B       TXT").Data(0x2222, 1, ',', {"b"});
  EXPECT_EQ(Convert(1, img), 0);
  EXPECT_EQ(ListDir(P("recv")), std::vector<std::string>{"B.TXT"});
}

TEST_F(LogImageTest, HostileNamesStayInTheReceiveFolder) {
  // Only the last component counts.
  Image img(1);
  // The backslash-separated ".." parts are dropped and only EVIL.TXT is written, inside recv.
  img.Header("\x7F..\\..\\EVIL.TXT").Data(0x2222, 1, ',', {"a"});
  ASSERT_EQ(Convert(1, img), 1);
  EXPECT_EQ(ListDir(P("recv")), std::vector<std::string>{"EVIL.TXT"});
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"image", "recv"}));

  Image img2(2);
  // Layout 2 splits on both backslash and slash.
  img2.Header("C:\\TMP/X.TXT").Data(0x2222, 1, ',', {"x"});
  ASSERT_EQ(Convert(2, img2), 1);
  EXPECT_EQ(Out("X.TXT"), "x\n");

  // Names that are nothing inside the folder fail the conversion.
  for (const std::string& name : {std::string("\x7F.."), std::string("\x7F" "a\x01" "b"), std::string("\x7F"),
                                  std::string("\x7F" "dir\\")}) {
    Image bad(1);
    bad.Header(name).Data(0x2222, 1, ',', {"a"});
    EXPECT_EQ(Convert(1, bad), 0) << name;
  }
  // CP932 names become UTF-8 file names.
  Image ja(1);
  ja.Header("\x7F" + *qk::cp::Utf8ToCp932("ログ.TXT")).Data(0x2222, 1, ',', {"a"});
  ASSERT_EQ(Convert(1, ja), 1);
  EXPECT_EQ(Out("ログ.TXT"), "a\n");
}

// A name in the receive folder that is a symlink is neither written through
// nor replaced: the conversion fails and the set is not stored.
TEST_F(LogImageTest, SymlinkedNamesAreNotWrittenThrough) {
  MakeFolders({"outside"});
  WriteAll(P("outside/target"), "outside");
  ASSERT_EQ(::symlink(P("outside/target").c_str(), P("recv/LINK.TXT").c_str()), 0);
  Image img(1);
  img.Header("A       TXT")
      .Data(0x2222, 1, ',', {"a"})
      .Header("LINK    TXT")
      .Data(0x2222, 1, ',', {"b"});
  EXPECT_EQ(Convert(1, img), 0);
  EXPECT_EQ(ReadAll(P("outside/target")), "outside");
  EXPECT_EQ(ListDir(P("recv")), std::vector<std::string>{"LINK.TXT"});
  struct stat st;
  EXPECT_TRUE(::lstat(P("recv/LINK.TXT").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
}

// A repeat byte takes the previous record's field at the same index, and a field that follows a
// repeat starts without a separator. More repeats than previous fields, or a repeat with no
// previous record, make the split fail.
TEST(LogRecords, SplitAndJoin) {
  std::vector<std::string> out;
  const std::vector<std::string> prev = {"p0", "p1", "p2"};
  struct Case {
    std::string text;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {}},
      {"a,b", {"a", "b"}},
      {"a,b,", {"a", "b", ""}},
      {",", {"", ""}},
      {"\xF0" "b", {"p0", "b"}},
      {"a,\xF0\xF0", {"a", "p1", "p2"}},
      {"\xF0\xF0", {"p0", "p1", ""}},  // ends with a repeat, previous has more fields
      {"\xF0\xF0\xF0", {"p0", "p1", "p2"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SplitRecordFields(c.text, ',', prev, &out)) << c.text;
    EXPECT_EQ(out, c.fields) << c.text;
  }
  EXPECT_FALSE(SplitRecordFields("\xF0\xF0\xF0\xF0", ',', prev, &out));
  EXPECT_FALSE(SplitRecordFields("\xF0", ',', {}, &out));

  LogRecord r{'|', {"a", "b", "", "d", "e"}};
  EXPECT_EQ(JoinRecordFields(r, 0), "a|b||d|e");
  EXPECT_EQ(JoinRecordFields(r, 0x2), "a||d|e");
  EXPECT_EQ(JoinRecordFields(LogRecord{',', {"a", "b", ""}}, 0), "a,b,");  // only the last separator goes
  // Dropping the only field leaves an empty line.
  EXPECT_EQ(JoinRecordFields(LogRecord{',', {"a"}}, 1), "");
}

// The callback is a plain function pointer, so it reports through globals: the last report and how
// many there were.
QKCOMM_TransProgress g_last{};
int g_reports = 0;
void OnProgress(QKCOMM_TransProgress p) {
  g_last = p;
  ++g_reports;
}

TEST_F(LogImageTest, ReportsEachFileAsConverting) {
  RegistCallback(&OnProgress);
  Image img(1);
  img.Header("\x7FLONGFILENAME_OF_LOG.TXT").Data(0x2222, 1, ',', {"a"}).Header("B       TXT");
  ASSERT_EQ(Convert(1, img), 1);
  // Unregistered before the checks so that no later test reports into these globals.
  RegistCallback(nullptr);
  // One report per file: two headers give two reports.
  EXPECT_EQ(g_reports, 2);
  EXPECT_EQ(g_last.state, 5u);
  // The reported name is cut to its first 15 characters, which drops the extension here.
  EXPECT_STREQ(g_last.name, "LONGFILENAME_OF");
  EXPECT_EQ(Out("B.TXT"), "");  // a header without records is an empty file
}

}  // namespace
