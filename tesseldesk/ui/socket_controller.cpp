/*
 * Runs the program's TCP listeners for log-echo and remote-control clients. Each listener is
 * opened as a raw socket, bound and listening, then handed to a CServerSocket, which passes every
 * accepted descriptor to the controller; the controller wraps it in a client socket of the
 * listener's kind and counts it against that kind's free slots. A client that closes goes through
 * ShutdownClient, RemoveClient and DestroyClient in that order. Entry objects count nested calls,
 * and every object discarded while one is alive waits in closed_ until the outermost Entry ends.
 * At most one remote requester (pending_) waits for the result of the run it started.
 */
#include "tesseldesk/ui/socket_controller.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostAddress>
#include <algorithm>
#include <cerrno>

#include "platform/string_table.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/logic/view_page.h"

namespace tesseldesk::ui {
namespace {

// Ids handed to UiText for the formats of this file's log lines and refusal texts.
enum : uint32_t {
  kStrRemoteOpenFailed = 7017,
  kStrEchoOpenFailed = 7018,
  kStrRemotePortTwice = 7019,
  kStrEchoPortTwice = 7020,
  kStrRemoteListening = 9059,
  kStrClientCreated = 9060,
  kStrClientDestroyed = 9061,
  kStrEchoListening = 9062,
  kStrServerCreated = 9063,
  kStrServerDestroyed = 9064,
  kStrReceived = 9065,
  kStrReplied = 9066,
  kStrRemoteRunStarted = 9067,
  kStrAccepted = 9072,
  kStrRefused = 9073,
  kStrServerAddress = 9077,
  kStrHostPort = 9078,
  kStrClientShutdown = 9079,
  kStrServerShutdown = 9080,
};

// Every log line here goes to WriteCommLog at detail level with code 0 unless a caller passes an
// error code.
void Log(const std::string& text, char level = kLogDetail, int code = 0) { WriteCommLog(level, 0, text, code); }

std::string ResText(uint32_t id) { return UiText(id); }

// "%p" of a socket object: stable for the object's life.
const void* Id(const QObject* o) { return o; }

// Dotted IPv4 text of an address (an IPv4-mapped IPv6 address included).
std::string DottedAddress(const QHostAddress& a) {
  bool ok = false;
  quint32 v4 = a.toIPv4Address(&ok);
  return ok ? QHostAddress(v4).toString().toStdString() : a.toString().toStdString();
}

std::string HostPort(const std::string& host, int port) {
  return qk::strings::Printf(ResText(kStrHostPort).c_str(), host.c_str(), port);
}

// The first IPv4 address the local host name resolves to ("" when it does
// not resolve).
std::string FirstHostAddress() {
  char name[256] = {};
  // One byte is held back so the buffer stays zero-terminated even if the name is cut.
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The hints allow only IPv4 stream results, which makes the sockaddr_in cast below valid; only
  // the first result is used.
  if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, text, sizeof(text));
  ::freeaddrinfo(list);
  return text;
}

}  // namespace

// ---- listener ----

CServerSocket::CServerSocket(CSocketController* owner, uint16_t port) : QTcpServer(owner), owner_(owner), port_(port) {}

// The descriptor bypasses QTcpServer's pending-connection queue; the controller gets it with the
// port this listener serves.
void CServerSocket::incomingConnection(qintptr fd) { owner_->AcceptClient(port_, fd); }

// ---- clients ----

CClientSocket::CClientSocket(CSocketController* owner) : QTcpSocket(owner), owner_(owner) {}

// The addresses are read while the connection is up and kept in members for the log lines written
// later.
bool CClientSocket::Attach(qintptr fd) {
  if (!setSocketDescriptor(fd)) return false;
  local_host_ = DottedAddress(localAddress());
  local_port_ = localPort();
  peer_host_ = DottedAddress(peerAddress());
  peer_port_ = peerPort();
  // Both handlers use the controller as their context object, so ShutdownClient's disconnect of
  // the controller removes them; OnClose's closed_ check makes a second call after the first
  // harmless.
  connect(this, &QAbstractSocket::disconnected, owner_, [this] { OnClose(); });
  connect(this, &QAbstractSocket::errorOccurred, owner_, [this](QAbstractSocket::SocketError) {
    if (state() == QAbstractSocket::UnconnectedState) OnClose();
  });
  return true;
}

// Returns false without queuing anything when the client is closed or not connected, when the
// queued bytes plus this text would pass kMaxPendingBytes, or when write takes fewer bytes than
// given.
bool CClientSocket::SendText(std::string_view text) {
  if (closed_ || state() != QAbstractSocket::ConnectedState) return false;
  const auto size = static_cast<qint64>(text.size());
  if (bytesToWrite() + size > kMaxPendingBytes) return false;
  if (write(text.data(), size) != size) return false;
  flush();  // as much as the system takes now; the rest follows when it can
  return true;
}

// The Entry holds the deletion that DestroyClient asks for until this call ends; the order frees
// the client's slot in RemoveClient before it is discarded.
void CClientSocket::OnClose() {
  if (closed_) return;
  CSocketController::Entry entry(owner_);
  owner_->ShutdownClient(this);
  owner_->RemoveClient(this);
  owner_->DestroyClient(this);
}

CEchoLogSocket::CEchoLogSocket(CSocketController* owner) : CClientSocket(owner) {
  // Nothing a log-echo client sends is read: it is dropped as it comes.
  connect(this, &QIODevice::readyRead, owner, [this] { readAll(); });
}

CRemoteCtrlSocket::CRemoteCtrlSocket(CSocketController* owner) : CClientSocket(owner) {
  connect(this, &QIODevice::readyRead, owner, [this] { OnReceive(); });
}

// Reads chunks of kRemoteReadChunk bytes; the parser keeps partial input and yields only complete
// requests, and the loop stops as soon as a request closes the connection.
void CRemoteCtrlSocket::OnReceive() {
  CSocketController::Entry entry(owner_);
  char buf[kRemoteReadChunk];
  while (!closed_ && bytesAvailable() > 0) {
    qint64 n = read(buf, sizeof(buf));
    if (n <= 0) break;
    for (const std::string& request : parser_.Feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
      HandleRequest(request);
      if (closed_) return;
    }
  }
}

// The format gets, in order, the request or reply text, local host, local port, peer host and peer
// port.
void CRemoteCtrlSocket::LogReply(uint32_t string_id, std::string_view text) {
  Log(qk::strings::Printf(ResText(string_id).c_str(), std::string(text).c_str(), LocalHost().c_str(), LocalPortNumber(),
                          PeerHost().c_str(), PeerPortNumber()));
}

void CRemoteCtrlSocket::HandleRequest(const std::string& request) {
  CSocketController::Entry entry(owner_);
  LogReply(kStrReceived, request);
  RemoteReply reply = RemoteReplyFor(request, owner_->CanExecuteRemoteRequest());
  // An empty reply is neither sent nor logged as a reply.
  if (reply.text.empty()) return;
  SendText(reply.text);
  // The reply text is sent before the run starts, so the client gets the acknowledgment first and
  // the run's result later through SendResult.
  if (reply.start_run) owner_->ExecuteRemoteRequest(this);
  LogReply(kStrReplied, reply.text);
}

void CRemoteCtrlSocket::SendResult(int complete) {
  std::string_view text = RemoteResultText(complete != 0);
  SendText(text);
  LogReply(kStrReplied, text);
}

// ---- controller ----

CSocketController::Entry::Entry(CSocketController* c) : c_(c) { ++c_->depth_; }

// Only the outermost Entry reaps: nested ones just count down, so objects closed inside a callback
// stay queued until every active call has returned.
CSocketController::Entry::~Entry() {
  if (--c_->depth_ == 0) c_->Reap();
}

CSocketController::CSocketController(IRemoteControlView* view, in_addr_t bind_address, QObject* parent)
    : QObject(parent), view_(view), bind_address_(bind_address) {}

CSocketController::CSocketController(std::unique_ptr<IRemoteControlView> view, in_addr_t bind_address)
    : QObject(nullptr), owned_view_(std::move(view)), view_(owned_view_.get()), bind_address_(bind_address) {}

CSocketController::~CSocketController() {
  // The children go with the controller; none may call back into it.
  for (CClientSocket* c : clients_) QObject::disconnect(c, nullptr, this, nullptr);
  // Objects waiting in closed_ are children too, and are cut off the same way.
  for (QObject* o : closed_) QObject::disconnect(o, nullptr, this, nullptr);
}

// While any Entry is alive the object is queued in closed_; otherwise it gets deleteLater at once.
void CSocketController::Discard(QObject* o) {
  if (depth_ > 0)
    closed_.push_back(o);
  else
    o->deleteLater();
}

void CSocketController::Reap() {
  std::vector<QObject*> closed;
  // The list is emptied before the deleteLater calls, so closed_ starts fresh for any later
  // Discard.
  closed.swap(closed_);
  for (QObject* o : closed) o->deleteLater();
}

// Returns 1 only when every enabled listener is listening, and 0 when there are no settings or any
// enabled one fails; the others still start.
int CSocketController::StartAllListeners() {
  const CParamData* settings = view_ ? view_->Settings() : nullptr;
  if (settings == nullptr) return 0;
  int result = 1;
  if (settings->SysParam.EchoLog != 0) {
    const int port = settings->SysParam.EchoLogPort;
    if (StartListen(port, kSocketKindEchoLog)) {
      Log(qk::strings::Printf(ResText(kStrEchoListening).c_str(), port));
    } else {
      Log(qk::strings::Printf(ResText(kStrEchoOpenFailed).c_str(), port), kLogDetail, last_error_);
      result = 0;
    }
  }
  // Two AutoParam entries are checked, each opening its own remote-control port when RemoteStart
  // is set.
  for (int index = 0; index < 2; ++index) {
    if (settings->AutoParam[index].RemoteStart == 0) continue;
    const int port = settings->AutoParam[index].ListenPort;
    if (StartListen(port, kSocketKindRemote)) {
      // The setting is logged one-based: AutoParam[0] reads as 1.
      Log(qk::strings::Printf(ResText(kStrRemoteListening).c_str(), index + 1, port));
    } else {
      // A failed remote port is logged at summary level, a failed echo port at detail level, each
      // with the saved errno.
      Log(qk::strings::Printf(ResText(kStrRemoteOpenFailed).c_str(), port), kLogSummary, last_error_);
      result = 0;
    }
  }
  return result;
}

int CSocketController::StartListen(int port, int kind) {
  const CParamData* settings = view_ ? view_->Settings() : nullptr;
  if (settings == nullptr) return 0;
  // A kind other than the two known ones, or a port such as 0 or 70000, fails with EINVAL before
  // any socket is made.
  if ((kind != kSocketKindEchoLog && kind != kSocketKindRemote) || port < 1 || port > 65535) {
    last_error_ = EINVAL;
    return 0;
  }
  const auto port16 = static_cast<uint16_t>(port);
  // A port that already has a listener, of either kind, counts as success: the repeat is logged
  // and no second socket is opened.
  if (listeners_.count(port16) != 0) {
    Log(qk::strings::Printf(ResText(kind != kSocketKindEchoLog ? kStrRemotePortTwice : kStrEchoPortTwice).c_str(), port));
    return 1;
  }
  // The socket is made by hand so SO_REUSEADDR and the bind to bind_address_ are set before
  // QTcpServer takes the descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    last_error_ = errno;
    return 0;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = bind_address_;
  addr.sin_port = htons(port16);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    last_error_ = errno;
    ::close(fd);
    return 0;
  }
  // The server object exists before listen so its id is in the creation log; every later failure
  // deletes it and closes the descriptor.
  auto* server = new CServerSocket(this, port16);
  Log(qk::strings::Printf(ResText(kStrServerCreated).c_str(), Id(server), port));
  if (::listen(fd, 5) != 0) {
    last_error_ = errno;
    ::close(fd);
    delete server;
    return 0;
  }
  if (!server->setSocketDescriptor(fd)) {
    // setSocketDescriptor gives no errno, so EBADF is recorded instead.
    last_error_ = EBADF;
    ::close(fd);
    delete server;
    return 0;
  }
  server->SetKind(kind);
  if (kind == kSocketKindRemote) {
    // A remote listener takes the index of the first AutoParam whose ListenPort is this port; with
    // no match no index is set here.
    for (int index = 0; index < 2; ++index) {
      if (settings->AutoParam[index].ListenPort == port) {
        server->SetSettingIndex(index);
        break;
      }
    }
  }
  Log(qk::strings::FormatPositional(ResText(kStrServerAddress), {FirstHostAddress()}));
  listeners_[port16] = server;
  return 1;
}

void CSocketController::AcceptClient(uint16_t port, qintptr fd) {
  Entry entry(this);
  auto it = listeners_.find(port);
  // A connection on a port with no listener entry is closed at once.
  if (it == listeners_.end()) {
    ::close(static_cast<int>(fd));
    return;
  }
  CServerSocket* server = it->second;
  CClientSocket* client = server->GetKind() == kSocketKindEchoLog ? static_cast<CClientSocket*>(new CEchoLogSocket(this))
                                                            : new CRemoteCtrlSocket(this);
  Log(qk::strings::Printf(ResText(kStrClientCreated).c_str(), Id(client)));
  // A client that cannot take the descriptor is deleted directly: it was never listed, so it holds
  // no slot.
  if (!client->Attach(fd)) {
    ::close(static_cast<int>(fd));
    delete client;
    return;
  }
  const std::string remote = HostPort(client->PeerHost(), client->PeerPortNumber());
  const std::string local = HostPort(client->LocalHost(), client->LocalPortNumber());
  client->SetKind(server->GetKind());
  client->SetSettingIndex(server->GetSettingIndex());
  clients_.push_back(client);
  // The slot is taken before the check. With one free slot, the next client brings the count to 0
  // and is accepted; the one after brings it to -1, gets kRefusalText and is closed, and
  // RemoveClient puts the count back to 0.
  int& free_slots = client->GetKind() == kSocketKindRemote ? remote_slots_ : echo_slots_;
  --free_slots;
  std::string text;
  if (free_slots < 0) {
    text = qk::strings::FormatPositional(ResText(kStrRefused), {remote, local});
    client->SendText(kRefusalText);
    ShutdownClient(client);
    RemoveClient(client);
    DestroyClient(client);
  } else {
    text = qk::strings::FormatPositional(ResText(kStrAccepted), {remote, local});
  }
  Log(text);
}

void CSocketController::ShutdownClient(CClientSocket* c) {
  if (c->closed_) return;
  // closed_ is set first, so OnClose and SendText ignore the client from here on.
  c->closed_ = true;
  QObject::disconnect(c, nullptr, this, nullptr);
  const auto fd = static_cast<int>(c->socketDescriptor());
  if (fd >= 0) {
    // Flushing before the write half-close lets queued text, such as a refusal, go out ahead of
    // the end of the stream.
    c->flush();
    ::shutdown(fd, SHUT_WR);
  }
  Log(qk::strings::Printf(ResText(kStrClientShutdown).c_str(), Id(c)));
  if (fd >= 0) {
    // Only what has arrived already: nothing here waits on the peer.
    char buf[256];
    while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
    ::shutdown(fd, SHUT_RDWR);
  }
  c->abort();
  // A requester that is shut down no longer waits for a result.
  if (pending_ == c) ForgetRequester();
}

bool CSocketController::RemoveClient(CClientSocket* c) {
  auto it = std::find(clients_.begin(), clients_.end(), c);
  // Only a listed client gives its slot back, so a client is counted at most once however often it
  // is removed.
  if (it == clients_.end()) return false;
  clients_.erase(it);
  ++(c->GetKind() == kSocketKindRemote ? remote_slots_ : echo_slots_);
  return true;
}

void CSocketController::DestroyClient(CClientSocket* c) {
  Log(qk::strings::Printf(ResText(kStrClientDestroyed).c_str(), Id(c)));
  if (pending_ == c) ForgetRequester();
  Discard(c);
}

void CSocketController::ShutdownListener(CServerSocket* s) {
  Log(qk::strings::Printf(ResText(kStrServerShutdown).c_str(), Id(s)));
  s->close();
}

void CSocketController::RemoveListener(CServerSocket* s) {
  // The map is keyed by port, so the listener is found by a linear search on its value.
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->second == s) {
      listeners_.erase(it);
      return;
    }
  }
}

void CSocketController::DestroyListener(CServerSocket* s) {
  Log(qk::strings::Printf(ResText(kStrServerDestroyed).c_str(), Id(s)));
  Discard(s);
}

CServerSocket* CSocketController::FindListener(int kind, int index) const {
  // The search runs from the highest port down, so the last match in port order is returned.
  for (auto it = listeners_.rbegin(); it != listeners_.rend(); ++it)
    if (it->second->GetKind() == kind && it->second->GetSettingIndex() == index) return it->second;
  return nullptr;
}

void CSocketController::StopListen(int kind, int index) {
  Entry entry(this);
  // Each pass searches again because closing a client changes clients_; clients go before their
  // listeners.
  for (;;) {
    auto it = std::find_if(clients_.rbegin(), clients_.rend(), [&](CClientSocket* c) {
      return c->GetKind() == kind && c->GetSettingIndex() == index;
    });
    if (it == clients_.rend()) break;
    CClientSocket* c = *it;
    ShutdownClient(c);
    RemoveClient(c);
    DestroyClient(c);
  }
  while (CServerSocket* s = FindListener(kind, index)) {
    ShutdownListener(s);
    RemoveListener(s);
    DestroyListener(s);
  }
}

bool CSocketController::IsListening(int port, int kind, int index) const {
  if (port < 1 || port > 65535) return false;
  auto it = listeners_.find(static_cast<uint16_t>(port));
  // True only when the port has a listener and both its kind and its setting index match.
  return it != listeners_.end() && it->second->GetKind() == kind && it->second->GetSettingIndex() == index;
}

void CSocketController::CloseAllSockets() {
  Entry entry(this);
  std::vector<CClientSocket*> clients;
  // The lists are taken out first, so RemoveClient is not used and the slot counts are reset
  // afterwards.
  clients.swap(clients_);
  for (CClientSocket* c : clients) {
    ShutdownClient(c);
    DestroyClient(c);
  }
  std::map<uint16_t, CServerSocket*> listeners;
  listeners.swap(listeners_);
  for (auto& [port, s] : listeners) {
    ShutdownListener(s);
    DestroyListener(s);
  }
  // Nothing is connected any more: every slot is free again.
  echo_slots_ = g_nMaxEchoLogClients;
  remote_slots_ = g_nMaxRemoteCtrlClients;
}

int CSocketController::BroadcastLogLine(const std::string& line) {
  Entry entry(this);
  // A failing send may close its client (and change the list) at once.
  const std::vector<CClientSocket*> clients = clients_;
  for (CClientSocket* c : clients)
    if (auto* echo = qobject_cast<CEchoLogSocket*>(c)) echo->SendText(line);
  return 1;
}

void CSocketController::SetRemoteResult(int flag) { remote_result_ = flag; }

void CSocketController::FinishRemoteRequest() {
  Entry entry(this);
  // pending_ is cleared before the send, so a second call sends nothing.
  if (CRemoteCtrlSocket* requester = pending_) {
    ForgetRequester();
    requester->SendResult(remote_result_);
  }
}

void CSocketController::ReplyRemoteResult() {
  // pending_ stays set here; the callers forget the requester afterwards.
  if (pending_ != nullptr) pending_->SendResult(remote_result_);
}

bool CSocketController::CanExecuteRemoteRequest() const {
  // A remote run is allowed only while the view is not busy and shows the launcher or the log
  // page.
  if (view_ == nullptr || view_->GetBusyState() != kBusyNone) return false;
  const int page = view_->CurrentPageNumber();
  return page == kPageLauncher || page == kPageLog;
}

// Only a remote-control client on a listener whose port matches AutoParam[index].ListenPort starts
// a run; then the requester stays pending until FinishRemoteRequest sends the result. Every other
// case replies at once and forgets the requester.
int CSocketController::ExecuteRemoteRequest(CRemoteCtrlSocket* client) {
  Entry entry(this);
  if (pending_ != nullptr) {
    // Another requester waits for its run: this request starts nothing and
    // its sender is told so; the waiting one keeps its place and its result.
    client->SendResult(0);
    return 0;
  }
  remote_result_ = 0;
  // A client whose connection is already gone waits for nothing.
  pending_ = client->closed_ ? nullptr : client;
  const CParamData* settings = view_ ? view_->Settings() : nullptr;
  if (settings == nullptr) {
    ReplyRemoteResult();
    ForgetRequester();
    return 0;
  }
  const int page = view_->CurrentPageNumber();
  if (page != kPageLauncher && page != kPageLog) {
    ReplyRemoteResult();
    ForgetRequester();
    return 1;
  }
  const int index = client->GetSettingIndex();
  if (client->GetKind() == kSocketKindRemote && (index == 0 || index == 1) &&
      settings->AutoParam[index].ListenPort == client->LocalPortNumber()) {
    remote_result_ = 1;
    Log(qk::strings::Printf(ResText(kStrRemoteRunStarted).c_str(), index + 1));
    const bool started = view_->StartFromRemote(index);
    if (!started) {
      // No session started, so none will report an end: answer now.
      remote_result_ = 0;
      // pending_ is null here when the client was already closed, and then no reply is sent.
      if (pending_ == client) {
        ReplyRemoteResult();
        ForgetRequester();
      }
      return 0;
    }
    return remote_result_;
  }
  ReplyRemoteResult();
  ForgetRequester();
  return 0;
}

// Counts listed clients of the given kind; clients already closed and removed are not counted.
int CSocketController::ClientCount(int kind) const {
  return static_cast<int>(
      std::count_if(clients_.begin(), clients_.end(), [kind](const CClientSocket* c) { return c->GetKind() == kind; }));
}

}  // namespace tesseldesk::ui
