#pragma once
// A scripted update store and communication API for the service tests.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commcore/qkcomm_records.h"
#include "rapt/comm_api.h"
#include "rapt/update_store.h"

namespace rapttest {

inline uint32_t Ip(int a, int b, int c, int d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

inline CAPPInfo App(const char* name, int type, const char* title, uint8_t major, uint8_t minor,
                    int model = 0) {
  const unsigned char v[2] = {major, minor};
  return CAPPInfo(name, type, title, v, model);
}

// A fixed-address terminal with a new application, priority and STATE.
inline CRaptInfo Terminal(uint32_t ip, int16_t priority, const CAPPInfo& new_app, int state) {
  CRaptInfo r;
  SRaptBaseInfo& b = r.GetBaseInfo();
  b.ip = ip;
  b.priority = priority;
  b.newApp = new_app;
  b.state = state;
  return r;
}

// A DHCP terminal known by its nickname.
inline CRaptInfo DhcpTerminal(const char* nickname, int16_t priority, const CAPPInfo& new_app,
                              int state) {
  CRaptInfo r = Terminal(0, priority, new_app, state);
  r.GetBaseInfo().useDHCP = 1;
  std::snprintf(r.GetBaseInfo().nickname, sizeof r.GetBaseInfo().nickname, "%s", nickname);
  return r;
}

// Terminals and applications in memory. Look-ups follow the library's
// rules (unique fixed-address record by address, unique DHCP record by
// nickname, hidden records not found); the *_result members force a result.
class FakeStore : public rapt::UpdateStore {
 public:
  std::string folder = "/srv/apps";
  std::vector<CRaptInfo> terminals;
  std::vector<CAPPInfo> apps;
  int list_result = 0;
  int get_result = -1;  // -1: look the record up
  int set_result = -1;
  // SetAPPInfo by address also changes the record, as the library does:
  // the current application and a STATE of 0 (it equals the new one) or 4.
  bool apply_sets = false;
  // Called by SetAPPInfo after it recorded (outside the store's lock).
  std::function<void()> on_set;

  // What SetAPPInfo and SetAPPInfoByNickname were given: "ip a.b.c.d" or
  // "name x", with the application.
  std::vector<std::pair<std::string, CAPPInfo>> recorded() {
    std::lock_guard<std::mutex> lock(mu_);
    return recorded_;
  }

  // Changes the terminals under the store's lock (while the service runs).
  void Update(const std::function<void(std::vector<CRaptInfo>&)>& change) {
    std::lock_guard<std::mutex> lock(mu_);
    change(terminals);
  }

  std::string FolderPath() override { return folder; }
  int GetRaptInfoList(std::vector<CRaptInfo>* out) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (list_result == 0) *out = terminals;
    return list_result;
  }
  int GetAPPInfoList(std::vector<CAPPInfo>* out) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (list_result == 0) *out = apps;
    return list_result;
  }
  int GetAPPInfo(uint32_t ip, CAPPInfo* app, int16_t* priority, int* state) override {
    std::lock_guard<std::mutex> lock(mu_);
    return Get(Find([ip](const CRaptInfo& r) { return !r.GetUseDHCP() && r.GetIp() == ip; }), app,
               priority, state);
  }
  int GetAPPInfoByNickname(const std::string& name, CAPPInfo* app, int16_t* priority,
                           int* state) override {
    std::lock_guard<std::mutex> lock(mu_);
    return Get(Find([&](const CRaptInfo& r) { return r.GetUseDHCP() && name == r.GetNickname(); }),
               app, priority, state);
  }
  int SetAPPInfo(uint32_t ip, const CAPPInfo& app) override {
    int result;
    {
      std::lock_guard<std::mutex> lock(mu_);
      char text[16];
      recorded_.emplace_back(std::string("ip ") + GetIPString(text, ip), app);
      const CRaptInfo* r =
          Find([ip](const CRaptInfo& r) { return !r.GetUseDHCP() && r.GetIp() == ip; });
      result = set_result >= 0 ? set_result : r ? 0 : 1;
      if (r && apply_sets) {
        SRaptBaseInfo& b = const_cast<CRaptInfo*>(r)->GetBaseInfo();
        b.curApp = app;
        b.state = app.IsEqualWithoutFilename(b.newApp) ? 0 : STATE_NEED_UPDATE;
      }
    }
    if (on_set) on_set();
    return result;
  }
  int SetAPPInfoByNickname(const std::string& name, const CAPPInfo& app) override {
    std::lock_guard<std::mutex> lock(mu_);
    recorded_.emplace_back("name " + name, app);
    if (set_result >= 0) return set_result;
    return Find([&](const CRaptInfo& r) { return r.GetUseDHCP() && name == r.GetNickname(); }) ? 0
                                                                                               : 1;
  }

 private:
  template <class Match>
  const CRaptInfo* Find(Match match) {
    const CRaptInfo* found = nullptr;
    for (const CRaptInfo& r : terminals) {
      if (!match(r) || (r.GetMonitorState() & MONITOR_STATE_HIDDEN)) continue;
      if (found) return nullptr;  // ambiguous
      found = &r;
    }
    return found;
  }
  int Get(const CRaptInfo* r, CAPPInfo* app, int16_t* priority, int* state) {
    if (get_result >= 0) return get_result;
    if (!r) return 1;
    if (app) r->GetNewInfo(app);
    if (priority) *priority = r->GetPriority();
    if (state) *state = r->GetState();
    return 0;
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, CAPPInfo>> recorded_;
};

// Records each call as a line: "create <address>:<port> kind <k>",
// "connect 10", "put <path> <target> 10", "stop <code> 10", "disconnect 10",
// "close". A put may be held until Release().
class FakeApi : public rapt::CommApi {
 public:
  QKCOMM_HANDLE handle = 7;
  QKCOMM_RESULT put_result = QKCOMM_OK;
  std::map<std::string, std::string> names;  // address -> Name-IP name
  bool hold_puts = false;
  bool hold_lookups = false;

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<NameIpQueryInfo> queries() {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
  }
  QKCOMM_HTInfo last_info() {
    std::lock_guard<std::mutex> lock(mu_);
    return info_;
  }
  QKCOMM_Param last_param() {
    std::lock_guard<std::mutex> lock(mu_);
    return param_;
  }
  // Wait (at most 10 s) until `n` puts or look-ups are being held or were made.
  bool WaitForPuts(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return puts_ >= n; });
  }
  bool WaitForLookups(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return queries_.size() >= n; });
  }
  // Lets held puts and look-ups go on.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_puts = hold_lookups = false;
    changed_.notify_all();
  }

  QKCOMM_HANDLE CreateHTHandle(QKCOMM_HTInfo* info, QKCOMM_Param* param) override {
    std::lock_guard<std::mutex> lock(mu_);
    info_ = *info;
    param_ = *param;
    calls_.push_back("create " + GetText(info->ipaddr) + ":" + std::to_string(info->port) +
                     " kind " + std::to_string(info->kind));
    return handle;
  }
  QKCOMM_RESULT Connect(QKCOMM_HANDLE, uint32_t t) override { return Call("connect", t); }
  QKCOMM_RESULT PutFile(QKCOMM_HANDLE, const char* path, const char* target, uint32_t t) override {
    std::unique_lock<std::mutex> lock(mu_);
    calls_.push_back(std::string("put ") + path + " " + target + " " + std::to_string(t));
    ++puts_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_puts; });
    return put_result;
  }
  QKCOMM_RESULT StopRemoteServer(QKCOMM_HANDLE, QKCOMM_RESULT code, uint32_t t) override {
    return Call("stop " + std::to_string(code), t);
  }
  QKCOMM_RESULT Disconnect(QKCOMM_HANDLE, uint32_t t) override { return Call("disconnect", t); }
  QKCOMM_RESULT CloseHTHandle(QKCOMM_HANDLE) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("close");
    return 1;
  }
  int GetNameByIP(NameIpQueryInfo* q) override {
    std::unique_lock<std::mutex> lock(mu_);
    queries_.push_back(*q);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_lookups; });
    auto it = names.find(GetText(q->terminal_ip));
    if (it == names.end()) return 0;
    SetText(q->terminal_name, it->second);
    return 1;
  }

 private:
  QKCOMM_RESULT Call(const std::string& what, uint32_t t) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(what + " " + std::to_string(t));
    return QKCOMM_OK;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<NameIpQueryInfo> queries_;
  QKCOMM_HTInfo info_{};
  QKCOMM_Param param_{};
  int puts_ = 0;
};

}  // namespace rapttest
