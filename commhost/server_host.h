#pragma once
// QKCommServer: listens on the terminal transport of its port string, serves
// each connected terminal on a CommServer endpoint until it disconnects, and
// reports each phase to the caller's notify window.
#include <atomic>
#include <cstdint>

#include "commcore/qkcomm_result.h"
#include "commhost/host_program.h"

class CommServer;

class ServerHost : public HostProgram {
 public:
  explicit ServerHost(std::unique_ptr<HostUi> ui = nullptr);
  ~ServerHost() override;

  // Seconds a listen waits for a terminal, and an exchange of a served
  // connection.
  static constexpr long kListenSeconds = 20;
  static constexpr long kAcceptSeconds = 40;

 protected:
  CommTerm* MakeEndpoint(MiddleLayer* terminal, const char* log_name) override;
  int64_t OnMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) override;
  void WorkerMain() override;
  int StartupFailurePauseMs() const override { return 100; }
  void CancelWork() override;

 private:
  void Shutdown();
  // Posts (3, result) unless it was posted for the current attempt already.
  void PostEnded(QKCOMM_RESULT result);
  // Sleeps, ending early when the host shuts down.
  void Pause(int ms);
  void CheckWorker();

  CommServer* server_ = nullptr;
  bool shutting_down_ = false;
  // Set once "ended" was posted for the current listen attempt.
  std::atomic<bool> end_posted_{false};
};
