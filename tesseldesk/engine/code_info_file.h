#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// "TesselCodeInfo.dat": the input of the setting-code print program. A
// 428-byte header, then records (a 138-byte record header and its data),
// then an end record. Numbers are little-endian; texts are CP932,
// NUL-terminated and zero-padded to their field.
//
// Header:        0 "BCDCTRLR06\0" | 11 zero[7] | 18 u16 code kind |
//                20 title[130] | 150 sub-title[130] | 280 time[42] |
//                322 version[22] | 344 comment[84]
// Record header: 0 title[130] | 130 u16 0 | 132 zero[2] | 134 u16 n |
//                136 u16 n (0xFFFF in the end record) | 138 n data bytes
//
// QR code records carry an encoded setting record as it is; CODE128
// records carry it in pieces of 15 bytes, each as the text "%02X%02X%02X"
// (piece number from 1, piece count, record type) and the piece's bytes,
// escaped (EscapeCode128).
namespace tesseldesk {

inline constexpr char kCodeInfoFileName[] = "TesselCodeInfo.dat";

enum CodeKind : uint16_t { kCodeKindCode128 = 10, kCodeKindQr = 12 };

inline constexpr std::size_t kCodeInfoHeaderSize = 428;
inline constexpr std::size_t kCodeRecordHeaderSize = 138;
inline constexpr std::size_t kCode128PieceSize = 15;

// The header's texts, UTF-8 (converted to CP932 when written).
struct CodeInfoHeader {
  uint16_t code_kind = kCodeKindQr;
  std::string title;
  std::string sub_title;
  std::string time_text;     // "%Y/%m/%d %H:%M:%S"
  std::string version_text;  // the program's file version
  std::string comment;
};

// The header's 428 bytes; nullopt when a text does not fit its field with
// its NUL or CP932 cannot hold it.
std::optional<std::array<uint8_t, kCodeInfoHeaderSize>> EncodeCodeInfoHeader(const CodeInfoHeader& header);

// A record header of `title` (UTF-8) for `data_length` bytes of data, or the
// end record's (empty title, lengths 0 and 0xFFFF) with `end_record`.
// nullopt when the title does not fit, CP932 cannot hold it, or the length
// does not fit 16 bits.
std::optional<std::array<uint8_t, kCodeRecordHeaderSize>> EncodeCodeRecordHeader(const std::string& title,
                                                                                  std::size_t data_length,
                                                                                  bool end_record = false);

// The print program's escape of a CODE128 text: 0x00-0x1F become "~" and
// the control character's name ("~NUL" .. "~US"), "~" becomes "~~", 0x7F
// "~DEL", 0x20-0x7D stay. nullopt for a byte of 0x80 or more.
std::optional<std::string> EscapeCode128(std::string_view bytes);

// One record of the file: its title (UTF-8) and data.
struct CodeRecord {
  std::string title;
  std::string data;
};

// The records of one encoded setting record for `code_kind`: one record
// with the data as they are for QR codes; for CODE128 one per 15-byte piece
// (titled "%s No.%d" of the title and piece number when there is more than
// one). nullopt for another code kind or a byte CODE128 refuses.
std::optional<std::vector<CodeRecord>> MakeCodeRecords(std::string_view encoded, const std::string& title,
                                                       int code_kind, int record_type);

// "<data folder>/TesselCodeInfo.dat".
std::string CodeInfoFilePath();

// Writes the code-info file step by step, as the printing dialog builds it.
// The file is created mode 0600; a link at its place is replaced, never
// followed. A step that fails leaves what earlier steps wrote.
class CCodeInfoFile {
 public:
  explicit CCodeInfoFile(std::string path = CodeInfoFilePath()) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Removes any file at the path, then writes a new file holding only the
  // header. False when the header cannot be encoded or the file written.
  bool WriteHeader(const CodeInfoHeader& header) const;
  // Appends the records of an encoded setting record (MakeCodeRecords).
  // False for a refused code kind or byte, or a write error.
  bool AppendRecords(std::string_view encoded, const std::string& title, int code_kind, int record_type) const;
  // Appends the end record.
  bool AppendEndRecord() const;
  // Removes the file; true when it is gone (also when there was none).
  bool Remove() const;

 private:
  bool Append(const std::string& bytes) const;
  std::string path_;
};

}  // namespace tesseldesk
