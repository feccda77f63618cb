#pragma once
// What Rapt does for the terminals: answers their update queries from the
// update store, records the application each reports, and pushes the
// assigned application files to them through the communication API, on a
// terminal's request and whenever the store says a terminal needs one.
//
// The owner's thread calls PollUdpSocket (when the socket is readable) and
// PushPendingUpdates (after a store change). Name-IP look-ups for queries and
// all pushes run on two bounded worker pools, so a slow terminal or look-up
// never holds up the answers to others. One push per terminal runs at a
// time; what asks for another meanwhile waits for its turn (one terminal
// request and one store change per terminal), it is never dropped. What a
// full pool refuses is counted and told in the log (rapt/refusal_log.h);
// the owner calls ReportRefusals when RefusalReportDueMs says so.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "addrkeeper/udp_socket.h"
#include "rapt/app_datagram.h"
#include "rapt/comm_api.h"
#include "rapt/keyed_task_pool.h"
#include "rapt/rapt_settings.h"
#include "rapt/refusal_log.h"
#include "rapt/update_store.h"

namespace rapt {

struct RaptServiceOptions {
  RaptPorts ports = RaptPorts::Mapped();
  NameQuerySettings name_query;
  std::string bind_address;               // the query socket's; empty: every local address
  std::string name_server = "127.0.0.1";  // the Name-IP service
  int push_threads = 8;
  std::size_t push_queue = 2048;  // two waiting pushes per terminal the store can hold
  uint64_t push_rest_ms = 2000;   // a pushed terminal rests this long before its next push
  int lookup_threads = 4;
  std::size_t lookup_queue = 256;
  const qk::Clock* clock = &qk::Clock::System();
  // Where the lines about refused work go; empty: stderr.
  RefusalLog::Sink log;
};

// The request records of the terminals that PushPendingUpdates pushes: those
// with priority 0 whose STATE says the current application is unknown or
// differs (8 or 4) while the new one's file is there (not 2), that have an
// address (not 0) and are not hidden by their monitor state, and whose new
// application has a file name and a title. Each record: the terminal's
// address, the kind of the application's type, no file name, the title and
// version, state 1.
std::vector<SAppRequest> PendingPushes(const std::vector<CRaptInfo>& terminals);

class RaptService {
 public:
  // `store` and `api` must outlive the service.
  RaptService(UpdateStore& store, CommApi& api, RaptServiceOptions options = {});
  // Shutdown without a time limit.
  ~RaptService();
  RaptService(const RaptService&) = delete;
  RaptService& operator=(const RaptService&) = delete;

  // Opens the query socket: UDP on ports.query, non-blocking. False when it
  // cannot be opened; the service then runs without network.
  bool OpenNetwork();
  // The query socket, -1 without network; and the port it is bound to.
  int socket_fd() const { return socket_.Handle(); }
  uint16_t query_port() const { return socket_.LocalPort(); }

  // Handles the datagrams waiting on the query socket (a bounded number per
  // call, so the caller's other work is not held up).
  void PollUdpSocket();
  // One datagram of `size` bytes from `from` (dotted text): a query is
  // answered, a push request starts a push (after the push that runs or
  // rests for that terminal); answers and invalid datagrams are ignored.
  void HandleDatagram(const uint8_t* data, std::size_t size, const std::string& from);

  // Starts a push for each terminal of PendingPushes. A terminal whose push
  // runs or rests gets its push after the rest, when the store still says
  // it needs one then.
  void PushPendingUpdates();

  // The answer datagram to a query, made on the calling thread (the Name-IP
  // look-up included); nullopt when no answer is sent (a store failure or an
  // unusable address). The terminal's application is recorded on the way.
  std::optional<std::vector<uint8_t>> AnswerAppQuery(const SAppRequest& request);
  // One push, on the calling thread: the request's file (a push request) or
  // the terminal's assigned application (no file name) goes to the terminal
  // over the communication API; a push that cannot be made tells the
  // terminal QKCOMM_FILENOTFOUND, a failed transfer its result. The pause
  // after a push is the pool's.
  void Push(const SAppRequest& request);

  // Pushes waiting (for a terminal's running push or its rest) or running.
  std::size_t PushesInFlight() const { return pushes_.busy(); }

  // Writes the count of refusals not yet told, once the log may write a
  // line again; RefusalReportDueMs is the time until then (-1: nothing to
  // tell), for the owner's wait.
  void ReportRefusals() { refusals_.Flush(); }
  int64_t RefusalReportDueMs() const { return refusals_.DueInMs(); }

  // Takes no more work, drops what waits, and waits at most `wait_ms`
  // (negative: without limit) for the look-ups and pushes that run. True
  // when none runs any more; the query socket is closed then. The log is
  // told, one line each and by kind, what was dropped (nothing when nothing
  // was) and, when the wait ran out, what still runs.
  bool Shutdown(int64_t wait_ms);

 private:
  void OnQuery(const SAppRequest& request);
  // Submit to `pool`, a refusal counted as `what`.
  void Submit(KeyedTaskPool& pool, Refused what, const std::string& key, KeyedTaskPool::Task task,
              int slot = 0);
  // The push PendingPushes gives for `address` now, if any.
  void PushIfPending(const std::string& address);
  void SendAnswer(const SAppRequest& request, const std::optional<std::vector<uint8_t>>& answer);
  // The application a query reports, recorded as the terminal's current one:
  // SetAPPInfo's result, -1 for an unusable address.
  int RecordReportedApp(const SAppRequest& request, uint32_t* ip, CAPPInfo* reported);
  // Steps after SetAPPInfo answered 1: the name look-up and SetAPPInfoByNickname.
  std::optional<std::vector<uint8_t>> AnswerUnknownAddress(const SAppRequest& request, uint32_t ip,
                                                           const CAPPInfo& reported);
  std::optional<std::vector<uint8_t>> BuildAnswer(const SAppRequest& request, uint32_t ip,
                                                  const std::string* name);
  // The terminal's name from the Name-IP service.
  std::optional<std::string> LookUpName(const std::string& address, int default_timeout_ms);
  // The file and target name of a push; false when the push cannot be made.
  bool ResolvePushByName(const SAppRequest& request, std::string* path, const char** target);
  bool ResolvePushFromStore(const SAppRequest& request, std::string* path, const char** target,
                            CAPPInfo* app, std::optional<std::string>* name);
  void RecordPushedApp(const SAppRequest& request, const CAPPInfo& app,
                       std::optional<std::string> name);

  UpdateStore& store_;
  CommApi& api_;
  const RaptServiceOptions options_;
  addrkeeper::CUDPSocket socket_;
  RefusalLog refusals_;
  // Last: their workers use everything above.
  KeyedTaskPool lookups_;
  KeyedTaskPool pushes_;
};

}  // namespace rapt
