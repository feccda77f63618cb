/*
 * Keeps a fixed-size record array in memory that processes share, mapped from a file or from a
 * named shared-memory object, and guarded by a named mutex derived from StoreIpcName. A 4- or
 * 8-byte header holds the count, plus the version when the store has one, and the records follow
 * it. Open must succeed before ReadRaw and WriteRaw, which copy whole arrays under the mutex.
 * ReadOldStoreFile reads a store file once, under the same mutex name, without mapping it.
 */
#include "raptlib/shared_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/byte_fields.h"
#include "platform/file_io.h"

namespace {

constexpr char kMutexPrefix[] = "_MUTEX_NAME_";
// Room left in a system object name (at most 250) for the mutex kind.
constexpr std::size_t kMaxObjectName = 240;

// Each byte is folded into a 64-bit state by xor and then multiply; the result only separates long
// paths that share their last part.
uint64_t Fnv1a64(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

std::string StoreIpcName(const std::string& path) {
  if (qk::SharedMemory::ObjectName(kMutexPrefix + path, ".mtx").size() <= kMaxObjectName)
    return path;
  std::size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  // For example, a last part of 100 characters keeps its first 64, followed by a dot and 16 hex
  // digits, 81 characters in all. The hash of the whole path keeps stores in different directories
  // apart.
  if (last.size() > 64) last.resize(64);
  char hash[20];
  std::snprintf(hash, sizeof hash, ".%016llx", static_cast<unsigned long long>(Fnv1a64(path)));
  return last + hash;
}

int CSharedStore::Open(const std::string& path, int capacity, std::size_t record_size,
                       bool with_version, bool file_backed, bool* created) {
  if (created) *created = false;
  if (IsOpen() || capacity <= 0) return kStoreNoView;
  const std::string ipc = StoreIpcName(path);
  // The mutex is held while the file or object is made, so two processes opening at once cannot
  // both write the first header.
  mutex_ = qk::NamedMutex::Create(kMutexPrefix + ipc);
  if (!mutex_) return kStoreFailed;
  header_ = with_version ? 8 : 4;
  record_size_ = record_size;
  capacity_ = capacity;
  // For example, a versioned store of 100 records of 948 bytes takes 8 + 94800 = 94808 bytes.
  const std::size_t size = header_ + std::size_t(capacity) * record_size;
  if (!Lock()) {
    mutex_.reset();
    return kStoreFailed;
  }

  int result = kStoreOk;
  bool empty = false;
  if (file_backed) {
    bool made = false;
    // O_EXCL tells whether this call made the file; when the file exists, it is opened again
    // without that flag.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      made = true;
    } else if (errno == EEXIST) {
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    }
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      result = kStoreFailed;
    } else if (st.st_size < off_t(size) && ::posix_fallocate(fd, 0, off_t(size)) != 0) {
      // The blocks are reserved now: a full disk refuses the store here
      // instead of faulting a later write through the mapping.
      result = kStoreNoMapping;
    } else {
      void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (view == MAP_FAILED) {
        result = kStoreNoView;
      } else {
        // The view is kept, so the descriptor moves to fd_, and fd is cleared so the close below
        // does not release it.
        fd_ = fd;
        fd = -1;
        base_ = static_cast<uint8_t*>(view);
        // A file shorter than 4 bytes holds no count yet, so its header is written below; existing
        // records are never cleared.
        empty = st.st_size < 4;
        if (created) *created = made;
      }
    }
    if (fd >= 0) ::close(fd);
  } else {
    bool existed = false;
    memory_ = qk::SharedMemory::Create(ipc, size, &existed);
    if (!memory_) {
      result = kStoreNoMapping;
    } else {
      base_ = static_cast<uint8_t*>(memory_->data());
      empty = !existed;
    }
  }
  if (result == kStoreOk) {
    size_ = size;
    if (empty) {
      // The count starts at 0, and a versioned store also gets kStoreVersion at offset 4.
      qk::StoreU32LE(base_, 0);
      if (with_version) qk::StoreU32LE(base_ + 4, kStoreVersion);
    }
  }
  Unlock();
  if (result != kStoreOk) mutex_.reset();
  return result;
}

void CSharedStore::Close() {
  if (fd_ >= 0) {
    if (base_) ::munmap(base_, size_);
    ::close(fd_);
    fd_ = -1;
  }
  memory_.reset();
  base_ = nullptr;
  size_ = 0;
  mutex_.reset();
}

bool CSharedStore::Lock() {
  if (!mutex_) return false;
  auto r = mutex_->Lock();
  // An abandoned mutex is owned now; the records are taken as they are.
  return r == qk::NamedMutex::LockResult::kAcquired || r == qk::NamedMutex::LockResult::kAbandoned;
}

void CSharedStore::Unlock() {
  if (mutex_) mutex_->Unlock();
}

CSharedStore::Hold::Hold(CSharedStore& store) : store_(store) { locked_ = store_.Lock(); }

CSharedStore::Hold::~Hold() {
  if (locked_) store_.Unlock();
}

int CSharedStore::ReadRaw(std::size_t record_size, std::vector<uint8_t>* bytes, int* count) {
  if (!IsOpen()) return kStoreNotOpen;
  if (record_size != record_size_) return kStoreFailed;
  Hold hold(*this);
  if (!hold.ok()) return kStoreFailed;
  uint32_t n = qk::LoadU32LE(base_);
  // A count above the capacity would copy past the view, so a damaged header is refused.
  if (n > uint32_t(capacity_)) return kStoreFailed;
  try {
    bytes->assign(records(), records() + std::size_t(n) * record_size);
  } catch (const std::bad_alloc&) {
    return kStoreFailed;
  }
  *count = int(n);
  return kStoreOk;
}

int CSharedStore::WriteRaw(std::size_t record_size, const std::vector<uint8_t>& bytes, int count) {
  if (!IsOpen()) return kStoreNotOpen;
  if (record_size != record_size_ || count < 0 || count > capacity_ ||
      bytes.size() != std::size_t(count) * record_size)
    return kStoreFailed;
  Hold hold(*this);
  if (!hold.ok()) return kStoreFailed;
  // The records are copied before the count is stored, and both happen under the mutex, so a
  // reader sees them together.
  if (!bytes.empty()) std::memcpy(records(), bytes.data(), bytes.size());
  qk::StoreU32LE(base_, uint32_t(count));
  return kStoreOk;
}

bool ReadOldStoreFile(const std::string& path, int capacity, std::size_t record_size,
                      std::vector<uint8_t>* bytes, int* count) {
  // The mutex name is the same one Open uses, so the file is not read while a process with the
  // store open is writing to it.
  auto mutex = qk::NamedMutex::Create(kMutexPrefix + StoreIpcName(path));
  if (!mutex) return false;
  auto r = mutex->Lock();
  if (r != qk::NamedMutex::LockResult::kAcquired && r != qk::NamedMutex::LockResult::kAbandoned)
    return false;
  std::string content;
  bool ok = qk::fileio::ReadFile(path, content);
  mutex->Unlock();
  if (!ok) return false;
  uint8_t head[4] = {};
  std::memcpy(head, content.data(), std::min<std::size_t>(4, content.size()));
  uint32_t n = qk::LoadU32LE(head);
  if (n > uint32_t(capacity)) return false;
  const std::size_t want = 4 + std::size_t(n) * record_size;
  // For example, a count of 2 with 332-byte records needs 668 bytes, so a 600-byte file is padded
  // with 68 zeros.
  if (content.size() < want) content.resize(want, '\0');
  bytes->assign(content.begin() + 4, content.begin() + std::ptrdiff_t(want));
  *count = int(n);
  return true;
}
