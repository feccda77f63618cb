/*
 * Tests CSearchFileMaker's two steps before a build. CopyToTempFile turns the master into CRLF
 * lines with no empty ones, in a file in the temporary folder. CheckMasterFile applies the record
 * rules for format, field count, field length and code page, and counts records and bytes. Setters
 * are checked for the values they refuse, and a golden test folds thousands of random validations
 * into one pinned number.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "seekbook/exception_handler.h"
#include "seekbook/result_codes.h"
#include "seekbook/search_file_maker.h"
#include "seekbook/tests/test_util.h"

namespace qk::seekbook {
namespace {

using testing::ListFolder;
using testing::ReadFile;
using testing::Scratch;

// Runs f and returns the CExceptionHandler code it throws, or 0 if it throws nothing; any other
// exception leaves the test.
int Code(const std::function<void()>& f) {
  try {
    f();
  } catch (const CExceptionHandler& e) {
    return e.GetCode();
  }
  return 0;
}

TEST(WorkingCopy, NormalisesLineEndsAndDropsEmptyLines) {
  struct Case {
    std::string master, copy;
  };
  // CR, LF and CRLF each end a line; empty lines are dropped, lines of blanks stay, NUL and 0x1A
  // stay as data, and a missing final line end is added. An empty master gives one CRLF, while a
  // master of only line ends gives nothing.
  const std::vector<Case> cases = {
      {"a\rb\rc\r", "a\r\nb\r\nc\r\n"},
      {"a\nb\nc\n", "a\r\nb\r\nc\r\n"},
      {"a\r\nb\r\nc\r\n", "a\r\nb\r\nc\r\n"},
      {"a\n\n\r\n\rb\r\r\nc", "a\r\nb\r\nc\r\n"},
      {"\n\nx y\n  \n", "x y\r\n  \r\n"},
      {"", "\r\n"},
      {"\r\n\n\r", ""},
      {std::string("z\0\x1A", 3), std::string("z\0\x1A\r\n", 5)},
      {"a\r\n\r\nb\r\n", "a\r\nb\r\n"},
      {"a\r\nb\nc\r\n", "a\r\nb\r\nc\r\n"},
      {"a\r\nb\r\nc", "a\r\nb\r\nc\r\n"},
      {"\r\na\r\n", "a\r\n"},
  };
  Scratch s;
  for (const Case& c : cases) {
    CSearchFileMaker maker;
    std::string copy;
    maker.CopyToTempFile(s.Put("m.csv", c.master), &copy);
    // Working copies are named in the temporary folder with the prefix ~Se.
    EXPECT_EQ(copy.rfind(s.tmp() + "/~Se", 0), 0u) << copy;
    EXPECT_EQ(maker.WorkingCopyBytes(), c.copy) << ::testing::PrintToString(c.master);
    // A master already in that form is taken as it stands; only the others
    // are written out.
    EXPECT_EQ(ReadFile(copy), c.master == c.copy ? "" : c.copy) << ::testing::PrintToString(c.master);
    ::unlink(copy.c_str());
  }
}

// Line ends at the old chunk boundaries of the copy (1 and 2 MiB) come out as
// anywhere else.
TEST(WorkingCopy, LargeMasterMatchesTheLineRule) {
  std::mt19937 rng(99);
  const char* ends[] = {"\r\n", "\n", "\r", "\r\n\r\n", "\n\n", "\r\r"};
  std::string master;
  // About 3 MiB of random lines with every kind of line end, including doubled ends that make
  // empty lines.
  while (master.size() < 3u << 20) {
    master.append(rng() % 90, static_cast<char>('a' + rng() % 26));
    master += ends[rng() % 6];
  }
  // A CRLF is placed across both the 1 MiB and 2 MiB points, with the CR just before and the LF
  // just after.
  for (std::size_t boundary : {std::size_t{1} << 20, std::size_t{2} << 20}) {
    master[boundary - 2] = 'x';
    master[boundary - 1] = '\r';
    master[boundary] = '\n';
  }
  // A lone CR is placed as the last byte before 3 MiB, followed by a letter.
  master[(3u << 20) - 1] = '\r';
  master[3u << 20] = 'y';
  std::string want;
  std::size_t line = 0;
  // The reference rule: CRLF counts as one end, any end closes a non-empty line with CRLF, and
  // empty lines vanish.
  for (std::size_t i = 0; i < master.size(); ++i) {
    const char c = master[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < master.size() && master[i + 1] == '\n') ++i;
      if (line > 0) want += "\r\n";
      line = 0;
    } else {
      want += c;
      ++line;
    }
  }
  if (line > 0) want += "\r\n";
  Scratch s;
  CSearchFileMaker maker;
  std::string copy;
  maker.CopyToTempFile(s.Put("m.csv", master), &copy);
  // EXPECT_TRUE keeps a failure from printing two multi-megabyte strings.
  EXPECT_TRUE(maker.WorkingCopyBytes() == want);
}

TEST(WorkingCopy, MissingMasterIsReportedAndTheCopyIsNamed) {
  Scratch s;
  CSearchFileMaker maker;
  std::string copy;
  EXPECT_EQ(Code([&] { maker.CopyToTempFile(s.Path("absent.csv"), &copy); }),
            MSF_ERR_MASTER_NOT_FOUND);
  // The caller learns the copy's name even on failure, to delete it.
  EXPECT_FALSE(copy.empty());
  // The named copy file already exists in the temporary folder.
  EXPECT_EQ(ListFolder(s.tmp()).size(), 1u);
  // A folder given as the master is also reported as not found.
  EXPECT_EQ(Code([&] { maker.CopyToTempFile(s.work(), &copy); }), MSF_ERR_MASTER_NOT_FOUND);
}

TEST(Validation, RecordRules) {
  struct Case {
    const char* name;
    int format;
    int length;
    int separator;
    int language;
    std::string copy;
    int code;
    uint64_t records;
    uint32_t fields;  // record length afterwards
  };
  // 255 bytes, the longest field that passes.
  const std::string f255(255, 'f');
  // Fixed records must match the length exactly; an empty line is a short record, but an empty
  // master has no records. In a separated master, length 0 takes the count from the first record,
  // an empty line is one record of one field, and fields may be 255 bytes but not 256. A
  // double-byte character counts two bytes and its trail byte is not taken as the separator.
  const std::vector<Case> cases = {
      {"fixed ok", 0, 3, 0, 0, "abc\r\nd f\r\n", 0, 2, 3},
      {"fixed short", 0, 3, 0, 0, "abc\r\nab\r\n", MSF_ERR_RECORD_LENGTH, 0, 0},
      {"fixed empty master", 0, 3, 0, 0, "\r\n", MSF_ERR_RECORD_LENGTH, 0, 0},
      {"no records", 0, 3, 0, 0, "", 0, 0, 3},
      {"separated empty master, any count", 1, 0, ',', 0, "\r\n", 0, 1, 1},
      {"separated empty master, 1 field", 1, 1, ',', 0, "\r\n", 0, 1, 1},
      {"first record sets the count", 1, 0, ',', 0, "a,b,c\r\nd,e,f\r\n", 0, 2, 3},
      {"count differs", 1, 0, ',', 0, "a,b,c\r\nd,e\r\n", MSF_ERR_FIELD_COUNT, 0, 0},
      {"count differs from definition", 1, 2, ',', 0, "a,b,c\r\n", MSF_ERR_FIELD_COUNT, 0, 0},
      {"last field of 255", 1, 2, ',', 0, "a," + f255 + "\r\n", 0, 1, 2},
      {"field of 256", 1, 2, ',', 0, "a," + f255 + "f\r\n", MSF_ERR_FIELD_TOO_LONG, 0, 0},
      // 0x95 0x5C is one character; its second byte is not the separator.
      {"cp932 trail byte", 1, 2, 0x5C, 0, "\x95\x5C\x5Cx\r\n", 0, 1, 2},
      {"cp932 trail counts toward length", 1, 1, ',', 0, std::string(127, 'a') + "\x95\x5C" + std::string(127, 'b') + "\r\n", MSF_ERR_FIELD_TOO_LONG, 0, 0},
      // 0x81 0x5C is one character in 932 and in 936.
      {"cp936 lead", 1, 1, 0x5C, 1, "\x81\x5C\r\n", 0, 1, 1},
      {"lead byte before the line end", 1, 2, ',', 0, "a,\x95\r\nb,c\r\n", 0, 2, 2},
  };
  Scratch s;
  for (const Case& c : cases) {
    CSearchFileMaker maker;
    maker.SetCodePage(c.language);
    maker.SetRecordFormat(c.format);
    maker.SetRecordLength(c.length);
    maker.SetSeparator(c.separator);
    const std::string path = s.Put("copy", c.copy);
    ASSERT_EQ(Code([&] { maker.CheckMasterFile(path); }), c.code) << c.name;
    if (c.code != 0) continue;
    EXPECT_EQ(maker.GetRecordCount(), c.records) << c.name;
    // The byte count equals the size of the copy that was checked.
    EXPECT_EQ(maker.GetByteCount(), c.copy.size()) << c.name;
    EXPECT_EQ(maker.GetRecordLength(), c.fields) << c.name;
  }
}

TEST(Validation, LastRecordWithoutLineEndCountsWithItsCrLf) {
  Scratch s;
  CSearchFileMaker maker;
  maker.SetRecordFormat(1);
  maker.SetRecordLength(2);
  maker.CheckMasterFile(s.Put("copy", "a,b\r\nc,d"));
  EXPECT_EQ(maker.GetRecordCount(), 2u);
  // "a,b\r\nc,d" is 8 bytes, but the last record counts with the CRLF the working copy would give
  // it, making 10.
  EXPECT_EQ(maker.GetByteCount(), 10u);
  CSearchFileMaker missing;
  EXPECT_EQ(Code([&] { missing.CheckMasterFile(s.Path("none")); }), MSF_ERR_MASTER_NOT_FOUND);
}

TEST(Setters, RefuseOutOfRangeValues) {
  CSearchFileMaker m;
  // Refused values return 0 and leave the setting unchanged; accepted values return 1.
  EXPECT_EQ(m.SetRecordFormat(2), 0);
  EXPECT_EQ(m.SetRecordLength(1025), 0);
  EXPECT_EQ(m.SetRecordLength(-1), 0);
  // Both refused lengths leave the record length at its starting value of 1.
  EXPECT_EQ(m.GetRecordLength(), 1u);
  EXPECT_EQ(m.SetHashMode(7), 0);
  EXPECT_EQ(m.SetHashMode(-1), 1);
  EXPECT_EQ(m.SetSortType(2), 0);
  EXPECT_EQ(m.SetCompress(2), 0);
  // Key indices run from 0 to 8; position 256 is refused, while length 255 is accepted.
  EXPECT_EQ(m.SetKeyPosition(9, 1), 0);
  EXPECT_EQ(m.SetKeyPosition(0, 256), 0);
  EXPECT_EQ(m.SetKeyLength(8, 255), 1);
  // Selectors 1 and 2 give code pages 936 and 950, and other values, such as 7, fall back to 932.
  m.SetCodePage(1);
  EXPECT_EQ(m.GetCodePage(), 936);
  m.SetCodePage(2);
  EXPECT_EQ(m.GetCodePage(), 950);
  m.SetCodePage(7);
  EXPECT_EQ(m.GetCodePage(), 932);
}

}  // namespace
}  // namespace qk::seekbook

namespace qk::seekbook {
namespace {

// Thousands of small seeded files over the bytes that matter to the record
// rules (separators, CR, LF, lead and trail bytes, blanks) in both formats;
// the outcome of every validation is folded into one pinned value, so a
// faster validator that judges one file differently fails.
TEST(Validation, GoldenOutcomes) {
  // The alphabet holds bytes the rules look at (comma, CR, LF, lead bytes 0x95 and 0x81, trail
  // byte 0x5C, blank) plus a few other bytes.
  const uint8_t alphabet[] = {'a', 'b', ',', '\r', '\n', 0x95, 0x5C, 0x81, ' ', 0xA0, 0xE0, 0x40};
  const uint8_t separators[] = {',', 0x5C, '\r', '\n', 0x95, 'a'};
  std::mt19937 rng(2718);
  Scratch s;
  uint64_t fold = 1469598103934665603ull;
  // Each value is xored into the fold and then multiplied, so both the order and every outcome
  // change the result.
  auto mix = [&](uint64_t v) { fold = (fold ^ v) * 1099511628211ull; };
  for (int i = 0; i < 3000; ++i) {
    std::string copy;
    const int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) {
      // Mostly well-formed lines, with stray bytes mixed in.
      copy.push_back(rng() % 6 == 0 ? '\r' : static_cast<char>(alphabet[rng() % sizeof alphabet]));
      if (copy.back() == '\r' && rng() % 4 != 0) copy.push_back('\n');
    }
    // Every third file gets a line of 250 to 259 bytes, around the 255-byte field limit.
    if (i % 3 == 0) copy += std::string(250 + rng() % 10, 'f') + "\r\n";
    CSearchFileMaker maker;
    // The code page selector is 0 or 1, and the format, a length of 0 to 3 and the separator
    // (which may be CR, LF, a lead byte or a letter) are all random.
    maker.SetCodePage(static_cast<int>(rng() % 2));
    maker.SetRecordFormat(static_cast<int>(rng() % 2));
    maker.SetRecordLength(static_cast<int>(rng() % 4));
    maker.SetSeparator(separators[rng() % sizeof separators]);
    // A new file each time: rewriting one in place makes the file system
    // write it out at every close.
    ::unlink(s.Path("copy").c_str());
    const std::string path = s.Put("copy", copy);
    const int code = Code([&] { maker.CheckMasterFile(path); });
    // The code is folded for every file, but the counts only when validation passed.
    mix(static_cast<uint64_t>(code + 1000));
    if (code == 0) {
      mix(maker.GetRecordCount());
      mix(maker.GetByteCount());
      mix(maker.GetRecordLength());
    }
  }
  EXPECT_EQ(fold, 17130645543552743917ull);
}

}  // namespace
}  // namespace qk::seekbook
