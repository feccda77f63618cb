/*
 * Implements CAPPInfo, a fixed-size application identity whose text fields are zero-padded CP932
 * byte arrays. The constructors fill those fields through CopyTextField, which never splits a
 * double-byte character. SetInvalid and IsInvalid define the invalid state that the getters check
 * before returning anything. ToString and FromString turn an identity into "name title vX.YY" text
 * and back; FromString takes the type from the name's extension and leaves the model unknown.
 * Equality compares names without regard to ASCII case, while IsEqualWithoutFilename ignores name,
 * type and model.
 */
#include "raptlib/app_info.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/codepage.h"
#include "raptlib/text_scan.h"

namespace {

// The type a name's extension gives in the text form: "xho" 1, "sb3" 2,
// anything else, and any name of fewer than 6 characters, 0.
int TypeFromName(std::string_view name) {
  // A name under 6 characters is always type 0, so "a.xho" (5 characters) counts as SB2.
  if (name.size() < 6) return AppTypeSB2;
  if (rapttext::EndsWithNoCase(name, "xho")) return AppTypeXho;
  if (rapttext::EndsWithNoCase(name, "sb3")) return AppTypeSB3;
  return AppTypeSB2;
}

}  // namespace

int CompareNoCaseCp932(const char* a, const char* b) { return qk::cp::CompareNoCaseCp932(a, b); }

void CopyTextField(char* field, std::size_t size, const char* text) {
  std::memset(field, 0, size);
  if (text == nullptr || size == 0) return;
  // strnlen stops at size - 1, so text[n] is non-zero only when the text was cut: with size 62, a
  // 70-byte text gives n 61, which drops to 60 if byte 61 would be a lone lead byte.
  std::size_t n = ::strnlen(text, size - 1);
  // A cut must not leave a lone lead byte at the end.
  if (text[n] != '\0' && qk::cp::HasTruncatedLeadByte(std::string_view(text, n))) --n;
  std::memcpy(field, text, n);
}

CAPPInfo::CAPPInfo() { SetInvalid(); }

CAPPInfo::CAPPInfo(const char* filename, int type, const char* title, const unsigned char* version,
                   int model) {
  CopyTextField(filename_, sizeof filename_, filename);
  CopyTextField(title_, sizeof title_, title);
  major_ = version ? version[0] : 0xFF;
  minor_ = version ? version[1] : 0xFF;
  type_ = type;
  model_ = model;
}

CAPPInfo::CAPPInfo(const char* filename, int type, const char* title, int version) {
  // For example, version 258 (0x0102) splits into major 1 and minor 2.
  const unsigned char bytes[2] = {static_cast<unsigned char>((version >> 8) & 0xFF),
                                  static_cast<unsigned char>(version & 0xFF)};
  *this = CAPPInfo(filename, type, title, bytes, ModelUnknown);
}

void CAPPInfo::SetInvalid() {
  std::memset(filename_, 0, sizeof filename_);
  std::memset(title_, 0, sizeof title_);
  major_ = 0xFF;
  minor_ = 0xFF;
  type_ = AppTypeInvalid;
  model_ = ModelUnknown;
}

bool CAPPInfo::IsInvalid() const {
  return filename_[0] == '\0' && title_[0] == '\0' && major_ == 0xFF && minor_ == 0xFF;
}

const char* CAPPInfo::GetFilename() const { return IsInvalid() ? nullptr : filename_; }

const char* CAPPInfo::GetTitle() const { return IsInvalid() ? nullptr : title_; }

int CAPPInfo::GetVersion() const { return IsInvalid() ? 0 : major_ * 256 + minor_; }

char* CAPPInfo::GetVersion(char* buffer) const {
  if (buffer == nullptr) return nullptr;
  if (IsInvalid()) {
    buffer[0] = '\0';
    return nullptr;
  }
  // Modulo 100 keeps each part to two digits, so at most "99.99" plus its zero fills the 6 bytes;
  // major 1 and minor 5 give "1.05".
  std::snprintf(buffer, 6, "%d.%02d", major_ % 100, minor_ % 100);
  return buffer;
}

bool CAPPInfo::IsEqualWithoutFilename(const CAPPInfo& other) const {
  return std::strncmp(title_, other.title_, sizeof title_) == 0 && major_ == other.major_ &&
         minor_ == other.minor_;
}

int CAPPInfo::ToString(char* buffer, int size) const {
  if (buffer == nullptr || size <= 0) return -1;
  int n = IsInvalid() ? std::snprintf(buffer, std::size_t(size), "Invalid!")
                      : std::snprintf(buffer, std::size_t(size), "%s %s v%d.%02d", filename_,
                                      title_, major_, minor_);
  // snprintf returns the length it wanted, so n >= size means the text or its zero was cut.
  if (n < 0 || n >= size) return -1;
  return n;
}

int CAPPInfo::FromString(const char* text) {
  if (text == nullptr) return -1;
  if (std::strncmp(text, "Invalid!", 8) == 0) {
    SetInvalid();
    return 8;
  }
  rapttext::Scanner s(text);
  std::string_view name = s.Word();
  if (!s.Skip(' ')) return -1;
  std::string_view title = s.Word();
  if (!s.Skip(' ') || !s.Skip('v')) return -1;
  int major = 0;
  int minor = 0;
  if (!s.Unsigned(&major) || !s.Skip('.') || !s.Unsigned(&minor)) return -1;
  // Every failure returns before any field is touched, so a failed FromString leaves the identity
  // as it was.
  if (name.size() >= sizeof filename_ || title.size() >= sizeof title_) return -1;
  std::memset(filename_, 0, sizeof filename_);
  std::memset(title_, 0, sizeof title_);
  name.copy(filename_, name.size());
  title.copy(title_, title.size());
  major_ = static_cast<unsigned char>(major);
  minor_ = static_cast<unsigned char>(minor);
  type_ = TypeFromName(name);
  model_ = ModelUnknown;
  return static_cast<int>(s.used());
}

bool operator==(const CAPPInfo& a, const CAPPInfo& b) {
  if (CompareNoCaseCp932(a.filename_, b.filename_) != 0) return false;
  if (std::strncmp(a.title_, b.title_, sizeof a.title_) != 0) return false;
  if (a.major_ != b.major_ || a.minor_ != b.minor_ || a.type_ != b.type_) return false;
  // A model of -1 on either side matches any model, so an identity parsed by FromString can equal
  // one with a known model.
  return a.model_ == b.model_ || a.model_ == ModelUnknown || b.model_ == ModelUnknown;
}

bool operator!=(const CAPPInfo& a, const CAPPInfo& b) { return !(a == b); }
