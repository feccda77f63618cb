#pragma once
// Turns a received identifier into a message object.
//
// Each connection context has one request slot and one response slot: a
// received request or response is built in its slot, so one of each can be
// held at a time and no allocation happens per message. The channel-only
// requests (68, 82, 192) are heap objects. Used by the one thread that runs
// the connection.
#include <cstdint>

#include "commcore/message/message.h"
#include "platform/export.h"

class QK_EXPORT MessageFactory {
 public:
  enum class Slot { kNone, kRequest, kResponse, kHeap };

  MessageFactory() = delete;

  // The message for `id` with default contents, ready for Deserialize. Null
  // when its slot is in use, for an unknown id or the keep-alive (2), or when
  // memory is short.
  static CMessage* CreateMessage(uint16_t id);
  // A slot's object frees its slot (the object is kept until the slot is
  // used again); any other message is destroyed. Null does nothing.
  static void ReleaseMessage(CMessage* message);
  // Marks both slots of the current context free.
  static void Reset();
  // Where `id` is built.
  static Slot SlotOf(uint16_t id);
};
