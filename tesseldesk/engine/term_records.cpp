/*
 * Builds the fixed-layout records carried by the terminal setup files and encodes them.
 * BuildTermCommonRecord converts and checks the terminal-setup setting and confirms, by a trial
 * encoding, that every field fits. EncodeTermCommonRecord lays the record out field by field with
 * ByteWriter, and the static_asserts tie that layout to the declared sizes. The config and
 * certificate records follow the same pattern. EncodeSettingRecord turns any of them into the file
 * string through EncodeSettingData. ReadCertFile supplies certificate bytes within a caller's
 * limit.
 */
#include "tesseldesk/engine/term_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/byte_fields.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "tesseldesk/engine/setting_encoder.h"
#include "tesseldesk/engine/term_names.h"

namespace tesseldesk {
namespace {

// The record's constants: the terminals take them as they stand.
constexpr uint8_t kConstByte138 = 5;
constexpr uint8_t kConstByte139 = 2;
constexpr uint16_t kConstPorts[] = {65000, 65001, 65002, 65003};
constexpr uint8_t kConstByte150 = 2;
constexpr std::size_t kMaxKeyBytes = 13;

// The fields of TermCommonRecord in order, and the sizes of the others.
constexpr std::size_t kCommonFieldSizes[] = {
    4, 20, TermCommonRecord::kAddressField, TermCommonRecord::kAddressField, TermCommonRecord::kAddressField,
    TermCommonRecord::kSsidField, 1, 1, 2, 2 * 4, 1, 1, 1, 4, 4 * TermCommonRecord::kKeySlot, 3, 4, 4,
    TermCommonRecord::kPskField, TermCommonRecord::kUserIdField, TermCommonRecord::kPasswordField};
// A recursive constexpr sum, so the field list is checked at compile time: a field added to the
// encoder must also go into kCommonFieldSizes, or the build fails.
constexpr std::size_t Sum(const std::size_t* p, std::size_t n) { return n == 0 ? 0 : *p + Sum(p + 1, n - 1); }
static_assert(Sum(kCommonFieldSizes, std::size(kCommonFieldSizes)) == TermCommonRecord::kSize);
static_assert(4 + 8 + 4 == TermConfigRecord::kSize);
static_assert(4 + CertFileRecord::kNameField + 4 == CertFileRecord::kHeaderSize);

// A key slot: its bytes, then zeros (at most 13 bytes, so one zero at least).
bool KeySlot(qk::ByteWriter& w, const std::string& key) {
  // A key longer than 13 bytes fails rather than being cut.
  if (key.size() > kMaxKeyBytes) return false;
  w.Bytes(key);
  w.Zeros(TermCommonRecord::kKeySlot - key.size());
  return true;
}

// A text field: the text, its NUL and zeros; false when the NUL has no room.
bool Text(qk::ByteWriter& w, const std::string& text, std::size_t field) {
  // The length check comes first, so a text of exactly `field` bytes fails without anything being
  // written.
  return text.size() < field && w.FixedString(text, field);
}

std::optional<std::string> Cp932(const std::string& utf8) { return qk::cp::Utf8ToCp932(utf8); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool EncodeTermCommonRecord(const TermCommonRecord& r, TermCommonBytes* out) {
  qk::ByteWriter w;
  w.I32LE(kTermCommonRecordType);
  w.Zeros(20);
  // The write order must match kCommonFieldSizes; the first field that fails stops the encoding,
  // and *out is untouched.
  bool ok = Text(w, r.host_ip, TermCommonRecord::kAddressField) &&
            Text(w, r.subnet, TermCommonRecord::kAddressField) &&
            Text(w, r.gateway, TermCommonRecord::kAddressField) && Text(w, r.ssid, TermCommonRecord::kSsidField);
  if (!ok) return false;
  w.U8(kConstByte138);
  w.U8(kConstByte139);
  w.Zeros(2);
  for (uint16_t port : kConstPorts) w.U16LE(port);
  w.U8(kConstByte150);
  w.Zeros(1);
  w.U8(r.wep_key_no);
  for (uint8_t size : r.wep_key_size) w.U8(size);
  for (const std::string& key : r.wep_keys)
    if (!KeySlot(w, key)) return false;
  w.Zeros(3);
  w.I32LE(r.authority);
  w.I32LE(r.encrypt);
  ok = Text(w, r.psk, TermCommonRecord::kPskField) && Text(w, r.user_id, TermCommonRecord::kUserIdField) &&
       Text(w, r.password, TermCommonRecord::kPasswordField);
  // The final size check makes sure the copy fills *out exactly and never runs past it.
  if (!ok || w.size() != TermCommonRecord::kSize) return false;
  std::copy(w.data().begin(), w.data().end(), out->begin());
  return true;
}

TermConfigBytes EncodeTermConfigRecord(const TermConfigRecord& r) {
  qk::ByteWriter w;
  w.I32LE(kTermConfigRecordType);
  w.Zeros(8);
  w.Bytes(r.term_ip.data(), r.term_ip.size());
  TermConfigBytes out{};
  std::copy(w.data().begin(), w.data().end(), out.begin());
  return out;
}

std::optional<std::vector<uint8_t>> EncodeCertFileRecord(const CertFileRecord& r) {
  // The length field is a signed 32-bit value, so larger data cannot be stored.
  if (r.data.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  qk::ByteWriter w;
  w.I32LE(r.type);
  if (!Text(w, r.name, CertFileRecord::kNameField)) return std::nullopt;
  w.I32LE(static_cast<int32_t>(r.data.size()));
  w.Bytes(r.data);
  return w.Take();
}

std::optional<std::string> EncodeSettingRecord(const uint8_t* record, std::size_t n) {
  // The encoder returns -2 when n + 5 exceeds this capacity, so a record above 8187 bytes never
  // encodes here.
  constexpr int kCapacity = 8192;
  if (n > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::vector<unsigned char> out(kCapacity, 0);
  int result = EncodeSettingData(record, static_cast<int>(n), out.data(), kCapacity);
  if (result < 1 || result > kSettingDataMaxLength) return std::nullopt;
  return std::string(out.begin(), out.begin() + result);
}

uint8_t HexPairToByte(std::string_view two) {
  // Any malformed pair, including a single character, gives 0 instead of an error.
  if (two.size() != 2) return 0;
  int hi = HexDigit(two[0]);
  int lo = HexDigit(two[1]);
  if (hi < 0 || lo < 0) return 0;
  return static_cast<uint8_t>(hi * 16 + lo);
}

std::optional<std::string> NormalizeAddress(const std::string& text) {
  IpOctets o;
  if (!ParseIpAddress(text, &o)) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03d.%03d.%03d.%03d", o.a, o.b, o.c, o.d);
  return std::string(buf);
}

std::optional<TermCommonRecord> BuildTermCommonRecord(const CParamData::CTermSetParam& p) {
  TermCommonRecord r;
  auto host = NormalizeAddress(p.HostIP);
  auto subnet = NormalizeAddress(p.HostSubnet);
  auto gateway = NormalizeAddress(p.HostGateway);
  auto ssid = Cp932(p.SSID);
  if (!host || !subnet || !gateway || !ssid) return std::nullopt;
  r.host_ip = *host;
  r.subnet = *subnet;
  r.gateway = *gateway;
  r.ssid = *ssid;
  // Each value is range-checked here, before the narrowing casts below.
  if (p.WEP_KeyNo < 0 || p.WEP_KeyNo > 3 || p.Authority < 0 || p.Authority > 3 || p.Encrypt < 0 || p.Encrypt > 1)
    return std::nullopt;
  r.wep_key_no = static_cast<uint8_t>(p.WEP_KeyNo);
  for (std::size_t k = 0; k < 4; ++k) {
    const int size = p.WEP_KeySize[k];
    if (size != 0 && size != 5 && size != 13) return std::nullopt;
    r.wep_key_size[k] = static_cast<uint8_t>(size);
    if (size == 0) continue;
    auto key = Cp932(p.WEP_Key[k]);
    if (!key) return std::nullopt;
    // Input mode 0 stores the key text as it is; any other mode reads it as hexadecimal pairs.
    if (p.WEP_KeyInpMode[k] == 0) {
      if (key->size() > kMaxKeyBytes) return std::nullopt;
      r.wep_keys[k] = *key;
    } else {
      // Byte j from the characters at 2j and 2j+1; a text too short for a
      // pair gives 0 for it.
      std::string raw(static_cast<std::size_t>(size), '\0');
      for (std::size_t j = 0; j < raw.size(); ++j) {
        // For example, key "ABC" with size 5 gives 0xAB, then 0 for the lone "C", then three
        // zeros.
        std::string_view pair = 2 * j < key->size() ? std::string_view(*key).substr(2 * j, 2) : std::string_view();
        raw[j] = static_cast<char>(HexPairToByte(pair));
      }
      r.wep_keys[k] = raw;
    }
  }
  r.authority = p.Authority;
  r.encrypt = p.Encrypt;
  auto psk = Cp932(p.PSK);
  auto user = Cp932(p.UserID);
  auto password = Cp932(p.Password);
  if (!psk || !user || !password) return std::nullopt;
  r.psk = *psk;
  r.user_id = *user;
  r.password = *password;
  // The trial encoding rejects a text too long for its field, so a record returned here always
  // encodes.
  TermCommonBytes probe;
  if (!EncodeTermCommonRecord(r, &probe)) return std::nullopt;
  return r;
}

std::optional<TermCommonBytes> BuildTermCommonBytes(const CParamData::CTermSetParam& param) {
  auto r = BuildTermCommonRecord(param);
  TermCommonBytes out{};
  if (!r || !EncodeTermCommonRecord(*r, &out)) return std::nullopt;
  return out;
}

std::optional<TermConfigRecord> BuildTermConfigRecord(const std::string& term_ip) {
  IpOctets o;
  if (!ParseIpAddress(term_ip, &o)) return std::nullopt;
  TermConfigRecord r;
  r.term_ip = {o.a, o.b, o.c, o.d};
  return r;
}

const CertKindInfo& CertInfo(CertKind kind) {
  using P = CParamData::CTermSetParam;
  static const CertKindInfo kInfo[] = {
      {CertKind::kClientCertificate, kClientCertRecordType, "_client_certificate", ".der", &P::ClientCertificate},
      {CertKind::kRootCertificate, kRootCertRecordType, "_root_certificate", ".der", &P::RootCertificate},
      {CertKind::kPrivateKey, kPrivateKeyRecordType, "_private_key", ".txt", &P::SecretKey},
  };
  // The table is indexed by the enum's value, so its rows must stay in the enum's order.
  return kInfo[static_cast<int>(kind)];
}

bool AuthorityNeedsCert(int authority, CertKind kind) {
  // The root certificate is needed for authority 2 and 3; the client certificate and private key
  // only for 3.
  return kind == CertKind::kRootCertificate ? authority == 2 || authority == 3 : authority == 3;
}

CertReadResult ReadCertFile(const std::string& path, std::size_t limit, std::string* data) {
  data->clear();
  // c_str would end the path at an embedded NUL and open a different file, so such a path counts
  // as not found.
  if (path.find('\0') != std::string::npos) return CertReadResult::kNotFound;
  // O_NONBLOCK keeps open from waiting on a FIFO. fstat then refuses a folder, which a read-only
  // open accepts.
  qk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return CertReadResult::kNotFound;
  // One byte more than the record holds tells a file that is too large.
  std::string buf(limit + 1, '\0');
  ssize_t n = qk::fileio::ReadFull(fd.get(), buf.data(), buf.size());
  if (n < 0) return CertReadResult::kReadFailed;
  // A file of exactly `limit` bytes is accepted; only a read of limit + 1 bytes is too large.
  if (static_cast<std::size_t>(n) > limit) return CertReadResult::kTooLarge;
  buf.resize(static_cast<std::size_t>(n));
  *data = std::move(buf);
  return CertReadResult::kOk;
}

}  // namespace tesseldesk
