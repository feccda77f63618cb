#pragma once
// A communication library whose unit search returns scripted units, and
// targets and commands made in one line.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tesseldesk/engine/comm_library.h"
#include "tesseldesk/engine/trans_records.h"

namespace tesseldesk::testing {

// A target of `kind` named `name`, the rest default.
inline SCommTarget Target(uint16_t kind, const std::string& name) {
  SCommTarget t;
  t.head.kind = kind;
  t.name = name;
  return t;
}

// A transfer command with its code and names, the rest default.
inline CFileCmd Cmd(int code, const std::string& remote, const std::string& local = "",
                    const std::string& renamed = "") {
  CFileCmd c;
  c.code = code;
  c.RemoteFileName = remote;
  c.LocalFileName = local;
  c.NewFile = renamed;
  return c;
}

inline QKCOMM_HTInfo Unit(uint16_t kind, uint16_t port, const std::string& address = "") {
  QKCOMM_HTInfo u{0xFFFF, kind, port, {}};
  SetText(u.ipaddr, address);
  return u;
}

class FakeUnits : public CommLibrary {
 public:
  QKCOMM_RESULT SearchCradle(uint32_t bits, int* count) override {
    ++searches;
    current_ = units[bits];
    next_ = 0;
    *count = int(current_.size()) + extra_count;
    return fail_search.count(bits) ? QKCOMM_OTHER : QKCOMM_OK;
  }
  int GetCradleNext(QKCOMM_HTInfo* info) override {
    std::size_t i = next_++;
    if (skip.count(int(i)) || i >= current_.size()) return 0;
    *info = current_[i];
    return 1;
  }

  std::map<uint32_t, std::vector<QKCOMM_HTInfo>> units;  // by search bits
  std::set<int> skip;             // indices whose GetCradleNext fails
  std::set<uint32_t> fail_search;  // bits whose search fails
  int extra_count = 0;            // counted but never delivered
  int searches = 0;

 private:
  std::vector<QKCOMM_HTInfo> current_;
  std::size_t next_ = 0;
};

// Installs a FakeUnits for the life of the object.
class ScopedFakeUnits {
 public:
  ScopedFakeUnits() : fake(std::make_shared<FakeUnits>()) { SetCommLibrary(fake); }
  ~ScopedFakeUnits() { SetCommLibrary(nullptr); }
  ScopedFakeUnits(const ScopedFakeUnits&) = delete;
  ScopedFakeUnits& operator=(const ScopedFakeUnits&) = delete;
  std::shared_ptr<FakeUnits> fake;
};

}  // namespace tesseldesk::testing
