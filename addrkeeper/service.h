#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "addrkeeper/name_ip_table.h"
#include "addrkeeper/service_config.h"
#include "addrkeeper/udp_socket.h"

// The Name-IP service: a registration worker, a query worker and the main
// loop that saves and ages the table.
//
// Exit status of the Addrkeeper program (the code modulo 256):
//   0   stopped by SIGTERM/SIGINT after a final save
//   100 ERRCODE_PARAM_NUMBER         a start argument's number is followed by text
//   101 ERRCODE_PARAM_SAME_PORT      registration port equals query port
//   199 ERRCODE_PARAM_OPTION         unknown argument, or a missing/bad -OW value
//   201 ERRCODE_START_RECV_THREAD    the registration port could not be opened
//   202 ERRCODE_START_ANSWER_THREAD  the query port could not be opened
//   45  (301) ERRCODE_THREAD_RUNNING_RECV    the registration worker ended
//   46  (302) ERRCODE_THREAD_RUNNING_ANSWER  the query worker ended
//   1   the stop signals could not be set up
namespace addrkeeper {

enum ServiceError : int {
  ERRCODE_PARAM_NUMBER = 100,
  ERRCODE_PARAM_SAME_PORT = 101,
  ERRCODE_PARAM_OPTION = 199,
  ERRCODE_START_RECV_THREAD = 201,
  ERRCODE_START_ANSWER_THREAD = 202,
  ERRCODE_THREAD_RUNNING_RECV = 301,
  ERRCODE_THREAD_RUNNING_ANSWER = 302,
};

// Applies the start arguments argv[1..] over `settings`:
//   -RP / -QP <port 1..65535>, -DT <days >= 1>, -DM <minutes >= 0>,
//   -OW ENABLE|DISABLE (options and -OW values in any case).
// A value that is missing or breaks its rule resets the setting to its
// default and is examined as an option itself. Returns 0, 100 or 199; on
// 100 and 199 `refusal` (when given) gets one line naming the argument
// refused and why: refused "<argument>": <reason>.
int ParseStartArguments(int argc, const char* const* argv, ServiceSettings* settings,
                        std::string* refusal = nullptr);

// The UDP port a worker binds for a port setting: the setting through the
// process's port map (QK_PORT_MAP), so the fixed ports move under a map
// while the registry keeps what it holds.
uint16_t BoundPort(uint32_t setting);

// Registry settings, then the start arguments; 101 when both ports match
// (`refusal` then says so).
int ParamAnalyze(int argc, const char* const* argv, ServiceSettings* settings,
                 std::string* refusal = nullptr);

// What a start used, or why its arguments were refused: for the lines the
// program prints.
struct StartReport {
  std::string refusal;       // set on 100, 101 and 199
  ServiceSettings settings;  // the effective settings, once the arguments were read
  ServicePaths paths;        // where the table is kept, once the service started
};

// The expiry term in seconds and the check period in ms: minutes when above
// 0 (checked every 60 s), else days (checked every hour).
struct ExpiryPlan {
  int64_t term_seconds;
  int period_ms;
};
ExpiryPlan PlanExpiry(const ServiceSettings& settings);

// One worker thread on one UDP port. The thread waits on its socket and a
// stop event, and serves every datagram waiting, taken a batch at a time.
class CNIThreadBase {
 public:
  CNIThreadBase(const char* name, NameIpStore& store);
  virtual ~CNIThreadBase();
  CNIThreadBase(const CNIThreadBase&) = delete;
  CNIThreadBase& operator=(const CNIThreadBase&) = delete;

  // Refused (0) while running.
  int SetPort(uint16_t port);
  // 1 started, 0 not (running already, or the socket failed).
  int Start();
  void Terminate();
  bool IsRunning() const { return m_bIsRunning.load(); }
  uint16_t BoundPort() const { return m_bound_port; }

  // Called (from the worker) after the table changed or the worker ended.
  void SetNotify(std::function<void()> notify) { m_notify = std::move(notify); }
  // Test hook: the local address to bind (default any).
  void SetBindAddress(std::string address) { m_bind_address = std::move(address); }

 protected:
  // Datagrams taken by one receive (at most kBatch).
  static constexpr int kBatch = CUDPSocket::kMaxBatch;
  virtual void Serve(const uint8_t* data, std::size_t size, const char* from, uint16_t port) = 0;
  // Serves the datagrams of one receive in order; by default one by one
  // through Serve (over-long ones are dropped).
  virtual void ServeBatch(const UdpMessage* batch, int count);
  void Notify() {
    if (m_notify) m_notify();
  }
  NameIpStore& m_store;
  CUDPSocket m_socket{true};

 private:
  void Entry();

  std::string m_name;
  uint16_t m_port = 0;
  uint16_t m_bound_port = 0;
  std::atomic<int> m_bStop{1};
  std::atomic<bool> m_bIsRunning{false};
  int m_stop_event = -1;
  std::thread m_thread;
  std::function<void()> m_notify;
  std::string m_bind_address;
};

// Registrations: echo, then (overwrite on) drop rows of the address and
// register.
class CRecvNIThread : public CNIThreadBase {
 public:
  explicit CRecvNIThread(NameIpStore& store) : CNIThreadBase("CRecvNIThread", store) {}
  ~CRecvNIThread() override { Terminate(); }
  void SetOverwrite(uint32_t flag) { m_overwrite = flag; }
  // The per-datagram result (for tests): 0 or a negative code.
  int ServeOne(const uint8_t* data, std::size_t size, const char* from, uint16_t port);

 protected:
  void Serve(const uint8_t* data, std::size_t size, const char* from, uint16_t port) override {
    ServeOne(data, size, from, port);
  }

 private:
  uint32_t m_overwrite = 1;
};

// Name and address queries. A batch is answered under one shared lock of
// the table (look-ups take constant time) and sent in one go, in the order
// the queries came.
class CAnswerNIThread : public CNIThreadBase {
 public:
  explicit CAnswerNIThread(NameIpStore& store);
  ~CAnswerNIThread() override { Terminate(); }
  int ServeOne(const uint8_t* data, std::size_t size, const char* from, uint16_t port);

 protected:
  void Serve(const uint8_t* data, std::size_t size, const char* from, uint16_t port) override {
    ServeOne(data, size, from, port);
  }
  void ServeBatch(const UdpMessage* batch, int count) override;

 private:
  // Look-ups on the table; the caller holds its shared lock.
  NILookup m_lookup;
  std::vector<uint8_t> m_answers[kBatch];
};

// Reports a state line ("READY=1", "STOPPING=1") to $NOTIFY_SOCKET when set.
void NotifyServiceManager(const char* state);

// A timer of the main loop, waited on through a descriptor. Called on the
// loop's thread only.
class LoopTimer {
 public:
  virtual ~LoopTimer() = default;
  // Readable once the timer has fired; -1 when it could not be made.
  virtual int Fd() const = 0;
  // Fires after `first_ms` (after `ms` when 0), then every `ms` when
  // periodic. Arming again replaces what was armed.
  virtual void Arm(int ms, bool periodic, int first_ms = 0) = 0;
  virtual void Disarm() = 0;
  // Whether it fired since the last call; takes the firing.
  virtual bool Fired() = 0;
};

// Timers of the main loop; the defaults are the service's.
struct LoopTiming {
  int save_delay_ms = 10000;  // a save follows this long after the last change
  int expiry_period_ms = 0;   // 0: from the settings (60 s or one hour)
  int expiry_first_ms = 0;    // the first expiry round; 0: one period after the start
  // Test seam: timers the loop uses in place of its own (monotonic timer
  // descriptors). Not owned; they must outlive Run.
  LoopTimer* save_timer = nullptr;
  LoopTimer* expiry_timer = nullptr;
};

// The daemon: runs until SIGTERM/SIGINT; returns the exit code above. It
// prints on stderr the ports it serves and where its table is, once started,
// or why it ends (see addrkeeper/start_messages.h).
class CAddrkeeper {
 public:
  static int EntryPoint(int argc, const char* const* argv);
  // The service body on `store` until `stop_fd` becomes readable (the
  // signal descriptor, or an eventfd in tests). `ready` is called once the
  // workers run; `report`, when given, is filled before that. Returns 0
  // after the final save, or an exit code.
  static int Run(int argc, const char* const* argv, NameIpStore& store, int stop_fd,
                 const LoopTiming& timing, const std::function<void()>& ready,
                 StartReport* report = nullptr);
};

}  // namespace addrkeeper
