#include "rapt/rapt_service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "addrkeeper/udp_socket.h"
#include "platform/tempfile.h"
#include "rapt/tests/rapt_fakes.h"

namespace {

using rapt::SAppRequest;
using rapttest::App;
using rapttest::DhcpTerminal;
using rapttest::FakeApi;
using rapttest::FakeStore;
using rapttest::Ip;
using rapttest::Terminal;

using Bytes = std::vector<uint8_t>;

constexpr int kNeedsUpdate = STATE_NEED_UPDATE;  // current differs, file there

SAppRequest Request(const std::string& address, uint8_t kind, const std::string& name,
                    const std::string& title, uint8_t major = 1, uint8_t minor = 0) {
  SAppRequest r;
  r.address = address;
  r.kind = kind;
  r.filename = name;
  r.title = title;
  r.major = major;
  r.minor = minor;
  r.state = 1;
  return r;
}

// The fields of an answer datagram.
SAppRequest Decoded(const std::optional<Bytes>& answer) {
  SAppRequest r;
  EXPECT_TRUE(answer.has_value());
  if (answer) {
    EXPECT_EQ(rapt::DecodeAppDatagram(answer->data(), answer->size(), &r), rapt::kTypeAnswer);
  }
  return r;
}

// Options with ports a test can tell apart and small pools.
rapt::RaptServiceOptions TestOptions() {
  rapt::RaptServiceOptions o;
  o.ports.query = 0;
  o.ports.answer = 41010;
  o.ports.push = 41003;
  o.ports.name_ip = 41021;
  o.bind_address = "127.0.0.1";
  o.push_threads = 2;
  o.lookup_threads = 1;
  return o;
}

class Service : public ::testing::Test {
 protected:
  FakeStore store;
  FakeApi api;
};

// ---- answers ----

TEST_F(Service, AnswerCarriesTheAssignedApplicationAndThePriorityState) {
  const CAPPInfo sb2 = App("Menu.sb2", AppTypeSB2, "Menu", 1, 2);
  const CAPPInfo xho = App("Scan.xho", AppTypeXho, "Scan", 3, 4);
  const CAPPInfo sb3 = App("Stock.sb3", AppTypeSB3, "Stock", 5, 6, 1);
  const CAPPInfo long_name = App((std::string(60, 'L') + ".sb2").c_str(), AppTypeSB2, "Long", 1, 0);
  const CAPPInfo japanese = App("\x8d\xdd\x8c\xc9.sb2", AppTypeSB2, "Z", 1, 0);  // CP932
  const CAPPInfo not_cp932 = App("\x81.sb2", AppTypeSB2, "Z", 1, 0);             // a lone lead byte
  const struct {
    const char* what;
    CRaptInfo record;
    uint8_t kind;
    std::string name, title;
    uint8_t major, minor, state;
  } cases[] = {
      {"priority 0", Terminal(Ip(10, 0, 0, 1), 0, sb2, 8), 2, "Menu.sb2", "Menu", 1, 2, 1},
      {"priority 1 (not pushed, answered 2)", Terminal(Ip(10, 0, 0, 1), 1, sb2, 4), 2, "Menu.sb2",
       "Menu", 1, 2, 2},
      {"priority 3, .xho", Terminal(Ip(10, 0, 0, 1), 3, xho, 0), 1, "Scan.xho", "Scan", 3, 4, 4},
      {"priority 2, .sb3", Terminal(Ip(10, 0, 0, 1), 2, sb3, 0), 2, "Stock.sb3", "Stock", 5, 6, 3},
      {"priority 4", Terminal(Ip(10, 0, 0, 1), 4, sb2, 4), 2, "Menu.sb2", "Menu", 1, 2, 5},
      {"priority -1", Terminal(Ip(10, 0, 0, 1), -1, sb2, 4), 2, "Menu.sb2", "Menu", 1, 2, 5},
      {"name in CP932", Terminal(Ip(10, 0, 0, 1), 0, japanese, 4), 2, "\x8d\xdd\x8c\xc9.sb2", "Z",
       1, 0, 1},
      // Nothing to offer: the request comes back with state 5.
      {"no application", Terminal(Ip(10, 0, 0, 1), 0, CAPPInfo(), STATE_NO_NEW_APP), 1, "",
       "Running", 9, 8, 5},
      {"file missing", Terminal(Ip(10, 0, 0, 1), 0, sb2, 8 | STATE_FILE_MISSING), 1, "", "Running",
       9, 8, 5},
      {"name longer than the field", Terminal(Ip(10, 0, 0, 1), 0, long_name, 8), 1, "", "Running",
       9, 8, 5},
      {"name of no file", Terminal(Ip(10, 0, 0, 1), 0, not_cp932, 8), 1, "", "Running", 9, 8, 5},
  };
  for (const auto& c : cases) {
    store.terminals = {c.record};
    rapt::RaptService service(store, api, TestOptions());
    const SAppRequest a =
        Decoded(service.AnswerAppQuery(Request("10.0.0.1", 1, "", "Running", 9, 8)));
    EXPECT_EQ(a.kind, c.kind) << c.what;
    EXPECT_EQ(a.filename, c.name) << c.what;
    EXPECT_EQ(a.title, c.title) << c.what;
    EXPECT_EQ(a.major, c.major) << c.what;
    EXPECT_EQ(a.minor, c.minor) << c.what;
    EXPECT_EQ(a.state, c.state) << c.what;
  }
  EXPECT_TRUE(api.queries().empty());  // known terminals need no look-up
}

TEST_F(Service, QueryRecordsTheReportedApplication) {
  store.terminals = {Terminal(Ip(10, 0, 0, 1), 0, CAPPInfo(), STATE_NO_NEW_APP)};
  rapt::RaptService service(store, api, TestOptions());
  service.AnswerAppQuery(Request("10.0.0.1", 1, "", "Scan", 2, 5));
  service.AnswerAppQuery(Request("10.0.0.1", 2, "", "Menu", 1, 0));
  const auto rec = store.recorded();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0].first, "ip 10.0.0.1");
  EXPECT_TRUE(rec[0].second == App("", AppTypeXho, "Scan", 2, 5, ModelUnknown));
  EXPECT_EQ(rec[0].second.GetModel(), ModelUnknown);
  EXPECT_TRUE(rec[1].second == App("", AppTypeSB2, "Menu", 1, 0, ModelUnknown));
}

TEST_F(Service, UnknownAddressIsLookedUpByName) {
  const CAPPInfo sb2 = App("Menu.sb2", AppTypeSB2, "Menu", 1, 2);
  store.terminals = {DhcpTerminal("HT-0007", 0, sb2, 8)};
  api.names["10.0.0.7"] = "HT-0007";
  rapt::RaptServiceOptions o = TestOptions();
  o.name_query.retry_count = 3;
  rapt::RaptService service(store, api, o);

  // Known by name: answered from the DHCP record, the report recorded by name.
  SAppRequest a = Decoded(service.AnswerAppQuery(Request("10.0.0.7", 2, "", "Old")));
  EXPECT_EQ(a.filename, "Menu.sb2");
  EXPECT_EQ(a.state, 1);
  const auto rec = store.recorded();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].first, "name HT-0007");

  // Known to nobody: the request itself, state 5.
  const SAppRequest unknown = Request("10.0.0.8", 1, "", "Mine", 4, 5);
  a = Decoded(service.AnswerAppQuery(unknown));
  EXPECT_EQ(a.kind, unknown.kind);
  EXPECT_EQ(a.title, unknown.title);
  EXPECT_EQ(a.major, 4);
  EXPECT_EQ(a.minor, 5);
  EXPECT_EQ(a.state, 5);

  // Each look-up asks the service on its port, with RETRYCOUNT attempts and
  // 50 ms when TIMEOUT is 0.
  const auto q = api.queries();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(GetText(q[0].server_ip), "127.0.0.1");
  EXPECT_EQ(q[0].server_port, 41021);
  EXPECT_EQ(GetText(q[0].terminal_ip), "10.0.0.7");
  EXPECT_EQ(q[0].attempts, 3);
  EXPECT_EQ(q[0].timeout_ms, 50);
}

TEST_F(Service, StoreFailureOrUnusableAddressGetsNoAnswer) {
  store.terminals = {Terminal(Ip(10, 0, 0, 1), 0, App("Menu.sb2", 0, "Menu", 1, 0), 8)};
  rapt::RaptService service(store, api, TestOptions());
  store.set_result = 3;
  EXPECT_FALSE(service.AnswerAppQuery(Request("10.0.0.1", 2, "", "T")));
  store.set_result = 2;
  EXPECT_FALSE(service.AnswerAppQuery(Request("10.0.0.1", 2, "", "T")));
  store.set_result = -1;
  store.get_result = 2;
  EXPECT_FALSE(service.AnswerAppQuery(Request("10.0.0.1", 2, "", "T")));
  store.get_result = -1;
  EXPECT_FALSE(service.AnswerAppQuery(Request("no address", 2, "", "T")));
  EXPECT_TRUE(service.AnswerAppQuery(Request("10.0.0.1", 2, "", "T")));
}

// ---- the socket, with ports given ----

class TerminalSocket {
 public:
  explicit TerminalSocket(const char* address = "127.0.0.1", uint16_t port = 0) {
    sock.CreateSocket(port, address);
  }
  std::optional<Bytes> Receive(int ms) {
    pollfd p{sock.Handle(), POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    uint8_t buf[300];
    int n = sock.ReceiveFrom(buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    return Bytes(buf, buf + n);
  }
  addrkeeper::CUDPSocket sock;
};

// Sends `d` to the service and lets it handle what arrived.
void Deliver(rapt::RaptService& service, addrkeeper::CUDPSocket& from, const Bytes& d) {
  ASSERT_EQ(from.SendTo("127.0.0.1", service.query_port(), d.data(), d.size()), 1);
  pollfd p{service.socket_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  service.PollUdpSocket();
}

TEST_F(Service, QueriesArriveAndAnswersLeaveOnTheGivenPorts) {
  store.terminals = {Terminal(Ip(127, 0, 0, 1), 0, App("Menu.sb2", 0, "Menu", 1, 2), 8)};
  TerminalSocket terminal;
  rapt::RaptServiceOptions o = TestOptions();
  o.ports.answer = terminal.sock.LocalPort();
  rapt::RaptService service(store, api, o);
  ASSERT_TRUE(service.OpenNetwork());
  ASSERT_NE(service.query_port(), 0);

  // Ignored: an answer, an invalid datagram, an empty one.
  Bytes answer_type = rapt::EncodeAppDatagram(2, Request("", 2, "A.sb2", "T"));
  Deliver(service, terminal.sock, answer_type);
  Bytes bad = rapt::EncodeAppDatagram(1, Request("", 2, "", "T"));
  bad[1] = 99;
  Deliver(service, terminal.sock, bad);
  Deliver(service, terminal.sock, Bytes{});
  // Answered at once, to the terminal's address on the answer port.
  Deliver(service, terminal.sock, rapt::EncodeAppDatagram(1, Request("", 2, "", "Old")));
  auto got = terminal.Receive(10000);
  SAppRequest a = Decoded(got);
  EXPECT_EQ(a.filename, "Menu.sb2");
  EXPECT_EQ(a.state, 1);
  EXPECT_FALSE(terminal.Receive(300));  // one answer, nothing for the ignored ones
  EXPECT_EQ(store.recorded().size(), 1u);

  // An unknown terminal is answered after its look-up, off the caller's thread.
  store.terminals.clear();
  Deliver(service, terminal.sock, rapt::EncodeAppDatagram(1, Request("", 1, "", "Old")));
  a = Decoded(terminal.Receive(10000));
  EXPECT_EQ(a.state, 5);
  EXPECT_EQ(api.queries().size(), 1u);
}

TEST_F(Service, SlowNameLookUpHoldsUpNoOtherAnswer) {
  store.terminals = {Terminal(Ip(127, 0, 0, 1), 0, App("Menu.sb2", 0, "Menu", 1, 2), 8)};
  TerminalSocket known;
  TerminalSocket unknown("127.0.0.2", known.sock.LocalPort());
  if (!unknown.sock.IsOpen()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  rapt::RaptServiceOptions o = TestOptions();
  o.ports.answer = known.sock.LocalPort();
  rapt::RaptService service(store, api, o);
  ASSERT_TRUE(service.OpenNetwork());

  api.hold_lookups = true;
  const Bytes query = rapt::EncodeAppDatagram(1, Request("", 2, "", "Old"));
  Deliver(service, unknown.sock, query);
  ASSERT_TRUE(api.WaitForLookups(1));
  // While that look-up hangs, a known terminal is answered.
  Deliver(service, known.sock, query);
  EXPECT_EQ(Decoded(known.Receive(10000)).filename, "Menu.sb2");
  EXPECT_FALSE(unknown.Receive(0));
  api.Release();
  EXPECT_EQ(Decoded(unknown.Receive(10000)).state, 5);
}

// ---- pushes ----

// "テスト.xho": as the store and the terminals name it (CP932), and as the
// watch folder holds it (UTF-8).
constexpr char kTestXho[] = "\x83\x65\x83\x58\x83\x67.xho";
constexpr char kTestXhoOnDisk[] = "\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88.xho";

class Push : public Service {
 protected:
  void SetUp() override {
    store.folder = dir.path();
    store.apps = {
        App("Menu.sb2", AppTypeSB2, "Menu", 1, 0), App("Scan.xho", AppTypeXho, "Scan", 1, 0),
        App(kTestXho, AppTypeXho, "Test", 1, 0), App("Stock.sb3", AppTypeSB3, "Stock", 1, 0, 1),
        App("../Outside.sb2", AppTypeSB2, "Out", 1, 0)};
  }
  std::string Path(const std::string& name) { return dir.path() + "/" + name; }
  std::vector<std::string> Connection(const std::vector<std::string>& middle,
                                      const std::string& address = "10.0.0.5") {
    std::vector<std::string> c = {"create " + address + ":41003 kind 10", "connect 10"};
    c.insert(c.end(), middle.begin(), middle.end());
    c.insert(c.end(), {"disconnect 10", "close"});
    return c;
  }

  qk::ScopedTempDir dir{"raptpush"};
};

TEST_F(Push, RequestedFileGoesToItsTargetName) {
  const struct {
    const char* requested;
    std::string put;  // "" : refused
  } cases[] = {
      {"Menu.sb2", "put " + Path("Menu.sb2") + " 1:Z_Apl.sb2 10"},
      {"SCAN.XHO", "put " + Path("Scan.xho") + " 0:UPDATED.APP 10"},
      {"stock.SB3", "put " + Path("Stock.sb3") + " 1:Z_Apl.sb3 10"},
      {"\x83\x65\x83\x58\x83\x67.XHO", "put " + Path(kTestXhoOnDisk) + " 0:UPDATED.APP 10"},
      {"Menu.txt", ""},        // no target for the extension
      {"Other.sb2", ""},       // not an application of the store
      {"../Outside.sb2", ""},  // never from outside the watch folder
      {"Menu", ""},
  };
  for (const auto& c : cases) {
    FakeApi calls;
    rapt::RaptService service(store, calls, TestOptions());
    service.Push(Request("10.0.0.5", 2, c.requested, ""));
    const std::string middle = c.put.empty() ? "stop -309 10" : c.put;
    EXPECT_EQ(calls.calls(), Connection({middle})) << c.requested;
  }
  EXPECT_TRUE(store.recorded().empty());  // a requested push records nothing

  // The connection: any terminal id, port kind 10 on the push port, no
  // notify window, the watch folder with a '/' for both folders, the clock set.
  FakeApi probe;
  rapt::RaptService service(store, probe, TestOptions());
  service.Push(Request("10.0.0.5", 2, "Menu.sb2", ""));
  EXPECT_EQ(probe.last_info().id, 0xFFFF);
  EXPECT_EQ(probe.last_info().kind, QKPORT_RF);
  EXPECT_EQ(probe.last_info().port, 41003);
  EXPECT_EQ(probe.last_param().notify_window, 0u);
  EXPECT_EQ(GetText(probe.last_param().send_folder), dir.path() + "/");
  EXPECT_EQ(GetText(probe.last_param().recv_folder), dir.path() + "/");
  EXPECT_EQ(probe.last_param().progress_mode, 0);
  EXPECT_EQ(probe.last_param().set_clock, 1);
}

TEST_F(Push, AssignedApplicationIsPushedAndRecordedAsCurrentOnceDisconnected) {
  const CAPPInfo menu = App("Menu.sb2", AppTypeSB2, "Menu", 1, 0);
  const CAPPInfo test = App(kTestXho, AppTypeXho, "Test", 1, 0);
  const struct {
    CAPPInfo app;
    std::string put;
  } cases[] = {{menu, "put " + Path("Menu.sb2") + " 1:Z_Apl.sb2 10"},
               {test, "put " + Path(kTestXhoOnDisk) + " 0:UPDATED.APP 10"}};
  for (const auto& [app, put] : cases) {
    FakeStore assigned;
    assigned.folder = dir.path();
    assigned.terminals = {Terminal(Ip(10, 0, 0, 5), 0, app, 8)};
    FakeApi calls;
    std::vector<std::string> when_recorded;
    assigned.on_set = [&] { when_recorded = calls.calls(); };
    rapt::RaptService service(assigned, calls, TestOptions());
    service.Push(Request("10.0.0.5", 2, "", "Menu"));
    EXPECT_EQ(calls.calls(), Connection({put}));
    EXPECT_EQ(when_recorded, calls.calls()) << "recorded after the close";
    const auto rec = assigned.recorded();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].first, "ip 10.0.0.5");
    EXPECT_TRUE(rec[0].second == app);
  }
}

TEST_F(Push, FailuresAreToldToTheTerminal) {
  const CAPPInfo menu = App("Menu.sb2", AppTypeSB2, "Menu", 1, 0);
  {
    // The transfer fails: its result goes to the terminal, nothing is recorded.
    store.terminals = {Terminal(Ip(10, 0, 0, 5), 0, menu, 8)};
    api.put_result = QKCOMM_TIMEOUT;
    rapt::RaptService service(store, api, TestOptions());
    service.Push(Request("10.0.0.5", 2, "", "Menu"));
    EXPECT_EQ(api.calls(),
              Connection({"put " + Path("Menu.sb2") + " 1:Z_Apl.sb2 10", "stop -312 10"}));
    EXPECT_TRUE(store.recorded().empty());
  }
  const struct {
    const char* what;
    CRaptInfo record;
  } cases[] = {
      {"file missing", Terminal(Ip(10, 0, 0, 5), 0, menu, 8 | STATE_FILE_MISSING)},
      {"no application", Terminal(Ip(10, 0, 0, 5), 0, CAPPInfo(), STATE_NO_NEW_APP)},
      {"unknown type", Terminal(Ip(10, 0, 0, 5), 0, App("Menu.sb2", 5, "Menu", 1, 0), 8)},
      {"unknown terminal", Terminal(Ip(10, 0, 0, 6), 0, menu, 8)},
  };
  for (const auto& c : cases) {
    FakeApi calls;
    store.terminals = {c.record};
    rapt::RaptService service(store, calls, TestOptions());
    service.Push(Request("10.0.0.5", 2, "", "Menu"));
    EXPECT_EQ(calls.calls(), Connection({"stop -309 10"})) << c.what;
  }
  // Without a handle there is nobody to tell.
  FakeApi none;
  none.handle = 0;
  rapt::RaptService service(store, none, TestOptions());
  service.Push(Request("10.0.0.5", 2, "Menu.sb2", ""));
  EXPECT_EQ(none.calls(), std::vector<std::string>{"create 10.0.0.5:41003 kind 10"});
}

TEST_F(Push, TerminalKnownByNameIsFoundAndRecordedByName) {
  const CAPPInfo scan = App("Scan.xho", AppTypeXho, "Scan", 1, 0);
  store.terminals = {DhcpTerminal("HT-0005", 0, scan, 8)};
  api.names["10.0.0.5"] = "HT-0005";
  rapt::RaptService service(store, api, TestOptions());
  service.Push(Request("10.0.0.5", 1, "", "Scan"));
  EXPECT_EQ(api.calls(), Connection({"put " + Path("Scan.xho") + " 0:UPDATED.APP 10"}));
  ASSERT_EQ(api.queries().size(), 1u);  // looked up once, 100 ms per attempt
  EXPECT_EQ(api.queries()[0].timeout_ms, 100);
  const auto rec = store.recorded();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0].first, "ip 10.0.0.5");
  EXPECT_EQ(rec[1].first, "name HT-0005");
}

TEST(PendingPushes, SelectsTerminalsThatNeedAndMayGetAPush) {
  const CAPPInfo sb2 = App("Menu.sb2", AppTypeSB2, "Menu", 1, 2);
  const CAPPInfo xho = App("Scan.xho", AppTypeXho, "Scan", 3, 4);
  CRaptInfo hidden = Terminal(Ip(10, 0, 0, 9), 0, sb2, 8);
  hidden.GetBaseInfo().monitorState = MONITOR_STATE_HIDDEN;
  CRaptInfo other_monitor = Terminal(Ip(10, 0, 0, 10), 0, sb2, 8);
  other_monitor.GetBaseInfo().monitorState = 3;
  const std::vector<CRaptInfo> terminals = {
      Terminal(Ip(10, 0, 0, 1), 0, sb2, 8),                       // current unknown
      Terminal(Ip(10, 0, 0, 2), 0, xho, 4),                       // current differs
      Terminal(Ip(10, 0, 0, 3), 0, sb2, 12),                      // both
      Terminal(Ip(10, 0, 0, 4), 0, sb2, 0),                       // up to date
      Terminal(Ip(10, 0, 0, 5), 0, sb2, 8 | STATE_FILE_MISSING),  // file missing
      Terminal(Ip(10, 0, 0, 6), 0, CAPPInfo(), STATE_NO_NEW_APP),
      Terminal(Ip(10, 0, 0, 7), 1, sb2, 8),  // priority 1
      Terminal(Ip(10, 0, 0, 8), -1, sb2, 8),
      hidden,
      other_monitor,
      Terminal(0, 0, sb2, 8),                                          // no address
      DhcpTerminal("HT-0011", 0, sb2, 8),                              // known only by name
      Terminal(Ip(10, 0, 0, 12), 0, App("Menu.sb2", 0, "", 1, 0), 8),  // no title
      Terminal(Ip(10, 0, 0, 13), 0, App("", 0, "Menu", 1, 0), 8),      // no file name
  };
  const std::vector<SAppRequest> got = rapt::PendingPushes(terminals);
  std::vector<std::string> addresses;
  for (const SAppRequest& r : got) addresses.push_back(r.address);
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.10"}));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].kind, 1);
  EXPECT_EQ(got[1].filename, "");
  EXPECT_EQ(got[1].title, "Scan");
  EXPECT_EQ(got[1].major, 3);
  EXPECT_EQ(got[1].minor, 4);
  EXPECT_EQ(got[1].state, 1);
  EXPECT_EQ(got[0].kind, 2);
}

TEST_F(Push, OneTerminalIsNotPushedTwiceAtOnce) {
  const CAPPInfo menu = App("Menu.sb2", AppTypeSB2, "Menu", 1, 0);
  store.terminals = {Terminal(Ip(127, 0, 0, 1), 0, menu, 8),
                     Terminal(Ip(127, 0, 0, 2), 0, menu, 8)};
  api.hold_puts = true;
  rapt::RaptService service(store, api, TestOptions());
  service.PushPendingUpdates();
  ASSERT_TRUE(api.WaitForPuts(2));
  // The store changes again while both pushes run, and one terminal asks.
  service.PushPendingUpdates();
  ASSERT_TRUE(service.OpenNetwork());
  TerminalSocket terminal;
  Deliver(service, terminal.sock, rapt::EncodeAppDatagram(3, Request("", 2, "Menu.sb2", "")));
  // Ending now waits for the pushes in flight, within its limit.
  EXPECT_FALSE(service.Shutdown(100));
  api.Release();
  EXPECT_TRUE(service.Shutdown(10000));
  int creates = 0;
  for (const std::string& c : api.calls()) creates += c.rfind("create", 0) == 0;
  EXPECT_EQ(creates, 2);
  EXPECT_EQ(store.recorded().size(), 2u);
}

// Polls `probe` until it holds, at most 10 s.
template <class F>
bool Eventually(F probe) {
  for (int i = 0; i < 1000 && !probe(); ++i) ::usleep(10000);
  return probe();
}

TEST_F(Push, RequestsAndStoreChangesDuringAPushWaitForTheirTurn) {
  const CAPPInfo menu = App("Menu.sb2", AppTypeSB2, "Menu", 1, 0);
  store.terminals = {Terminal(Ip(10, 0, 0, 5), 0, menu, 8)};
  qk::ManualClock clock(1000);
  rapt::RaptServiceOptions o = TestOptions();
  o.clock = &clock;
  api.hold_puts = true;
  rapt::RaptService service(store, api, o);
  service.PushPendingUpdates();
  ASSERT_TRUE(api.WaitForPuts(1));

  // While the store's push runs, the terminal asks for a file (twice: the
  // later request takes the earlier one's place) and the store changes
  // twice (one look at the store will do).
  for (const char* asked : {"Menu.sb2", "Scan.xho"}) {
    const Bytes d = rapt::EncodeAppDatagram(rapt::kTypePushRequest, Request("", 1, asked, ""));
    service.HandleDatagram(d.data(), d.size(), "10.0.0.5");
  }
  service.PushPendingUpdates();
  service.PushPendingUpdates();
  api.Release();
  const std::vector<std::string> first =
      Connection({"put " + Path("Menu.sb2") + " 1:Z_Apl.sb2 10"});
  // The push has ended (its rest begun): the request and one look wait.
  ASSERT_TRUE(Eventually([&] { return service.PushesInFlight() == 2; }));
  EXPECT_EQ(api.calls(), first);
  EXPECT_EQ(store.recorded().size(), 1u);

  // Each waits for the terminal's rest of two seconds after the push before.
  clock.Advance(1999);
  ::usleep(200000);
  EXPECT_EQ(api.calls().size(), first.size());
  clock.Advance(1);
  std::vector<std::string> expected = first;
  for (const std::string& c : Connection({"put " + Path("Scan.xho") + " 0:UPDATED.APP 10"}))
    expected.push_back(c);
  ASSERT_TRUE(Eventually(
      [&] { return api.calls().size() == expected.size() && service.PushesInFlight() == 1; }));
  // The store still says the terminal needs its application.
  clock.Advance(2000);
  for (const std::string& c : first) expected.push_back(c);
  ASSERT_TRUE(Eventually([&] { return service.PushesInFlight() == 0; }));
  EXPECT_TRUE(service.Shutdown(10000));
  EXPECT_EQ(api.calls(), expected);
  EXPECT_EQ(store.recorded().size(), 2u);
}

// The service's log lines, from whatever thread writes them.
class LogLines {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> operator()() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(Push, WorkAFullQueueRefusesIsCountedInAtMostOneLineASecond) {
  const CAPPInfo menu = App("Menu.sb2", AppTypeSB2, "Menu", 1, 0);
  store.terminals = {Terminal(Ip(10, 0, 1, 1), 0, menu, 8), Terminal(Ip(10, 0, 1, 2), 0, menu, 8)};
  qk::ManualClock clock(5000);
  LogLines logged;
  rapt::RaptServiceOptions o = TestOptions();
  o.clock = &clock;
  o.push_threads = 1;
  o.push_queue = 2;
  o.log = logged.Sink();
  api.hold_puts = true;
  rapt::RaptService service(store, api, o);
  auto ask = [&](const std::string& from) {
    const Bytes d = rapt::EncodeAppDatagram(rapt::kTypePushRequest, Request("", 2, "Menu.sb2", ""));
    service.HandleDatagram(d.data(), d.size(), from);
  };
  ask("10.0.0.1");
  ASSERT_TRUE(api.WaitForPuts(1));  // runs: the two places of the queue are free
  ask("10.0.0.2");
  ask("10.0.0.3");
  EXPECT_EQ(service.RefusalReportDueMs(), -1);
  EXPECT_TRUE(logged().empty());

  // Full: the first refusal is told at once, the rest of the second together.
  ask("10.0.0.4");
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0],
            "Rapt: work queues full: 1 request refused since the last report "
            "(push requests 1, store changes 0, query look-ups 0)");
  ask("10.0.0.5");
  service.PushPendingUpdates();  // both terminals of the store
  clock.Advance(999);
  EXPECT_EQ(service.RefusalReportDueMs(), 1);
  service.ReportRefusals();
  EXPECT_EQ(logged().size(), 1u) << "not twice within a second";
  clock.Advance(1);
  EXPECT_EQ(service.RefusalReportDueMs(), 0);
  service.ReportRefusals();
  ASSERT_EQ(logged().size(), 2u);
  EXPECT_EQ(logged()[1],
            "Rapt: work queues full: 3 requests refused since the last report "
            "(push requests 1, store changes 2, query look-ups 0)");
  EXPECT_EQ(service.RefusalReportDueMs(), -1) << "nothing left untold";

  // What is refused just before the end is told at the end.
  clock.Advance(10);
  ask("10.0.0.6");
  EXPECT_EQ(logged().size(), 2u);
  api.Release();
  ASSERT_TRUE(Eventually([&] { return service.PushesInFlight() == 0; }));
  EXPECT_EQ(logged().size(), 2u);
  EXPECT_TRUE(service.Shutdown(10000));
  ASSERT_EQ(logged().size(), 3u);
  EXPECT_EQ(logged()[2],
            "Rapt: work queues full: 1 request refused since the last report "
            "(push requests 1, store changes 0, query look-ups 0)");
  // The three requests the pool took were all pushed.
  int creates = 0;
  for (const std::string& c : api.calls()) creates += c.rfind("create", 0) == 0;
  EXPECT_EQ(creates, 3);
}

// The end tells, one line each and by kind, what it drops and, when its
// limit runs out, what still runs; a limit of 0 stands for the program's
// 15 s without waiting for them.
TEST_F(Push, ShutdownTellsWhatItDropsAndWhatStillRuns) {
  const CAPPInfo menu = App("Menu.sb2", AppTypeSB2, "Menu", 1, 0);
  store.terminals = {Terminal(Ip(10, 0, 0, 5), 0, menu, 8)};
  LogLines logged;
  rapt::RaptServiceOptions o = TestOptions();
  o.log = logged.Sink();
  api.hold_puts = true;
  api.hold_lookups = true;
  rapt::RaptService service(store, api, o);
  auto handle = [&](int type, const SAppRequest& r, const std::string& from) {
    const Bytes d = rapt::EncodeAppDatagram(type, r);
    service.HandleDatagram(d.data(), d.size(), from);
  };
  // Running: the store's push to 10.0.0.5 and the look-up of a query from
  // an address the store does not know.
  service.PushPendingUpdates();
  ASSERT_TRUE(api.WaitForPuts(1));
  handle(rapt::kTypeQuery, Request("", 2, "", "Old"), "10.0.0.7");
  ASSERT_TRUE(api.WaitForLookups(1));
  // Waiting: the terminal's request and another store change behind its
  // push, and a second terminal's look-up behind the first (one thread).
  handle(rapt::kTypePushRequest, Request("", 2, "Menu.sb2", ""), "10.0.0.5");
  service.PushPendingUpdates();
  handle(rapt::kTypeQuery, Request("", 2, "", "Old"), "10.0.0.8");

  EXPECT_FALSE(service.Shutdown(0));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "Rapt: shutting down: 3 requests dropped while waiting "
                          "(push requests 1, store changes 1, query look-ups 1)",
                          "Rapt: shutdown timed out after 0 ms: 2 requests still running "
                          "(push requests 0, store changes 1, query look-ups 1)"}));

  // Once they end, the end is quiet: nothing more was dropped.
  api.Release();
  EXPECT_TRUE(service.Shutdown(10000));
  EXPECT_EQ(logged().size(), 2u);
  EXPECT_EQ(api.queries().size(), 1u) << "the dropped look-up never ran";
  int creates = 0;
  for (const std::string& c : api.calls()) creates += c.rfind("create", 0) == 0;
  EXPECT_EQ(creates, 1) << "the dropped pushes never ran";
}

TEST_F(Push, AnEndWithNothingToDropSaysNothing) {
  LogLines logged;
  rapt::RaptServiceOptions o = TestOptions();
  o.log = logged.Sink();
  {
    rapt::RaptService service(store, api, o);
    EXPECT_TRUE(service.Shutdown(0));
  }  // and the destructor's end again
  EXPECT_TRUE(logged().empty());
}

TEST_F(Push, StoreChangeDuringTheRestIsLookedAtWhenTheRestEnds) {
  const CAPPInfo menu = App("Menu.sb2", AppTypeSB2, "Menu", 1, 0);
  const CAPPInfo scan = App("Scan.xho", AppTypeXho, "Scan", 1, 0);
  store.terminals = {Terminal(Ip(10, 0, 0, 5), 0, menu, 8), Terminal(Ip(10, 0, 0, 6), 0, menu, 8)};
  store.apply_sets = true;
  qk::ManualClock clock(1000);
  rapt::RaptServiceOptions o = TestOptions();
  o.clock = &clock;
  o.push_threads = 1;
  rapt::RaptService service(store, api, o);
  service.PushPendingUpdates();
  ASSERT_TRUE(
      Eventually([&] { return store.recorded().size() == 2 && service.PushesInFlight() == 0; }));

  // Both rest. One is reassigned; the other is reassigned and then set
  // back before its turn: only the first is pushed, when its rest ends.
  auto assign = [&](uint32_t ip, const CAPPInfo& app, int state) {
    store.Update([&](std::vector<CRaptInfo>& t) {
      for (CRaptInfo& r : t)
        if (r.GetIp() == ip) r.GetBaseInfo().newApp = app, r.GetBaseInfo().state = state;
    });
    service.PushPendingUpdates();
  };
  assign(Ip(10, 0, 0, 5), scan, STATE_NEED_UPDATE);
  assign(Ip(10, 0, 0, 6), scan, STATE_NEED_UPDATE);
  assign(Ip(10, 0, 0, 6), menu, 0);
  const std::size_t before = api.calls().size();
  clock.Advance(2000);
  ASSERT_TRUE(
      Eventually([&] { return store.recorded().size() == 3 && service.PushesInFlight() == 0; }));
  // Then the second terminal asks for itself: after the rest that followed
  // the store's look.
  const Bytes d = rapt::EncodeAppDatagram(rapt::kTypePushRequest, Request("", 2, "Menu.sb2", ""));
  service.HandleDatagram(d.data(), d.size(), "10.0.0.6");
  ::usleep(200000);
  EXPECT_EQ(api.calls().size(), before + 5);
  clock.Advance(2000);
  ASSERT_TRUE(Eventually([&] { return service.PushesInFlight() == 0; }));
  EXPECT_TRUE(service.Shutdown(10000));
  const std::vector<std::string> calls = api.calls();
  const std::vector<std::string> after(calls.begin() + long(before), calls.end());
  std::vector<std::string> expected = Connection({"put " + Path("Scan.xho") + " 0:UPDATED.APP 10"});
  for (const std::string& c :
       Connection({"put " + Path("Menu.sb2") + " 1:Z_Apl.sb2 10"}, "10.0.0.6"))
    expected.push_back(c);
  EXPECT_EQ(after, expected);
}

TEST(NameQuerySettingsTest, ReadFromTheSettingsFile) {
  qk::ScopedTempDir dir("raptini");
  const std::string file = dir.path() + "/_raptexe_.ini";
  rapt::NameQuerySettings s = rapt::LoadNameQuerySettings(file);
  EXPECT_EQ(s.timeout_ms, 0);
  EXPECT_EQ(s.retry_count, 2);
  EXPECT_EQ(s.TimeoutOr(50), 50);
  std::ofstream(file) << "[addrkeeper]\r\nTIMEOUT = 250\r\nRETRYCOUNT=5\r\n";
  s = rapt::LoadNameQuerySettings(file);
  EXPECT_EQ(s.TimeoutOr(50), 250);
  EXPECT_EQ(s.retry_count, 5);
  std::ofstream(file) << "[ADDRKEEPER]\nTIMEOUT=-20\n";
  EXPECT_EQ(rapt::LoadNameQuerySettings(file).TimeoutOr(100), 100);
}

}  // namespace
