// The terminal setting records: field offsets, the key slots, the texts that
// are refused rather than cut, and the certificate file reader.
#include "tesseldesk/engine/term_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/tempfile.h"
#include "platform/testing/files.h"

namespace tesseldesk {
namespace {

using Param = CParamData::CTermSetParam;

// Copies the bytes including NULs, so the comparisons also check the zero padding.
std::string Field(const TermCommonBytes& b, std::size_t offset, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(b.data()) + offset, size);
}
// A text field's expected bytes: the text and zeros to the field's end.
std::string Padded(const std::string& text, std::size_t size) { return text + std::string(size - text.size(), '\0'); }

// Key 0 is entered in hex, keys 1 and 3 as text, and key 2 has size 0, so its text must have no
// effect.
Param TypicalParam() {
  Param p;
  p.SSID = "OFFICE-AP 2";
  p.HostIP = "10.0.0.1";
  p.HostSubnet = "255.255.255.0";
  p.HostGateway = "192.168.1.10";
  p.WEP_KeyNo = 2;
  p.WEP_KeySize = {13, 13, 0, 5};
  p.WEP_KeyInpMode = {1, 0, 0, 0};
  p.WEP_Key = {"000102030405060708090a0B0c", "ABCDEFGHIJKLM", "ignored", "key-5"};
  p.Authority = 1;
  p.Encrypt = 1;
  p.PSK = "pre-shared phrase";
  p.UserID = "operator";
  p.Password = "secret";
  return p;
}

// Walks the whole record field by field at fixed offsets.
TEST(TermCommonRecord, EveryFieldAtItsOffset) {
  auto bytes = BuildTermCommonBytes(TypicalParam());
  ASSERT_TRUE(bytes.has_value());
  const TermCommonBytes& b = *bytes;
  EXPECT_EQ(Field(b, 0, 4), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(Field(b, 4, 20), std::string(20, '\0'));
  // Each address is written as three-digit zero-padded octets in a 16-byte field.
  EXPECT_EQ(Field(b, 24, 16), Padded("010.000.000.001", 16));
  EXPECT_EQ(Field(b, 40, 16), Padded("255.255.255.000", 16));
  EXPECT_EQ(Field(b, 56, 16), Padded("192.168.001.010", 16));
  EXPECT_EQ(Field(b, 72, 66), Padded("OFFICE-AP 2", 66));
  EXPECT_EQ(Field(b, 138, 14), std::string("\x05\x02\0\0\xE8\xFD\xE9\xFD\xEA\xFD\xEB\xFD\x02\0", 14));
  // Byte 152 holds WEP_KeyNo as given.
  EXPECT_EQ(b[152], 2) << "default key";
  // The key sizes are one byte each, in slot order.
  EXPECT_EQ(Field(b, 153, 4), std::string("\x0D\x0D\x00\x05", 4));
  // Key 1, hexadecimal: 13 raw bytes and a zero; key 2, text: 13 characters
  // and the NUL; key 3 of size 0 stays zero whatever its text; key 4, text.
  EXPECT_EQ(Field(b, 157, 14), std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x00", 14));
  // Each key slot is 14 bytes wide, starting at offset 157.
  EXPECT_EQ(Field(b, 171, 14), Padded("ABCDEFGHIJKLM", 14));
  EXPECT_EQ(Field(b, 185, 14), std::string(14, '\0'));
  EXPECT_EQ(Field(b, 199, 14), Padded("key-5", 14));
  EXPECT_EQ(Field(b, 213, 3), std::string(3, '\0'));
  // Authority and Encrypt are each written as 4-byte little-endian values.
  EXPECT_EQ(Field(b, 216, 8), std::string("\x01\0\0\0\x01\0\0\0", 8));
  // PSK, user id and password have 64-, 33- and 155-byte fields, and each text is followed by
  // NULs.
  EXPECT_EQ(Field(b, 224, 64), Padded("pre-shared phrase", 64));
  EXPECT_EQ(Field(b, 288, 33), Padded("operator", 33));
  EXPECT_EQ(Field(b, 321, 155), Padded("secret", 155));
}

// Every text must leave room for a NUL, so each limit is its field size minus one, for example 65
// for the 66-byte SSID.
TEST(TermCommonRecord, TextsAtTheirLimitFitAndLongerOnesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Param&)> set;
    bool fits;
  } cases[] = {
      {"SSID 65", [](Param& p) { p.SSID.assign(65, 'S'); }, true},
      {"SSID 66", [](Param& p) { p.SSID.assign(66, 'S'); }, false},
      {"PSK 63", [](Param& p) { p.PSK.assign(63, 'p'); }, true},
      {"PSK 64", [](Param& p) { p.PSK.assign(64, 'p'); }, false},
      {"user id 32", [](Param& p) { p.UserID.assign(32, 'u'); }, true},
      {"user id 33", [](Param& p) { p.UserID.assign(33, 'u'); }, false},
      {"password 154", [](Param& p) { p.Password.assign(154, 'w'); }, true},
      {"password 155", [](Param& p) { p.Password.assign(155, 'w'); }, false},
      {"text key 14", [](Param& p) { p.WEP_Key[1].assign(14, 'k'); }, false},
      {"unused key of any length", [](Param& p) { p.WEP_Key[2].assign(300, 'k'); }, true},
      {"hex key too short: zero bytes", [](Param& p) { p.WEP_Key[0] = "01"; }, true},
      {"key size 7", [](Param& p) { p.WEP_KeySize[3] = 7; }, false},
      {"key size 13 + 256", [](Param& p) { p.WEP_KeySize[3] = 13 + 256; }, false},
      {"host address 1.2.3", [](Param& p) { p.HostIP = "1.2.3"; }, false},
      {"gateway 1.2.3.256", [](Param& p) { p.HostGateway = "1.2.3.256"; }, false},
      {"authority 4", [](Param& p) { p.Authority = 4; }, false},
      {"encrypt -1", [](Param& p) { p.Encrypt = -1; }, false},
      {"default key 4", [](Param& p) { p.WEP_KeyNo = 4; }, false},
      {"PSK of 63 ASCII and a half-width kana", [](Param& p) { p.PSK = std::string(63, 'a') + "ｱ"; }, false},
      {"PSK of 62 ASCII and a half-width kana",
       [](Param& p) { p.PSK = std::string(62, 'a') + "ｱ"; }, true},
      {"password with a character CP932 lacks", [](Param& p) { p.Password = "pass\xF0\x9F\x98\x80"; }, false},
  };
  // Each case starts from the typical values, so only one field differs.
  for (const auto& c : cases) {
    Param p = TypicalParam();
    c.set(p);
    EXPECT_EQ(BuildTermCommonBytes(p).has_value(), c.fits) << c.what;
  }
}

// Exactly two hex digits of either case give a byte, for example "A0" = 10*16 = 160. Any other
// text gives 0.
TEST(TermCommonRecord, HexPairs) {
  struct Case {
    const char* text;
    int byte;
  } cases[] = {{"00", 0}, {"0a", 10}, {"A0", 160}, {"fF", 255}, {"7e", 126},
               {"0", 0},  {"000", 0}, {"0g", 0},   {"", 0},     {" 1", 0}};
  for (const auto& c : cases) EXPECT_EQ(HexPairToByte(c.text), c.byte) << c.text;
}

// Header value 3 is followed by eight zero bytes and then the four octets in text order: 192, 168,
// 0, 254.
TEST(TermConfigRecord, AddressBytesInTextOrder) {
  auto r = BuildTermConfigRecord("192.168.0.254");
  ASSERT_TRUE(r.has_value());
  TermConfigBytes b = EncodeTermConfigRecord(*r);
  EXPECT_EQ(std::string(b.begin(), b.end()), std::string("\x03\0\0\0\0\0\0\0\0\0\0\0\xC0\xA8\x00\xFE", 16));
  // A text that does not parse as an address yields no record.
  EXPECT_FALSE(BuildTermConfigRecord("192.168.0").has_value());
  EXPECT_FALSE(BuildTermConfigRecord("terminal-7").has_value());
}

// The header is a 4-byte type, a 36-byte name and a 4-byte data length, 44 bytes in all, followed
// by the data itself.
TEST(CertFileRecord, HeaderAndData) {
  CertFileRecord r{kRootCertRecordType, "_root_certificate.der", "DATA\x01"};
  auto b = EncodeCertFileRecord(r);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->size(), 44u + 5);
  std::string s(b->begin(), b->end());
  EXPECT_EQ(s.substr(0, 4), std::string("\x04\0\0\0", 4));
  EXPECT_EQ(s.substr(4, 36), Padded("_root_certificate.der", 36));
  EXPECT_EQ(s.substr(40, 4), std::string("\x05\0\0\0", 4));
  EXPECT_EQ(s.substr(44), "DATA\x01");
  // A 36-character name leaves no room for its NUL, so the record is refused.
  r.name.assign(36, 'n');
  EXPECT_FALSE(EncodeCertFileRecord(r).has_value());
}

// The size limit is inclusive: 100 bytes fits, and an empty file is still kOk.
TEST(CertFileRecord, SourceFileIsReadWholeOrRefused) {
  qk::ScopedTempDir dir("cert");
  const std::string file = dir.path() + "/c.der";
  std::string data;

  qk::testing::WriteAll(file, std::string(100, 'x'));
  EXPECT_EQ(ReadCertFile(file, 100, &data), CertReadResult::kOk);
  EXPECT_EQ(data, std::string(100, 'x'));
  qk::testing::WriteAll(file, "");
  EXPECT_EQ(ReadCertFile(file, 100, &data), CertReadResult::kOk);
  EXPECT_TRUE(data.empty());

  qk::testing::WriteAll(file, std::string(101, 'x'));
  EXPECT_EQ(ReadCertFile(file, 100, &data), CertReadResult::kTooLarge);
  // A file over the limit leaves data empty, so no part of it is stored.
  EXPECT_TRUE(data.empty()) << "a file that does not fit is never cut";

  EXPECT_EQ(ReadCertFile(dir.path() + "/missing.der", 100, &data), CertReadResult::kNotFound);
  // A directory counts as not found, the same as a missing file.
  EXPECT_EQ(ReadCertFile(dir.path(), 100, &data), CertReadResult::kNotFound) << "a folder";
}

}  // namespace
}  // namespace tesseldesk
