/*
 * Runs the Name-IP service. Start arguments are applied over the stored settings, then a
 * registration worker and a query worker each serve one UDP port on their own thread. The main
 * loop in Run waits on a stop descriptor, a wake eventfd and two timers. Workers read or change
 * the shared table under its reader-writer lock, and write the wake eventfd after a change or when
 * they end. The loop then checks that both workers are alive, arms the save timer when the table
 * is dirty, and saves or ages the table when a timer fires. On a stop the workers are terminated
 * before the final save.
 */
#include "addrkeeper/service.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "addrkeeper/service_log.h"
#include "addrkeeper/start_messages.h"
#include "platform/port_map.h"

namespace addrkeeper {
namespace {

constexpr int kSaveDelayMs = 10000;
// 60 000 ms is the check period for a term in minutes, and 3 600 000 ms (one hour) is the period
// for a term in days; PlanExpiry picks one.
constexpr int kMinuteCheckMs = 60000;
constexpr int kDayCheckMs = 3600000;
// Datagrams served before a worker looks at its stop flag again.
constexpr int kDrainBatch = 1024;
// Room for about 100 ms of datagrams at 50 000 per second.
constexpr int kReceiveBuffer = 4 << 20;
// The local address the workers bind (tests keep them on loopback).
constexpr char kBindVariable[] = "QK_ADDRKEEPER_BIND";

// Case is ignored, so "-rp" and "-Rp" both match "-RP".
bool EqualNoCase(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

// Taken means the index moved past the value. Default means the index stays on the argument, so
// the next round examines it as an option. Trailing means digits were followed by other text.
enum class Num { kTaken, kDefault, kTrailing };

// The options that take a number: the setting, its rule and default, and
// what the option takes in words (for the line naming a refused argument).
struct NumberOption {
  const char* name;
  // The ServiceSettings member the option writes, applied as s->*field in ParseStartArguments.
  uint32_t ServiceSettings::*field;
  bool (*rule)(int64_t);
  uint32_t fallback;
  const char* takes;
};
constexpr NumberOption kNumberOptions[] = {
    {"-RP", &ServiceSettings::registry_port, IsValidPort, kDefaultRegistryPort,
     "a port from 1 to 65535"},
    {"-QP", &ServiceSettings::query_port, IsValidPort, kDefaultQueryPort, "a port from 1 to 65535"},
    {"-DT", &ServiceSettings::delete_term_days, IsValidDays, kDefaultDeleteTermDays,
     "a number of days, 1 or more"},
    {"-DM", &ServiceSettings::delete_term_minutes, IsValidMinutes, kDefaultDeleteTermMinutes,
     "a number of minutes, 0 or more"},
};

// Linear search of the kNumberOptions entries, ignoring case; -OW is not among them because it is
// handled before this call.
const NumberOption* FindNumberOption(const char* arg) {
  for (const NumberOption& o : kNumberOptions)
    if (EqualNoCase(arg, o.name)) return &o;
  return nullptr;
}

// An argument in double quotes, control bytes shown as '?' so it stays on
// one line.
std::string QuotedArgument(const char* arg) {
  std::string q = "\"";
  // Example: a, a tab and b become "a?b", quotes included.
  for (const char* p = arg; *p; ++p) q += static_cast<unsigned char>(*p) < 0x20 ? '?' : *p;
  return q + "\"";
}

// A decimal number (leading blanks and a sign allowed) that keeps `rule`.
Num NumberValue(int argc, const char* const* argv, int& i, bool (*rule)(int64_t), uint32_t* out,
                uint32_t deflt) {
  // When the option was the last argument, its setting gets the default and nothing is consumed.
  if (i < argc) {
    const char* s = argv[i];
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(s, &end, 10);
    // end == s means no digits were read, as with "-QP" in "-RP -QP 9000": -RP gets its default
    // and "-QP" is parsed as the next option. An out-of-range number, or one that breaks the rule,
    // takes the same path.
    if (end != s && errno != ERANGE && rule(v)) {
      // Only blanks may follow the digits. For "80x" the result is kTrailing with i still on
      // "80x", so the refusal names that argument.
      for (const char* p = end; *p; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p))) return Num::kTrailing;
      *out = uint32_t(v);
      // Consumes the value so the loop resumes at the next option.
      ++i;
      return Num::kTaken;
    }
  }
  *out = deflt;
  return Num::kDefault;
}

// Adds 1 to an eventfd counter, which makes it readable to poll; a failed write is ignored.
void WriteEvent(int fd) {
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}

// Reads until the non-blocking read fails, leaving the counter at zero so the next poll blocks
// again.
void DrainEvent(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

// Example: 1500 ms becomes 1 s and 500 000 000 ns.
timespec Span(int ms) { return timespec{ms / 1000, long(ms % 1000) * 1000000}; }

// The loop's own timers: monotonic timer descriptors.
class TimerFd : public LoopTimer {
 public:
  // Non-blocking, so Fired never waits. fd_ is -1 when creation fails, and Run checks for that
  // through Fd.
  TimerFd() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}
  ~TimerFd() override {
    if (fd_ >= 0) ::close(fd_);
  }
  TimerFd(const TimerFd&) = delete;
  TimerFd& operator=(const TimerFd&) = delete;

  int Fd() const override { return fd_; }
  void Arm(int ms, bool periodic, int first_ms = 0) override {
    itimerspec its{};
    // Example: Arm(60000, true, 5000) first fires at 5 s, then every 60 s; a one-shot arm leaves
    // it_interval at zero.
    its.it_value = Span(first_ms > 0 ? first_ms : ms);
    if (periodic) its.it_interval = Span(ms);
    ::timerfd_settime(fd_, 0, &its, nullptr);
  }
  void Disarm() override {
    // An all-zero it_value stops the timer.
    itimerspec its{};
    ::timerfd_settime(fd_, 0, &its, nullptr);
  }
  bool Fired() override {
    uint64_t n;
    // The read returns the expiry count since the last read and resets it. With nothing expired,
    // the non-blocking read fails and Fired gives false.
    return ::read(fd_, &n, sizeof n) == sizeof n && n > 0;
  }

 private:
  int fd_;
};

}  // namespace

int ParseStartArguments(int argc, const char* const* argv, ServiceSettings* s,
                        std::string* refusal) {
  // Stores the one-line reason only when the caller asked for one, then returns the code, so each
  // refusal is a single return.
  auto refuse = [refusal](int code, const char* arg, const std::string& why) {
    if (refusal) *refusal = "refused " + QuotedArgument(arg) + ": " + why;
    return code;
  };
  // The number option just examined when its value was not taken: the next
  // argument, examined as an option, may be that value.
  const NumberOption* value_not_taken = nullptr;
  // i advances inside the body: once for the option, and once more when its value is taken.
  for (int i = 1; i < argc;) {
    const char* opt = argv[i++];
    if (EqualNoCase(opt, "-OW")) {
      value_not_taken = nullptr;
      // -OW given as the last argument has no value to read.
      if (i >= argc)
        return refuse(ERRCODE_PARAM_OPTION, opt, "-OW needs ENABLE or DISABLE after it");
      if (EqualNoCase(argv[i], "ENABLE"))
        s->overwrite = 1;
      else if (EqualNoCase(argv[i], "DISABLE"))
        s->overwrite = 0;
      else
        return refuse(ERRCODE_PARAM_OPTION, argv[i], "-OW takes ENABLE or DISABLE");
      // Steps past the ENABLE or DISABLE word.
      ++i;
      continue;
    }
    const NumberOption* option = FindNumberOption(opt);
    if (!option) {
      // Example: "-RP abc" leaves -RP at its default, then "abc" lands here and is refused as "-RP
      // takes a port from 1 to 65535" rather than "not an option".
      if (value_not_taken)
        return refuse(ERRCODE_PARAM_OPTION, opt,
                      std::string(value_not_taken->name) + " takes " + value_not_taken->takes);
      return refuse(ERRCODE_PARAM_OPTION, opt, "not an option");
    }
    // Writes straight into the option's settings field, either the parsed value or its fallback.
    const Num r = NumberValue(argc, argv, i, option->rule, &(s->*option->field), option->fallback);
    if (r == Num::kTrailing)
      return refuse(
          ERRCODE_PARAM_NUMBER, argv[i],
          std::string(option->name) + " takes " + option->takes + ", with nothing after it");
    // Remembered for the next argument only; a taken value or an -OW clears it.
    value_not_taken = r == Num::kDefault ? option : nullptr;
  }
  return 0;
}

uint16_t BoundPort(uint32_t setting) { return qk::MapPort(uint16_t(setting)); }

int ParamAnalyze(int argc, const char* const* argv, ServiceSettings* settings,
                 std::string* refusal) {
  // Registry values are loaded first, so arguments override them; the ports are logged before and
  // after the arguments are applied.
  LoadServiceSettings(settings);
  WriteServiceLog("[ParamAnalyze] nRegistryPort1 = %d", int(settings->registry_port));
  WriteServiceLog("[ParamAnalyze] nQueryPort1    = %d", int(settings->query_port));
  int rc = ParseStartArguments(argc, argv, settings, refusal);
  if (rc != 0) return rc;
  WriteServiceLog("[ParamAnalyze] nRegistryPort2 = %d", int(settings->registry_port));
  WriteServiceLog("[ParamAnalyze] nQueryPort2    = %d", int(settings->query_port));
  // The comparison comes after defaults are applied, so a default port can still clash with an
  // explicitly given one.
  if (settings->registry_port != settings->query_port) return 0;
  if (refusal)
    *refusal = "the registration port (-RP) and the query port (-QP) are both " +
               std::to_string(settings->registry_port);
  return ERRCODE_PARAM_SAME_PORT;
}

ExpiryPlan PlanExpiry(const ServiceSettings& s) {
  // The int32_t cast makes a stored value above 0x7FFFFFFF negative, so it falls through to days.
  // Example: 5 minutes gives 300 s, checked every 60 s.
  if (int32_t(s.delete_term_minutes) > 0) return {int64_t(s.delete_term_minutes) * 60, kMinuteCheckMs};
  // Example: 7 days gives 604 800 s, checked hourly; a days value not above 0 uses the default
  // term.
  int64_t days = int32_t(s.delete_term_days) > 0 ? int64_t(s.delete_term_days) : kDefaultDeleteTermDays;
  return {days * 86400, kDayCheckMs};
}

// ---- worker threads ----

CNIThreadBase::CNIThreadBase(const char* name, NameIpStore& store)
    : m_store(store), m_name(name), m_stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CNIThreadBase::~CNIThreadBase() {
  if (m_thread.joinable()) {
    // The flag is set before the event is written, so the woken worker sees it at its loop test.
    m_bStop = 1;
    WriteEvent(m_stop_event);
    m_thread.join();
  }
  if (m_stop_event >= 0) ::close(m_stop_event);
}

int CNIThreadBase::SetPort(uint16_t port) {
  // Start reads the port only when it makes the socket, so a change while running is refused.
  if (IsRunning()) return 0;
  WriteServiceLog("[%s::SetPort] port = %d", m_name.c_str(), int(port));
  m_port = port;
  return 1;
}

int CNIThreadBase::Start() {
  if (IsRunning()) return 0;
  // A worker that ended by itself leaves a joinable thread, and joining it here lets the worker be
  // started again.
  if (m_thread.joinable()) m_thread.join();
  if (m_stop_event < 0 ||
      !m_socket.CreateSocket(m_port, m_bind_address.empty() ? nullptr : m_bind_address.c_str())) {
    WriteServiceLog("[%s::Entry] CreateSocket() failed", m_name.c_str());
    return 0;
  }
  m_socket.SetReceiveBuffer(kReceiveBuffer);
  // Read back from the socket, so BoundPort reports the port actually bound.
  m_bound_port = m_socket.LocalPort();
  // Clears a stop event left over from an earlier Terminate, which would otherwise end the new
  // thread at once.
  DrainEvent(m_stop_event);
  m_bStop = 0;
  // Set before the thread exists, so the main loop never takes a worker that was just started for
  // one that has ended.
  m_bIsRunning = true;
  m_thread = std::thread([this] { Entry(); });
  return 1;
}

void CNIThreadBase::Entry() {
  WriteServiceLog("[%s::Entry] call(m_bStop = %d / m_bIsRunning = %d)", m_name.c_str(), m_bStop.load(),
                  int(m_bIsRunning.load()));
  // The receive buffers live on the worker's stack: kBatch buffers of kNIMaxDatagram bytes each.
  uint8_t bufs[kBatch][kNIMaxDatagram];
  UdpMessage batch[kBatch];
  // Slot 0 is the socket and slot 1 the stop event. Writing the event wakes poll so the m_bStop
  // test can end the loop.
  pollfd fds[2] = {{m_socket.Handle(), POLLIN, 0}, {m_stop_event, POLLIN, 0}};
  while (!m_bStop) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // the worker ends; the main loop sees it
    }
    // With an invalid handle, poll would return at once on every call, so the worker ends.
    if (fds[0].revents & POLLNVAL) break;
    if (fds[0].revents & POLLERR) {
      // A pending socket error is taken so it cannot wake the poll again.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(m_socket.Handle(), SOL_SOCKET, SO_ERROR, &err, &len);
    }
    // A wake from the stop event or an error alone goes back to the loop test.
    if (!(fds[0].revents & POLLIN)) continue;
    // At most kDrainBatch datagrams are taken before the stop flag and poll are checked again, so
    // a flood cannot hold off Terminate.
    for (int served = 0; served < kDrainBatch && !m_bStop;) {
      // Every slot gets back its full buffer and capacity before each receive.
      for (int i = 0; i < kBatch; ++i) batch[i] = UdpMessage{bufs[i], sizeof bufs[i]};
      int n = m_socket.ReceiveBatch(batch, kBatch);
      // 0 and -1 end the drain and return to poll. Other negative results count as one served and
      // the receive is tried again.
      if (n == 0 || n == -1) break;
      if (n < 0) {
        ++served;  // a failed receive counts as none
        continue;
      }
      ServeBatch(batch, n);
      served += n;
      if (n < kBatch) break;  // nothing more waits
    }
  }
  // The socket is closed on the worker's thread before m_bIsRunning turns false, so a later Start
  // makes a fresh one.
  m_socket.Close();
  m_bIsRunning = false;
  WriteServiceLog("[%s::Entry] end", m_name.c_str());
  // Wakes the main loop, which sees IsRunning false and exits with this worker's error code.
  Notify();
}

void CNIThreadBase::Terminate() {
  WriteServiceLog("[%s::Terminate] call", m_name.c_str());
  // Only a started thread is stopped and joined; a call with no thread, or a second call, only
  // clears m_bIsRunning.
  if (m_thread.joinable()) {
    m_bStop = 1;
    WriteEvent(m_stop_event);
    m_thread.join();
  }
  m_bIsRunning = false;
}

void CNIThreadBase::ServeBatch(const UdpMessage* batch, int count) {
  char from[INET_ADDRSTRLEN];
  for (int i = 0; i < count; ++i) {
    const UdpMessage& m = batch[i];
    // Datagrams larger than their buffer are dropped without a reply.
    if (m.overlong) continue;
    // If the conversion fails, Serve gets an empty address string.
    if (!::inet_ntop(AF_INET, &m.peer.sin_addr, from, sizeof from)) from[0] = '\0';
    Serve(m.buffer, m.size, from, ntohs(m.peer.sin_port));
  }
}

int CRecvNIThread::ServeOne(const uint8_t* data, std::size_t size, const char* from, uint16_t port) {
  NIRequest req;
  // A malformed registration returns its code here, before any reply or table change.
  int rc = CheckRegistration(data, size, &req);
  if (rc != kNIOk) return rc;
  // The datagram is echoed back first; when the echo fails, nothing is registered.
  if (!m_socket.SendTo(from, port, data, size)) return kNIRegisterSendFailed;
  {
    // Removal and registration happen under one exclusive lock, so a query never sees the address
    // between the two steps.
    ExclusiveLock lock(m_store.lock);
    if (m_overwrite) m_store.table.RemoveByIP(req.address);
    m_store.table.Register(req.address, req.name);
  }
  // Called after the lock is released; the main loop then takes the same lock to find the dirty
  // table and arm the save timer.
  Notify();
  return kNIOk;
}

CAnswerNIThread::CAnswerNIThread(NameIpStore& store) : CNIThreadBase("CAnswerNIThread", store) {
  // The look-ups read the table without locking it themselves; each BuildQueryAnswer call in this
  // class runs under the shared lock.
  m_lookup.name_of_ip = [this](const IPv4& a, std::string* name) { return m_store.table.FindNameByIP(a, name); };
  m_lookup.ip_of_name = [this](const std::string& name, IPv4* a) { return m_store.table.FindIPByName(name, a); };
}

int CAnswerNIThread::ServeOne(const uint8_t* data, std::size_t size, const char* from, uint16_t port) {
  // Slot 0 of the batch answers doubles as the buffer for single queries.
  std::vector<uint8_t>& answer = m_answers[0];
  int rc;
  {
    SharedLock lock(m_store.lock);
    rc = BuildQueryAnswer(data, size, m_lookup, &answer);
  }
  // The lock is released before the send, so a slow send does not hold up registrations.
  if (rc != kNIOk) return rc;
  if (!m_socket.SendTo(from, port, answer.data(), answer.size())) return kNIAnswerSendFailed;
  return kNIOk;
}

void CAnswerNIThread::ServeBatch(const UdpMessage* batch, int count) {
  UdpMessage out[kBatch];
  int n = 0;
  {
    SharedLock lock(m_store.lock);
    // i < kBatch keeps indexes inside m_answers and out, which have kBatch slots each.
    for (int i = 0; i < count && i < kBatch; ++i) {
      const UdpMessage& q = batch[i];
      // Answers go to m_answers[i] by input position. Overlong or refused queries get no reply and
      // take no slot in out, and the rest keep their order.
      if (q.overlong || BuildQueryAnswer(q.buffer, q.size, m_lookup, &m_answers[i]) != kNIOk) continue;
      // out points into m_answers, whose buffers stay put until the next batch reuses them.
      out[n].buffer = m_answers[i].data();
      out[n].size = m_answers[i].size();
      out[n].peer = q.peer;
      ++n;
    }
  }
  // All answers leave in one send, outside the lock.
  m_socket.SendBatch(out, n);
}

// ---- service ----

void NotifyServiceManager(const char* state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  // With no NOTIFY_SOCKET set, nothing is sent.
  if (!path || !*path) return;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::size_t len = std::strlen(path);
  // A path that does not fit in sun_path is skipped rather than cut short.
  if (len >= sizeof sa.sun_path) return;
  std::memcpy(sa.sun_path, path, len);
  // A leading @ names an abstract socket: that byte becomes NUL, and the length passed below
  // counts only the name bytes, with no terminator.
  if (path[0] == '@') sa.sun_path[0] = '\0';  // abstract name
  // A datagram socket is made for each report and closed after one send, whose result is not
  // checked.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
           socklen_t(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

int Initialize(CRecvNIThread& recv, CAnswerNIThread& answer, int argc, const char* const* argv,
               NameIpStore& store, ExpiryPlan* plan, StartReport* report) {
  WriteServiceLog("[Initialize] call");
  // report->settings keeps whatever parsing applied, even when the arguments are refused.
  ServiceSettings& settings = report->settings;
  int rc = ParamAnalyze(argc, argv, &settings, &report->refusal);
  if (rc != 0) return rc;
  // Only accepted arguments reach this save, so a later start without arguments reuses them.
  SaveServiceSettings(settings);  // start arguments persist
  *plan = PlanExpiry(settings);
  ServicePaths& paths = report->paths;
  LoadServicePaths(&paths);
  {
    ExclusiveLock lock(store.lock);
    store.table.SetFiles(paths.xml_file, paths.xsl_file);
    // Rows older than the term are removed before either worker runs.
    store.table.RemoveExpired(plan->term_seconds);
  }
  recv.SetOverwrite(settings.overwrite);
  // Ports go through the port map here; the registry keeps the settings as given.
  recv.SetPort(BoundPort(settings.registry_port));
  answer.SetPort(BoundPort(settings.query_port));
  {
    ExclusiveLock lock(store.lock);
    // The start-up pruning is saved at once instead of waiting for the loop's save timer.
    if (store.table.IsDirty()) {
      store.table.ClearDirty();
      store.table.Save();
    }
  }
  // The registration worker starts first. If the query worker then fails, Run's error path
  // terminates both.
  if (!recv.Start()) return ERRCODE_START_RECV_THREAD;
  if (!answer.Start()) return ERRCODE_START_ANSWER_THREAD;
  WriteServiceLog("[Initialize] end");
  return 0;
}

int CAddrkeeper::EntryPoint(int argc, const char* const* argv) {
  WriteServiceLog("[CAddrkeeper::EntryPoint] call");
  // The stop signals arrive on a descriptor; every thread made later
  // inherits the blocked mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::signal(SIGPIPE, SIG_IGN);
  int sig_fd = -1;
  // The signals are blocked before any worker exists, so SIGTERM and SIGINT arrive only through
  // the signal descriptor.
  if (::pthread_sigmask(SIG_BLOCK, &stop, nullptr) == 0)
    sig_fd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  StartReport report;
  // The exit code stays 1 when the signals could not be blocked or the descriptor could not be
  // made.
  int code = 1;
  if (sig_fd >= 0) {
    code = Run(
        argc, argv, GetNameIpTable(), sig_fd, LoopTiming{},
        [&report] {
          NotifyServiceManager("READY=1");
          PrintProgramLines(ServingLine(report));
        },
        &report);
    ::close(sig_fd);
  }
  // Exit lines are printed for every outcome, including a clean stop.
  PrintProgramLines(ExitLines(code, report));
  return code;
}

int CAddrkeeper::Run(int argc, const char* const* argv, NameIpStore& store, int stop_fd,
                     const LoopTiming& timing, const std::function<void()>& ready,
                     StartReport* report) {
  StartReport own_report;
  // A local report lets Initialize fill one even when the caller passes none.
  if (!report) report = &own_report;
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::unique_ptr<TimerFd> own_save, own_expiry;
  // A timer is made here only where the caller supplied none; unique_ptr closes it on return.
  if (!timing.save_timer) own_save = std::make_unique<TimerFd>();
  if (!timing.expiry_timer) own_expiry = std::make_unique<TimerFd>();
  LoopTimer& save_timer = timing.save_timer ? *timing.save_timer : *own_save;
  LoopTimer& expiry_timer = timing.expiry_timer ? *timing.expiry_timer : *own_expiry;
  // Only the eventfd needs closing by hand: owned timers close in their destructors, and injected
  // ones belong to the caller.
  auto close_all = [&] {
    if (wake_fd >= 0) ::close(wake_fd);
  };
  // When any descriptor failed, no worker exists yet, so 1 is returned at once.
  if (wake_fd < 0 || save_timer.Fd() < 0 || expiry_timer.Fd() < 0) {
    close_all();
    return 1;
  }

  CRecvNIThread recv(store);
  CAnswerNIThread answer(store);
  // The notify runs on worker threads and only writes the eventfd.
  recv.SetNotify([wake_fd] { WriteEvent(wake_fd); });
  answer.SetNotify([wake_fd] { WriteEvent(wake_fd); });
  if (const char* bind = std::getenv(kBindVariable); bind && *bind) {
    recv.SetBindAddress(bind);
    answer.SetBindAddress(bind);
  }

  ExpiryPlan plan{};
  // On a start error the loop is skipped and code keeps the error; the error path below still
  // stops any worker that started.
  int code = Initialize(recv, answer, argc, argv, store, &plan, report);
  if (code == 0) {
    if (ready) ready();
    // A test period overrides the plan's 60 s or one hour. With expiry_first_ms at 0, the first
    // round comes one period after the start.
    expiry_timer.Arm(timing.expiry_period_ms > 0 ? timing.expiry_period_ms : plan.period_ms, true,
                     timing.expiry_first_ms);
    // The save timer is not armed yet and becomes readable only after a change arms it.
    pollfd fds[4] = {{stop_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {save_timer.Fd(), POLLIN, 0},
                     {expiry_timer.Fd(), POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 4, -1);
      // EINTR falls through to a normal round. Any other poll error leaves the loop with code 0,
      // so the final save still runs.
      if (r < 0 && errno != EINTR) break;
      DrainEvent(wake_fd);
      // Every wake checks both workers; one that has ended becomes the exit code.
      if (!recv.IsRunning()) {
        WriteServiceLog("[CAddrkeeper::EntryPoint] throw ERRCODE_THREAD_RUNNING_RECV");
        code = ERRCODE_THREAD_RUNNING_RECV;
        break;
      }
      if (!answer.IsRunning()) {
        WriteServiceLog("[CAddrkeeper::EntryPoint] throw ERRCODE_THREAD_RUNNING_ANSWER");
        code = ERRCODE_THREAD_RUNNING_ANSWER;
        break;
      }
      {
        ExclusiveLock lock(store.lock);
        // The save follows the last change by the save delay.
        if (store.table.IsDirty()) {
          // Dirty is cleared when the save is scheduled, so the flag marks only changes not yet
          // scheduled.
          store.table.ClearDirty();
          save_timer.Arm(timing.save_delay_ms, false);
        }
      }
      if (save_timer.Fired()) {
        ExclusiveLock lock(store.lock);
        // A save still running: try again one delay later.
        if (!store.table.Save()) save_timer.Arm(timing.save_delay_ms, false);
      }
      if (expiry_timer.Fired()) {
        ExclusiveLock lock(store.lock);
        store.table.RemoveExpired(plan.term_seconds);
        // The expiry pass saves at once and clears dirty only when that save succeeded.
        if (store.table.IsDirty() && store.table.Save()) store.table.ClearDirty();
        // A save still running refused this one: the next round arms the
        // save timer, as for any other change.
        if (store.table.IsDirty()) WriteEvent(wake_fd);
      }
      // The stop is checked last, so a round that wakes together with it still does its save and
      // expiry work.
      if (fds[0].revents & POLLIN) break;
    }
  }

  // The timers are disarmed first so neither fires during shutdown.
  save_timer.Disarm();
  expiry_timer.Disarm();
  if (code == 0) {
    NotifyServiceManager("STOPPING=1");
    // Both workers stop before the final save, so no registration arrives after it.
    answer.Terminate();
    recv.Terminate();
    {
      ExclusiveLock lock(store.lock);
      store.table.StopSaving();
    }
    {
      ExclusiveLock lock(store.lock);
      // Save is called whatever the dirty flag says.
      store.table.Save();
      store.table.StopSaving();
    }
    WriteServiceLog("[CAddrkeeper::EntryPoint] end");
  } else {
    answer.Terminate();
    recv.Terminate();
    // The error path makes no final Save call.
    ExclusiveLock lock(store.lock);
    store.table.StopSaving();
  }
  close_all();
  return code;
}

}  // namespace addrkeeper
