/*
 * Exchanges bytes with another process through one named shared-memory mapping: Sniff creates it,
 * Connect opens it, and Attach points the queue pointers at that side's halves. Send appends to
 * the own send queue and wakes the peer; Recv waits on the own receive length word and consumes
 * bytes from the front. The length words are what both processes poll, so they use atomic loads
 * and stores. Callers serialise whole exchanges with Lock and Unlock, and GetSendLength with
 * RestoreSendLength undoes a partial write.
 */
#include "commcore/transport/ml_memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "platform/shared_word.h"
#include "platform/tick.h"

namespace {

constexpr long kPollMs = 50;

// The channel's mutex: "%s_mutex" of the channel name.
std::string MutexName(const char* channel) { return std::string(channel) + "_mutex"; }

}  // namespace

ML_Memory::ML_Memory(const char* name) {
  // Zero-filled first, so a name of 63 or more characters still ends in a zero.
  std::memset(name_, 0, sizeof name_);
  if (name) std::strncpy(name_, name, sizeof name_ - 1);
  Reset();
}

ML_Memory::~ML_Memory() = default;

void ML_Memory::Finalizer() { Disconnect(1); }

void ML_Memory::Reset() {
  map_.reset();
  base_ = recv_len_ = recv_data_ = send_len_ = send_data_ = nullptr;
  recv_cap_ = 0;
}

// The other process writes the length fields under the mutex while a reader
// may poll without it: the fields are read and written as atomic words.
uint32_t ML_Memory::LoadLength(uint8_t* field) const {
  // Both length fields sit at offsets 0 and 4100 from the mapping's start, multiples of four.
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(field)).load(std::memory_order_acquire);
}

void ML_Memory::StoreLength(uint8_t* field, uint32_t v) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(field)).store(v, std::memory_order_release);
}

long ML_Memory::Attach(bool host_side) {
  base_ = static_cast<uint8_t*>(map_->data());
  if (host_side) {
    recv_len_ = base_ + kQueueALength;
    recv_data_ = base_ + kQueueAData;
    recv_cap_ = kQueueASize;
    send_len_ = base_ + kQueueBLength;
    send_data_ = base_ + kQueueBData;
    max_send_ = static_cast<uint16_t>(kQueueBSize);
  } else {
    recv_len_ = base_ + kQueueBLength;
    recv_data_ = base_ + kQueueBData;
    recv_cap_ = kQueueBSize;
    send_len_ = base_ + kQueueALength;
    send_data_ = base_ + kQueueAData;
    max_send_ = static_cast<uint16_t>(kQueueASize);
  }
  // Each attach empties both queues, so bytes left from before the attach are dropped.
  StoreLength(recv_len_, 0);
  StoreLength(send_len_, 0);
  // Failing to make the mutex drops the mapping again through Reset.
  mutex_ = qk::NamedMutex::Create(MutexName(name_));
  if (!mutex_) {
    Reset();
    return ml_code::kNotFound;
  }
  return 0;
}

long ML_Memory::Sniff(long) {
  if (map_) Disconnect(1);
  bool existed = false;
  // Creating rather than opening tells a second host apart: a channel that already existed is left
  // to its owner.
  std::unique_ptr<qk::SharedMemory> m = qk::SharedMemory::Create(name_, kChannelSize, &existed);
  if (!m) return ml_code::kFailure;
  if (existed) return ml_code::kInUse;  // `m` closes again here
  map_ = std::move(m);
  return Attach(true);
}

long ML_Memory::Connect(long) {
  if (map_) Disconnect(1);
  std::unique_ptr<qk::SharedMemory> m = qk::SharedMemory::Open(name_, kChannelSize);
  if (!m) return ml_code::kNotFound;
  map_ = std::move(m);
  return Attach(false);
}

long ML_Memory::IsConnect() { return map_ ? 1 : 0; }

long ML_Memory::Disconnect(long) {
  // The mutex goes first, also when there is no mapping.
  mutex_.reset();
  if (!map_) return ml_code::kNoLink;
  Reset();
  return 0;
}

bool ML_Memory::WaitRecvData(int64_t timeout_ms) {
  if (!map_) return false;
  // A negative time-out counts as 0, so one length check runs before giving up.
  const uint64_t deadline = qk::MonotonicMs() + static_cast<uint64_t>(std::max<int64_t>(timeout_ms, 0));
  for (;;) {
    // The length is checked again after every wake, so a wake that brings no bytes only continues
    // the wait until the deadline.
    if (LoadLength(recv_len_) != 0) return true;
    const uint64_t now = qk::MonotonicMs();
    if (now >= deadline) return false;
    // The writer wakes the word after each Send.
    qk::WaitSharedWord(reinterpret_cast<const uint32_t*>(recv_len_), 0, static_cast<int64_t>(deadline - now));
  }
}

long ML_Memory::Recv(char* buffer, long length, long timeout_s) {
  if (!map_) return ml_code::kNoLink;
  // At least one poll's time, also for a time-out of 0; bytes that come
  // earlier end the wait at once.
  const int64_t wait_ms = std::max<int64_t>(static_cast<int64_t>(std::max(timeout_s, 0L)) * 1000, kPollMs);
  // Returns 0 without touching the queue when nothing came within the wait.
  if (LoadLength(recv_len_) == 0 && !WaitRecvData(wait_ms)) return 0;
  // A null buffer or non-positive length still waits but takes nothing.
  if (!buffer || length <= 0) return 0;
  // A length beyond the queue can only come from a broken peer: never read
  // past the queue's end.
  std::size_t waiting = std::min<std::size_t>(LoadLength(recv_len_), recv_cap_);
  // Example: 10 bytes waiting and length 4 copy 4 bytes, move the other 6 to the front and leave
  // the length at 6.
  std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(length), waiting);
  std::memcpy(buffer, recv_data_, k);
  std::memmove(recv_data_, recv_data_ + k, waiting - k);
  StoreLength(recv_len_, static_cast<uint32_t>(waiting - k));
  return static_cast<long>(k);
}

long ML_Memory::Send(const char* data, long length, long) {
  if (!map_) return ml_code::kNoLink;
  if (!data || length <= 0) return 0;
  std::size_t w = LoadLength(send_len_);
  // Nothing is written when the queue is already full; the caller sees a count of 0.
  if (w >= max_send_) return 0;
  // Example: 1024 bytes allowed, 1000 waiting and 50 asked writes 24 and returns 24.
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), max_send_ - w);
  std::memcpy(send_data_ + w, data, n);
  // Stored after the bytes with release order, so a reader that sees the new length also sees the
  // data.
  StoreLength(send_len_, static_cast<uint32_t>(w + n));
  qk::WakeSharedWord(reinterpret_cast<const uint32_t*>(send_len_));
  return static_cast<long>(n);
}

long ML_Memory::HasRecvData() { return map_ && LoadLength(recv_len_) != 0 ? 1 : 0; }

long ML_Memory::PreConnect(uint16_t*, _HTVersionInfo&, discovery_flg_t, unsigned long) {
  return ml_code::kTimeout;
}

long ML_Memory::PreConnect(uint16_t*, int, unsigned long) { return ml_code::kTimeout; }

long ML_Memory::PreSniff() { return ml_code::kTimeout; }

void ML_Memory::Lock() {
  if (mutex_) mutex_->Lock();  // an abandoned mutex is ours as well
}

void ML_Memory::Unlock() {
  if (mutex_) mutex_->Unlock();
}

uint32_t ML_Memory::GetSendLength() { return map_ ? LoadLength(send_len_) : 0; }

void ML_Memory::RestoreSendLength(uint32_t length) {
  // Clamped to the queue's size, so a larger count cannot make readers run past the queue.
  if (map_) StoreLength(send_len_, std::min<uint32_t>(length, max_send_));
}

void ML_Memory::RemoveIfUnused(const char* name) {
  if (name == nullptr) return;
  // Cut to 63 characters as the constructor does, so the same name reaches the same channel.
  const std::string channel(name, strnlen(name, kNameSize - 1));
  qk::SharedMemory::RemoveIfUnused(channel);
  qk::NamedMutex::RemoveIfUnused(MutexName(channel.c_str()));
}

std::unique_ptr<MiddleLayer> MakeMemoryTransport(const QKCOMM_ChannelInfo& info) {
  return std::make_unique<ML_Memory>(info.channel);
}
