#pragma once
// A record array shared by every process that opens it: a fixed-size memory
// view of a file (or, memory only, of a named shared-memory object) with a
// 32-bit record count at 0 (and, for the terminal store, a version at 4),
// guarded by the named mutex "_MUTEX_NAME_" + the store's name. Every copy
// into or out of the view happens under that mutex; a caller that reads,
// changes and writes back holds it for the whole sequence (CSharedStore::Hold).
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "raptlib/record_codec.h"

// Results of CSharedStore::Open, Read and Write.
constexpr int kStoreOk = 0;
constexpr int kStoreFailed =
    -1;  // mutex or file (Open); no memory, bad count, too long (Read/Write)
constexpr int kStoreNoMapping = -2;  // the mapping could not be made
constexpr int kStoreNoView = -3;     // the view could not be made, or the store is open already
constexpr int kStoreNotOpen = -4;

constexpr uint32_t kStoreVersion = 100;

// The name under which a store's mutex (and a memory-only store's mapping)
// is shared: the store's path, or, when that would make an object name too
// long for the system, its last part with a hash of the whole path.
std::string StoreIpcName(const std::string& path);

class CSharedStore {
 public:
  CSharedStore() = default;
  ~CSharedStore() { Close(); }
  CSharedStore(const CSharedStore&) = delete;
  CSharedStore& operator=(const CSharedStore&) = delete;

  // Opens the store `path` (a file path when `file_backed`, else the name of
  // a memory-only object) for `capacity` records of `record_size` bytes.
  // The file grows to the full size; a new or shorter-than-4-byte file, or a
  // new object, starts with count 0 (and version 100). `*created` (when
  // given) tells whether this call created the file.
  int Open(const std::string& path, int capacity, std::size_t record_size, bool with_version,
           bool file_backed, bool* created = nullptr);
  bool IsOpen() const { return base_ != nullptr; }
  int capacity() const { return capacity_; }
  void Close();

  // Holds the store's mutex until destroyed; Read and Write inside it take
  // it again (it is recursive for the owning thread).
  class Hold {
   public:
    explicit Hold(CSharedStore& store);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool ok() const { return locked_; }

   private:
    CSharedStore& store_;
    bool locked_ = false;
  };

  // Copies the stored records out: 0, -4 not open, -1 no memory, a stored
  // count above the capacity, or the mutex could not be taken.
  template <class T>
  int Read(std::vector<T>* out) {
    std::vector<uint8_t> bytes;
    int count = 0;
    int r = ReadRaw(RecordSize<T>(), &bytes, &count);
    if (r != kStoreOk) return r;
    try {
      out->assign(std::size_t(count), T());
    } catch (const std::bad_alloc&) {
      return kStoreFailed;
    }
    for (int i = 0; i < count; ++i)
      DecodeRecord(bytes.data() + std::size_t(i) * RecordSize<T>(), &(*out)[std::size_t(i)]);
    return kStoreOk;
  }

  // Writes the count and all records: 0, -4 not open, -1 more records than
  // the capacity (nothing written) or the mutex could not be taken.
  template <class T>
  int Write(const std::vector<T>& list) {
    if (!IsOpen()) return kStoreNotOpen;
    if (list.size() > std::size_t(capacity_)) return kStoreFailed;
    std::vector<uint8_t> bytes(list.size() * RecordSize<T>());
    for (std::size_t i = 0; i < list.size(); ++i)
      EncodeRecord(list[i], bytes.data() + i * RecordSize<T>());
    return WriteRaw(RecordSize<T>(), bytes, int(list.size()));
  }

  // The raw records (a test and migration aid): count and bytes as stored.
  int ReadRaw(std::size_t record_size, std::vector<uint8_t>* bytes, int* count);
  int WriteRaw(std::size_t record_size, const std::vector<uint8_t>& bytes, int count);

 private:
  bool Lock();
  void Unlock();
  uint8_t* records() const { return base_ + header_; }

  std::unique_ptr<qk::NamedMutex> mutex_;
  std::unique_ptr<qk::SharedMemory> memory_;  // memory-only store
  int fd_ = -1;                               // file-backed store
  uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t header_ = 4;
  std::size_t record_size_ = 0;
  int capacity_ = 0;
};

// Reads a store file of the earlier form once, without changing it: the
// count at 0 and up to `capacity` records of `record_size` bytes from 4 (a
// file shorter than its records reads as zeros past its end, as a mapping of
// it would). False when the file does not exist, cannot be read, or its
// count is above the capacity.
bool ReadOldStoreFile(const std::string& path, int capacity, std::size_t record_size,
                      std::vector<uint8_t>* bytes, int* count);
