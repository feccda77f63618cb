// The code-info file: header and record header bytes, CODE128 pieces and
// escapes, the file built step by step, and the print program run as a
// separate process (stand-in scripts).
#include "tesseldesk/engine/code_info_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/tempfile.h"
#include "platform/testing/files.h"
#include "tesseldesk/engine/print_program.h"

namespace tesseldesk {
namespace {

using qk::testing::ReadAll;
using qk::testing::WriteAll;

// Appends NULs to fill `size` bytes; the text must not be longer than `size`, or the subtraction
// wraps.
std::string Padded(const std::string& text, std::size_t size) { return text + std::string(size - text.size(), '\0'); }

// The 428-byte header: 18 magic bytes, the code kind as a little-endian 16-bit value at 18,
// title[130] at 20, 130 zero bytes at 150, time[42] at 280, version[22] at 322 and comment[84] at
// 344 (20+130+130+42+22+84 = 428).
TEST(CodeInfoFile, HeaderBytes) {
  CodeInfoHeader h;
  h.code_kind = kCodeKindCode128;
  h.title = "設定用バーコード(端末IP設定)";
  h.time_text = "2026/12/14 09:05:07";
  h.version_text = "3.2.0.15";
  h.comment = "ﾃｽﾄ comment";
  auto b = EncodeCodeInfoHeader(h);
  ASSERT_TRUE(b.has_value());
  const std::string s(b->begin(), b->end());
  ASSERT_EQ(s.size(), 428u);
  EXPECT_EQ(s.substr(0, 18), std::string("BCDCTRLR06\0\0\0\0\0\0\0\0", 18));
  EXPECT_EQ(s.substr(18, 2), std::string("\x0A\x00", 2));
  // CP932 of the title.
  EXPECT_EQ(s.substr(20, 130),
            Padded("\x90\xdd\x92\xe8\x97\x70\x83\x6f\x81\x5b\x83\x52\x81\x5b\x83\x68(\x92\x5b\x96\x96IP\x90\xdd\x92\xe8)",
                   130));
  EXPECT_EQ(s.substr(150, 130), std::string(130, '\0'));
  EXPECT_EQ(s.substr(280, 42), Padded("2026/12/14 09:05:07", 42));
  EXPECT_EQ(s.substr(322, 22), Padded("3.2.0.15", 22));
  EXPECT_EQ(s.substr(344, 84), Padded("\xC3\xBD\xC4 comment", 84));

  // 84 characters fill the comment field and leave no byte for the NUL, so the header is refused;
  // 83 characters fit.
  h.comment.assign(84, 'c');
  EXPECT_FALSE(EncodeCodeInfoHeader(h).has_value()) << "no room for the NUL";
  h.comment.assign(83, 'c');
  EXPECT_TRUE(EncodeCodeInfoHeader(h).has_value());
  // 23 characters need 24 bytes with the NUL, more than the 22-byte version field.
  h.version_text = "65535.65535.65535.65535";
  EXPECT_FALSE(EncodeCodeInfoHeader(h).has_value());
}

TEST(CodeInfoFile, RecordHeadersAndEndRecord) {
  auto b = EncodeCodeRecordHeader("IPアドレス    001", 300);
  ASSERT_TRUE(b.has_value());
  std::string s(b->begin(), b->end());
  EXPECT_EQ(s.substr(0, 130), Padded("IP\x83\x41\x83\x68\x83\x8C\x83\x58    001", 130));
  // Each record header is 138 bytes: title[130], four zero bytes, then the data length written
  // twice as little-endian 16 bits (300 = 0x012C gives 2C 01).
  EXPECT_EQ(s.substr(130), std::string("\0\0\0\0\x2C\x01\x2C\x01", 8));
  // With the end flag the title and length are ignored: 134 zero bytes and then FF FF.
  b = EncodeCodeRecordHeader("ignored", 12, true);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(std::string(b->begin(), b->end()), std::string(134, '\0') + std::string("\0\0\xFF\xFF", 4));
  // 0xFFFF is the value the end record carries, so it is refused as a data length.
  EXPECT_FALSE(EncodeCodeRecordHeader("t", 0xFFFF).has_value());
}

TEST(CodeInfoFile, Code128Escapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string("\0", 1), "~NUL"}, {"\x01", "~SOH"}, {"\x09", "~HT"}, {"\x0D", "~CR"},
      {"\x1B", "~ESC"},               {"\x1F", "~US"},  {"~", "~~"},     {"\x7F", "~DEL"},
      {" }", " }"},                   {"A~\x0D" "B", "A~~~CRB"},
  };
  // Control bytes become "~" plus their name, "~" itself is doubled, and printable ASCII passes
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(EscapeCode128(c.in), c.out) << c.out;
  // Any byte from 0x80 up makes the whole escape fail.
  EXPECT_FALSE(EscapeCode128("ok\x80").has_value());
}

TEST(CodeInfoFile, Code128PiecesAndQrRecords) {
  // 15 bytes: one record with the plain title.
  std::string fifteen = "ABCDEFGHIJKLMNO";
  // Each CODE128 piece is prefixed with six digits: piece number, piece count, and the last
  // argument, each in two digits; a single piece keeps the plain title.
  auto r = MakeCodeRecords(fifteen, "IP", kCodeKindCode128, 3);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].title, "IP");
  EXPECT_EQ((*r)[0].data, "010103" + fifteen);

  // 16 bytes: two pieces, the second holding one byte.
  r = MakeCodeRecords(fifteen + "~", "IP", kCodeKindCode128, 3);
  // The record is split into 15-byte pieces before escaping, so the lone "~" lands in the second
  // piece and only there becomes "~~".
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].title, "IP No.1");
  EXPECT_EQ((*r)[0].data, "010203" + fifteen);
  EXPECT_EQ((*r)[1].title, "IP No.2");
  EXPECT_EQ((*r)[1].data, "020203~~");

  // The 16th piece of a long record begins with "10"; the last is short.
  std::string long_record(16 * 15 + 4, 'x');
  // 244 bytes give 16 full pieces plus one of 4; byte 225 is the first byte of piece index 15, so
  // that piece starts with the escaped CR.
  long_record[15 * 15] = '\x0D';
  r = MakeCodeRecords(long_record, "T", kCodeKindCode128, 4);
  ASSERT_EQ(r->size(), 17u);
  // Piece numbers are hexadecimal: the 16th piece is "10" and the count of 17 is "11".
  EXPECT_EQ((*r)[15].data, "101104~CR" + std::string(14, 'x'));
  EXPECT_EQ((*r)[16].data, "111104xxxx");

  // A QR record takes the data whole in one record, with no prefix and no splitting.
  r = MakeCodeRecords(long_record, "T", kCodeKindQr, 4);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].data, long_record);
  // An unknown code kind and non-ASCII CODE128 data are both refused.
  EXPECT_FALSE(MakeCodeRecords(fifteen, "T", 11, 1).has_value());
  EXPECT_FALSE(MakeCodeRecords("\x80xxxxxxxxx", "T", kCodeKindCode128, 1).has_value());
}

class CodeInfo : public ::testing::Test {
 protected:
  qk::ScopedTempDir dir_{"codeinfo"};
  std::string path_ = dir_.path() + "/TesselCodeInfo.dat";
  CCodeInfoFile file_{path_};
};

TEST_F(CodeInfo, FileIsHeaderRecordsAndEndRecord) {
  // A longer file already at the path must be replaced, so the size check below would fail if it
  // were only overwritten in place.
  WriteAll(path_, std::string(2000, 'z'));  // a longer file of an earlier run
  CodeInfoHeader h;
  h.title = "T";
  ASSERT_TRUE(file_.WriteHeader(h));
  ASSERT_TRUE(file_.AppendRecords("0123456789ABCDEF", "R", kCodeKindCode128, 1));
  ASSERT_TRUE(file_.AppendRecords("QR-DATA", "Q", kCodeKindQr, 1));
  ASSERT_TRUE(file_.AppendEndRecord());
  const std::string s = ReadAll(path_);
  // Header 428, then each record is its 138-byte header plus data: pieces of 21 ("010201" + 15
  // bytes) and 7 bytes, the 7-byte QR record, and the 138-byte end record.
  ASSERT_EQ(s.size(), 428u + (138 + 21) + (138 + 7) + (138 + 7) + 138);
  EXPECT_EQ(s.substr(0, 428), [] {
    // The header written from a default header with only a title matches one encoded with
    // kCodeKindQr and empty texts.
    auto b = EncodeCodeInfoHeader(CodeInfoHeader{kCodeKindQr, "T", "", "", "", ""});
    return std::string(b->begin(), b->end());
  }());
  std::size_t at = 428;
  EXPECT_EQ(s.substr(at, 1), "R");
  // 0x15 is the 21-byte data length of the first piece, written twice.
  EXPECT_EQ(s.substr(at + 134, 4), std::string("\x15\0\x15\0", 4));
  EXPECT_EQ(s.substr(at + 138, 21), "010201" "0123456789ABCDE");
  at += 138 + 21;
  EXPECT_EQ(s.substr(at + 138, 7), "020201F");
  at += 138 + 7;
  EXPECT_EQ(s.substr(at + 138, 7), "QR-DATA");
  at += 138 + 7;
  // The end record's last two bytes are FF FF.
  EXPECT_EQ(s.substr(at + 136, 2), "\xFF\xFF");

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(file_.Remove());
  EXPECT_NE(::access(path_.c_str(), F_OK), 0);
  // Removing a file that does not exist still counts as success.
  EXPECT_TRUE(file_.Remove()) << "no file is fine";
}

TEST_F(CodeInfo, ALinkAtThePathIsReplacedNotFollowed) {
  const std::string victim = dir_.path() + "/victim";
  WriteAll(victim, "keep");
  // A symbolic link at the target path must be replaced by a new regular file; the file it points
  // to keeps its contents.
  ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0);
  ASSERT_TRUE(file_.WriteHeader(CodeInfoHeader{}));
  EXPECT_EQ(ReadAll(victim), "keep");
  EXPECT_EQ(ReadAll(path_).size(), 428u);
}

TEST_F(CodeInfo, RefusedRecordLeavesWhatWasWritten) {
  ASSERT_TRUE(file_.WriteHeader(CodeInfoHeader{}));
  // Refused data (non-ASCII) and a refused code kind add no bytes, so the file stays at the
  // 428-byte header.
  EXPECT_FALSE(file_.AppendRecords("\x90xxxxxxxxx", "R", kCodeKindCode128, 1));
  EXPECT_FALSE(file_.AppendRecords("xxxxxxxxxx", "R", 0, 1));
  EXPECT_EQ(ReadAll(path_).size(), 428u);
}

// Stand-in print programs: scripts named TesselBcdCtrl in a folder of their
// own that record their arguments and end with a chosen code.
class PrintProgram : public ::testing::Test {
 protected:
  // Writes a shell script named TesselBcdCtrl into the test folder and makes it executable; the
  // runner is pointed at that folder.
  void Install(const std::string& body) {
    const std::string program = dir_.path() + "/TesselBcdCtrl";
    WriteAll(program, "#!/bin/sh\n" + body);
    ::chmod(program.c_str(), 0755);
  }
  qk::ScopedTempDir dir_{"printer"};
  std::string args_ = dir_.path() + "/args";
};

TEST_F(PrintProgram, ExitCodeOneIsSuccessAndArgumentsArriveWhole) {
  struct Case {
    const char* body;
    PrintRunResult expected;
  } cases[] = {
      {"exit 1\n", PrintRunResult::kSucceeded},
      {"exit 0\n", PrintRunResult::kFailed},
      {"exit 2\n", PrintRunResult::kFailed},
      {"kill -9 $$\n", PrintRunResult::kFailed},
  };
  const std::string code_file = dir_.path() + "/a dir/Tessel Code\"Info\".dat";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The script writes each argument followed by "|" to the args file, so a split or requoted
    // argument would show up in the comparison.
    Install("printf '%s|' \"$@\" > '" + args_ + "'\n" + c.body);
    CPrintProgramRunner runner(dir_.path());
    // Only exit code 1 counts as success; 0, 2 and death by a signal all give kFailed, and the
    // path with spaces and quotes must arrive as one argument.
    EXPECT_EQ(runner.Run(kPrintOption, code_file), c.expected);
    EXPECT_EQ(ReadAll(args_), "-BCDPRINT|" + code_file + "|");
  }
}

TEST_F(PrintProgram, WaitsForTheEndWhilePumping) {
  Install("sleep 0.3\nexit 1\n");
  std::atomic<int> pumps{0};
  // The script runs about 0.3 s; Run must call the pump callback while waiting, so the count is
  // above zero.
  EXPECT_EQ(CPrintProgramRunner(dir_.path()).Run(kPrintPreviewOption, "x", [&] { ++pumps; }),
            PrintRunResult::kSucceeded);
  EXPECT_GT(pumps.load(), 0);
}

TEST_F(PrintProgram, MissingOrNotRunnableFailsToStart) {
  EXPECT_EQ(CPrintProgramRunner(dir_.path()).Run(kPrintOption, "x"), PrintRunResult::kStartFailed);
  // A file that exists but is not executable fails to start just like a missing one.
  WriteAll(dir_.path() + "/TesselBcdCtrl", "#!/bin/sh\nexit 1\n");  // not executable
  EXPECT_EQ(CPrintProgramRunner(dir_.path()).Run(kPrintOption, "x"), PrintRunResult::kStartFailed);
}

}  // namespace
}  // namespace tesseldesk
