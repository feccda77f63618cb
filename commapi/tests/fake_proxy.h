/*
 * Stands in for ApiProxy in tests. Every request method appends its name and a number to a log
 * guarded by a mutex and returns the settable result, which starts as kForwarded. IsConnect
 * reports the atomic state. Hooks let a test run its own code inside Cancel, SocketAccept,
 * Discovery and the destructor.
 */
#pragma once
// A proxy that records what it is asked and answers from its settings.
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commapi/api_proxy.h"

namespace qk::api::testing {

class FakeProxy : public ApiProxy {
 public:
  // This is the default answer of every logged request, so a test can tell a proxy's answer from a
  // check's own code.
  static constexpr QKCOMM_RESULT kForwarded = 77;

  FakeProxy(const QKCOMM_HTInfo& info, const QKCOMM_Param& param) : info_(info), param_(param) {}
  ~FakeProxy() override {
    if (on_destroy) on_destroy();
  }

  // One log entry. t holds the time-out, except for GetInfo (the live flag), Listen (its flag) and
  // SetLogFileOption (the option); calls without any of these log 0.
  struct Call {
    std::string name;
    uint32_t t = 0;
  };

  // Atomic so a test thread can set it while another thread's call reads it.
  std::atomic<int> state{0};
  QKCOMM_RESULT result = kForwarded;
  std::function<void()> on_destroy;
  std::function<void()> on_cancel;                 // runs inside Cancel
  std::function<QKCOMM_RESULT(uint32_t, uint32_t)> on_discovery;
  std::function<void(int)> on_socket;              // runs inside SocketAccept
  QKCOMM_HTInfo2 live_info{};                      // what GetInfo with live gives

  // Returns a copy taken under the lock, so a test can read the log while other threads keep
  // recording.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  const QKCOMM_Param& param() const { return param_; }
  const QKCOMM_HTInfo& info() const { return info_; }

  void GetInfo(QKCOMM_HTInfo* info, QKCOMM_Param* param, int live) override {
    Record("GetInfo", static_cast<uint32_t>(live));
    if (info) *info = info_;
    if (param) *param = param_;
  }
  void GetInfo(QKCOMM_HTInfo2* info, QKCOMM_Param* param, int live) override {
    Record("GetInfo2", static_cast<uint32_t>(live));
    // Without live, the extended record is built from the stored info with the rest zeroed; with
    // live, the test-set live_info is returned.
    if (info) *info = live ? live_info : QKCOMM_HTInfo2{info_, {}};
    if (param) *param = param_;
  }
  int IsConnect() override { return state.load(); }
  QKCOMM_RESULT Connect(uint32_t t) override { return Record("Connect", t); }
  QKCOMM_RESULT Discovery(uint32_t t, uint32_t flags) override {
    Record("Discovery", t);
    return on_discovery ? on_discovery(t, flags) : result;
  }
  QKCOMM_RESULT Disconnect(uint32_t t) override { return Record("Disconnect", t); }
  QKCOMM_RESULT Listen(int flag) override { return Record("Listen", static_cast<uint32_t>(flag)); }
  QKCOMM_RESULT StopListening() override { return Record("StopListening", 0); }
  QKCOMM_RESULT StopRemoteServer(QKCOMM_RESULT, uint32_t t) override { return Record("StopRemoteServer", t); }
  QKCOMM_RESULT PutFile(const char*, const char*, uint32_t t) override { return Record("PutFile", t); }
  QKCOMM_RESULT GetFile(const char*, const char*, uint32_t t) override { return Record("GetFile", t); }
  QKCOMM_RESULT GetLogFiles(uint8_t, uint32_t t) override { return Record("GetLogFiles", t); }
  QKCOMM_RESULT FindFile(uint8_t, int*, uint32_t t) override { return Record("FindFile", t); }
  QKCOMM_RESULT FindFileNext(QKCOMM_FileInfo*) override { return Record("FindFileNext", 0); }
  QKCOMM_RESULT InitializeHT(QKCOMM_InitInfo*, uint32_t t) override { return Record("InitializeHT", t); }
  QKCOMM_RESULT RenameFile(const char*, const char*, uint32_t t) override { return Record("RenameFile", t); }
  QKCOMM_RESULT RemoveFile(const char*, uint32_t t) override { return Record("RemoveFile", t); }
  QKCOMM_RESULT PutDriveImage(uint8_t, uint32_t t) override { return Record("PutDriveImage", t); }
  QKCOMM_RESULT CompressFile(QKCOMM_COMPRESS_INFO*, uint16_t, uint32_t t) override {
    return Record("CompressFile", t);
  }
  QKCOMM_RESULT UnCompressFile(QKCOMM_UNCOMPRESS_INFO*, uint16_t, uint32_t t) override {
    return Record("UnCompressFile", t);
  }
  QKCOMM_RESULT SendMessage(uint32_t, uint32_t, uint32_t, uint32_t t) override { return Record("SendMessage", t); }
  QKCOMM_RESULT SendData(uint32_t, const uint8_t*, uint32_t t) override { return Record("SendData", t); }
  // on_cancel runs after the call is logged and before the result returns, so a test can hold a
  // Cancel in progress.
  QKCOMM_RESULT Cancel() override {
    Record("Cancel", 0);
    if (on_cancel) on_cancel();
    return result;
  }
  // Always answers QKCOMM_OK whatever result holds; the socket is only passed on to on_socket.
  QKCOMM_RESULT SocketAccept(int socket) override {
    Record("SocketAccept", 0);
    if (on_socket) on_socket(socket);
    return QKCOMM_OK;
  }
  // Also answers QKCOMM_OK regardless of result.
  QKCOMM_RESULT SetLogFileOption(uint32_t option) override {
    Record("SetLogFileOption", option);
    return QKCOMM_OK;
  }

 private:
  // Logs the call and returns result in one locked step.
  QKCOMM_RESULT Record(const char* name, uint32_t t) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back({name, t});
    return result;
  }
  QKCOMM_HTInfo info_;
  QKCOMM_Param param_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace qk::api::testing
