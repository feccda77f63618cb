#pragma once
// The base of every wire object and the bounded reader and writer they use.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "commcore/qkcomm_result.h"
#include "platform/export.h"

// Reads little-endian fields from a received message. A read past the end
// sets the failed flag and yields zeros; it never touches memory outside
// [data, data + size).
class QK_EXPORT WireReader {
 public:
  WireReader(const uint8_t* data, std::size_t size) : p_(data), size_(size) {}

  uint8_t U8() { return Need(1) ? p_[pos_++] : 0; }
  uint16_t U16() {
    if (!Need(2)) return 0;
    uint16_t v = static_cast<uint16_t>(p_[pos_] | (p_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t v = uint32_t(p_[pos_]) | (uint32_t(p_[pos_ + 1]) << 8) | (uint32_t(p_[pos_ + 2]) << 16) |
                 (uint32_t(p_[pos_ + 3]) << 24);
    pos_ += 4;
    return v;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  void Bytes(void* out, std::size_t n) {
    if (!Need(n)) {
      std::memset(out, 0, n);
      return;
    }
    std::memcpy(out, p_ + pos_, n);
    pos_ += n;
  }
  // A fixed record with DecodeRecord (T::kSize bytes).
  template <class T>
  void Record(T& r) {
    if (!Need(T::kSize)) {
      r = T{};
      return;
    }
    DecodeRecord(p_ + pos_, r);
    pos_ += T::kSize;
  }
  // Points at n bytes in place and skips them; null when they are not there.
  const uint8_t* Take(std::size_t n) {
    if (!Need(n)) return nullptr;
    const uint8_t* at = p_ + pos_;
    pos_ += n;
    return at;
  }

  bool ok() const { return !failed_; }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return failed_ ? 0 : size_ - pos_; }
  // Moves back to an earlier position (a field read and then disowned).
  void Rewind(std::size_t pos) {
    if (pos <= pos_) pos_ = pos;
  }

 private:
  bool Need(std::size_t n) {
    if (failed_ || size_ - pos_ < n) {
      failed_ = true;
      return false;
    }
    return true;
  }
  const uint8_t* p_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Writes little-endian fields into a buffer the caller has sized with
// GetSize(); the caller checks the room before writing.
class QK_EXPORT WireWriter {
 public:
  explicit WireWriter(uint8_t* out) : p_(out) {}
  void U8(uint8_t v) { p_[n_++] = v; }
  void U16(uint16_t v) {
    p_[n_++] = uint8_t(v);
    p_[n_++] = uint8_t(v >> 8);
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) p_[n_++] = uint8_t(v >> (8 * i));
  }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void Bytes(const void* data, std::size_t n) {
    if (n != 0) std::memcpy(p_ + n_, data, n);
    n_ += n;
  }
  template <class T>
  void Record(const T& r) {
    EncodeRecord(r, p_ + n_);
    n_ += T::kSize;
  }
  std::size_t size() const { return n_; }

 private:
  uint8_t* p_;
  std::size_t n_ = 0;
};

// The base of every wire object.
class QK_EXPORT MTransable {
 public:
  virtual ~MTransable();
  // Bytes of the wire form.
  virtual long GetSize() = 0;
  // Writes the wire form: the byte count, 0 when `capacity` is below
  // GetSize(), or a negative QKCOMM_RESULT when the object cannot be written.
  virtual long Serialize(uint8_t* buffer, long capacity) = 0;
  // Reads the wire form from `in`. For a message, `in` starts after the
  // identifier and ends with the received bytes. False when the bytes are
  // short or malformed; the object is then not to be used.
  virtual bool Deserialize(WireReader& in) = 0;
};
