#pragma once
// The status block of one host program: a named shared-memory object
// "QKCOMM_CTP%x" (%x = the host's pid in lower-case hex) of 8856 bytes that
// the host writes and the caller's proxy reads. Each field has one writer.
//
//   offset  size       field                                         writer
//      0    4          u32 address token of offset 4 in the proxy    proxy
//      4    7 x 28     QKCOMM_TransProgress slots, by state 0..6     host
//    200    7 x 272    QKCOMM_TransProgress2 slots, by state         host
//   2104    4          u32 count of find-file records                host
//   2108    128 x 52   QKCOMM_FileInfo records                       host
//   8764    4          u32 pid of the proxy's process                proxy
//   8768    4          u32 log-file option                           proxy
//   8772    2          u16 terminal id of the connected terminal     host
//   8774    2          u16 connection state                          host
//   8776    80         _HTVersionInfo of the connected terminal      host
//
// The address word holds a token the proxy registered for its view
// (platform/address_token.h), not a pointer: the host hands token + offset of
// a progress slot to the caller's window, whose process resolves it with
// ReadProgressRecord. Without a block (none found, or after Prohibit) every
// accessor reads empty (terminal id 0xFFFF, state 0, pid 0, false) and writes
// are ignored.
//
// The accessors may run on several threads of a host (its worker writes
// progress while its main thread shuts down): each holds the object's lock
// for its access, so once Prohibit or Close has returned no access to the
// block is still under way. None hands out a pointer into the block.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "commcore/qkcomm_records.h"
#include "platform/export.h"

namespace qk {
class SharedMemory;
}

// Connection states of the status block (the client host adds kStateBusy
// while it executes a request).
constexpr uint16_t kStateNone = 0;
constexpr uint16_t kStateClientConnected = 1;
constexpr uint16_t kStateServerConnected = 2;
constexpr uint16_t kStateBusy = 4;

class QK_EXPORT SharedMemory {
 public:
  static constexpr std::size_t kSize = 8856;
  static constexpr std::size_t kAddressOffset = 0;
  static constexpr std::size_t kProgressOffset = 4;
  static constexpr std::size_t kProgress2Offset = 200;
  static constexpr std::size_t kProgressSlots = 7;
  static constexpr std::size_t kFileCountOffset = 2104;
  static constexpr std::size_t kFileInfoOffset = 2108;
  static constexpr std::size_t kMaxFileInfo = 128;
  static constexpr std::size_t kProxyPidOffset = 8764;
  static constexpr std::size_t kLogOptionOffset = 8768;
  static constexpr std::size_t kTermIdOffset = 8772;
  static constexpr std::size_t kStateOffset = 8774;
  static constexpr std::size_t kVersionOffset = 8776;
  static_assert(kProgress2Offset == kProgressOffset + kProgressSlots * QKCOMM_TransProgress::kSize);
  static_assert(kFileCountOffset == kProgress2Offset + kProgressSlots * QKCOMM_TransProgress2::kSize);
  static_assert(kProxyPidOffset == kFileInfoOffset + kMaxFileInfo * QKCOMM_FileInfo::kSize);
  static_assert(kVersionOffset + _HTVersionInfo::kSize == kSize);

  SharedMemory();
  ~SharedMemory();  // Close()
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Host, at start-up: creates the block of the own pid. When a live block of
  // that name exists, keeps none.
  void OpenForServer();
  // Proxy, once the host window was found: opens the host's block, registers
  // its view and stores the token of offset 4 and the own pid. Keeps none
  // when it is missing. When no token is left (every one of the process's
  // tokens in use) the block is kept with the address word 0, so the host's
  // progress addresses read as 0; the first such failure of the process is
  // said on stderr.
  void OpenForClient(uint32_t host_pid);
  // Clears the address word, file count, terminal id, state, log option and
  // version information of an open block.
  void Init();
  void Close();
  // The block keeps existing but reads empty and ignores writes from now on
  // (a host shutting down). Waits for an access under way on another thread.
  void Prohibit();
  bool Exists() const;

  uint16_t GetTermID();  // 0xFFFF without block
  void SetTermID(uint16_t id);
  // Copies the 80 version bytes into `*out` under the lock, so nothing of
  // the block is read once Close has returned. False without block (or a
  // null `out`), which leaves `*out` as it was.
  bool GetVersionInfo(_HTVersionInfo* out);
  void SetVersionInfo(const _HTVersionInfo* info);
  uint32_t GetRemoteProcess();  // the proxy's pid, 0 without block
  uint16_t IsConnect();         // the connection state, 0 without block
  void IsConnect(uint16_t state);
  // Copies the log-file option word into `*out` under the lock. False
  // without block (or a null `out`), which leaves `*out` as it was.
  bool GetLogCustomInfo(uint32_t* out);
  void SetLogCustomInfo(uint32_t option);

  // Host: copies the record into the slot of its state and returns the
  // slot's token address for the caller's process (0 without block, after
  // Prohibit, before a proxy registered, or for a state outside 0..6, which
  // writes nothing).
  uint32_t GetClientAddress(const QKCOMM_TransProgress* record);
  uint32_t GetClientAddress(const QKCOMM_TransProgress2* record);

  // Find-file records. The count is clamped to the 128 records the block
  // holds, when written and when read (a count from a terminal is outside
  // input).
  uint32_t GetFileCount();
  void SetFileCount(uint32_t count);
  bool GetFileInfo(uint32_t index, QKCOMM_FileInfo* out);
  bool SetFileInfo(uint32_t index, const QKCOMM_FileInfo& record);

  // "QKCOMM_CTP%x" of a host pid.
  static std::string BlockName(uint32_t host_pid);
  // Removes the name of a dead host's block, so a later process with the same
  // pid can create its own (the proxy calls it before reaping the host).
  static bool RemoveForHost(uint32_t host_pid);

 private:
  // REQUIRES: mu_ held (shared or exclusive).
  bool Usable() const { return enabled_ && base_ != nullptr; }
  uint8_t* Field(std::size_t offset) { return Usable() ? base_ + offset : nullptr; }
  // REQUIRES: mu_ held exclusively.
  void OpenLocked(std::unique_ptr<qk::SharedMemory> mem);
  void InitLocked();
  void CloseLocked();

  // Shared by every access, exclusive for Prohibit, Open, Init and Close.
  mutable std::shared_mutex mu_;
  std::unique_ptr<qk::SharedMemory> map_;
  bool enabled_ = true;
  uint8_t* base_ = nullptr;
  uint32_t token_ = 0;  // registered view of a proxy, else 0
};

// Caller side: decodes the progress record at a token address a host sent in
// a notify message (code 6 or 10). False when the address lies in no view of
// this process, or a null `out`; `*out` is then left as it was. Safe against
// a Close of the view on another thread: the record is copied while the view
// is still registered, and nothing of it is read once Close has returned.
QK_EXPORT bool ReadProgressRecord(uint32_t address, QKCOMM_TransProgress* out);
QK_EXPORT bool ReadProgressRecord(uint32_t address, QKCOMM_TransProgress2* out);
