#pragma once
// The text field of messages: i32 length n, n bytes, a zero byte. At most
// 259 characters; the bytes are the terminal's code page.
#include <string>
#include <string_view>

#include "commcore/message/mtransable.h"
#include "platform/export.h"

class QK_EXPORT MString : public MTransable {
 public:
  static constexpr std::size_t kMaxLength = 259;

  MString() = default;
  explicit MString(std::string_view text) { Set(text); }

  long GetSize() override { return static_cast<long>(text_.size()) + 5; }
  long Serialize(uint8_t* buffer, long capacity) override;
  // A length outside 0..259 gives an empty text and leaves the reader at the
  // length field (the next field is read from there). A length inside the
  // range whose bytes are not all there fails.
  bool Deserialize(WireReader& in) override;

  // Sets the text, cut at 259 characters.
  void Set(std::string_view text) { text_.assign(text.substr(0, kMaxLength)); }
  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }

  // Writes into a message being serialised (the caller has sized it).
  void Write(WireWriter& out) const;

 private:
  std::string text_;
};

// Sets the text of `field`, cut at 259 characters; null gives an empty text.
QK_EXPORT void SetMString(MString& field, const char* text);
