/*
 * Runs one terminal search at a time over COM ports and cradle-found units. Search starts one
 * probe per selected port, from bit 13 down to bit 0, and each probe's proxy reports to this
 * window under its own message number. OnMessage passes messages to OnSearchMessage only while
 * searching_ is set. OnSearchMessage records each answer, and EndSearch closes the search on the
 * timer or once every probe has answered. GetNext and GetNext2 then walk the kept results in
 * message-number order, which is the order the probes started. mu_ guards the table, cursor and
 * counters, start_mu_ lets only one search start at a time, and a nonzero window_ marks a search
 * in progress.
 */
#include "commapi/search_window.h"

#include "commcore/transport/host_messages.h"
#include "platform/message_window.h"
#include "platform/thread_queue.h"

namespace qk::api {

SearchWindow::SearchWindow(ProxyFactory factory, CradleSearch& cradles, uint32_t window_ms)
    : factory_(std::move(factory)), cradles_(cradles), window_ms_(window_ms) {}

SearchWindow::~SearchWindow() {
  // The table is swapped out under the lock and cleared after it is released, so the entries'
  // proxies are destroyed without mu_ held.
  std::map<uint32_t, std::unique_ptr<SearchEntry>> doomed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    doomed.swap(probes_);
    cursor_ = probes_.end();
  }
  doomed.clear();
  if (GetHandle() != 0) Destroy();
}

QKCOMM_RESULT SearchWindow::Search(uint32_t notify_window, uint32_t notify_message, uint32_t port_bits,
                                   int* count, uint32_t flags) {
  {
    // Two threads starting a search at once: one gets the window.
    std::lock_guard<std::mutex> start(start_mu_);
    // window_ is set below and cleared only when a search ends, so a second caller sees a nonzero
    // value for the whole search.
    if (window_.load() != 0) return QKCOMM_INUSE;
    // 0xC000 is bits 14 and 15, which the probe loop has no meaning for; a synchronous call needs
    // count because the result is written through it.
    if ((notify_window == 0 && count == nullptr) || (port_bits & 0xC000) || searching_.load())
      return QKCOMM_INCOMPLETE;
    if (!Create("SearchWnd")) return QKCOMM_OTHER;
    window_.store(GetHandle());
  }

  std::map<uint32_t, std::unique_ptr<SearchEntry>> previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    notify_window_ = notify_window;
    notify_message_ = notify_message;
    found_ = 0;
    pending_ = 0;
    searching_.store(true);
    previous.swap(probes_);
    cursor_ = probes_.end();
  }
  previous.clear();  // the last search's results and their proxies

  // Probe ids grow with pending_ in loop order, so the id-ordered map returns units in start
  // order. For example, port_bits 0x2001 probes the cradle units of kind 8 before COM port 0.
  for (int n = 13; n >= 0; --n) {
    if (!(port_bits & (1u << n))) continue;
    // Bits 0 to 9 are COM port numbers. Bits 10 to 13 select cradle search kind 1 << (n - 10), so
    // bit 12 searches kind 4.
    if (n <= 9) {
      QKCOMM_HTInfo port{};
      port.kind = QKPORT_COM;
      port.port = static_cast<uint16_t>(n);
      StartProbe(port, flags);
    } else {
      cradles_.Search(1u << (n - 10));
      QKCOMM_HTInfo unit;
      while (cradles_.GetNext(&unit)) StartProbe(unit, flags);
    }
  }

  // No probe started. A synchronous search ends here with zero found, while an asynchronous one
  // still ends through the timer so its notify is posted.
  if (pending_ == 0) {
    if (notify_window == 0) {
      Destroy();
      window_.store(0);
      searching_.store(false);
      *count = 0;
      return QKCOMM_OK;
    }
    SetTimer(kSearchTimerId, 100);  // ends the search at once, with its notify
    return QKCOMM_WOULDBLOCK;
  }
  SetTimer(kSearchTimerId, window_ms_);
  if (notify_window != 0) return QKCOMM_WOULDBLOCK;

  // Synchronous: the search ends with its window (all answered or time up).
  ThreadQueue& q = ThreadQueue::Current();
  // Pumping this thread's queue delivers the probes' messages to OnMessage until EndSearch clears
  // searching_.
  while (searching_.load()) {
    Message m;
    // A zero result means a quit message arrived. The search is ended early and the quit is posted
    // again with its code.
    if (q.GetMessage(&m) == 0) {
      EndSearch();
      ThreadQueue::PostQuitMessage(static_cast<int>(m.wparam));  // for the caller's own loop
      break;
    }
    ThreadQueue::DispatchMessage(m);
  }
  std::lock_guard<std::mutex> lock(mu_);
  *count = found_;
  return QKCOMM_OK;
}

void SearchWindow::StartProbe(const QKCOMM_HTInfo& port, uint32_t flags) {
  auto e = std::make_unique<SearchEntry>();
  // pending_ counts only probes that started, so a probe that fails hands its id to the next one.
  // If the first probe fails, the second also gets kFirstProbeMessage.
  e->id = kFirstProbeMessage + static_cast<uint32_t>(pending_);
  e->info.info = port;
  e->info.info.id = 0xFFFF;
  QKCOMM_Param param{};
  param.notify_window = GetHandle();
  param.notify_message = e->id;
  // With no factory, or a factory that gives no proxy, this port is skipped.
  e->proxy = factory_ ? factory_(e->info.info, param) : nullptr;
  if (!e->proxy) return;
  // Only QKCOMM_WOULDBLOCK promises an answer message; any other result leaves the entry out of
  // the table.
  if (e->proxy->Discovery(kProbeTimeoutSeconds, flags) != QKCOMM_WOULDBLOCK) return;  // dropped with its proxy
  std::lock_guard<std::mutex> lock(mu_);
  probes_[e->id] = std::move(e);
  ++pending_;
}

int64_t SearchWindow::OnMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) {
  if (searching_.load()) OnSearchMessage(hwnd, message, wparam, lparam);
  return DefWindowProc(hwnd, message, wparam, lparam);
}

int64_t SearchWindow::OnSearchMessage(uint32_t, uint32_t message, uint64_t wparam, uint64_t lparam) {
  // The notify code arrives in wparam, and the message number identifies the probe.
  if (wparam == COMMNOTIFY_CONNECT_DONE) {
    std::shared_ptr<ApiProxy> done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = probes_.find(message);
      // A probe answers once; anything further for it is ignored.
      if (it != probes_.end() && it->second->proxy) {
        done = std::move(it->second->proxy);
        if (static_cast<int32_t>(lparam) == QKCOMM_OK) {
          done->GetInfo(&it->second->info, nullptr, 1);
          it->second->found = 1;
          ++found_;
        } else {
          probes_.erase(it);
        }
        --pending_;
      }
    }
    // The proxy is released after mu_ is freed.
    done.reset();  // its host ends
  }
  // The all-answered check applies only to probe messages, so unrelated messages never end the
  // search.
  bool end = (message == WM_TIMER && wparam == kSearchTimerId) ||
             (pending_ == 0 && message >= kFirstProbeMessage);
  if (end) EndSearch();
  return 0;
}

void SearchWindow::EndSearch() {
  KillTimer(kSearchTimerId);
  std::vector<std::unique_ptr<SearchEntry>> dropped;
  uint32_t notify_window;
  uint32_t notify_message;
  int found;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only found entries survive, and the cursor restarts at the first one for GetNext.
    for (auto it = probes_.begin(); it != probes_.end();) {
      if (it->second->found) {
        ++it;
      } else {
        dropped.push_back(std::move(it->second));
        it = probes_.erase(it);
      }
    }
    cursor_ = probes_.begin();
    notify_window = notify_window_;
    notify_message = notify_message_;
    notify_window_ = 0;
    found = found_;
    pending_ = 0;
  }
  dropped.clear();  // pending probes' hosts end
  searching_.store(false);
  Destroy();
  window_.store(0);
  if (notify_window != 0) qk::PostMessage(notify_window, notify_message, 0, static_cast<uint64_t>(found));
}

int SearchWindow::GetNext(QKCOMM_HTInfo* out) {
  if (!out) return 0;
  QKCOMM_HTInfo2 full;
  if (!GetNext2(&full)) return 0;
  *out = full.info;
  return 1;
}

int SearchWindow::GetNext2(QKCOMM_HTInfo2* out) {
  // Results are not readable while a search runs.
  if (!out || searching_.load()) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (cursor_ == probes_.end()) return 0;
  *out = cursor_->second->info;
  ++cursor_;
  return 1;
}

}  // namespace qk::api
