/*
 * Serialises each shared record to and from its little-endian wire bytes, field by field, and
 * fills the progress name fields and the clock record. Each EncodeRecord/DecodeRecord pair moves a
 * cursor with the Put/Get helpers, which handle one field and then advance the cursor, so the
 * order of the calls is the wire order. A nested record is handled by calling the inner record's
 * function, then the outer fields at the inner record's kSize. The functions take no length, so
 * the buffer must hold T::kSize bytes.
 */
#include "commcore/qkcomm_records.h"

#include <ctime>

#include "platform/byte_fields.h"

using qk::LoadU16LE;
using qk::LoadU32LE;
using qk::StoreU16LE;
using qk::StoreU32LE;

namespace {

// Copies the whole array, terminating zero and any bytes after it included, then moves the cursor
// past it; the cursor is a reference so that one statement can chain fields in wire order.
template <std::size_t N>
void PutBytes(uint8_t*& p, const char (&f)[N]) { std::memcpy(p, f, N); p += N; }
template <std::size_t N>
void PutBytes(uint8_t*& p, const uint8_t (&f)[N]) { std::memcpy(p, f, N); p += N; }
template <std::size_t N>
void GetBytes(const uint8_t*& p, char (&f)[N]) { std::memcpy(f, p, N); p += N; }
template <std::size_t N>
void GetBytes(const uint8_t*& p, uint8_t (&f)[N]) { std::memcpy(f, p, N); p += N; }
// Integers go through the little-endian store and load helpers, so the wire bytes do not depend on
// the host's byte order.
void Put16(uint8_t*& p, uint16_t v) { StoreU16LE(p, v); p += 2; }
void Put32(uint8_t*& p, uint32_t v) { StoreU32LE(p, v); p += 4; }
uint16_t Get16(const uint8_t*& p) { uint16_t v = LoadU16LE(p); p += 2; return v; }
uint32_t Get32(const uint8_t*& p) { uint32_t v = LoadU32LE(p); p += 4; return v; }

// CP932 lead bytes 0x81-0x9F and 0xE0-0xFC open a two-byte character.
bool IsCp932Lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

}  // namespace

// id, kind and port at 2 bytes each, then the 16-byte address: 22 bytes.
void EncodeRecord(const QKCOMM_HTInfo& r, uint8_t* p) {
  Put16(p, r.id); Put16(p, r.kind); Put16(p, r.port); PutBytes(p, r.ipaddr);
}
void DecodeRecord(const uint8_t* p, QKCOMM_HTInfo& r) {
  r.id = Get16(p); r.kind = Get16(p); r.port = Get16(p); GetBytes(p, r.ipaddr);
}

void EncodeRecord(const QKCOMM_ChannelInfo& r, uint8_t* p) {
  EncodeRecord(r.info, p);
  // The inner encoder advanced only its own copy of the pointer, hence the explicit offset: the
  // channel name starts right after the 22-byte descriptor.
  std::memcpy(p + QKCOMM_HTInfo::kSize, r.channel, sizeof r.channel);
}
void DecodeRecord(const uint8_t* p, QKCOMM_ChannelInfo& r) {
  DecodeRecord(p, r.info);
  std::memcpy(r.channel, p + QKCOMM_HTInfo::kSize, sizeof r.channel);
}

void EncodeRecord(const _HTVersionInfo& r, uint8_t* p) { PutBytes(p, r.head); PutBytes(p, r.tail); }
void DecodeRecord(const uint8_t* p, _HTVersionInfo& r) { GetBytes(p, r.head); GetBytes(p, r.tail); }

void EncodeRecord(const QKCOMM_HTInfo2& r, uint8_t* p) {
  EncodeRecord(r.info, p);
  // The version bytes start at offset 22; 80 more make 102.
  EncodeRecord(r.version, p + QKCOMM_HTInfo::kSize);
}
void DecodeRecord(const uint8_t* p, QKCOMM_HTInfo2& r) {
  DecodeRecord(p, r.info);
  DecodeRecord(p + QKCOMM_HTInfo::kSize, r.version);
}

void EncodeRecord(const QKCOMM_FileInfo& r, uint8_t* p) {
  // 4 + 40 + 2 bytes, then four single bytes that need no byte order and 2 reserved bytes: 52 in
  // all.
  Put32(p, r.size); PutBytes(p, r.name); Put16(p, r.year);
  *p++ = r.month; *p++ = r.day; *p++ = r.hour; *p++ = r.minute;
  PutBytes(p, r.reserved);
}
void DecodeRecord(const uint8_t* p, QKCOMM_FileInfo& r) {
  r.size = Get32(p); GetBytes(p, r.name); r.year = Get16(p);
  r.month = *p++; r.day = *p++; r.hour = *p++; r.minute = *p++;
  GetBytes(p, r.reserved);
}

void EncodeRecord(const QKCOMM_TransProgress& r, uint8_t* p) {
  Put32(p, r.state); PutBytes(p, r.name); Put32(p, r.total); Put32(p, r.done);
}
void DecodeRecord(const uint8_t* p, QKCOMM_TransProgress& r) {
  r.state = Get32(p); GetBytes(p, r.name); r.total = Get32(p); r.done = Get32(p);
}

// Same field order as the short record; only the name grows to 260, so 4 + 260 + 4 + 4 = 272.
void EncodeRecord(const QKCOMM_TransProgress2& r, uint8_t* p) {
  Put32(p, r.state); PutBytes(p, r.name); Put32(p, r.total); Put32(p, r.done);
}
void DecodeRecord(const uint8_t* p, QKCOMM_TransProgress2& r) {
  r.state = Get32(p); GetBytes(p, r.name); r.total = Get32(p); r.done = Get32(p);
}

void EncodeRecord(const DayTimeInfo& r, uint8_t* p) {
  // Only 7 bytes are written; the struct's padding byte never reaches the wire.
  Put16(p, r.year); *p++ = r.month; *p++ = r.day; *p++ = r.hour; *p++ = r.minute; *p++ = r.second;
}
void DecodeRecord(const uint8_t* p, DayTimeInfo& r) {
  r.year = Get16(p); r.month = *p++; r.day = *p++; r.hour = *p++; r.minute = *p++; r.second = *p++;
}

void EncodeRecord(const QKCOMM_InitInfo& r, uint8_t* p) {
  // Three words, each little-endian, in array order: 12 bytes.
  for (uint32_t v : r.value) Put32(p, v);
}
void DecodeRecord(const uint8_t* p, QKCOMM_InitInfo& r) {
  for (uint32_t& v : r.value) v = Get32(p);
}

void EncodeRecord(const QKCOMM_COMPRESS_INFO& r, uint8_t* p) {
  PutBytes(p, r.source); PutBytes(p, r.archive); PutBytes(p, r.entry);
  // The three 260-byte names end at 780; flags and folder follow at 780 and 782, the two sizes at
  // 784 and 788.
  Put16(p, r.flags); Put16(p, r.folder); Put32(p, r.source_size); Put32(p, r.archive_size);
}
void DecodeRecord(const uint8_t* p, QKCOMM_COMPRESS_INFO& r) {
  GetBytes(p, r.source); GetBytes(p, r.archive); GetBytes(p, r.entry);
  r.flags = Get16(p); r.folder = Get16(p); r.source_size = Get32(p); r.archive_size = Get32(p);
}

void EncodeRecord(const QKCOMM_UNCOMPRESS_INFO& r, uint8_t* p) {
  // The two words sit between the names, at 260 and 262; the destination starts at 264.
  PutBytes(p, r.archive); Put16(p, r.flags); Put16(p, r.folder); PutBytes(p, r.destination);
}
void DecodeRecord(const uint8_t* p, QKCOMM_UNCOMPRESS_INFO& r) {
  GetBytes(p, r.archive); r.flags = Get16(p); r.folder = Get16(p); GetBytes(p, r.destination);
}

// Two version bytes, then text at offset 2 and path at 64: 324 bytes.
void EncodeRecord(const QKCOMM_APP_INFO& r, uint8_t* p) {
  *p++ = r.version1; *p++ = r.version2; PutBytes(p, r.text); PutBytes(p, r.path);
}
void DecodeRecord(const uint8_t* p, QKCOMM_APP_INFO& r) {
  r.version1 = *p++; r.version2 = *p++; GetBytes(p, r.text); GetBytes(p, r.path);
}

void SetProgressShortName(QKCOMM_TransProgress& p, std::string_view name) {
  // At most 15 bytes, so byte 15 of the 16-byte field stays the terminating zero.
  std::size_t n = name.size() < 15 ? name.size() : 15;
  // A lead byte in the last kept place would split a two-byte character; for a 20-byte name whose
  // byte 14 is 0x83, only 14 bytes are kept.
  if (n == 15 && IsCp932Lead(static_cast<uint8_t>(name[14]))) n = 14;
  // Zero-filling first leaves every byte after the name zero, whatever the field held before.
  std::memset(p.name, 0, sizeof p.name);
  std::memcpy(p.name, name.data(), n);
}

void SetProgressLongName(QKCOMM_TransProgress2& p, std::string_view name) {
  // Keeping at most 259 bytes leaves the last of the 260 zero; unlike the short name, no lead byte
  // is looked for.
  std::size_t n = name.size() < 259 ? name.size() : 259;
  std::memset(p.name, 0, sizeof p.name);
  std::memcpy(p.name, name.data(), n);
}

DayTimeInfo DayTimeNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r gives the PC's local time; tm_year counts from 1900 and tm_mon from 0, hence the
  // +1900 and +1 below.
  localtime_r(&t, &tm);
  DayTimeInfo d{};
  d.year = static_cast<uint16_t>(tm.tm_year + 1900);
  d.month = static_cast<uint8_t>(tm.tm_mon + 1);
  d.day = static_cast<uint8_t>(tm.tm_mday);
  d.hour = static_cast<uint8_t>(tm.tm_hour);
  d.minute = static_cast<uint8_t>(tm.tm_min);
  d.second = static_cast<uint8_t>(tm.tm_sec);
  return d;
}
