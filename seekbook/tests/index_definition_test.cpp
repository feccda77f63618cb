/*
 * Tests of CIndexDefinition. Each case writes definition text into a Scratch folder, names a
 * master file, and runs LoadCode. The test then compares either the code carried by the thrown
 * CExceptionHandler or the values the getters return afterwards. Each table case gets a new
 * CIndexDefinition, so nothing a previous load left behind can change the next result.
 */
#include "seekbook/index_definition.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "seekbook/exception_handler.h"
#include "seekbook/result_codes.h"
#include "seekbook/tests/test_util.h"

namespace qk::seekbook {
namespace {

using testing::Definition;
using testing::Scratch;

// A separated record of three fields split by byte 0x2c, and an index keyed on field 1. Most cases
// build on these and change one entry, so each code they expect comes from that one change.
constexpr const char* kSeparated = "RECORDFORMAT=1\nRECORDLENGTH=3\nSEPARATOR=0x2c\n";
// Fixed records 10 bytes long. With this record section an index needs LENGTH as well as POSITION,
// which the LENGTH cases depend on.
constexpr const char* kFixed = "RECORDFORMAT=0\nRECORDLENGTH=10\nSEPARATOR=0\n";
constexpr const char* kIndex1 = "[INDEX_1]\nPOSITION=1\n";

// Loads `text` as a definition for a master named `master`; the code thrown,
// or 0.
int LoadCode(const Scratch& s, const std::string& text, CIndexDefinition* def,
             const std::string& master = "/data/item.csv") {
  // Put writes the text and returns its path; the same file name is rewritten for every case of a
  // test.
  const std::string path = s.Put("def.idx", text);
  try {
    // The master name is checked before the definition is read, so a bad master name is reported
    // before any fault in the text, and the extension it yields is what [FILE_DEFINITION] entries
    // are matched against.
    def->CheckMasterFileName(master);
    def->Load(path);
  } catch (const CExceptionHandler& e) {
    return e.GetCode();
  }
  return 0;
}

// One row of the fault table: a label shown on failure, the definition text and the code LoadCode
// must return (0 for a valid load).
struct DefCase {
  const char* name;
  std::string text;
  int code;
};

// Covers every load fault once, with pairs on both sides of each bound: 512 lines pass and 513
// fail, fixed RECORDLENGTH 0 and 256 fail, 21 separated fields fail, SEPARATOR 256 fails.
TEST(IndexDefinition, EachFaultGivesItsCode) {
  const std::string long511(511, 'X');
  const std::string sep = kSeparated;
  // Blank lines that fill the valid definition up to 512 lines.
  const std::string base = Definition(sep, kIndex1);
  // Pads with empty lines so that base plus to512 holds exactly 512 newline-ended lines; the ";"
  // appended in the next case then opens an unended 513th line.
  const std::string to512(512 - std::count(base.begin(), base.end(), '\n'), '\n');
  // The extension cases run against the default master /data/item.csv. EXTENSION1=TXT with
  // EXTENSION5=DAT matches none of its extensions and fails, and a [FILE_DEFINITION] with no
  // EXTENSION entry at all fails as well.
  const std::vector<DefCase> cases = {
      {"valid", Definition(sep, kIndex1), 0},
      {"line of 511 chars", Definition(sep, kIndex1) + "; " + long511 + long511 + "\n", 0},
      {"line too long", Definition(sep, kIndex1) + "   " + long511 + "\n", MSF_ERR_DEF_LINE_TOO_LONG},
      {"512 lines", base + to512, 0},
      {"513th line", base + to512 + ";", MSF_ERR_DEF_TOO_MANY_LINES},
      {"header twice", Definition(sep, kIndex1) + "[INDEX_1]\n", MSF_ERR_SECTION_TWICE},
      {"both sort spellings", Definition(sep, kIndex1) + "[SORT_DEFINITION]\n", MSF_ERR_SECTION_TWICE},
      {"no header", "EXTENSION1=CSV\n", MSF_ERR_NO_SECTION},
      {"only record section", std::string("[RECORD_DEFINITION]\n") + sep, MSF_ERR_NO_SORT_SECTION},
      {"no record section", "[SORT DEFINITION]\nSORTTYPE=0\n[INDEX_1]\nPOSITION=1\n", MSF_ERR_NO_RECORD_SECTION},
      {"no index section", Definition(sep, ""), MSF_ERR_NO_INDEX_SECTION},
      {"out of order", Definition(sep, "[INDEX_2]\nPOSITION=1\n[INDEX_1]\nPOSITION=2\n"), MSF_ERR_SECTION_ORDER},
      {"two headers on one line", Definition(sep, "[INDEX_1][INDEX_2]\nPOSITION=1\n"), MSF_ERR_SECTION_ORDER},
      {"RECORDFORMAT missing", Definition("RECORDLENGTH=3\nSEPARATOR=44\n", kIndex1), MSF_ERR_RECORDFORMAT_ENTRY},
      {"RECORDFORMAT bad", Definition("RECORDFORMAT=2\nRECORDLENGTH=3\nSEPARATOR=44\n", kIndex1), MSF_ERR_RECORDFORMAT_VALUE},
      {"RECORDLENGTH missing", Definition("RECORDFORMAT=1\nSEPARATOR=44\n", kIndex1), MSF_ERR_RECORDLENGTH_ENTRY},
      {"fixed length 0", Definition("RECORDFORMAT=0\nRECORDLENGTH=0\nSEPARATOR=0\n", kIndex1), MSF_ERR_RECORDLENGTH_VALUE},
      {"fixed length 256", Definition("RECORDFORMAT=0\nRECORDLENGTH=256\nSEPARATOR=0\n", kIndex1), MSF_ERR_RECORDLENGTH_VALUE},
      {"21 fields", Definition("RECORDFORMAT=1\nRECORDLENGTH=21\nSEPARATOR=44\n", kIndex1), MSF_ERR_RECORDLENGTH_VALUE},
      {"negative length", Definition("RECORDFORMAT=1\nRECORDLENGTH=-1\nSEPARATOR=44\n", kIndex1), MSF_ERR_RECORDLENGTH_VALUE},
      {"SEPARATOR missing", Definition("RECORDFORMAT=1\nRECORDLENGTH=3\n", kIndex1), MSF_ERR_SEPARATOR_ENTRY},
      {"SEPARATOR one hex digit", Definition("RECORDFORMAT=1\nRECORDLENGTH=3\nSEPARATOR=0x2\n", kIndex1), MSF_ERR_SEPARATOR_VALUE},
      {"SEPARATOR bad hex", Definition("RECORDFORMAT=1\nRECORDLENGTH=3\nSEPARATOR=0xG1\n", kIndex1), MSF_ERR_SEPARATOR_VALUE},
      {"SEPARATOR 256", Definition("RECORDFORMAT=1\nRECORDLENGTH=3\nSEPARATOR=256\n", kIndex1), MSF_ERR_SEPARATOR_VALUE},
      {"SEPARATOR too long", Definition("RECORDFORMAT=1\nRECORDLENGTH=3\nSEPARATOR=00044\n", kIndex1), MSF_ERR_SEPARATOR_VALUE},
      {"SORTTYPE missing", Definition(sep, kIndex1, "", ""), MSF_ERR_SORTTYPE_ENTRY},
      {"SORTTYPE twice", Definition(sep, kIndex1, "", "SORTTYPE=0\nSORTTYPE=1"), MSF_ERR_SORTTYPE_ENTRY},
      {"SORTTYPE bad", Definition(sep, kIndex1, "", "SORTTYPE=2"), MSF_ERR_SORTTYPE_VALUE},
      {"POSITION missing", Definition(sep, "[INDEX_1]\n"), MSF_ERR_POSITION_ENTRY},
      {"POSITION 0", Definition(sep, "[INDEX_1]\nPOSITION=0\n"), MSF_ERR_POSITION_VALUE},
      {"POSITION past fields", Definition(sep, "[INDEX_1]\nPOSITION=4\n"), MSF_ERR_POSITION_VALUE},
      {"POSITION over 255", Definition("RECORDFORMAT=1\nRECORDLENGTH=0\nSEPARATOR=44\n", "[INDEX_1]\nPOSITION=256\n"), MSF_ERR_POSITION_VALUE},
      {"LENGTH missing", Definition(kFixed, "[INDEX_1]\nPOSITION=1\n"), MSF_ERR_LENGTH_ENTRY},
      {"LENGTH 0", Definition(kFixed, "[INDEX_1]\nPOSITION=1\nLENGTH=0\n"), MSF_ERR_LENGTH_VALUE},
      {"LENGTH 256", Definition(kFixed, "[INDEX_1]\nPOSITION=1\nLENGTH=256\n"), MSF_ERR_LENGTH_VALUE},
      {"unknown key", Definition(sep, "[INDEX_1]\nPOSITION=1\nWIDTH=2\n"), MSF_ERR_DEF_INVALID},
      {"line begins with =", Definition(sep, "[INDEX_1]\nPOSITION=1\n=2\n"), MSF_ERR_DEF_INVALID},
      {"entry without =", Definition(sep, "[INDEX_1]\nPOSITION\n"), MSF_ERR_ENTRY_NO_EQUAL},
      {"key blank value", Definition(sep, "[INDEX_1]\nPOSITION 1\n"), MSF_ERR_ENTRY_BLANK},
      {"blank inside value", Definition(sep, "[INDEX_1]\nPOSITION = 1 2\n"), MSF_ERR_ENTRY_BLANK},
      {"extension too long", Definition(sep, kIndex1, "[FILE_DEFINITION]\nEXTENSION1=" + std::string(261, 'C') + "\n"), MSF_ERR_EXTENSION_TOO_LONG},
      {"no extension entry", Definition(sep, kIndex1, "[FILE_DEFINITION]\nLANG=JAPANESE\n"), MSF_ERR_NO_EXTENSION_ENTRY},
      {"extension mismatch", Definition(sep, kIndex1, "[FILE_DEFINITION]\nEXTENSION1=TXT\nEXTENSION5=DAT\n"), MSF_ERR_EXTENSION_MISMATCH},
      {"junk before first header", Definition(sep, kIndex1, "TITLE=X\n"), MSF_ERR_DEF_INVALID},
  };
  Scratch s;
  for (const DefCase& c : cases) {
    CIndexDefinition def;
    EXPECT_EQ(LoadCode(s, c.text, &def), c.code) << c.name;
  }
  CIndexDefinition def;
  // The definition text is empty, so only the master-name check can produce these codes: an empty
  // name, no dot, and a trailing dot are all refused.
  EXPECT_EQ(LoadCode(s, "", &def, ""), MSF_ERR_MASTER_NAME);
  EXPECT_EQ(LoadCode(s, "", &def, "/data/item"), MSF_ERR_NO_EXTENSION);
  EXPECT_EQ(LoadCode(s, "", &def, "/data/item."), MSF_ERR_NO_EXTENSION);
  // Only the file name counts: a dotted folder gives no extension.
  EXPECT_EQ(LoadCode(s, "", &def, "/data.v2/item"), MSF_ERR_NO_EXTENSION);
  // Clears what the failed name checks left in def before reusing it.
  def.Reset();
  def.CheckMasterFileName("/data.v2/item.Csv");
  // The extension is stored upper-cased: "Csv" reads back as "CSV".
  EXPECT_EQ(def.GetMasterExtension(), "CSV");
  try {
    // Nothing was written under this name, so Load must report the file as not found.
    def.Load(s.Path("missing.idx"));
    ADD_FAILURE() << "missing file loaded";
  } catch (const CExceptionHandler& e) {
    EXPECT_EQ(e.GetCode(), MSF_ERR_DEF_NOT_FOUND);
  }
}

TEST(IndexDefinition, ReadsValues) {
  struct ValueCase {
    const char* name;
    std::string text;
    int separator, mode, size, sort, compress, language;
  };
  auto rec = [](const std::string& sep) {
    return "RECORDFORMAT=1\nRECORDLENGTH=3\nSEPARATOR=" + sep + "\n";
  };
  // EXTENSION2=csv matches the default master, so these cases fail only on what INDEXMODE holds.
  auto mode = [](const std::string& m) {
    return "[FILE_DEFINITION]\nEXTENSION2=csv\n[INDEX_MODE]\nINDEXMODE=" + m + "\n";
  };
  // The expected values come from odd input. "**7" gives mode 6 with index size 7, "15" gives 2
  // and "0.5" gives 0. SORTTYPE 100 gives sort 0 with compress 1, and 101 gives sort 1 with
  // compress 1. A separator written as "," or "0X" reads as 0 without any error.
  const std::vector<ValueCase> cases = {
      {"hex separator", Definition(rec("0x2c"), kIndex1), 44, 0, 0, 0, 0, 0},
      {"decimal separator", Definition(rec("44"), kIndex1), 44, 0, 0, 0, 0, 0},
      {"comma reads as 0", Definition(rec(","), kIndex1), 0, 0, 0, 0, 0, 0},
      {"0x alone reads as 0", Definition(rec("0X"), kIndex1), 0, 0, 0, 0, 0, 0},
      {"mode **7", Definition(rec("9"), kIndex1, mode("**7")), 9, 6, 7, 0, 0, 0},
      {"mode 15", Definition(rec("9"), kIndex1, mode("15")), 9, 2, 0, 0, 0, 0},
      {"mode 0.5", Definition(rec("9"), kIndex1, mode("0.5")), 9, 0, 0, 0, 0, 0},
      {"mode 5", Definition(rec("9"), kIndex1, mode("5") + "DATACOMP=1\n"), 9, 5, 0, 0, 1, 0},
      {"sort 100", Definition(rec("9"), kIndex1, "", "SORTTYPE=100"), 9, 0, 0, 0, 1, 0},
      {"sort 101", Definition(rec("9"), kIndex1, "", "SORTTYPE=101"), 9, 0, 0, 1, 1, 0},
      {"LANG before first header", Definition(rec("9"), kIndex1, "lang = chinese_simple\n"), 9, 0, 0, 0, 0, 1},
      {"LANG traditional", Definition(rec("9"), kIndex1, "[FILE_DEFINITION]\nEXTENSION1=CSV\nLANG=CHINESE_TRADITIONAL\n"), 9, 0, 0, 0, 0, 2},
      {"lower-case headers, comments",
       "[file_definition] ; master files\nextension3 = csv ; [INDEX_1]\n[record_definition]\n"
       "recordformat=1\nrecordlength=3\nseparator=0x09\n[sort_definition]\nsorttype\t=\t1\n[index_1]\nposition=1",
       9, 0, 0, 1, 0, 0},
      {"CR LF and Ctrl-Z",
       "[RECORD_DEFINITION]\r\nRECORDFORMAT=1\r\nRECORDLENGTH=3\r\nSEPARATOR=9\r\n[SORT DEFINITION]\r\n"
       "SORTTYPE=1\r\n[INDEX_1]\r\nPOSITION=1\r\n\x1A garbage after the end",
       9, 0, 0, 1, 0, 0},
  };
  Scratch s;
  for (const ValueCase& c : cases) {
    CIndexDefinition def;
    ASSERT_EQ(LoadCode(s, c.text, &def), 0) << c.name;
    EXPECT_EQ(def.GetSeparator(), c.separator) << c.name;
    EXPECT_EQ(def.GetIndexMode(), c.mode) << c.name;
    // The index size is compared only in mode 6, the only mode whose expected size is set.
    if (c.mode == 6) {
      EXPECT_EQ(def.GetIndexSize(), c.size) << c.name;
    }
    EXPECT_EQ(def.GetSortType(), c.sort) << c.name;
    EXPECT_EQ(def.GetCompress(), c.compress) << c.name;
    EXPECT_EQ(def.GetLanguage(), c.language) << c.name;
  }
}

TEST(IndexDefinition, IndexSectionsAndRanges) {
  Scratch s;
  // First index far down, a key on its header line, the last line unended,
  // and a master of any extension when no [FILE_DEFINITION] is given.
  std::string text = Definition("RECORDFORMAT=0\nRECORDLENGTH=20\nSEPARATOR=0\n", "", "", "SORTTYPE=0");
  while (std::count(text.begin(), text.end(), '\n') < 300) text += "   \t\n";
  // INDEX_3 carries its POSITION on the header line itself, and the final LENGTH=9 has no line
  // end; both must still be read.
  text += "[INDEX_3] POSITION=4\nLENGTH=2\n[INDEX_7]\nPOSITION=12\nLENGTH=9";
  CIndexDefinition def;
  ASSERT_EQ(LoadCode(s, text, &def, "/x/master.dat"), 0);
  // Getter numbers count from 0, so 6 is [INDEX_7].
  EXPECT_GT(def.GetSectionLine(6), 299);
  for (int n = 0; n < 9; ++n) {
    // n 2 is [INDEX_3] and n 6 is [INDEX_7]; every other index must read back 0 for both position
    // and length.
    const int pos = n == 2 ? 4 : n == 6 ? 12 : 0;
    const int len = n == 2 ? 2 : n == 6 ? 9 : 0;
    EXPECT_EQ(def.GetKeyPosition(n), pos) << n;
    EXPECT_EQ(def.GetKeyLength(n), len) << n;
  }
  // Numbers outside 0..8 return -1 rather than failing.
  EXPECT_EQ(def.GetKeyPosition(9), -1);
  EXPECT_EQ(def.GetKeyLength(-1), -1);
  EXPECT_EQ(def.GetRecordFormat(), 0);
  EXPECT_EQ(def.GetRecordLength(), 20);

  // Separated records with RECORDLENGTH 0 take any position from 1 up.
  CIndexDefinition sep;
  // With RECORDLENGTH 0 the field-count bound is lifted, so position 200 passes; 256 still fails
  // on the 255 limit tested above.
  ASSERT_EQ(LoadCode(s, Definition("RECORDFORMAT=1\nRECORDLENGTH=0\nSEPARATOR=44\n",
                                   "[INDEX_1]\nPOSITION=200\n"),
                     &sep),
            0);
  EXPECT_EQ(sep.GetKeyPosition(0), 200);

  // A NUL byte ends its line's text.
  CIndexDefinition nul;
  // The explicit length of 26 keeps the NUL byte and the " X Y" after it. Since the load succeeds
  // with position 2, the text after the NUL was ignored rather than read as a blank inside the
  // value.
  ASSERT_EQ(LoadCode(s, Definition(kSeparated, std::string("[INDEX_1]\nPOSITION=2\0 X Y\n", 26)), &nul), 0);
  EXPECT_EQ(nul.GetKeyPosition(0), 2);
}

// ParseDefinitionNumber skips leading blanks, takes an optional sign, and stops at the first
// non-digit. Text that does not start with a number gives 0.
TEST(IndexDefinition, NumberReading) {
  EXPECT_EQ(ParseDefinitionNumber("  +12ab"), 12);
  EXPECT_EQ(ParseDefinitionNumber("-3"), -3);
  EXPECT_EQ(ParseDefinitionNumber("x1"), 0);
  // Overflow saturates instead of wrapping to a small accepted value.
  EXPECT_EQ(ParseDefinitionNumber("4294967297"), INT32_MAX);
  EXPECT_EQ(ParseDefinitionNumber("-99999999999"), INT32_MIN);
}

}  // namespace
}  // namespace qk::seekbook
