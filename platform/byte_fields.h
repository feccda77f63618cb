#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// Field-by-field readers and writers of wire and file records with explicit
// widths and byte order. A read past the end sets the reader's failed flag and
// yields zeros; it never touches memory outside the buffer.
namespace qk {

class ByteReader {
 public:
  ByteReader(const void* data, std::size_t size)
      : p_(static_cast<const uint8_t*>(data)), size_(size) {}
  explicit ByteReader(std::string_view s) : ByteReader(s.data(), s.size()) {}

  uint8_t U8();
  uint16_t U16LE();
  uint32_t U32LE();
  uint64_t U64LE();
  uint16_t U16BE();
  uint32_t U32BE();
  int16_t I16LE() { return static_cast<int16_t>(U16LE()); }
  int32_t I32LE() { return static_cast<int32_t>(U32LE()); }
  int32_t I32BE() { return static_cast<int32_t>(U32BE()); }
  // Copies n bytes (all n zeros when fewer remain, and the reader fails).
  void Bytes(void* out, std::size_t n);
  // n bytes; empty when fewer remain (n may come from a peer, so a bad
  // length never decides an allocation).
  std::string Bytes(std::size_t n);
  // A fixed char field of n bytes: the text up to the first NUL (empty
  // when fewer remain).
  std::string FixedString(std::size_t n);
  void Skip(std::size_t n);

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return failed_ ? 0 : size_ - pos_; }
  const uint8_t* cursor() const { return p_ + pos_; }

 private:
  bool Need(std::size_t n);
  const uint8_t* p_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

class ByteWriter {
 public:
  ByteWriter() = default;
  void U8(uint8_t v) { out_.push_back(v); }
  void U16LE(uint16_t v);
  void U32LE(uint32_t v);
  void U64LE(uint64_t v);
  void U16BE(uint16_t v);
  void U32BE(uint32_t v);
  void I32LE(int32_t v) { U32LE(static_cast<uint32_t>(v)); }
  void I16LE(int16_t v) { U16LE(static_cast<uint16_t>(v)); }
  void Bytes(const void* p, std::size_t n);
  void Bytes(std::string_view s) { Bytes(s.data(), s.size()); }
  // A fixed char field: `s` then NUL padding to n bytes. Returns false and
  // writes nothing when s.size() > n (a field is never cut).
  bool FixedString(std::string_view s, std::size_t n);
  void Zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  // Overwrites already written bytes (for length fields patched later).
  void PutU32LEAt(std::size_t off, uint32_t v);
  void PutU32BEAt(std::size_t off, uint32_t v);

  std::size_t size() const { return out_.size(); }
  const std::vector<uint8_t>& data() const { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }
  std::string TakeString() { return std::string(out_.begin(), out_.end()); }

 private:
  std::vector<uint8_t> out_;
};

// Single-value helpers on raw buffers (callers check the size first).
inline uint16_t LoadU16LE(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t LoadU32LE(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t LoadU16BE(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t LoadU32BE(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void StoreU16LE(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void StoreU32LE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}
inline void StoreU16BE(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void StoreU32BE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

}  // namespace qk
