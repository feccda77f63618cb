/*
 * Tests the S-record line parser and the converters that turn S3 lines into a binary image. S3()
 * builds lines with a correct checksum that can be skewed on purpose. The table pins the parser's
 * results: 0 for S3 data, 1 for lines that are passed over (other record types and S3 lines
 * starting in the header range), and -1 for bad lines. The file tests check that gaps are filled
 * with zeros, that later records win, how header records are kept or skipped, and which result
 * code each failure gives.
 */
#include "commcore/fileservice/srecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commcore/fileservice/tests/test_folder.h"
#include "platform/tempfile.h"

namespace {

using qktest::ReadAll;
using qktest::WriteAll;
using qktest::Exists;

// An S3 line for `address` and `data` with its checksum.
std::string S3(uint32_t address, const std::vector<uint8_t>& data, int checksum_delta = 0) {
  // The count covers four address bytes, the data and the checksum byte: 16 data bytes give 21
  // (0x15).
  unsigned count = static_cast<unsigned>(data.size()) + 5;
  unsigned sum = count;
  char buf[8];
  std::string s = "S3";
  std::snprintf(buf, sizeof buf, "%02X", count);
  s += buf;
  for (int i = 3; i >= 0; --i) {
    unsigned b = (address >> (8 * i)) & 0xFF;
    sum += b;
    std::snprintf(buf, sizeof buf, "%02X", b);
    s += buf;
  }
  for (uint8_t b : data) {
    sum += b;
    // Data digits are lower case while the count and address are upper case, so every built line
    // mixes both cases.
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  // The checksum is the one's complement of the low byte of count plus address and data bytes. For
  // S3(0x2000, {}), 5 + 0x20 = 0x25 gives 0xDA; checksum_delta shifts it to make a bad line.
  std::snprintf(buf, sizeof buf, "%02X", (0xFF - (sum & 0xFF) + checksum_delta) & 0xFF);
  return s + buf;
}

std::vector<uint8_t> Bytes(std::size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  // Successive values from `first`, wrapping past 0xFF.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

TEST(SRecordParse, Table) {
  struct Case {
    const char* what;
    std::string line;
    int result;
  };
  const std::string full = S3(0x1000, Bytes(16, 0));  // count 0x15
  // "S3", two count digits, eight address digits, 32 data digits and two checksum digits make 46
  // characters.
  ASSERT_EQ(full.size(), 46u);
  std::string lower = full;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only the hex digits change case; the type letter stays upper case.
  lower[0] = 'S';
  // The header range is decided by the start address: 0xD0000 through 0xD0070 is passed over even
  // with a bad checksum, while 0xCFFFF and 0xD0071 are data.
  const Case cases[] = {
      {"count 5, no data bytes", S3(0x2000, {}), 0},
      {"count 21, 16 data bytes", full, 0},
      {"lower-case hex digits", lower, 0},
      {"count 4 is too small", "S30400001000", -1},
      {"count 22 is too large", S3(0x1000, Bytes(17, 0)), -1},
      {"line one character short", full.substr(0, 45), -1},
      {"line one character long", full + "0", -1},
      {"bad checksum", S3(0x1000, Bytes(4, 1), 1), -1},
      {"not a hex digit", S3(0x1000, Bytes(4, 1)).replace(14, 1, "G"), -1},
      {"S0 header line", "S00F000068656C6C6F202020202000003C", 1},
      {"S1", "S1130000285F245F2212226A000424290008237C2A", 1},
      {"S2", "S2080100000102030AEB", 1},
      {"S5", "S5030004F8", 1},
      {"S7", "S70500000000FA", 1},
      {"S9", "S9030000FC", 1},
      {"does not begin with S", "X3" + full.substr(2), -1},
      {"empty line", "", -1},
      {"S3 too short for a count", "S31", -1},
      {"header record at 0xD0000", S3(0xD0000, Bytes(16, 0)), 1},
      {"header record at 0xD0070, bad checksum too", S3(0xD0070, Bytes(4, 0), 3), 1},
      {"just below the header range", S3(0xCFFFF, Bytes(1, 0)), 0},
      {"just above the header range", S3(0xD0071, Bytes(1, 0)), 0},
  };
  for (const Case& c : cases) {
    SRecordData rec;
    EXPECT_EQ(ParseSRecord(c.line.data(), c.line.size(), &rec), c.result) << c.what;
  }

  SRecordData rec;
  std::string line = S3(0x12345678, {0xAA, 0xBB});
  ASSERT_EQ(ParseSRecord(line.data(), line.size(), &rec), 0);
  EXPECT_EQ(rec.address, 0x12345678u);
  ASSERT_EQ(rec.length, 2);
  EXPECT_EQ(rec.data[0], 0xAA);
  EXPECT_EQ(rec.data[1], 0xBB);
}

class SRecordFile : public qktest::FolderTest {
 protected:
  SRecordFile() : FolderTest("srec") {}
};

TEST_F(SRecordFile, ImageFillsGapsAndTakesRecordsInAnyOrder) {
  // CR LF and LF line ends mixed; header and other record types skipped.
  std::string text = "S00600004844521B\r\n" + S3(0x10010, {7, 8}) + "\r\n" + S3(0xD0000, Bytes(16, 0x40)) +
                     "\n" + S3(0x10000, {1, 2, 3}) + "\n" + S3(0x10001, {9}) + "\r\n" + "S70500010000F9\n";
  WriteAll(P("a.mot"), text);
  ASSERT_EQ(ConvertSRecordFile(P("a.mot"), P("a.bin")), 0);
  std::string expect(0x12, '\0');
  expect[0] = 1;
  expect[1] = 9;  // the later record wins
  expect[2] = 3;
  expect[0x10] = 7;
  expect[0x11] = 8;
  EXPECT_EQ(ReadAll(P("a.bin")), expect);
}

TEST_F(SRecordFile, HeaderRecordsKeptOnRequest) {
  // The header range is data when kept: the image then starts at 0xD0000,
  // and a file of header records alone converts.
  WriteAll(P("h.mot"), S3(0xD0000, {0x5A, 0x4F}) + "\r\n" + S3(0xD0070, {1}) + "\r\n" +
                           S3(0xD0080, {2}) + "\n");
  std::vector<uint8_t> image;
  // With kKeep the image starts at 0xD0000 and runs to 0xD0080, so its size is 0x81.
  ASSERT_EQ(ConvertSRecordImage(P("h.mot"), &image, SRecordHeader::kKeep), kSRecordOk);
  ASSERT_EQ(image.size(), 0x81u);
  EXPECT_EQ(image[0], 0x5A);
  EXPECT_EQ(image[1], 0x4F);
  EXPECT_EQ(image[0x70], 1);
  EXPECT_EQ(image[0x80], 2);
  // By default only the 0xD0080 record lies outside the header range, so the image is that one
  // byte.
  ASSERT_EQ(ConvertSRecordImage(P("h.mot"), &image), kSRecordOk);
  EXPECT_EQ(image, std::vector<uint8_t>{2});

  WriteAll(P("hdr.mot"), S3(0xD0000, {7}) + "\n");
  // A file whose only records are header records gives an empty image, which counts as bad unless
  // they are kept.
  EXPECT_EQ(ConvertSRecordFile(P("hdr.mot"), P("hdr.bin")), kSRecordBad);
  ASSERT_EQ(ConvertSRecordFile(P("hdr.mot"), P("hdr.bin"), SRecordHeader::kKeep), kSRecordOk);
  EXPECT_EQ(ReadAll(P("hdr.bin")), std::string(1, '\7'));
  EXPECT_EQ(ConvertSRecordImage(P("none.mot"), &image, SRecordHeader::kKeep), kSRecordMissing);
  // The image left over from the calls above is cleared when the source is missing.
  EXPECT_TRUE(image.empty());
}

TEST_F(SRecordFile, Failures) {
  // Missing source.
  EXPECT_EQ(ConvertSRecordFile(P("none.mot"), P("out")), kSRecordMissing);
  EXPECT_EQ(ConvertSRecordFile("", P("out")), kSRecordMissing);
  // Not readable as a file yet.
  ASSERT_EQ(::mkdir(P("dir.mot").c_str(), 0755), 0);
  // A folder in place of the source gives the busy code, not missing.
  EXPECT_EQ(ConvertSRecordFile(P("dir.mot"), P("out")), kSRecordBusy);
  // Only header records: an empty image.
  WriteAll(P("hdr.mot"), S3(0xD0000, Bytes(16, 0)) + "\r\n" + S3(0xD0010, Bytes(16, 0)) + "\r\n");
  EXPECT_EQ(ConvertSRecordFile(P("hdr.mot"), P("out")), kSRecordBad);
  // A bad line anywhere.
  WriteAll(P("bad.mot"), S3(0x100, {1}) + "\r\n" + "garbage\r\n" + S3(0x200, {2}) + "\r\n");
  EXPECT_EQ(ConvertSRecordFile(P("bad.mot"), P("out")), kSRecordBad);
  // A span that would need gigabytes is refused before anything is made.
  WriteAll(P("wide.mot"), S3(0x0, {1}) + "\n" + S3(0xFFFFFFF0, {2}) + "\n");
  // A span from 0 to 0xFFFFFFF1 exceeds kMaxSRecordImageSpan.
  EXPECT_EQ(ConvertSRecordFile(P("wide.mot"), P("out")), kSRecordBad);
  // Exactly the largest span is fine.
  WriteAll(P("max.mot"), S3(0x0, {1}) + "\n" + S3(kMaxSRecordImageSpan - 1, {2}) + "\n");
  EXPECT_EQ(ConvertSRecordFile(P("max.mot"), P("max.bin")), kSRecordOk);
  EXPECT_EQ(ReadAll(P("max.bin")).size(), kMaxSRecordImageSpan);
  // None of the failing calls above created the output file.
  EXPECT_FALSE(Exists(P("out")));
  // Output that cannot be created.
  WriteAll(P("ok.mot"), S3(0x100, {1}) + "\n");
  EXPECT_EQ(ConvertSRecordFile(P("ok.mot"), P("nofolder/out")), kSRecordBad);
}

TEST_F(SRecordFile, OverlongLinesAreCutAt255Characters) {
  // A long S0 line is passed over as a whole; a long S3 line is bad.
  std::string s0 = "S0" + std::string(400, 'A');
  WriteAll(P("long.mot"), s0 + "\r\n" + S3(0x100, {5}) + "\r\n");
  ASSERT_EQ(ConvertSRecordFile(P("long.mot"), P("long.bin")), kSRecordOk);
  EXPECT_EQ(ReadAll(P("long.bin")), std::string(1, '\5'));
  // Three hundred extra digits push the S3 line past the cut, and the converter reports it as bad.
  WriteAll(P("long3.mot"), S3(0x100, {5}) + std::string(300, '0') + "\n");
  EXPECT_EQ(ConvertSRecordFile(P("long3.mot"), P("long3.bin")), kSRecordBad);
}

}  // namespace
