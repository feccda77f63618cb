#pragma once
#include <string>

// What the main view and the pages ask of the TCP servers' controller: the
// log-echo listener (kind 0) and the remote-control listeners (kind 1, one per
// automatic setting with RemoteStart). The view owns the controller; until
// the real one is installed a NullSocketController stands in.
namespace tesseldesk::ui {

inline constexpr int kSocketKindEchoLog = 0;
inline constexpr int kSocketKindRemote = 1;

class ISocketController {
 public:
  virtual ~ISocketController() = default;
  // Opens every listener the settings ask for: 1 when all opened, else 0.
  virtual int StartAllListeners() = 0;
  // A listener on `port` of `kind`: 1 when one serves the port afterwards.
  virtual int StartListen(int port, int kind) = 0;
  // Closes the clients and listeners of `kind` and setting `index` (-1 for
  // the log echo).
  virtual void StopListen(int kind, int index) = 0;
  virtual bool IsListening(int port, int kind, int index) const = 0;
  // Closes every client and listener (the view's end).
  virtual void CloseAllSockets() = 0;
  // Sends one log line (with its CR LF) to every log-echo client; 1.
  virtual int BroadcastLogLine(const std::string& line) = 0;
  // The result a remote-started run reports: 1 complete, 0 incomplete.
  virtual void SetRemoteResult(int complete) = 0;
  // Sends the result to the waiting remote client, if any, and forgets it.
  virtual void FinishRemoteRequest() = 0;
};

// Serves nothing: no listener opens, lines go nowhere.
class NullSocketController : public ISocketController {
 public:
  int StartAllListeners() override { return 1; }
  int StartListen(int, int) override { return 0; }
  void StopListen(int, int) override {}
  bool IsListening(int, int, int) const override { return false; }
  void CloseAllSockets() override {}
  int BroadcastLogLine(const std::string&) override { return 1; }
  void SetRemoteResult(int) override {}
  void FinishRemoteRequest() override {}
};

}  // namespace tesseldesk::ui
