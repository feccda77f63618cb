#pragma once
// The identity of an application file: its name, the title and version
// stored inside it, its kind and the terminal model group it is built for.
// The 332-byte layout is part of the application store file and of the
// library's interface (lists of CAPPInfo are handed out by value).
#include <cstddef>
#include <cstdint>

#include "platform/export.h"

// Kinds of application file.
enum AppType : int32_t {
  AppTypeInvalid = -1,
  AppTypeSB2 = 0,  // ".sb2"
  AppTypeXho = 1,  // ".xho"
  AppTypeSB3 = 2,  // ".sb3"
};

// Terminal model groups.
enum HTModel : int32_t {
  ModelUnknown = -1,
  ModelGroup0 = 0,  // QK-R2 / QK-R6
  ModelGroup1 = 1,  // QK-T4
  ModelGroup2 = 2,  // QK-L7 / QK-V9
};

class CAPPInfo;
// Equal: names equal without regard to case, titles equal exactly, both
// version bytes and the types equal, and the models equal or either -1.
QK_EXPORT bool operator==(const CAPPInfo& a, const CAPPInfo& b);
QK_EXPORT bool operator!=(const CAPPInfo& a, const CAPPInfo& b);

// Text fields are bytes in the terminals' code page (CP932), zero-terminated.
// An identity is invalid when its name and title are empty and its version
// bytes are 0xFF 0xFF; type and model do not take part in that test.
//
// Trivially copyable on purpose: lists of it live in raw storage from
// RaptAlloc (see mylist.h), and copying copies all 332 bytes.
class QK_EXPORT CAPPInfo {
 public:
  static constexpr std::size_t kFilenameSize = 260;  // at most 259 bytes + zero
  static constexpr std::size_t kTitleSize = 62;      // at most 61 bytes + zero

  // The invalid identity (type -1, model -1).
  CAPPInfo();
  // `version` points at the major and minor byte, or is null (0xFF 0xFF). A
  // null name or title is empty; the name is cut to 259 and the title to 61
  // bytes (never inside a double-byte character).
  CAPPInfo(const char* filename, int type, const char* title, const unsigned char* version,
           int model);
  // Version packed as major * 256 + minor; the model is -1.
  CAPPInfo(const char* filename, int type, const char* title, int version);

  void SetInvalid();
  bool IsInvalid() const;

  int GetType() const { return type_; }
  int GetModel() const { return model_; }
  // The text, or null for an invalid identity.
  const char* GetFilename() const;
  const char* GetTitle() const;
  // major * 256 + minor; 0 for an invalid identity.
  int GetVersion() const;
  // Writes "%d.%02d" (each byte modulo 100) into `buffer` (at least 6 bytes)
  // and returns it. An invalid identity writes an empty text and returns
  // null; a null buffer gives null.
  char* GetVersion(char* buffer) const;
  unsigned char GetMajor() const { return major_; }
  unsigned char GetMinor() const { return minor_; }

  // Titles equal byte for byte and both version bytes equal.
  bool IsEqualWithoutFilename(const CAPPInfo& other) const;

 protected:
  // "%s %s v%d.%02d" (name, title, major, minor) or "Invalid!": the length,
  // or -1 when the text and its zero do not fit in `size` bytes.
  int ToString(char* buffer, int size) const;
  // Reads the form of ToString back: the characters used, or -1 when the
  // text does not match or a name or title is longer than its field. The
  // type follows from the name's extension ("xho" 1, "sb3" 2, else 0), the
  // model is -1.
  int FromString(const char* text);

 private:
  friend struct AppInfoCodec;
  friend class CRaptInfo;  // its text form holds two identities
  friend bool operator==(const CAPPInfo& a, const CAPPInfo& b);
  char filename_[kFilenameSize];
  char title_[kTitleSize];
  unsigned char major_;
  unsigned char minor_;
  int32_t type_;
  int32_t model_;
};

static_assert(sizeof(CAPPInfo) == 332);

// Bytes of CP932 text compared without regard to ASCII case; the trail byte
// of a double-byte character is compared as it is.
int CompareNoCaseCp932(const char* a, const char* b);

// Copies at most `size` - 1 bytes of `text` (null: empty) into `field` and
// zero-fills the rest; a cut never splits a double-byte character.
void CopyTextField(char* field, std::size_t size, const char* text);
