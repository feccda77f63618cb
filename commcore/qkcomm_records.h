#pragma once
// Fixed-size records shared by the communication core, its host programs and
// the terminals. Each struct's natural layout equals its wire layout (checked
// below), but bytes are always moved by EncodeRecord/DecodeRecord, field by
// field, little-endian. Texts are zero-terminated CP932 byte strings; a field
// of n bytes holds at most n-1 characters.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/export.h"

// Port kinds of QKCOMM_HTInfo::kind.
enum QkPortKind : uint16_t {
  QKPORT_COM = 1,         // serial COM port (cradle)
  QKPORT_USB = 2,         // USB cradle seen as a virtual COM port
  QKPORT_LAN = 3,         // LAN communication unit (link protocol over TCP)
  QKPORT_SOCKSV = 4,      // socket server: framed TCP, PC listens
  QKPORT_SOCK = 5,        // socket client: framed TCP, PC connects
  QKPORT_MODEM = 6,
  QKPORT_TEST = 7,        // no transport
  QKPORT_MEMORY = 8,      // shared-memory channel (QKCOMM_ChannelInfo)
  QKPORT_IRDA = 9,        // TCP with a discovery datagram
  QKPORT_RF = 10,         // wireless terminal over TCP
  QKPORT_RFSV = 11,       // wireless terminal, PC as socket server
  QKPORT_MODEM115K = 12,  // turned into kind 1 by the port-string parser
};

constexpr uint16_t kAnyTerminalId = 0xFFFF;

// One port and terminal (22 bytes).
struct QKCOMM_HTInfo {
  static constexpr std::size_t kSize = 22;
  uint16_t id;       // terminal id; 0xFFFF = any
  uint16_t kind;     // QkPortKind
  uint16_t port;     // COM number (kinds 1, 2, 6) or TCP port
  char ipaddr[16];   // dotted IPv4 text
};

// Port descriptor of kind 8: the descriptor and the channel name after it
// (86 bytes).
struct QKCOMM_ChannelInfo {
  static constexpr std::size_t kSize = 86;
  QKCOMM_HTInfo info;
  char channel[64];
};

// The terminal's version information (80 bytes). Never interpreted, only
// copied, as a 32-byte and a 48-byte part.
struct _HTVersionInfo {
  static constexpr std::size_t kSize = 80;
  uint8_t head[32];
  uint8_t tail[48];
};

// QKCOMM_HTInfo followed by the version information (102 bytes).
struct QKCOMM_HTInfo2 {
  static constexpr std::size_t kSize = 102;
  QKCOMM_HTInfo info;
  _HTVersionInfo version;
};

// A file found by a find-file request (52 bytes).
struct QKCOMM_FileInfo {
  static constexpr std::size_t kSize = 52;
  uint32_t size;
  char name[40];     // "2:TEST1   .AAA", zero-filled
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t reserved[2];
};

// Progress states of the two progress records.
enum QkProgressState : uint32_t {
  QKPROGRESS_SENDING = 0,
  QKPROGRESS_RECEIVING = 1,
  QKPROGRESS_STORING = 2,
  QKPROGRESS_DONE = 3,
  QKPROGRESS_FAILED = 4,
  QKPROGRESS_CONVERTING = 5,
  QKPROGRESS_IMAGE_STORED = 6,
};

// Progress with a short name (28 bytes).
struct QKCOMM_TransProgress {
  static constexpr std::size_t kSize = 28;
  uint32_t state;
  char name[16];
  uint32_t total;
  uint32_t done;
};

// Progress with the full name (272 bytes).
struct QKCOMM_TransProgress2 {
  static constexpr std::size_t kSize = 272;
  uint32_t state;
  char name[260];
  uint32_t total;
  uint32_t done;
};

// Clock value of the connect exchange (7 bytes on the wire; the struct has a
// padding byte). A year of 0xF000 or more is a packet-size word, not a date.
struct DayTimeInfo {
  static constexpr std::size_t kSize = 7;
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
};

// Three words carried unchanged by the initialise request (12 bytes).
struct QKCOMM_InitInfo {
  static constexpr std::size_t kSize = 12;
  uint32_t value[3];
};

// Argument and result of a compress request (792 bytes).
struct QKCOMM_COMPRESS_INFO {
  static constexpr std::size_t kSize = 792;
  char source[260];
  char archive[260];
  char entry[260];
  uint16_t flags;           // masked with 0xFF0F; 0x40: delete the source after success
  uint16_t folder;          // 1: relative names in the receive folder, else the send folder
  uint32_t source_size;     // out
  uint32_t archive_size;    // out
};

// Argument of an uncompress request (524 bytes).
struct QKCOMM_UNCOMPRESS_INFO {
  static constexpr std::size_t kSize = 524;
  char archive[260];
  uint16_t flags;           // masked with 0xFF0F; 0x40: delete the archive after success
  uint16_t folder;          // as QKCOMM_COMPRESS_INFO::folder
  char destination[260];
};

// Identity of an application file (324 bytes).
struct QKCOMM_APP_INFO {
  static constexpr std::size_t kSize = 324;
  uint8_t version1;
  uint8_t version2;
  char text[62];
  char path[260];           // folder (query) or file name (answer)
};

static_assert(sizeof(QKCOMM_HTInfo) == 22 && offsetof(QKCOMM_HTInfo, kind) == 2 &&
              offsetof(QKCOMM_HTInfo, port) == 4 && offsetof(QKCOMM_HTInfo, ipaddr) == 6);
static_assert(sizeof(QKCOMM_ChannelInfo) == 86 && offsetof(QKCOMM_ChannelInfo, channel) == 22);
static_assert(sizeof(_HTVersionInfo) == 80 && offsetof(_HTVersionInfo, tail) == 32);
static_assert(sizeof(QKCOMM_HTInfo2) == 102 && offsetof(QKCOMM_HTInfo2, version) == 22);
static_assert(sizeof(QKCOMM_FileInfo) == 52 && offsetof(QKCOMM_FileInfo, name) == 4 &&
              offsetof(QKCOMM_FileInfo, year) == 44 && offsetof(QKCOMM_FileInfo, month) == 46 &&
              offsetof(QKCOMM_FileInfo, day) == 47 && offsetof(QKCOMM_FileInfo, hour) == 48 &&
              offsetof(QKCOMM_FileInfo, minute) == 49 && offsetof(QKCOMM_FileInfo, reserved) == 50);
static_assert(sizeof(QKCOMM_TransProgress) == 28 && offsetof(QKCOMM_TransProgress, name) == 4 &&
              offsetof(QKCOMM_TransProgress, total) == 20 && offsetof(QKCOMM_TransProgress, done) == 24);
static_assert(sizeof(QKCOMM_TransProgress2) == 272 && offsetof(QKCOMM_TransProgress2, name) == 4 &&
              offsetof(QKCOMM_TransProgress2, total) == 264 &&
              offsetof(QKCOMM_TransProgress2, done) == 268);
static_assert(offsetof(DayTimeInfo, month) == 2 && offsetof(DayTimeInfo, second) == 6);
static_assert(sizeof(QKCOMM_InitInfo) == 12);
static_assert(sizeof(QKCOMM_COMPRESS_INFO) == 792 && offsetof(QKCOMM_COMPRESS_INFO, archive) == 260 &&
              offsetof(QKCOMM_COMPRESS_INFO, entry) == 520 && offsetof(QKCOMM_COMPRESS_INFO, flags) == 780 &&
              offsetof(QKCOMM_COMPRESS_INFO, folder) == 782 &&
              offsetof(QKCOMM_COMPRESS_INFO, source_size) == 784 &&
              offsetof(QKCOMM_COMPRESS_INFO, archive_size) == 788);
static_assert(sizeof(QKCOMM_UNCOMPRESS_INFO) == 524 && offsetof(QKCOMM_UNCOMPRESS_INFO, flags) == 260 &&
              offsetof(QKCOMM_UNCOMPRESS_INFO, folder) == 262 &&
              offsetof(QKCOMM_UNCOMPRESS_INFO, destination) == 264);
static_assert(sizeof(QKCOMM_APP_INFO) == 324 && offsetof(QKCOMM_APP_INFO, text) == 2 &&
              offsetof(QKCOMM_APP_INFO, path) == 64);

// Encoders write exactly T::kSize bytes to `out`; decoders read exactly
// T::kSize bytes from `in`. Callers check the room first.
QK_EXPORT void EncodeRecord(const QKCOMM_HTInfo& r, uint8_t* out);
QK_EXPORT void DecodeRecord(const uint8_t* in, QKCOMM_HTInfo& r);
QK_EXPORT void EncodeRecord(const QKCOMM_ChannelInfo& r, uint8_t* out);
QK_EXPORT void DecodeRecord(const uint8_t* in, QKCOMM_ChannelInfo& r);
QK_EXPORT void EncodeRecord(const _HTVersionInfo& r, uint8_t* out);
QK_EXPORT void DecodeRecord(const uint8_t* in, _HTVersionInfo& r);
QK_EXPORT void EncodeRecord(const QKCOMM_HTInfo2& r, uint8_t* out);
QK_EXPORT void DecodeRecord(const uint8_t* in, QKCOMM_HTInfo2& r);
QK_EXPORT void EncodeRecord(const QKCOMM_FileInfo& r, uint8_t* out);
QK_EXPORT void DecodeRecord(const uint8_t* in, QKCOMM_FileInfo& r);
QK_EXPORT void EncodeRecord(const QKCOMM_TransProgress& r, uint8_t* out);
QK_EXPORT void DecodeRecord(const uint8_t* in, QKCOMM_TransProgress& r);
QK_EXPORT void EncodeRecord(const QKCOMM_TransProgress2& r, uint8_t* out);
QK_EXPORT void DecodeRecord(const uint8_t* in, QKCOMM_TransProgress2& r);
QK_EXPORT void EncodeRecord(const DayTimeInfo& r, uint8_t* out);
QK_EXPORT void DecodeRecord(const uint8_t* in, DayTimeInfo& r);
QK_EXPORT void EncodeRecord(const QKCOMM_InitInfo& r, uint8_t* out);
QK_EXPORT void DecodeRecord(const uint8_t* in, QKCOMM_InitInfo& r);
QK_EXPORT void EncodeRecord(const QKCOMM_COMPRESS_INFO& r, uint8_t* out);
QK_EXPORT void DecodeRecord(const uint8_t* in, QKCOMM_COMPRESS_INFO& r);
QK_EXPORT void EncodeRecord(const QKCOMM_UNCOMPRESS_INFO& r, uint8_t* out);
QK_EXPORT void DecodeRecord(const uint8_t* in, QKCOMM_UNCOMPRESS_INFO& r);
QK_EXPORT void EncodeRecord(const QKCOMM_APP_INFO& r, uint8_t* out);
QK_EXPORT void DecodeRecord(const uint8_t* in, QKCOMM_APP_INFO& r);

// Text fields. SetText refuses (returns false, field unchanged) a text that
// does not fit with its terminating zero; it never cuts. GetText stops at the
// first zero or at the field's end, whichever comes first.
template <std::size_t N>
bool SetText(char (&field)[N], std::string_view text) {
  if (text.size() > N - 1) return false;
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size());
  return true;
}
template <std::size_t N>
std::string GetText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// The short progress name: at most 15 bytes, ending before byte 14 when that
// byte is a CP932 lead byte (0x81-0x9F, 0xE0-0xFC). The rest is zero-filled.
QK_EXPORT void SetProgressShortName(QKCOMM_TransProgress& p, std::string_view name);
// The long progress name: cut at 259 bytes.
QK_EXPORT void SetProgressLongName(QKCOMM_TransProgress2& p, std::string_view name);

// The PC's local time as a DayTimeInfo.
QK_EXPORT DayTimeInfo DayTimeNow();
