#pragma once
// The terminal search: every chosen port is probed at once by its own proxy
// (a discovery request through its own client host); the results arrive as
// notify messages at a hidden window of the library (class "DmyWindow",
// title "SearchWnd") owned by the thread that started the search.
//
// Found terminals come back in the order their probes started: broadcast LAN
// units, address-file LAN units, USB cradles, serial units, then COM9 down to
// COM1 and COM port 0.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "commapi/api_proxy.h"
#include "commapi/cradle_search.h"
#include "commcore/proxy/dmy_window.h"

namespace qk::api {

constexpr uint32_t kSearchTimerId = 10;
constexpr uint32_t kSearchWindowMs = 8000;
constexpr uint32_t kFirstProbeMessage = 0x8000;
constexpr uint32_t kProbeTimeoutSeconds = 5;

class SearchWindow : public DmyWindow {
 public:
  // `factory` makes the probes' proxies; `window_ms` is the time the probes
  // get once started.
  SearchWindow(ProxyFactory factory, CradleSearch& cradles, uint32_t window_ms = kSearchWindowMs);
  ~SearchWindow() override;

  // flags 0: discovery only; 1: with version information. Results:
  // QKCOMM_INUSE while a search runs, QKCOMM_INCOMPLETE for neither notify
  // window nor count (or bits 14/15 set), QKCOMM_OTHER when the window cannot
  // be made, 0 after a synchronous search (*count = found), QKCOMM_WOULDBLOCK
  // for an asynchronous one (its end posts (notify message, 0, found)).
  QKCOMM_RESULT Search(uint32_t notify_window, uint32_t notify_message, uint32_t port_bits, int* count,
                       uint32_t flags);
  // The next found terminal: 1, or 0 (null, searching, after the last).
  int GetNext(QKCOMM_HTInfo* out);
  int GetNext2(QKCOMM_HTInfo2* out);

  int64_t OnMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) override;
  int64_t OnSearchMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam);

  bool searching() const { return searching_.load(); }
  uint32_t handle() const { return GetHandle(); }

 private:
  struct SearchEntry {
    uint32_t found = 0;
    uint32_t id = 0;
    QKCOMM_HTInfo2 info{};
    std::shared_ptr<ApiProxy> proxy;
  };
  void StartProbe(const QKCOMM_HTInfo& port, uint32_t flags);
  void EndSearch();

  ProxyFactory factory_;
  CradleSearch& cradles_;
  uint32_t window_ms_;

  std::mutex start_mu_;
  std::mutex mu_;  // the probe table and cursor, against readers on other threads
  std::map<uint32_t, std::unique_ptr<SearchEntry>> probes_;
  std::map<uint32_t, std::unique_ptr<SearchEntry>>::iterator cursor_ = probes_.end();
  int found_ = 0;
  uint32_t notify_window_ = 0;
  uint32_t notify_message_ = 0;
  int pending_ = 0;
  std::atomic<bool> searching_{false};
  std::atomic<uint32_t> window_{0};
};

}  // namespace qk::api
