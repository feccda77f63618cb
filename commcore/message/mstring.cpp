/*
 * Writes the message text field as its length, the bytes and a zero byte, and reads it back; an
 * unusable length gives an empty text instead of failing.
 */
#include "commcore/message/mstring.h"

long MString::Serialize(uint8_t* buffer, long capacity) {
  // GetSize is the length plus 5 (4 length bytes and the zero byte). "abc" needs 8, so a capacity
  // of 7 returns 0 and nothing is written.
  if (capacity < GetSize()) return 0;
  WireWriter out(buffer);
  Write(out);
  return static_cast<long>(out.size());
}

void MString::Write(WireWriter& out) const {
  out.I32(static_cast<int32_t>(text_.size()));
  out.Bytes(text_.data(), text_.size());
  out.U8(0);
}

bool MString::Deserialize(WireReader& in) {
  std::size_t at = in.pos();
  int32_t n = in.I32();
  if (!in.ok()) return false;
  text_.clear();
  if (n < 0 || n > static_cast<int32_t>(kMaxLength)) {
    // The length field is given back, so the next field is read from it.
    in.Rewind(at);
    return true;
  }
  const uint8_t* bytes = in.Take(static_cast<std::size_t>(n) + 1);  // with its zero byte
  if (bytes == nullptr) return false;
  text_.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
  return true;
}

void SetMString(MString& field, const char* text) { field.Set(text != nullptr ? text : ""); }
