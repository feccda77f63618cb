#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tesseldesk/engine/param_data.h"

// The terminal setting records: what the setup files and the setting codes
// carry, each record turned into bytes by EncodeSettingData
// (setting_encoder.h). Numbers are little-endian; texts are CP932 bytes,
// NUL-terminated, the rest of their field zero. A text is never cut: one that
// does not fit its field with its NUL is refused, so a record is either
// exact or not made at all.
namespace tesseldesk {

// Record types (the first 32-bit field of every record).
enum TermRecordType : int32_t {
  kTermCommonRecordType = 1,
  kTermConfigRecordType = 3,
  kRootCertRecordType = 4,
  kClientCertRecordType = 5,
  kPrivateKeyRecordType = 6,
};

// The wireless network settings (476 bytes):
//   0 type 1 | 4 zero[20] | 24 host IP | 40 subnet mask | 56 gateway (each
//   "%03d.%03d.%03d.%03d" in 16 bytes) | 72 SSID[66] | 138 u8 5 | 139 u8 2 |
//   140 zero[2] | 142 u16 65000, 65001, 65002, 65003 | 150 u8 2 | 151 zero |
//   152 u8 default WEP key (0-3) | 153 u8 key size of keys 1-4 (0, 5, 13) |
//   157 four 14-byte key slots | 213 zero[3] | 216 i32 Authority |
//   220 i32 Encrypt | 224 PSK[64] | 288 user id[33] | 321 password[155]
struct TermCommonRecord {
  static constexpr std::size_t kSize = 476;
  static constexpr std::size_t kAddressField = 16;
  static constexpr std::size_t kSsidField = 66;
  static constexpr std::size_t kKeySlot = 14;
  static constexpr std::size_t kPskField = 64;
  static constexpr std::size_t kUserIdField = 33;
  static constexpr std::size_t kPasswordField = 155;

  std::string host_ip;  // "%03d.%03d.%03d.%03d"
  std::string subnet;
  std::string gateway;
  std::string ssid;     // CP932
  uint8_t wep_key_no = 0;
  std::array<uint8_t, 4> wep_key_size{};
  // Slot contents: a text key's CP932 text, or a hexadecimal key's raw
  // bytes; at most 13 bytes, so a slot always ends in at least one zero.
  std::array<std::string, 4> wep_keys;
  int32_t authority = 0;
  int32_t encrypt = 0;
  std::string psk;       // CP932
  std::string user_id;   // CP932
  std::string password;  // CP932
};
using TermCommonBytes = std::array<uint8_t, TermCommonRecord::kSize>;

// The terminal's own address (16 bytes): 0 type 3 | 4 zero[8] | 12 the four
// address bytes in text order.
struct TermConfigRecord {
  static constexpr std::size_t kSize = 16;
  std::array<uint8_t, 4> term_ip{};
};
using TermConfigBytes = std::array<uint8_t, TermConfigRecord::kSize>;

// A certificate or key file (44 bytes plus the data): 0 i32 type (4-6) |
// 4 name[36] | 40 i32 data length n | 44 the n data bytes.
struct CertFileRecord {
  static constexpr std::size_t kHeaderSize = 44;
  static constexpr std::size_t kNameField = 36;
  int32_t type = 0;
  std::string name;  // ASCII
  std::string data;
};

// Field-by-field encoders. False (nothing written) when a text does not fit
// its field with its NUL or a key slot holds more than 13 bytes.
bool EncodeTermCommonRecord(const TermCommonRecord& record, TermCommonBytes* out);
TermConfigBytes EncodeTermConfigRecord(const TermConfigRecord& record);
// nullopt when the name does not fit or the data is longer than 2^31 - 1.
std::optional<std::vector<uint8_t>> EncodeCertFileRecord(const CertFileRecord& record);

// EncodeSettingData into a cleared 8192-byte buffer, as the setup files and
// the setting codes call it: the encoded bytes when the result lies in
// 1..kSettingDataMaxLength, else nullopt.
std::optional<std::string> EncodeSettingRecord(const uint8_t* record, std::size_t n);

// Two characters of a key text to one byte: the text is upper-cased; a
// text that is not exactly two characters long, or that holds a character
// other than 0-9 and A-F, gives 0; else first digit * 16 + second.
uint8_t HexPairToByte(std::string_view two);

// A dotted address as the record writes it: parsed with ParseIpAddress and
// written "%03d.%03d.%03d.%03d" ("10.0.0.1" -> "010.000.000.001");
// nullopt when it does not parse.
std::optional<std::string> NormalizeAddress(const std::string& text);

// The wireless record of the terminal-setup settings. nullopt when the
// settings hold a value the record cannot carry exactly: an address that
// does not parse, a text that does not fit its field or that CP932 cannot
// hold, a WEP key size other than 0, 5 or 13, a text key longer than 13
// bytes, or an Authority, Encrypt or default key number outside the values
// the pages offer (0-3, 0-1, 0-3).
std::optional<TermCommonRecord> BuildTermCommonRecord(const CParamData::CTermSetParam& param);
// The same, encoded (the document's BuildTermCommonRecord).
std::optional<TermCommonBytes> BuildTermCommonBytes(const CParamData::CTermSetParam& param);

// The terminal-address record of a dotted address text; nullopt when it
// does not parse.
std::optional<TermConfigRecord> BuildTermConfigRecord(const std::string& term_ip);

// The three certificate files of the security settings.
enum class CertKind { kClientCertificate, kRootCertificate, kPrivateKey };

struct CertKindInfo {
  CertKind kind;
  int32_t type;           // record type 4-6
  const char* base_name;  // "_client_certificate", ...
  const char* extension;  // of the name inside a setup-file record: ".der" or ".txt"
  std::string CParamData::CTermSetParam::*path;  // the setting naming the source file
};
const CertKindInfo& CertInfo(CertKind kind);

// Which certificate files an authentication method needs: the root
// certificate with WPA-PEAP (2) and WPA-TLS (3), the client certificate
// and the private key with WPA-TLS only.
bool AuthorityNeedsCert(int authority, CertKind kind);

// Reads a certificate source file whole, for a record that holds at most
// `limit` bytes of it.
enum class CertReadResult { kOk, kNotFound, kReadFailed, kTooLarge };
// kNotFound when the file cannot be opened or names a folder; kReadFailed on
// a read error; kTooLarge when it holds more than `limit` bytes (never cut).
CertReadResult ReadCertFile(const std::string& path, std::size_t limit, std::string* data);

}  // namespace tesseldesk
