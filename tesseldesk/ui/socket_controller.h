#pragma once
#include <netinet/in.h>

#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tesseldesk/ui/logic/remote_protocol.h"
#include "tesseldesk/ui/logic/remote_control.h"

// The TCP services the main view owns: the log-echo service (kind 0) and the
// remote-control service (kind 1) of each automatic setting. Listeners are
// IPv4 sockets bound to every local address (tests bind loopback); peers are
// printed "a.b.c.d:port". The services check no peer: whoever reaches the
// port may follow the log or start a run, so a firewall restricts them.
//
// Everything runs on the UI thread, driven by the toolkit's socket events;
// nothing waits on a peer. Sockets are children of the controller; a closed
// one is deleted once no handler of the controller is running, so a nested
// event loop (a question shown while a remote run starts) may close any of
// them safely.
namespace tesseldesk::ui {

class CSocketController;

// A listener.
class CServerSocket : public QTcpServer {
  Q_OBJECT
 public:
  CServerSocket(CSocketController* owner, uint16_t port);
  int GetKind() const { return kind_; }
  void SetKind(int kind) { kind_ = kind; }
  int GetSettingIndex() const { return index_; }
  void SetSettingIndex(int index) { index_ = index; }
  uint16_t Port() const { return port_; }

 protected:
  void incomingConnection(qintptr fd) override;

 private:
  CSocketController* owner_;
  uint16_t port_;
  int kind_ = -1;
  int index_ = -1;
};

// A connected client; kind and setting index are those of its listener.
class CClientSocket : public QTcpSocket {
  Q_OBJECT
 public:
  explicit CClientSocket(CSocketController* owner);
  int GetKind() const { return kind_; }
  void SetKind(int kind) { kind_ = kind; }
  int GetSettingIndex() const { return index_; }
  void SetSettingIndex(int index) { index_ = index; }

  // Hands `text` to the connection whole, or not at all when the bytes still
  // waiting for this peer would pass kMaxPendingBytes (a peer that does not
  // read loses whole texts, never part of one). True when it was taken.
  bool SendText(std::string_view text);

  // Addresses taken when the connection was accepted.
  const std::string& LocalHost() const { return local_host_; }
  int LocalPortNumber() const { return local_port_; }
  const std::string& PeerHost() const { return peer_host_; }
  int PeerPortNumber() const { return peer_port_; }

  // Bytes a client may have waiting before further texts are dropped.
  static constexpr qint64 kMaxPendingBytes = 64 * 1024;

 protected:
  friend class CSocketController;
  // Takes the accepted descriptor; false when the socket cannot use it.
  bool Attach(qintptr fd);
  // The peer closed or the connection failed.
  void OnClose();

  CSocketController* owner_;
  bool closed_ = false;  // shut down by the controller: no further events

 private:
  int kind_ = -1;
  int index_ = -1;
  std::string local_host_, peer_host_;
  int local_port_ = 0, peer_port_ = 0;
};

// A log-echo client: receives log lines; what it sends is discarded.
class CEchoLogSocket : public CClientSocket {
  Q_OBJECT
 public:
  explicit CEchoLogSocket(CSocketController* owner);
};

// A remote-control client.
class CRemoteCtrlSocket : public CClientSocket {
  Q_OBJECT
 public:
  explicit CRemoteCtrlSocket(CSocketController* owner);

  // Answers one complete request (remote_protocol.h).
  void HandleRequest(const std::string& request);
  // Sends "Complete OK\t" (complete != 0) or "Incomplete OK\t" and logs it.
  void SendResult(int complete);

 private:
  void OnReceive();
  void LogReply(uint32_t string_id, std::string_view text);

  RemoteRequestParser parser_;
};

class CSocketController : public QObject, public ISocketController {
  Q_OBJECT
 public:
  // `view` answers the questions of the remote-control protocol (null: no
  // view; remote runs are refused). Listeners bind `bind_address` (network
  // byte order; tests pass loopback).
  explicit CSocketController(IRemoteControlView* view, in_addr_t bind_address = htonl(INADDR_ANY),
                             QObject* parent = nullptr);
  // The same, owning `view` (the program's: a ViewRemoteControl of its view).
  explicit CSocketController(std::unique_ptr<IRemoteControlView> view, in_addr_t bind_address = htonl(INADDR_ANY));
  ~CSocketController() override;
  CSocketController(const CSocketController&) = delete;
  CSocketController& operator=(const CSocketController&) = delete;

  // ISocketController
  int StartAllListeners() override;
  int StartListen(int port, int kind) override;
  void StopListen(int kind, int index) override;
  bool IsListening(int port, int kind, int index) const override;
  void CloseAllSockets() override;
  int BroadcastLogLine(const std::string& line) override;
  void SetRemoteResult(int flag) override;
  void FinishRemoteRequest() override;

  // The view exists, is idle and shows the launcher or the log page.
  bool CanExecuteRemoteRequest() const;
  // Starts the run `client` asked for (it was told "Wait a moment. OK\t").
  // Returns the remote result flag (1 when a run started).
  int ExecuteRemoteRequest(CRemoteCtrlSocket* client);
  // A connection arrived on the listener of `port`.
  void AcceptClient(uint16_t port, qintptr fd);

  // State, for the view's diagnostics and tests.
  int ClientCount(int kind) const;
  int FreeSlots(int kind) const { return kind == kSocketKindRemote ? remote_slots_ : echo_slots_; }
  int RemoteResult() const { return remote_result_; }
  bool HasPendingRequester() const { return pending_ != nullptr; }
  // The error number of the last listener that failed to open.
  int LastError() const { return last_error_; }

 private:
  friend class CClientSocket;
  friend class CRemoteCtrlSocket;

  // Counts the controller's handlers on the stack; the outermost one that
  // returns hands the closed sockets to the toolkit for deletion.
  class Entry {
   public:
    explicit Entry(CSocketController* c);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    CSocketController* c_;
  };

  void ShutdownClient(CClientSocket* c);
  bool RemoveClient(CClientSocket* c);
  void DestroyClient(CClientSocket* c);
  void ShutdownListener(CServerSocket* s);
  void RemoveListener(CServerSocket* s);
  void DestroyListener(CServerSocket* s);
  CServerSocket* FindListener(int kind, int index) const;
  // Sends the result to the pending requester and keeps it.
  void ReplyRemoteResult();
  // Forgets the pending requester.
  void ForgetRequester() { pending_ = nullptr; }
  void Discard(QObject* o);
  void Reap();

  std::unique_ptr<IRemoteControlView> owned_view_;
  IRemoteControlView* view_;
  in_addr_t bind_address_;
  std::map<uint16_t, CServerSocket*> listeners_;  // by local port
  std::vector<CClientSocket*> clients_;           // in order of acceptance
  CRemoteCtrlSocket* pending_ = nullptr;
  int echo_slots_ = g_nMaxEchoLogClients;
  int remote_slots_ = g_nMaxRemoteCtrlClients;
  int remote_result_ = 1;
  int last_error_ = 0;
  int depth_ = 0;
  std::vector<QObject*> closed_;  // shut down, deleted when depth_ is 0
};

}  // namespace tesseldesk::ui
