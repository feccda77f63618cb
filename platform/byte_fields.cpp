/*
 * ByteReader decodes little- and big-endian integers, raw bytes and fixed-width strings from a
 * buffer, moving a position forward with each read. A read that would run past the end sets a
 * failure flag that stays set, and it returns zero or empty, so every later read also fails.
 * ByteWriter appends the same encodings to a growing byte vector and can patch a 32-bit word
 * already written.
 */
#include "platform/byte_fields.h"

#include <cassert>

namespace qk {

// Once failed_ is set, every later call fails even if it would fit: with size_ 10 and pos_ 8,
// Need(4) fails because 4 > 2, and after that Need(1) fails too.
bool ByteReader::Need(std::size_t n) {
  // pos_ never passes size_, so the subtraction cannot wrap.
  if (failed_ || n > size_ - pos_) {
    failed_ = true;
    return false;
  }
  return true;
}

uint8_t ByteReader::U8() {
  if (!Need(1)) return 0;
  return p_[pos_++];
}

uint16_t ByteReader::U16LE() {
  if (!Need(2)) return 0;
  uint16_t v = LoadU16LE(p_ + pos_);
  pos_ += 2;
  return v;
}

uint32_t ByteReader::U32LE() {
  if (!Need(4)) return 0;
  uint32_t v = LoadU32LE(p_ + pos_);
  pos_ += 4;
  return v;
}

// Built from two little-endian 32-bit halves, low word first: bytes 01 00 00 00 02 00 00 00 give
// 0x0000000200000001.
uint64_t ByteReader::U64LE() {
  if (!Need(8)) return 0;
  uint64_t lo = LoadU32LE(p_ + pos_);
  uint64_t hi = LoadU32LE(p_ + pos_ + 4);
  pos_ += 8;
  return lo | (hi << 32);
}

uint16_t ByteReader::U16BE() {
  if (!Need(2)) return 0;
  uint16_t v = LoadU16BE(p_ + pos_);
  pos_ += 2;
  return v;
}

uint32_t ByteReader::U32BE() {
  if (!Need(4)) return 0;
  uint32_t v = LoadU32BE(p_ + pos_);
  pos_ += 4;
  return v;
}

void ByteReader::Bytes(void* out, std::size_t n) {
  if (n == 0) return;
  if (Need(n)) {
    std::memcpy(out, p_ + pos_, n);
    pos_ += n;
    return;
  }
  // On failure out is zero-filled and pos_ stays where it was, so the caller never sees stale
  // bytes.
  std::memset(out, 0, n);
}

std::string ByteReader::Bytes(std::size_t n) {
  // On failure the result is empty rather than n zeros: n often comes from
  // the peer and must not decide how much we allocate.
  if (!Need(n)) return std::string();
  std::string s(reinterpret_cast<const char*>(p_ + pos_), n);
  pos_ += n;
  return s;
}

std::string ByteReader::FixedString(std::size_t n) {
  if (!Need(n)) return std::string();
  const char* b = reinterpret_cast<const char*>(p_ + pos_);
  const void* nul = n ? std::memchr(b, 0, n) : nullptr;
  // All n bytes are consumed, but the string stops at the first NUL: "AB\0\0" with n 4 returns
  // "AB" and advances pos_ by 4.
  std::size_t len = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - b) : n;
  pos_ += n;
  return std::string(b, len);
}

void ByteReader::Skip(std::size_t n) {
  if (Need(n)) pos_ += n;
}

void ByteWriter::U16LE(uint16_t v) {
  uint8_t b[2];
  StoreU16LE(b, v);
  out_.insert(out_.end(), b, b + 2);
}

void ByteWriter::U32LE(uint32_t v) {
  uint8_t b[4];
  StoreU32LE(b, v);
  out_.insert(out_.end(), b, b + 4);
}

void ByteWriter::U64LE(uint64_t v) {
  U32LE(static_cast<uint32_t>(v));
  U32LE(static_cast<uint32_t>(v >> 32));
}

void ByteWriter::U16BE(uint16_t v) {
  uint8_t b[2];
  StoreU16BE(b, v);
  out_.insert(out_.end(), b, b + 2);
}

void ByteWriter::U32BE(uint32_t v) {
  uint8_t b[4];
  StoreU32BE(b, v);
  out_.insert(out_.end(), b, b + 4);
}

void ByteWriter::Bytes(const void* p, std::size_t n) {
  if (n == 0) return;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  out_.insert(out_.end(), b, b + n);
}

bool ByteWriter::FixedString(std::string_view s, std::size_t n) {
  // Writes nothing when s is longer than n. Otherwise it pads with zeros to exactly n bytes, so
  // "AB" with n 4 writes A B 0 0.
  if (s.size() > n) return false;
  Bytes(s);
  Zeros(n - s.size());
  return true;
}

void ByteWriter::PutU32LEAt(std::size_t off, uint32_t v) {
  // A patch outside what was written is a caller bug; never write past it.
  assert(off <= out_.size() && out_.size() - off >= 4);
  if (off > out_.size() || out_.size() - off < 4) return;
  StoreU32LE(out_.data() + off, v);
}

void ByteWriter::PutU32BEAt(std::size_t off, uint32_t v) {
  assert(off <= out_.size() && out_.size() - off >= 4);
  if (off > out_.size() || out_.size() - off < 4) return;
  StoreU32BE(out_.data() + off, v);
}

}  // namespace qk
