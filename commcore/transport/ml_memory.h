#pragma once
// The request channel between a caller's proxy and its host program: one
// named shared-memory object of 5128 bytes with two byte queues, guarded by a
// named mutex "<channel>_mutex".
//
//   offset    size  field
//      0        4   u32 length of queue A (proxy -> host)
//      4     4096   queue A data
//   4100        4   u32 length of queue B (host -> proxy)
//   4104     1024   queue B data
//
// A queue's data always start at its first byte; its length counts the bytes
// waiting. The host side ("Sniff") creates the channel, receives from A and
// sends into B (at most 1024 bytes waiting); the proxy side ("Connect") opens
// it, receives from B and sends into A (at most 4096). Send and Recv never
// lock: whoever touches a queue holds Lock() ... Unlock() around the whole
// exchange, and never while waiting for the other process.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "commcore/qkcomm_records.h"
#include "commcore/transport/middle_layer.h"
#include "platform/export.h"

namespace qk {
class SharedMemory;
class NamedMutex;
}  // namespace qk

class QK_EXPORT ML_Memory : public MiddleLayer {
 public:
  static constexpr std::size_t kChannelSize = 5128;
  static constexpr std::size_t kQueueALength = 0;
  static constexpr std::size_t kQueueAData = 4;
  static constexpr std::size_t kQueueASize = 4096;
  static constexpr std::size_t kQueueBLength = 4100;
  static constexpr std::size_t kQueueBData = 4104;
  static constexpr std::size_t kQueueBSize = 1024;
  static_assert(kQueueBData + kQueueBSize == kChannelSize);
  static constexpr std::size_t kNameSize = 64;  // 63 characters and the zero

  // Copies the channel name (at most 63 characters are kept) and resets.
  explicit ML_Memory(const char* name);
  ~ML_Memory() override;
  // A copy shares the mapping, the mutex, the name and the queue pointers.
  ML_Memory(const ML_Memory&) = default;
  ML_Memory& operator=(const ML_Memory&) = default;

  void Finalizer() override;  // Disconnect(1)
  // Forgets the mapping (without closing it) and the queue pointers.
  void Reset() override;
  // Proxy side: opens the existing channel. 0, or -8 when it (or its mutex)
  // is missing.
  long Connect(long timeout) override;
  // Host side: creates the channel. 0; -9 when a live channel of that name
  // exists (another host serves the port); -2 when it cannot be created;
  // -8 when the mutex cannot be made.
  long Sniff(long timeout) override;
  long IsConnect() override;
  // Unmaps and closes mapping and mutex: 0, or -7 when not connected.
  long Disconnect(long timeout) override;
  // Consuming read from the own receive queue: waits until bytes are there
  // or `timeout_s` seconds have passed, at least one poll of 50 ms (so t = 0
  // still waits that long for bytes); bytes that arrive end the wait at
  // once. Bytes read, 0 when nothing came, -7 when not connected.
  long Recv(char* buffer, long length, long timeout_s) override;
  // Appends to the own send queue without waiting: the bytes written (fewer
  // than asked when the queue is nearly full), -7 when not connected. Wakes
  // the other side if it waits for bytes.
  long Send(const char* data, long length, long timeout) override;
  // Waits at most `timeout_ms` until the own receive queue holds bytes,
  // without taking them and without the mutex; woken by the other side's
  // Send. True when bytes wait; false on time-out or when not connected.
  bool WaitRecvData(int64_t timeout_ms);
  long HasRecvData() override;
  void Cancel() override {}
  uint16_t GetMaxSendSize() override { return max_send_; }
  uint16_t GetExpectedBaudRate() override { return 15; }
  // The channel has no discovery step: all three give -5.
  long PreConnect(uint16_t* id, _HTVersionInfo& info, discovery_flg_t kind,
                  unsigned long timeout) override;
  long PreConnect(uint16_t* id, int discovery_only, unsigned long timeout) override;
  long PreSniff() override;

  // Waits without limit for the channel mutex; a mutex whose holder died is
  // taken over. Does nothing when not connected.
  void Lock();
  void Unlock();

  // Bytes waiting in the own send queue, and putting that count back, so a
  // writer that fails half-way (REQUIRES: Lock held throughout) can take its
  // partial request out again.
  uint32_t GetSendLength();
  void RestoreSendLength(uint32_t length);

  const char* GetName() const { return name_; }

  // Removes the channel `name` and its mutex when no process holds them any
  // more (their host was killed before it could close them); a channel
  // still in use is left alone.
  static void RemoveIfUnused(const char* name);

 private:
  long Attach(bool host_side);
  uint32_t LoadLength(uint8_t* field) const;
  void StoreLength(uint8_t* field, uint32_t v);

  std::shared_ptr<qk::SharedMemory> map_;  // null = not connected
  std::shared_ptr<qk::NamedMutex> mutex_;  // null = none
  char name_[kNameSize];
  uint8_t* base_ = nullptr;
  uint8_t* recv_len_ = nullptr;
  uint8_t* recv_data_ = nullptr;
  uint8_t* send_len_ = nullptr;
  uint8_t* send_data_ = nullptr;
  std::size_t recv_cap_ = 0;
  uint16_t max_send_ = 0;
};

// The factory's maker for port kind 8: an ML_Memory named by the channel text.
std::unique_ptr<MiddleLayer> MakeMemoryTransport(const QKCOMM_ChannelInfo& info);
