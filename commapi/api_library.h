#pragma once
// The library's process-wide state behind the exported functions: the handle
// table, the unit list, the search window, the Shift-key state and the proxy
// factory. Made on first use; its end (process exit or library unload) stops
// the accept threads and ends every host still open.
#include <atomic>
#include <memory>
#include <mutex>

#include "commapi/api_proxy.h"
#include "commapi/cradle_search.h"
#include "commapi/handle_manager.h"
#include "commapi/search_window.h"

namespace qk::api {

class Library {
 public:
  static Library& Get();

  HandleManager& handles() { return handles_; }
  CradleSearch& cradles() { return *cradles_; }
  SearchWindow& search() { return *search_; }

  bool shift_held() const { return shift_.load(); }
  void set_shift_held(bool held) { shift_.store(held); }

  // Replaces the factory that makes proxies (tests give fakes); null restores
  // the default, which makes CommProxy-backed proxies.
  void SetProxyFactory(ProxyFactory factory);
  // Replaces the unit enumeration's options (tests).
  void SetCradleOptions(CradleSearchOptions options);
  std::shared_ptr<ApiProxy> MakeProxy(const QKCOMM_HTInfo& info, const QKCOMM_Param& param);

 private:
  Library();
  ~Library();

  std::mutex factory_mu_;
  ProxyFactory factory_;
  HandleManager handles_;
  std::unique_ptr<CradleSearch> cradles_;
  std::unique_ptr<SearchWindow> search_;
  std::atomic<bool> shift_{false};
};

// The default factory: proxies over the host programs.
ProxyFactory CommProxyFactory();

}  // namespace qk::api
