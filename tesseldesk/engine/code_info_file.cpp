/*
 * Builds the code-info file that the print program reads, from a header and the records of each
 * setting. EncodeCodeInfoHeader and EncodeCodeRecordHeader lay out fixed-size fields through a
 * ByteWriter into arrays, and static_asserts pin the sizes of those arrays. MakeCodeRecords turns
 * one encoded setting into one QR record or into escaped CODE128 pieces. CCodeInfoFile writes the
 * file in order: WriteHeader recreates it, AppendRecords adds each setting, and AppendEndRecord
 * closes the list.
 */
#include "tesseldesk/engine/code_info_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/byte_fields.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "tesseldesk/engine/folders.h"

namespace tesseldesk {
namespace {

constexpr char kMagic[] = "BCDCTRLR06";
constexpr std::size_t kTitleField = 130;
constexpr std::size_t kTimeField = 42;
constexpr std::size_t kVersionField = 22;
constexpr std::size_t kCommentField = 84;
// The sum is 11 (the magic with its NUL) + 7 + 2 + 260 + 42 + 22 + 84 = 428, so any change to a
// field size that breaks the layout fails to compile.
static_assert(sizeof kMagic + 7 + 2 + 2 * kTitleField + kTimeField + kVersionField + kCommentField ==
              kCodeInfoHeaderSize);
// 130 for the title plus four 2-byte fields gives 138.
static_assert(kTitleField + 2 + 2 + 2 + 2 == kCodeRecordHeaderSize);
constexpr uint16_t kEndRecordMark = 0xFFFF;
constexpr unsigned kFileMode = 0600;

constexpr const char* kControlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                           "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                           "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                           "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

// A UTF-8 text as a CP932 field with its NUL; false when it does not fit.
bool TextField(qk::ByteWriter& w, const std::string& utf8, std::size_t field) {
  // Conversion fails for text that CP932 cannot hold. The strict less-than keeps one byte free for
  // the NUL, so a 130-byte title field takes at most 129 CP932 bytes.
  auto cp = qk::cp::Utf8ToCp932(utf8);
  return cp && cp->size() < field && w.FixedString(*cp, field);
}

}  // namespace

std::optional<std::array<uint8_t, kCodeInfoHeaderSize>> EncodeCodeInfoHeader(const CodeInfoHeader& h) {
  qk::ByteWriter w;
  w.Bytes(kMagic, sizeof kMagic);
  w.Zeros(7);
  w.U16LE(h.code_kind);
  if (!TextField(w, h.title, kTitleField) || !TextField(w, h.sub_title, kTitleField) ||
      !TextField(w, h.time_text, kTimeField) || !TextField(w, h.version_text, kVersionField) ||
      !TextField(w, h.comment, kCommentField))
    return std::nullopt;
  // out starts zeroed, so any byte the writer did not reach stays 0.
  std::array<uint8_t, kCodeInfoHeaderSize> out{};
  std::copy(w.data().begin(), w.data().end(), out.begin());
  return out;
}

std::optional<std::array<uint8_t, kCodeRecordHeaderSize>> EncodeCodeRecordHeader(const std::string& title,
                                                                                  std::size_t data_length,
                                                                                  bool end_record) {
  // 0xFFFF marks the end record, and the length is cast to 16 bits below. A length of 65535 or
  // more is therefore refused rather than mistaken for that mark or cut short.
  if (data_length >= kEndRecordMark) return std::nullopt;
  qk::ByteWriter w;
  // An end record always gets an empty title, whatever title is passed.
  if (!TextField(w, end_record ? std::string() : title, kTitleField)) return std::nullopt;
  const uint16_t n = end_record ? 0 : static_cast<uint16_t>(data_length);
  w.U16LE(0);
  w.Zeros(2);
  w.U16LE(n);
  // In a normal record both fields hold n: 40 data bytes give 40 and 40. The end record gives 0
  // and 0xFFFF.
  w.U16LE(end_record ? kEndRecordMark : n);
  std::array<uint8_t, kCodeRecordHeaderSize> out{};
  std::copy(w.data().begin(), w.data().end(), out.begin());
  return out;
}

std::optional<std::string> EscapeCode128(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // The whole text is refused at the first high byte, and the partly built out is dropped.
    if (c >= 0x80) return std::nullopt;
    if (c < 0x20) {
      out += '~';
      out += kControlNames[c];
    } else if (c == '~') {
      out += "~~";
    } else if (c == 0x7F) {
      out += "~DEL";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::vector<CodeRecord>> MakeCodeRecords(std::string_view encoded, const std::string& title,
                                                       int code_kind, int record_type) {
  std::vector<CodeRecord> records;
  if (code_kind == kCodeKindQr) {
    records.push_back({title, std::string(encoded)});
    return records;
  }
  if (code_kind != kCodeKindCode128) return std::nullopt;
  // This is ceiling division. 31 bytes give (31 + 14) / 15 = 3 pieces of 15, 15 and 1 bytes. Empty
  // input gives 0 pieces and an empty record list.
  const std::size_t total = (encoded.size() + kCode128PieceSize - 1) / kCode128PieceSize;
  for (std::size_t i = 0; i < total; ++i) {
    char head[16];
    // Piece 2 of 3 with record type 5 gives the prefix "020305".
    std::snprintf(head, sizeof head, "%02X%02X%02X", static_cast<unsigned>(i + 1), static_cast<unsigned>(total),
                  static_cast<unsigned>(record_type));
    // The prefix is plain hex, so only the piece's own bytes can make the escape refuse it.
    auto text = EscapeCode128(std::string(head) + std::string(encoded.substr(i * kCode128PieceSize, kCode128PieceSize)));
    if (!text) return std::nullopt;
    // With one piece the title stays as it is. With more pieces each title gets " No." and its
    // piece number, e.g. "Setting No.2".
    records.push_back({total == 1 ? title : title + " No." + std::to_string(i + 1), *text});
  }
  return records;
}

std::string CodeInfoFilePath() { return GetAppFolder() + kCodeInfoFileName; }

bool CCodeInfoFile::WriteHeader(const CodeInfoHeader& header) const {
  auto bytes = EncodeCodeInfoHeader(header);
  // Removing first lets the O_EXCL open below succeed only on a fresh file. If the remove fails,
  // the call returns false before anything is written.
  if (!bytes || !Remove()) return false;
  // A new file: whatever an earlier run left can never show behind the
  // header.
  qk::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  // O_CREAT with O_EXCL fails if anything, a link included, reappears at the path between the
  // unlink and the open. If the write is cut short, the partial file stays in place.
  return fd && qk::fileio::WriteAll(fd.get(), bytes->data(), bytes->size());
}

bool CCodeInfoFile::Append(const std::string& bytes) const {
  // Each call opens and closes its own descriptor. It creates the file when it is missing, so
  // appending without a WriteHeader first yields a file with no header.
  qk::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  return fd && qk::fileio::WriteAll(fd.get(), bytes);
}

bool CCodeInfoFile::AppendRecords(std::string_view encoded, const std::string& title, int code_kind,
                                  int record_type) const {
  auto records = MakeCodeRecords(encoded, title, code_kind, record_type);
  if (!records) return false;
  // All records of one setting are gathered into one string and sent in a single Append, so an
  // encoding failure writes nothing of that setting.
  std::string bytes;
  for (const CodeRecord& r : *records) {
    auto head = EncodeCodeRecordHeader(r.title, r.data.size());
    if (!head) return false;
    bytes.append(head->begin(), head->end());
    bytes += r.data;
  }
  return Append(bytes);
}

bool CCodeInfoFile::AppendEndRecord() const {
  // The title and length are ignored for the end record. Only the flag matters.
  auto head = EncodeCodeRecordHeader("", 0, true);
  return head && Append(std::string(head->begin(), head->end()));
}

// errno is read only when unlink fails. ENOENT counts as success, so a first WriteHeader with no
// earlier file can go on.
bool CCodeInfoFile::Remove() const { return ::unlink(path_.c_str()) == 0 || errno == ENOENT; }

}  // namespace tesseldesk
