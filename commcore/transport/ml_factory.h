#pragma once
// Builds the transport for a port descriptor and takes it back.
//
// Serial and modem transports (kinds 1, 2, 6) live in the static serial slot
// of the current CommContext: one at a time, because the port driver below
// them keeps one port per connection. Every other transport is a heap object.
// Not locked: a host calls it once, on its main thread.
#include <cstdint>
#include <memory>

#include "commcore/qkcomm_records.h"
#include "commcore/transport/middle_layer.h"
#include "platform/export.h"

class QK_EXPORT ML_Factory {
 public:
  ML_Factory() = delete;

  // The transport for `info`, or null: kinds 7 and 12 and unknown kinds, a
  // serial or modem kind while the static slot is in use, kind 8 (which needs
  // the channel name: use the other form), a failed allocation, or a kind
  // whose transport the maker could not build. Release it with Release().
  static MiddleLayer* Create(const QKCOMM_HTInfo* info);
  // The same for a descriptor followed by its channel name; the only form
  // that builds kind 8.
  static MiddleLayer* Create(const QKCOMM_ChannelInfo* info);

  // Calls Finalizer; the static serial transport is kept in its slot, which
  // becomes free; any other transport is destroyed. Null does nothing.
  static void Release(MiddleLayer* ml);

  // True while the current context's static serial slot holds a transport
  // in use (the flag that keeps a second serial Create out).
  static bool StaticSlotInUse();

  // How one port kind's transport is made. `info.channel` is empty for
  // kinds other than 8. Null: the transport cannot be built.
  using Maker = std::unique_ptr<MiddleLayer> (*)(const QKCOMM_ChannelInfo& info);

  // Replaces one kind's maker for the scope's life (tests).
  class QK_EXPORT ScopedMaker {
   public:
    ScopedMaker(uint16_t kind, Maker maker);
    ~ScopedMaker();
    ScopedMaker(const ScopedMaker&) = delete;
    ScopedMaker& operator=(const ScopedMaker&) = delete;

   private:
    uint16_t kind_;
    Maker previous_;
  };
};
