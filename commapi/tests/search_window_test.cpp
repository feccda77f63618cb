/*
 * Tests SearchWindow through a proxy factory whose fake proxies script each probe by port: it
 * finds a terminal, posts a failure, refuses at once or stays silent, while the fixture logs the
 * probed ports in order and counts proxies still alive. Without a notify window the search
 * completes before Search returns and needs a count pointer. With one, Search returns
 * QKCOMM_WOULDBLOCK and the test pumps its thread's queue until the end message arrives.
 */
#include "commapi/search_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>

#include "commapi/tests/fake_proxy.h"
#include "commcore/transport/host_messages.h"
#include "platform/message_window.h"
#include "platform/paths.h"
#include "platform/tempfile.h"

namespace qk::api {
namespace {

using testing::FakeProxy;
using namespace std::chrono_literals;

// How the probe of a port behaves.
enum class Probe { kFinds, kFails, kRefusedAtStart, kSilent };

// Probes on fake proxies; the terminal found on port p gets id 100 + p and a
// version block starting with p.
class SearchTest : public ::testing::Test {
 protected:
  SearchTest() {
    CradleSearchOptions o;
    o.address_file_folder = dir_.path();
    // The address file is looked for in the temporary folder, so each test decides whether one
    // exists.
    cradles_ = std::make_unique<CradleSearch>(o);
  }

  // window_ms bounds how long a search waits for probes that never report.
  std::unique_ptr<SearchWindow> Make(uint32_t window_ms = 3000) {
    return std::make_unique<SearchWindow>(
        [this](const QKCOMM_HTInfo& info, const QKCOMM_Param& param) {
          auto f = std::make_shared<FakeProxy>(info, param);
          // Ports with no entry in behaviour_ find a terminal.
          Probe how = behaviour_.count(info.port) ? behaviour_[info.port] : Probe::kFinds;
          started_.push_back(info.port);
          ++alive_;
          f->on_destroy = [this] { --alive_; };
          f->live_info.info = info;
          f->live_info.info.id = static_cast<uint16_t>(100 + info.port);
          f->live_info.version.head[0] = static_cast<uint8_t>(info.port);
          // t is always 5, and the search's last argument arrives here as flags; QKCOMM_WOULDBLOCK
          // means the outcome is posted later, while QKCOMM_OTHER refuses the probe at once.
          f->on_discovery = [this, how, param](uint32_t t, uint32_t flags) {
            EXPECT_EQ(t, 5u);
            flags_seen_ = flags;
            if (how == Probe::kRefusedAtStart) return QKCOMM_OTHER;
            if (how == Probe::kFinds) PostMessage(param.notify_window, param.notify_message, COMMNOTIFY_CONNECT_DONE, 0);
            // A failure is posted as the negative result widened through int64_t, so its sign
            // survives in the 64-bit parameter; success posts 0.
            if (how == Probe::kFails)
              PostMessage(param.notify_window, param.notify_message, COMMNOTIFY_CONNECT_DONE,
                          static_cast<uint64_t>(static_cast<int64_t>(QKCOMM_TIMEOUT)));
            return QKCOMM_WOULDBLOCK;
          };
          return f;
        },
        *cradles_, window_ms);
  }

  // Reading consumes the results, so the loop ends after the last one and a second call finds
  // nothing.
  std::vector<int> FoundIds(SearchWindow& w) {
    std::vector<int> ids;
    QKCOMM_HTInfo2 info;
    while (w.GetNext2(&info)) ids.push_back(info.info.id);
    return ids;
  }

  ScopedTempDir dir_{"search"};
  std::unique_ptr<CradleSearch> cradles_;
  std::map<uint16_t, Probe> behaviour_;
  std::vector<uint16_t> started_;
  int alive_ = 0;
  uint32_t flags_seen_ = 99;
};

TEST_F(SearchTest, SynchronousSearchReturnsTerminalsInProbeOrder) {
  std::ofstream(paths::Join(dir_.path(), "_IPADRS.TXT")) << "10.0.0.5:5000\r\n10.0.0.6:5001\r\n";
  auto w = Make();
  int count = -1;
  // Bit 0x1000 probes the units in the address file, and the expected order shows bit n of the low
  // bits probing COM port n, highest port first; each id is 100 + port, so port 5000 gives 5100.
  ASSERT_EQ(w->Search(0, 0, 0x1000 | 0x0006 | 0x0001, &count, 1), QKCOMM_OK);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(flags_seen_, 1u);
  // Address-file units first, then COM2, COM1, COM port 0.
  EXPECT_EQ(started_, (std::vector<uint16_t>{5000, 5001, 2, 1, 0}));
  EXPECT_EQ(FoundIds(*w), (std::vector<int>{5100, 5101, 102, 101, 100}));
  EXPECT_EQ(w->handle(), 0u);
  EXPECT_EQ(alive_, 0);  // every probe's proxy (and host) is gone

  QKCOMM_HTInfo2 full;
  EXPECT_EQ(w->GetNext2(&full), 0);  // after the last
  ASSERT_EQ(w->Search(0, 0, 0x0002, &count, 0), QKCOMM_OK);
  EXPECT_EQ(flags_seen_, 0u);
  ASSERT_EQ(w->GetNext2(&full), 1);
  EXPECT_EQ(full.info.kind, QKPORT_COM);
  EXPECT_EQ(full.version.head[0], 1);  // read live from the probe's host
  QKCOMM_HTInfo shortinfo;
  // GetNext reads the same results as GetNext2, so after the one result has been taken it has
  // nothing left.
  EXPECT_EQ(w->GetNext(&shortinfo), 0);
  EXPECT_EQ(w->GetNext(nullptr), 0);
}

TEST_F(SearchTest, FailedAndRefusedProbesAreDroppedAndLeaveTheirIdsToTheNext) {
  behaviour_ = {{3, Probe::kRefusedAtStart}, {2, Probe::kFails}};
  auto w = Make();
  int count = -1;
  // 0x000E probes ports 1 to 3: port 3 is refused, port 2 reports a timeout, and only port 1
  // counts.
  ASSERT_EQ(w->Search(0, 0, 0x000E, &count, 0), QKCOMM_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(FoundIds(*w), (std::vector<int>{101}));
  EXPECT_EQ(alive_, 0);
}

TEST_F(SearchTest, SilentProbesEndWithTheWindow) {
  behaviour_ = {{2, Probe::kSilent}};
  auto w = Make(300);
  int count = -1;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(w->Search(0, 0, 0x0006, &count, 0), QKCOMM_OK);
  auto took = std::chrono::steady_clock::now() - start;
  // The search lasts about the 300 ms window, with slack for timers, and the silent probe's proxy
  // is destroyed all the same.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3000ms);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(FoundIds(*w), (std::vector<int>{101}));
  EXPECT_EQ(alive_, 0);
}

TEST_F(SearchTest, NothingToProbe) {
  auto w = Make();
  int count = -1;
  ASSERT_EQ(w->Search(0, 0, 0x1000, &count, 0), QKCOMM_OK);  // no address file
  EXPECT_EQ(count, 0);
  EXPECT_EQ(w->handle(), 0u);
  EXPECT_FALSE(w->searching());

  // Asynchronous: the end comes through the notify window at once.
  MessageWindow caller;
  ASSERT_TRUE(caller.Create("Test", "caller"));
  // Even an empty asynchronous search returns QKCOMM_WOULDBLOCK and reports its end by message,
  // with lparam 0 for no terminals.
  ASSERT_EQ(w->Search(caller.handle(), 0x0950, 0x1000, nullptr, 0), QKCOMM_WOULDBLOCK);
  Message m;
  auto& q = ThreadQueue::Current();
  bool ended = false;
  auto end = std::chrono::steady_clock::now() + 3s;
  while (!ended && std::chrono::steady_clock::now() < end) {
    if (!q.WaitMessage(100) || !q.PeekMessage(&m)) continue;
    if (m.hwnd == caller.handle() && m.message == 0x0950) {
      ended = true;
      EXPECT_EQ(m.lparam, 0u);
    } else {
      ThreadQueue::DispatchMessage(m);
    }
  }
  EXPECT_TRUE(ended);
}

TEST_F(SearchTest, ArgumentChecks) {
  auto w = Make();
  int count = 0;
  // A synchronous search without a count pointer, and any mask with 0x4000 or 0x8000 set, is
  // rejected before any probe starts.
  EXPECT_EQ(w->Search(0, 0, 0x0002, nullptr, 0), QKCOMM_INCOMPLETE);
  EXPECT_EQ(w->Search(0, 0, 0x4002, &count, 0), QKCOMM_INCOMPLETE);
  EXPECT_EQ(w->Search(0, 0, 0x8002, &count, 0), QKCOMM_INCOMPLETE);
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(w->handle(), 0u);
}

TEST_F(SearchTest, AsynchronousSearchNotifiesItsEndAndBlocksReadersMeanwhile) {
  auto w = Make();
  MessageWindow caller;
  ASSERT_TRUE(caller.Create("Test", "caller"));
  ASSERT_EQ(w->Search(caller.handle(), 0x0951, 0x0006, nullptr, 1), QKCOMM_WOULDBLOCK);
  auto window = QueryWindow(w->handle());
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->class_name, "DmyWindow");
  EXPECT_EQ(window->title, "SearchWnd");
  QKCOMM_HTInfo info;
  // While the search runs, results cannot be read and a second search is refused with
  // QKCOMM_INUSE.
  EXPECT_EQ(w->GetNext(&info), 0);  // still searching
  int count = 0;
  EXPECT_EQ(w->Search(0, 0, 0x0002, &count, 0), QKCOMM_INUSE);
  auto& q = ThreadQueue::Current();
  Message m;
  bool ended = false;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!ended && std::chrono::steady_clock::now() < end) {
    if (!q.WaitMessage(100) || !q.PeekMessage(&m)) continue;
    if (m.hwnd == caller.handle() && m.message == 0x0951) {
      ended = true;
      EXPECT_EQ(m.wparam, 0u);
      // The end message carries wparam 0 and the number of terminals found in lparam: two, for
      // ports 2 and 1.
      EXPECT_EQ(m.lparam, 2u);
    } else {
      ThreadQueue::DispatchMessage(m);
    }
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(FoundIds(*w), (std::vector<int>{102, 101}));
  EXPECT_EQ(w->handle(), 0u);
}

}  // namespace
}  // namespace qk::api
