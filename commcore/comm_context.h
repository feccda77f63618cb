#pragma once
// Per-connection state of the communication stack.
//
// The protocol layers keep state that belongs to one connection: the
// request sequence counter, the message slots, the packet objects and zlib
// streams, the static serial transport, the link state, the transfer
// machine. All of it lives in one CommContext. A host program has exactly
// one (the process default); a test or benchmark can bind a context of its
// own to each endpoint thread so that two endpoints share one process.
//
// Each layer keeps its part in a type of its own, reached with Get<T>(),
// built on first use and destroyed with the context. Parts are used by the
// one thread that runs the connection; only Get<T>() and the sequence
// counter are safe to call from several threads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "platform/export.h"

class QK_EXPORT CommContext {
 public:
  CommContext();
  ~CommContext();
  CommContext(const CommContext&) = delete;
  CommContext& operator=(const CommContext&) = delete;

  // The context bound to the calling thread, else the process default.
  static CommContext& Current();
  // The process default context (the one of a host program).
  static CommContext& Default();

  // Binds a context to the calling thread for the scope's life; scopes nest.
  class QK_EXPORT Scope {
   public:
    explicit Scope(CommContext& ctx);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CommContext* previous_;
  };

  // The next request sequence number: 1 for the first request, wrapping after
  // 65535 to 0.
  uint16_t NextSequence() { return static_cast<uint16_t>(sequence_.fetch_add(1) + 1); }
  // Sets the counter so that the next number is `next` (tests).
  void SetNextSequence(uint16_t next) { sequence_.store(static_cast<uint16_t>(next - 1)); }

  // This context's part of type T (default-constructed at first use; its
  // constructor may itself Get other parts). Each thread remembers the last
  // part of each type it took, so the lock is taken only for another
  // context (parts live as long as their context; ids are never reused).
  template <class T>
  T& Get() {
    struct Last {
      uint64_t context = 0;
      T* part = nullptr;
    };
    thread_local Last last;
    if (last.context == id_ && last.part != nullptr) return *last.part;
    T& part = GetLocked<T>();
    last = Last{id_, &part};
    return part;
  }

 private:
  template <class T>
  T& GetLocked() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    auto it = parts_.find(std::type_index(typeid(T)));
    if (it == parts_.end()) {
      std::unique_ptr<PartBase> part(new Part<T>());
      it = parts_.emplace(std::type_index(typeid(T)), std::move(part)).first;
    }
    return static_cast<Part<T>*>(it->second.get())->value;
  }

  struct PartBase {
    virtual ~PartBase() = default;
  };
  template <class T>
  struct Part : PartBase {
    T value{};
  };

  static std::atomic<uint64_t> next_id_;
  const uint64_t id_ = next_id_.fetch_add(1) + 1;
  std::atomic<uint16_t> sequence_{0};
  std::recursive_mutex mu_;
  std::unordered_map<std::type_index, std::unique_ptr<PartBase>> parts_;
};
