/*
 * Implements a host's status block: a fixed-size shared-memory view the host creates under its own
 * pid's name and the proxy opens by the host's pid. Every accessor takes mu_, shared for field
 * reads and writes and exclusive for open, init, prohibit and close, and reaches the bytes only
 * through Field or Usable, so a missing or prohibited block turns reads into defaults and writes
 * into no-ops. The proxy registers its view as an address token and stores token + 4 in the
 * address word; the host adds slot offsets to that word and passes the sum on, and the caller's
 * process copies the record back through the token table in ReadProgressRecord.
 */
#include "commcore/transport/status_block.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/address_token.h"
#include "platform/byte_fields.h"
#include "platform/shared_memory.h"

static_assert(SharedMemory::kSize <= qk::kAddressTokenMaxSize, "the view fits one address token");

namespace {

// Said once per process: a caller that runs out of tokens would otherwise
// repeat it for every host it starts.
void ReportNoToken(uint32_t host_pid) {
  static std::atomic<bool> said{false};
  // exchange returns the old value, so only the first call of the process, on any thread, sees
  // false and prints; every later call returns at once.
  if (said.exchange(true)) return;
  std::fprintf(stderr,
               "QKCommCore: no address token for the status block of host %u (all %u tokens of "
               "this process are in use): progress addresses of that host read as 0, so its "
               "progress records cannot be read\n",
               host_pid, qk::kAddressTokenCount);
  std::fflush(stderr);
}

}  // namespace

SharedMemory::SharedMemory() = default;

SharedMemory::~SharedMemory() { Close(); }

std::string SharedMemory::BlockName(uint32_t host_pid) {
  char name[32];
  // For example pid 4660 gives "QKCOMM_CTP1234".
  std::snprintf(name, sizeof name, "QKCOMM_CTP%x", host_pid);
  return name;
}

bool SharedMemory::RemoveForHost(uint32_t host_pid) {
  return qk::SharedMemory::Remove(BlockName(host_pid));
}

void SharedMemory::OpenLocked(std::unique_ptr<qk::SharedMemory> mem) {
  map_ = std::move(mem);
  base_ = static_cast<uint8_t*>(map_->data());
  // Run on every open, so opening from the proxy side also zeroes the terminal id, state and
  // version information the host may already have written.
  InitLocked();
}

void SharedMemory::OpenForServer() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Closing first means a reopen never leaves an earlier token registered or view mapped.
  CloseLocked();
  bool existed = false;
  auto mem =
      qk::SharedMemory::Create(BlockName(static_cast<uint32_t>(::getpid())), kSize, &existed);
  // When the name already existed the new handle is dropped and base_ stays null, so every
  // accessor reads empty.
  if (!mem || existed) return;
  OpenLocked(std::move(mem));
}

void SharedMemory::OpenForClient(uint32_t host_pid) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  CloseLocked();
  auto mem = qk::SharedMemory::Open(BlockName(host_pid), kSize);
  if (!mem) return;
  OpenLocked(std::move(mem));
  token_ = qk::RegisterAddressToken(base_, kSize);
  if (token_ != 0) {
    // The word is the token address of progress slot 0: with token T, the TransProgress slot of
    // state 2 lies at T + 4 + 56.
    qk::StoreU32LE(base_ + kAddressOffset, token_ + kProgressOffset);
  } else {
    ReportNoToken(host_pid);  // the address word stays 0
  }
  // The proxy's pid is stored whether or not a token was obtained.
  qk::StoreU32LE(base_ + kProxyPidOffset, static_cast<uint32_t>(::getpid()));
}

void SharedMemory::Init() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  InitLocked();
}

void SharedMemory::InitLocked() {
  if (!base_) return;
  qk::StoreU32LE(base_ + kAddressOffset, 0);
  qk::StoreU32LE(base_ + kFileCountOffset, 0);
  qk::StoreU16LE(base_ + kTermIdOffset, 0);
  qk::StoreU16LE(base_ + kStateOffset, 0);
  qk::StoreU32LE(base_ + kLogOptionOffset, 0);
  // The progress slots and find-file records are not cleared here.
  std::memset(base_ + kVersionOffset, 0, _HTVersionInfo::kSize);
}

void SharedMemory::Close() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  CloseLocked();
}

void SharedMemory::CloseLocked() {
  // Unregistered before the view is unmapped: ReadProgressRecord copies
  // under the token table's lock, so none still reads the view after this.
  if (token_ != 0) qk::UnregisterAddressToken(token_);
  token_ = 0;
  base_ = nullptr;
  map_.reset();
}

void SharedMemory::Prohibit() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  enabled_ = false;
}

bool SharedMemory::Exists() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return Usable();
}

uint16_t SharedMemory::GetTermID() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  uint8_t* p = Field(kTermIdOffset);
  return p ? qk::LoadU16LE(p) : 0xFFFF;
}

void SharedMemory::SetTermID(uint16_t id) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  // Writers take only the shared lock: the lock guards the view's lifetime, and each field has a
  // single writer, so two writers never race on the same bytes.
  if (uint8_t* p = Field(kTermIdOffset)) qk::StoreU16LE(p, id);
}

bool SharedMemory::GetVersionInfo(_HTVersionInfo* out) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  uint8_t* p = Field(kVersionOffset);
  if (!p || !out) return false;
  DecodeRecord(p, *out);
  return true;
}

void SharedMemory::SetVersionInfo(const _HTVersionInfo* info) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  uint8_t* p = Field(kVersionOffset);
  if (p && info) EncodeRecord(*info, p);
}

uint32_t SharedMemory::GetRemoteProcess() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  uint8_t* p = Field(kProxyPidOffset);
  return p ? qk::LoadU32LE(p) : 0;
}

uint16_t SharedMemory::IsConnect() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  uint8_t* p = Field(kStateOffset);
  return p ? qk::LoadU16LE(p) : 0;
}

void SharedMemory::IsConnect(uint16_t state) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (uint8_t* p = Field(kStateOffset)) qk::StoreU16LE(p, state);
}

bool SharedMemory::GetLogCustomInfo(uint32_t* out) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  uint8_t* p = Field(kLogOptionOffset);
  if (!p || !out) return false;
  *out = qk::LoadU32LE(p);
  return true;
}

void SharedMemory::SetLogCustomInfo(uint32_t option) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (uint8_t* p = Field(kLogOptionOffset)) qk::StoreU32LE(p, option);
}

uint32_t SharedMemory::GetClientAddress(const QKCOMM_TransProgress* record) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  // The record's own state picks the slot; a state of 7 or more returns 0 before anything is
  // written.
  if (!record || !Usable() || record->state >= kProgressSlots) return 0;
  const std::size_t slot = record->state * QKCOMM_TransProgress::kSize;
  // Written even when the address word is 0, so the slot is current although the caller gets no
  // address.
  EncodeRecord(*record, base_ + kProgressOffset + slot);
  uint32_t base = qk::LoadU32LE(base_ + kAddressOffset);
  // A zero word, meaning no proxy token, gives 0, never the bare slot offset.
  return base ? base + static_cast<uint32_t>(slot) : 0;
}

uint32_t SharedMemory::GetClientAddress(const QKCOMM_TransProgress2* record) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (!record || !Usable() || record->state >= kProgressSlots) return 0;
  const std::size_t slot = record->state * QKCOMM_TransProgress2::kSize;
  EncodeRecord(*record, base_ + kProgress2Offset + slot);
  uint32_t base = qk::LoadU32LE(base_ + kAddressOffset);
  // The word already points at offset 4, so 196 more reach the TransProgress2 slots: state 1 gives
  // T + 4 + 196 + 272, the view's offset 472.
  return base ? base + static_cast<uint32_t>(kProgress2Offset - kProgressOffset + slot) : 0;
}

uint32_t SharedMemory::GetFileCount() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  uint8_t* p = Field(kFileCountOffset);
  // Clamped on read as well: a count above 128 in the block reads as 128, so loops over the
  // records stay inside the block.
  return p ? std::min<uint32_t>(qk::LoadU32LE(p), kMaxFileInfo) : 0;
}

void SharedMemory::SetFileCount(uint32_t count) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (uint8_t* p = Field(kFileCountOffset))
    qk::StoreU32LE(p, std::min<uint32_t>(count, kMaxFileInfo));
}

bool SharedMemory::GetFileInfo(uint32_t index, QKCOMM_FileInfo* out) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  uint8_t* p = Field(kFileInfoOffset);
  // The index is checked against the 128 slots, not the current count, so any slot can be read.
  if (!p || !out || index >= kMaxFileInfo) return false;
  DecodeRecord(p + index * QKCOMM_FileInfo::kSize, *out);
  return true;
}

bool SharedMemory::SetFileInfo(uint32_t index, const QKCOMM_FileInfo& record) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  uint8_t* p = Field(kFileInfoOffset);
  if (!p || index >= kMaxFileInfo) return false;
  EncodeRecord(record, p + index * QKCOMM_FileInfo::kSize);
  return true;
}

namespace {

// The view may be closed on another thread at any time: the bytes are copied
// under the token table's lock, which Close takes (to unregister the view)
// before it unmaps, and decoded from the copy.
template <typename Record>
bool ReadRecordAt(uint32_t address, Record* out) {
  uint8_t bytes[Record::kSize];
  if (!out || !qk::CopyFromAddressToken(address, bytes, sizeof bytes)) return false;
  // Decoding runs only after a successful copy, so a failed one leaves *out untouched.
  DecodeRecord(bytes, *out);
  return true;
}

}  // namespace

// Both overloads share the template and differ only in record size and decoder.
bool ReadProgressRecord(uint32_t address, QKCOMM_TransProgress* out) { return ReadRecordAt(address, out); }

bool ReadProgressRecord(uint32_t address, QKCOMM_TransProgress2* out) { return ReadRecordAt(address, out); }
