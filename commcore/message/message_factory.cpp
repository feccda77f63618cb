/*
 * Maps a received identifier to a constructed message, using a static table that gives each id a
 * builder and a placement. Requests and responses are placement-constructed in the request or
 * response buffer of the current connection context, while channel-only messages go on the heap. A
 * slot object records its slot in factory_slot_. ReleaseMessage and Reset therefore only clear the
 * used flag, and the object lives until the next CreateMessage for that slot destroys it in Clear,
 * or until the storage itself is destroyed.
 */
#include "commcore/message/message_factory.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "commcore/comm_context.h"
#include "commcore/message/connect_messages.h"
#include "commcore/message/file_messages.h"
#include "commcore/message/packets.h"
#include "commcore/message/res_common.h"

namespace {

// Compile-time largest sizeof over the type pack, using the initializer_list overload of std::max.
template <class... T>
constexpr std::size_t MaxSize() { return std::max({sizeof(T)...}); }

// A class given S::kRequest in kIds must also be listed here, because the slot buffer is sized
// only from these two lists.
constexpr std::size_t kRequestSlotSize =
    MaxSize<ReqSendMessage, ReqSendData, ReqDiscovery, ReqDiscovery2, ReqConnect, ReqDisconnect,
            ConDisconnect, ReqEmptyConfirm, ReqPutFile, ReqPutLogFile, ReqGetFile, ReqPutDriveImage,
            ReqGetDriveImage, ReqFindFile, ReqRenameFile, ReqRemoveFile, ReqCompressFile,
            ReqUnCompressFile, ReqInitializeHT, ReqPutParam, ReqStopServer, ReqQuQuery,
            ReqGetSysUpFileVersion>();
constexpr std::size_t kResponseSlotSize =
    MaxSize<ResCommon, TransData, ResSendData, TransDeflateData, ResConnect, ResDisconnect, ResGetFile,
            ResGetDriveImage, ResFindFile, ResCompressFile, ResUnCompressFile, ResQuQuery,
            ResGetSysUpFileVersion>();

struct SlotStorage {
  // Both slots get the larger of the two sizes and max_align_t alignment, so any listed class can
  // be constructed in either one.
  alignas(std::max_align_t) unsigned char bytes[std::max(kRequestSlotSize, kResponseSlotSize)];
  // Non-null exactly while a constructed message sits in bytes, whether it is in use or only
  // released.
  CMessage* object = nullptr;
  // Set by CreateMessage and cleared by ReleaseMessage, Reset and Clear; a used slot refuses new
  // messages.
  bool used = false;

  SlotStorage() = default;
  // Copying is removed because a copy would point into the other object's bytes and destroy that
  // message a second time.
  SlotStorage(const SlotStorage&) = delete;
  SlotStorage& operator=(const SlotStorage&) = delete;
  ~SlotStorage() { Clear(); }
  // Only the destructor runs, because the memory is the bytes array and must not be freed.
  void Clear() {
    if (object != nullptr) object->~CMessage();
    object = nullptr;
    used = false;
  }
};

}  // namespace

// The two slots of one connection context.
struct MessageSlots {
  SlotStorage request;
  SlotStorage response;
};

namespace {

using Builder = CMessage* (*)(void* where);

// With a null buffer the object goes on the heap, and the nothrow new returns null on shortage
// instead of throwing; otherwise it is built in the given buffer.
template <class T>
CMessage* Build(void* where) {
  if (where == nullptr) return new (std::nothrow) T();
  return new (where) T();
}

struct IdEntry {
  uint16_t id;
  MessageFactory::Slot slot;
  Builder build;
};

using S = MessageFactory::Slot;
// Lookup stops at the first matching id. Any id absent from the table, such as the keep-alive,
// makes CreateMessage and SlotOf report nothing.
constexpr IdEntry kIds[] = {
    {MSG_RES_COMMON, S::kResponse, Build<ResCommon>},
    {MSG_TRANS_DATA, S::kResponse, Build<TransData>},
    {MSG_REQ_SEND_MESSAGE, S::kRequest, Build<ReqSendMessage>},
    {MSG_REQ_SEND_DATA, S::kRequest, Build<ReqSendData>},
    // An answer: in the response slot, so the request it answers can wait for it.
    {MSG_RES_SEND_DATA, S::kResponse, Build<ResSendData>},
    {MSG_TRANS_DEFLATE_DATA, S::kResponse, Build<TransDeflateData>},
    {MSG_REQ_DISCOVERY, S::kRequest, Build<ReqDiscovery>},
    {MSG_REQ_DISCOVERY2, S::kRequest, Build<ReqDiscovery2>},
    {MSG_REQ_CONNECT, S::kRequest, Build<ReqConnect>},
    {MSG_RES_CONNECT, S::kResponse, Build<ResConnect>},
    {MSG_REQ_DISCONNECT, S::kRequest, Build<ReqDisconnect>},
    {MSG_CON_DISCONNECT, S::kRequest, Build<ConDisconnect>},
    {MSG_RES_DISCONNECT, S::kResponse, Build<ResDisconnect>},
    {MSG_REQ_EMPTY_CONFIRM, S::kRequest, Build<ReqEmptyConfirm>},
    {MSG_REQ_PUT_FILE, S::kRequest, Build<ReqPutFile>},
    {MSG_MAC_PUT_FILE, S::kHeap, Build<MacPutFile>},
    {MSG_REQ_PUT_LOG_FILE, S::kRequest, Build<ReqPutLogFile>},
    {MSG_REQ_GET_FILE, S::kRequest, Build<ReqGetFile>},
    {MSG_RES_GET_FILE, S::kResponse, Build<ResGetFile>},
    {MSG_MAC_GET_FILE, S::kHeap, Build<MacGetFile>},
    {MSG_REQ_PUT_DRIVE_IMAGE, S::kRequest, Build<ReqPutDriveImage>},
    {MSG_REQ_GET_DRIVE_IMAGE, S::kRequest, Build<ReqGetDriveImage>},
    {MSG_RES_GET_DRIVE_IMAGE, S::kResponse, Build<ResGetDriveImage>},
    {MSG_REQ_FIND_FILE, S::kRequest, Build<ReqFindFile>},
    {MSG_RES_FIND_FILE, S::kResponse, Build<ResFindFile>},
    {MSG_REQ_RENAME_FILE, S::kRequest, Build<ReqRenameFile>},
    {MSG_REQ_REMOVE_FILE, S::kRequest, Build<ReqRemoveFile>},
    {MSG_REQ_COMPRESS_FILE, S::kRequest, Build<ReqCompressFile>},
    {MSG_RES_COMPRESS_FILE, S::kResponse, Build<ResCompressFile>},
    {MSG_REQ_UNCOMPRESS_FILE, S::kRequest, Build<ReqUnCompressFile>},
    {MSG_RES_UNCOMPRESS_FILE, S::kResponse, Build<ResUnCompressFile>},
    {MSG_REQ_INITIALIZE_HT, S::kRequest, Build<ReqInitializeHT>},
    {MSG_REQ_PUT_PARAM, S::kRequest, Build<ReqPutParam>},
    {MSG_MAC_CLONE, S::kHeap, Build<MacClone>},
    {MSG_REQ_STOP_SERVER, S::kRequest, Build<ReqStopServer>},
    {MSG_REQ_QU_QUERY, S::kRequest, Build<ReqQuQuery>},
    {MSG_RES_QU_QUERY, S::kResponse, Build<ResQuQuery>},
    {MSG_REQ_GET_SYSUP_FILE_VERSION, S::kRequest, Build<ReqGetSysUpFileVersion>},
    {MSG_RES_GET_SYSUP_FILE_VERSION, S::kResponse, Build<ResGetSysUpFileVersion>},
};

// Linear scan over kIds; returns null for an unlisted id.
const IdEntry* Find(uint16_t id) {
  for (const IdEntry& e : kIds) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Returns the slots of whichever CommContext is current, so the same id builds into different
// storage on different connections.
MessageSlots& Slots() { return CommContext::Current().Get<MessageSlots>(); }

}  // namespace

MessageFactory::Slot MessageFactory::SlotOf(uint16_t id) {
  const IdEntry* e = Find(id);
  return e == nullptr ? Slot::kNone : e->slot;
}

// Heap entries skip the slots. A slot still marked used yields null, so a second request cannot
// overwrite one that is still being handled. Otherwise the previous, released object is destroyed
// before the new one takes the same bytes.
CMessage* MessageFactory::CreateMessage(uint16_t id) {
  const IdEntry* e = Find(id);
  if (e == nullptr) return nullptr;
  if (e->slot == Slot::kHeap) return e->build(nullptr);
  SlotStorage& slot = e->slot == Slot::kRequest ? Slots().request : Slots().response;
  if (slot.used) return nullptr;
  slot.Clear();
  slot.object = e->build(slot.bytes);
  // This tag is how ReleaseMessage tells slot objects from heap objects.
  slot.object->factory_slot_ = &slot;
  slot.used = true;
  return slot.object;
}

void MessageFactory::ReleaseMessage(CMessage* message) {
  if (message == nullptr) return;
  // For a slot object only the flag clears, and the destructor waits for the next Clear; deleting
  // it here would free memory owned by the slot.
  if (message->factory_slot_ != nullptr) {
    static_cast<SlotStorage*>(message->factory_slot_)->used = false;
    return;
  }
  delete message;
}

// Nothing is destroyed, so a pointer a caller still holds stays valid until its slot is reused.
void MessageFactory::Reset() {
  MessageSlots& s = Slots();
  s.request.used = false;
  s.response.used = false;
}
