#pragma once
// The table behind every handle of the communication API, and the accept
// threads that take connections for wireless terminals using the PC as socket
// server (port kind 11) in the caller's process.
//
// Handles are ids from a counter that never repeats a value, so a stale handle
// never names another terminal's session. The table holds each proxy by
// shared_ptr: a call that looked its proxy up keeps it alive, so a close on
// one thread never frees a proxy another thread is using; the last holder
// destroys it (and with it its host), never under the table's lock.
//
// Lock order: the proxy table's lock, then the listen-port lock; never the
// other way round.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commapi/api_proxy.h"

namespace qk::api {

class HandleManager {
 public:
  explicit HandleManager(ProxyFactory factory);
  // Shutdown().
  virtual ~HandleManager();
  HandleManager(const HandleManager&) = delete;
  HandleManager& operator=(const HandleManager&) = delete;

  // A new handle for a proxy made from the records, or 0 when the factory
  // makes none.
  uint32_t CreateHandle(const QKCOMM_HTInfo& info, const QKCOMM_Param& param);
  // The proxy of a registered handle, or null.
  std::shared_ptr<ApiProxy> GetProxy(uint32_t handle);
  // 1 when the handle was registered (it is forgotten; its proxy ends once
  // no running call holds it), else 0.
  int DeleteHandle(uint32_t handle);
  std::size_t HandleCount();

  bool FindListenPort(uint16_t port);
  // The first registered kind-11 handle (in handle order) on `port` whose
  // address is `peer_ipv4` (network byte order); 0 when none.
  uint32_t FindLanServerHandle(uint16_t port, uint32_t peer_ipv4);
  // 0 when the port has no accept thread, else the registered kind-11
  // handles on it.
  int CountLanServerHandles(uint16_t port);

  // After a successful listen: for a kind-11 handle whose port has no accept
  // thread, starts one. True when a thread was started.
  bool StartLanAcceptThread(uint32_t handle);
  // The handle stops listening or goes away: ReleaseListenPort of its port
  // info, not counting the handle itself.
  void ReleaseLanListenPort(uint32_t handle);
  // When no kind-11 handle (other than `skip`) remains on the port, waits
  // 10 ms: its accept thread ends at its next pass. The thread removes
  // the port from the table itself, under the same locks as its own check,
  // so a listen arriving meanwhile always keeps a thread.
  void ReleaseListenPort(const QKCOMM_HTInfo& info, uint32_t skip = 0);

  // Ends every accept thread (joined) and forgets every handle.
  void Shutdown();

 private:
  struct Entry {
    std::shared_ptr<ApiProxy> proxy;
    uint16_t kind = 0;
    uint16_t port = 0;
    uint32_t address = 0;  // parsed address text, network order; 0 = none
  };
  struct Acceptor {
    uint16_t port = 0;
    std::atomic<bool> done{false};
    std::thread thread;
  };

  // One port's accept loop.
  void LanAcceptThread(std::shared_ptr<Acceptor> acceptor);
  // Decides under both locks whether the port's thread ends now; removes the
  // port when it does.
  bool EndIfUnused(uint16_t port);
  // Under the listen-port lock: enters a new acceptor for the port; removes
  // the port when it still belongs to `acceptor`.
  void AddListenPort(const std::shared_ptr<Acceptor>& acceptor);
  void RemoveListenPort(uint16_t port, const std::shared_ptr<Acceptor>& acceptor);
  void ReapFinished();
  int CountLocked(uint16_t port, uint32_t skip) const;

  ProxyFactory factory_;
  std::mutex table_mu_;
  std::map<uint32_t, Entry> table_;
  uint32_t next_handle_ = 1;

  std::mutex port_mu_;
  std::map<uint16_t, std::shared_ptr<Acceptor>> ports_;
  std::vector<std::shared_ptr<Acceptor>> acceptors_;  // running or finished, not yet joined
  std::atomic<bool> stopping_{false};
};

}  // namespace qk::api
