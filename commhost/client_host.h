#pragma once
// QKCommClient: runs the caller's requests, one after the other, on a
// CommClient endpoint over the terminal transport of its port string.
#include <atomic>
#include <cstdint>
#include <vector>

#include "commcore/qkcomm_records.h"
#include "commcore/qkcomm_result.h"
#include "commhost/host_program.h"

class CommClient;

class ClientHost : public HostProgram {
 public:
  explicit ClientHost(std::unique_ptr<HostUi> ui = nullptr);
  ~ClientHost() override;

  // Most wake-ups queued for the worker at once.
  static constexpr int kMaxPendingWakeUps = 5;
  // Room of the worker's request buffer (the channel's queue A).
  static constexpr std::size_t kRequestBuffer = 4096;

 protected:
  CommTerm* MakeEndpoint(MiddleLayer* terminal, const char* log_name) override;
  int64_t OnMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) override;
  void WorkerMain() override;
  void CancelWork() override;

 private:
  void WakeUp(uint64_t wparam, uint64_t lparam);
  void Shutdown();
  // Runs the requests waiting in the channel until it stays empty or a
  // request is cancelled; `last_timeout` gets the last request's time-out.
  void RunBurst(long* last_timeout);
  void KeepAlive(long timeout);
  // An empty poll: waits at most `ms` for a thread message. Wake-ups that
  // came are taken (and no longer pending); false when WM_QUIT waits, which
  // is left for the worker's loop.
  bool WaitForWakeUp(int64_t ms);
  void Report(uint32_t code, QKCOMM_RESULT result);

  CommClient* client_ = nullptr;
  std::atomic<bool> executing_{false};
  std::atomic<int> pending_{0};
  bool shutting_down_ = false;

  std::vector<uint8_t> buf_;
  std::size_t len_ = 0;

  // Find-file outputs of the endpoint, copied into the status block.
  uint16_t find_count_ = 0;
  uint32_t find_free_ = 0;
  std::vector<QKCOMM_FileInfo> find_records_;
};
