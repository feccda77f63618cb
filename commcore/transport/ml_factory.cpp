#include "commcore/transport/ml_factory.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include "commcore/comm_context.h"
#include "commcore/transport/ml_modem.h"
#include "commcore/transport/ml_sio.h"
#include "commcore/transport/ml_irda.h"
#include "commcore/transport/ml_sock.h"
#include "commcore/transport/ml_memory.h"

namespace {

struct KindEntry {
  uint16_t kind;
  bool static_slot;  // lives in the context's static serial slot
  ML_Factory::Maker make;
};

// The kind -> transport table, one line per kind. Kinds 7 and 12 (and any
// kind not listed) get no transport.
KindEntry g_kinds[] = {
    {QKPORT_COM, true, MakeSioTransport},  // ML_Sio
    {QKPORT_USB, true, MakeUsbSioTransport},  // ML_Sio with the USB cradle's expected baud code
    {QKPORT_LAN, false, MakeLan},     // ML_Lan
    {QKPORT_SOCKSV, false, MakeFastLanSv},  // ML_FastLanSv
    {QKPORT_SOCK, false, MakeFastLan},    // ML_FastLan
    {QKPORT_MODEM, true, MakeModemTransport},  // ML_Modem
    {QKPORT_MEMORY, false, MakeMemoryTransport},  // ML_Memory, named by the channel text
    {QKPORT_IRDA, false, MakeIrDA},    // ML_IrDA
    {QKPORT_RF, false, MakeFastLanCl},      // ML_FastLanCl
    {QKPORT_RFSV, false, MakeFastLanSv2},    // ML_FastLanSv2
};

KindEntry* FindKind(uint16_t kind) {
  for (KindEntry& e : g_kinds) {
    if (e.kind == kind) return &e;
  }
  return nullptr;
}

// Live static transports and their slots, so Release finds the slot from any
// thread.
struct StaticSlot;
std::mutex g_static_mu;
std::unordered_map<MiddleLayer*, StaticSlot*> g_static_objects;

// The static serial slot of one context.
struct StaticSlot {
  std::unique_ptr<MiddleLayer> object;
  bool used = false;
  ~StaticSlot() {
    std::lock_guard<std::mutex> lock(g_static_mu);
    if (object) g_static_objects.erase(object.get());
  }
};

MiddleLayer* CreateFor(const QKCOMM_ChannelInfo& info) {
  KindEntry* entry = FindKind(info.info.kind);
  if (entry == nullptr) return nullptr;
  if (!entry->static_slot) {
    try {
      return entry->make(info).release();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  StaticSlot& slot = CommContext::Current().Get<StaticSlot>();
  if (slot.used) return nullptr;
  std::unique_ptr<MiddleLayer> made;
  try {
    made = entry->make(info);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!made) return nullptr;
  std::lock_guard<std::mutex> lock(g_static_mu);
  if (slot.object) g_static_objects.erase(slot.object.get());
  slot.object = std::move(made);
  slot.used = true;
  g_static_objects[slot.object.get()] = &slot;
  return slot.object.get();
}

}  // namespace

MiddleLayer* ML_Factory::Create(const QKCOMM_HTInfo* info) {
  if (info == nullptr || info->kind == QKPORT_MEMORY) return nullptr;
  QKCOMM_ChannelInfo full{};
  full.info = *info;
  return CreateFor(full);
}

MiddleLayer* ML_Factory::Create(const QKCOMM_ChannelInfo* info) {
  if (info == nullptr) return nullptr;
  QKCOMM_ChannelInfo full = *info;
  full.channel[sizeof full.channel - 1] = '\0';  // a name of at most 63 characters
  return CreateFor(full);
}

void ML_Factory::Release(MiddleLayer* ml) {
  if (ml == nullptr) return;
  ml->Finalizer();
  {
    std::lock_guard<std::mutex> lock(g_static_mu);
    auto it = g_static_objects.find(ml);
    if (it != g_static_objects.end()) {
      it->second->used = false;
      return;
    }
  }
  delete ml;
}

bool ML_Factory::StaticSlotInUse() { return CommContext::Current().Get<StaticSlot>().used; }

ML_Factory::ScopedMaker::ScopedMaker(uint16_t kind, Maker maker) : kind_(kind), previous_(nullptr) {
  KindEntry* e = FindKind(kind);
  if (e != nullptr) {
    previous_ = e->make;
    e->make = maker;
  }
}

ML_Factory::ScopedMaker::~ScopedMaker() {
  KindEntry* e = FindKind(kind_);
  if (e != nullptr && previous_ != nullptr) e->make = previous_;
}
