#pragma once
// The endpoint with which the PC waits for a terminal: Listen waits for a
// link and serves the first request, Accept serves one request after the
// other until the terminal disconnects, stops the server, cancels or the
// link breaks.
//
// The worker thread runs everything except StopForce and StartLanSv, which
// another thread may call while the worker waits; they only set flags and
// hand over a socket.
#include <atomic>
#include <cstdint>

#include "commcore/terminal/comm_term.h"
#include "platform/export.h"

class QK_EXPORT CommServer : public CommTerm {
 public:
  // The server result while a connection is being served.
  static constexpr QKCOMM_RESULT kServing = QKCOMM_INVALID_VALUE;
  // Refusal mask bits: refused requests are answered QKCOMM_REFUSED.
  static constexpr int kRefusePutParam = 1;
  static constexpr int kRefusePutDriveImage = 2;

  CommServer(MiddleLayer* ml, const char* log_name);
  CommServer();
  ~CommServer() override;

  void SetML(MiddleLayer* ml, const char* log_name) override;

  void SetRecvLevel(int mask) { recv_level_.store(mask); }
  int GetRecvLevel() const { return recv_level_.load(); }
  QKCOMM_RESULT GetServerResult() const { return result_.load(); }

  // The transport's waiting side of discovery, mapped.
  QKCOMM_RESULT PreListen();
  // Initialises, waits up to `timeout` s for a link and serves the first
  // request (with the transfer it starts). The server result.
  QKCOMM_RESULT Listen(long timeout);
  // True when the last Listen linked a peer: its result, when not 0, is then
  // that connection's failure (what the peer sent or did), not the listener's.
  bool PeerLinked() const { return peer_linked_.load(); }
  // True when StopForce was called since the last Listen began (a stop code
  // a peer sends is not a forced stop).
  bool ForceStopped() const { return force_stopped_.load(); }
  // Serves requests until the server result is set; then disconnects the
  // transport (5 s) and closes the debug log.
  QKCOMM_RESULT Accept(long timeout);
  // Worker only: ends serving with `code` and drops what the peer still
  // sends (one receive, 1 s).
  void Stop(QKCOMM_RESULT code);
  // Worker only: Cancel, then Stop(0).
  void Stop();
  // Any thread: cancels the running exchange and the transport; the server
  // result becomes QKCOMM_CANCELED.
  void StopForce();
  // Any thread: StopForce for good. Every Listen from now on ends at once
  // with QKCOMM_CANCELED, and a peer that a running Listen links meanwhile is
  // dropped unserved.
  void StopForGood();
  bool StoppedForGood() const { return stopped_for_good_.load(); }
  // After a discovery or a refused connect: Stop(QKCOMM_REFUSED).
  void NotifyDiscovery() { Stop(QKCOMM_REFUSED); }
  // Hands an accepted socket to a transport that waits for one.
  void StartLanSv(unsigned long socket);

 protected:
  void WaitRequest(long timeout);

 private:
  std::atomic<QKCOMM_RESULT> result_{kServing};
  std::atomic<int> recv_level_{kRefusePutParam | kRefusePutDriveImage};
  std::atomic<bool> peer_linked_{false};
  std::atomic<bool> force_stopped_{false};
  std::atomic<bool> stopped_for_good_{false};
};
