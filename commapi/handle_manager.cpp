/*
 * Maps API handle ids to proxies and runs one accept thread per TCP port for kind-11 (QKPORT_RFSV)
 * handles. qkcommListen calls StartLanAcceptThread. That thread hands each accepted connection to
 * the handle registered for the peer's address, and ends itself once EndIfUnused finds no kind-11
 * handle left on its port. Finished threads are joined by ReapFinished at the next start, or by
 * Shutdown.
 */
#include "commapi/handle_manager.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "commcore/transport/lan_socket_api.h"

namespace qk::api {
namespace {

uint32_t ParseAddress(const char (&text)[16]) {
  std::string s(text, strnlen(text, sizeof text));
  // The forms the address conversion of the sockets layer takes ("10.1",
  // octal and hex parts), as terminals' addresses were entered.
  in_addr a{};
  if (::inet_aton(s.c_str(), &a) == 0) return 0;
  return a.s_addr;
}

}  // namespace

HandleManager::HandleManager(ProxyFactory factory) : factory_(std::move(factory)) {}

HandleManager::~HandleManager() { Shutdown(); }

// The factory runs before the lock is taken. Once handle 0xFFFFFFFF is given out the counter wraps
// to 0 and every later call returns 0; the refused proxy in e is destroyed after the lock guard,
// outside the lock.
uint32_t HandleManager::CreateHandle(const QKCOMM_HTInfo& info, const QKCOMM_Param& param) {
  std::shared_ptr<ApiProxy> proxy = factory_ ? factory_(info, param) : nullptr;
  if (!proxy) return 0;
  Entry e;
  e.proxy = std::move(proxy);
  e.kind = info.kind;
  e.port = info.port;
  e.address = ParseAddress(info.ipaddr);
  std::lock_guard<std::mutex> lock(table_mu_);
  if (next_handle_ == 0) return 0;  // every id has been handed out once
  uint32_t h = next_handle_++;
  table_.emplace(h, std::move(e));
  return h;
}

std::shared_ptr<ApiProxy> HandleManager::GetProxy(uint32_t handle) {
  std::lock_guard<std::mutex> lock(table_mu_);
  auto it = table_.find(handle);
  return it == table_.end() ? nullptr : it->second.proxy;
}

// The proxy is moved out under the lock and released after it, so a host never ends while the
// table is locked; a caller still holding it from GetProxy keeps it alive.
int HandleManager::DeleteHandle(uint32_t handle) {
  std::shared_ptr<ApiProxy> doomed;
  {
    std::lock_guard<std::mutex> lock(table_mu_);
    auto it = table_.find(handle);
    if (it == table_.end()) return 0;
    doomed = std::move(it->second.proxy);
    table_.erase(it);
  }
  doomed.reset();  // ends the host, outside the lock
  return 1;
}

std::size_t HandleManager::HandleCount() {
  std::lock_guard<std::mutex> lock(table_mu_);
  return table_.size();
}

bool HandleManager::FindListenPort(uint16_t port) {
  std::lock_guard<std::mutex> lock(port_mu_);
  return ports_.count(port) != 0;
}

// Scans in ascending handle order, so the lowest matching handle wins.
uint32_t HandleManager::FindLanServerHandle(uint16_t port, uint32_t peer_ipv4) {
  std::lock_guard<std::mutex> lock(table_mu_);
  for (const auto& [h, e] : table_)
    if (e.kind == QKPORT_RFSV && e.port == port && e.address != 0 && e.address == peer_ipv4) return h;
  return 0;
}

// Caller holds table_mu_. skip = 0 excludes nothing, as 0 is never a handle.
int HandleManager::CountLocked(uint16_t port, uint32_t skip) const {
  int n = 0;
  for (const auto& [h, e] : table_)
    if (h != skip && e.kind == QKPORT_RFSV && e.port == port) ++n;
  return n;
}

int HandleManager::CountLanServerHandles(uint16_t port) {
  if (!FindListenPort(port)) return 0;  // listen-port lock released before the table's
  std::lock_guard<std::mutex> lock(table_mu_);
  return CountLocked(port, 0);
}

// Both locks, in the documented order, make the count and the erase one step relative to
// StartLanAcceptThread's check of ports_.
bool HandleManager::EndIfUnused(uint16_t port) {
  std::lock_guard<std::mutex> table_lock(table_mu_);
  std::lock_guard<std::mutex> port_lock(port_mu_);
  if (CountLocked(port, 0) != 0) return false;
  ports_.erase(port);
  return true;
}

// Done acceptors are taken out under the lock and joined after it is released.
void HandleManager::ReapFinished() {
  std::vector<std::shared_ptr<Acceptor>> finished;
  {
    std::lock_guard<std::mutex> lock(port_mu_);
    for (auto it = acceptors_.begin(); it != acceptors_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = acceptors_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& a : finished)
    if (a->thread.joinable()) a->thread.join();
}

// The table lock is dropped before the port lock is taken. A port that already has a thread gets
// no second one; that thread serves this handle too.
bool HandleManager::StartLanAcceptThread(uint32_t handle) {
  ReapFinished();
  uint16_t port;
  {
    std::lock_guard<std::mutex> lock(table_mu_);
    auto it = table_.find(handle);
    if (it == table_.end() || it->second.kind != QKPORT_RFSV) return false;
    port = it->second.port;
  }
  std::lock_guard<std::mutex> lock(port_mu_);
  if (stopping_.load() || ports_.count(port)) return false;
  auto a = std::make_shared<Acceptor>();
  a->port = port;
  AddListenPort(a);
  a->thread = std::thread([this, a] { LanAcceptThread(a); });
  return true;
}

void HandleManager::AddListenPort(const std::shared_ptr<Acceptor>& a) {
  ports_[a->port] = a;
  acceptors_.push_back(a);
}

// Erases only the entry still owned by `a`, so an ending thread never removes a newer acceptor
// started for the same port.
void HandleManager::RemoveListenPort(uint16_t port, const std::shared_ptr<Acceptor>& a) {
  std::lock_guard<std::mutex> lock(port_mu_);
  auto it = ports_.find(port);
  if (it != ports_.end() && it->second == a) ports_.erase(it);
}

// The handle is passed as skip so it does not count itself.
void HandleManager::ReleaseLanListenPort(uint32_t handle) {
  QKCOMM_HTInfo info{};
  {
    std::lock_guard<std::mutex> lock(table_mu_);
    auto it = table_.find(handle);
    if (it == table_.end() || it->second.kind != QKPORT_RFSV) return;
    info.kind = it->second.kind;
    info.port = it->second.port;
  }
  ReleaseListenPort(info, handle);
}

// Only waits; the thread ends on its own EndIfUnused check.
void HandleManager::ReleaseListenPort(const QKCOMM_HTInfo& info, uint32_t skip) {
  if (info.kind != QKPORT_RFSV) return;
  bool last;
  {
    std::lock_guard<std::mutex> lock(table_mu_);
    std::lock_guard<std::mutex> port_lock(port_mu_);
    last = ports_.count(info.port) && CountLocked(info.port, skip) == 0;
  }
  // The thread sees it at its next pass (at most about 100 ms).
  if (last) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void HandleManager::LanAcceptThread(std::shared_ptr<Acceptor> a) {
  const uint16_t port = a->port;
  // The port is removed so a later listen can start a new thread; done lets ReapFinished join this
  // one.
  int listener = CreateListenSocket("0.0.0.0", port);
  if (listener == kListenSocketNotCreated || listener < 0) {
    RemoveListenPort(port, a);
    a->done.store(true);
    return;
  }
  bool removed = false;
  while (!stopping_.load()) {
    uint32_t peer = 0;
    uint16_t peer_port = 0;
    int r = AcceptSocket(listener, port, &peer, &peer_port);
    if (r == kAcceptWaitFailed || r == kAcceptFailed || r == kAcceptCancelled) break;
    if (r != kAcceptNone) {
      // A connection from an address no registered handle has is just closed.
      if (uint32_t h = FindLanServerHandle(port, peer)) {
        if (auto proxy = GetProxy(h)) proxy->SocketAccept(r);
      }
      // The host holds its own copy now; ours is only closed, never shut down.
      CloseAcceptSocket(r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // On true EndIfUnused has already erased the port, so removed skips a second removal.
    if (EndIfUnused(port)) {
      removed = true;
      break;
    }
  }
  CloseListenSocket(listener);
  if (!removed) RemoveListenPort(port, a);
  a->done.store(true);
}

// Threads are joined outside port_mu_ because an ending thread takes it in RemoveListenPort; the
// table is cleared unlocked so proxy destructors run without table_mu_. stopping_ is reset last so
// the manager can be used again.
void HandleManager::Shutdown() {
  stopping_.store(true);
  std::vector<std::shared_ptr<Acceptor>> all;
  {
    std::lock_guard<std::mutex> lock(port_mu_);
    all.swap(acceptors_);
  }
  for (auto& a : all)
    if (a->thread.joinable()) a->thread.join();
  std::map<uint32_t, Entry> doomed;
  {
    std::lock_guard<std::mutex> lock(table_mu_);
    doomed.swap(table_);
  }
  doomed.clear();
  stopping_.store(false);
}

}  // namespace qk::api
