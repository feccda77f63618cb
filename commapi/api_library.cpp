#include "commapi/api_library.h"

#include <thread>

#include "commcore/transport/lan_socket_api.h"
#include "commcore/transport/ml_tcp_driver.h"

namespace qk::api {

Library& Library::Get() {
  static Library library;
  return library;
}

Library::Library()
    : handles_([this](const QKCOMM_HTInfo& i, const QKCOMM_Param& p) { return MakeProxy(i, p); }),
      cradles_(std::make_unique<CradleSearch>()) {
  // The socket driver's default context must outlive this object (its cancel
  // flag is set at the end), so it is made first and destroyed after us.
  (void)qk::tcp::SocketDriver::Current();
  search_ = std::make_unique<SearchWindow>(
      [this](const QKCOMM_HTInfo& i, const QKCOMM_Param& p) { return MakeProxy(i, p); }, *cradles_);
}

Library::~Library() {
  SetLanCancel();  // every accept loop ends
  // At process exit the calling thread's own message queue is already gone,
  // so the hosts still open are ended from a thread of their own.
  std::thread last([this] {
    handles_.Shutdown();  // joins the accept threads, then ends the hosts
    search_.reset();
  });
  last.join();
}

void Library::SetProxyFactory(ProxyFactory factory) {
  std::lock_guard<std::mutex> lock(factory_mu_);
  factory_ = std::move(factory);
}

void Library::SetCradleOptions(CradleSearchOptions options) {
  // Only between searches: the search window refers to the unit list.
  auto fresh = std::make_unique<CradleSearch>(std::move(options));
  search_ = std::make_unique<SearchWindow>(
      [this](const QKCOMM_HTInfo& i, const QKCOMM_Param& p) { return MakeProxy(i, p); }, *fresh);
  cradles_ = std::move(fresh);
}

std::shared_ptr<ApiProxy> Library::MakeProxy(const QKCOMM_HTInfo& info, const QKCOMM_Param& param) {
  ProxyFactory f;
  {
    std::lock_guard<std::mutex> lock(factory_mu_);
    f = factory_;
  }
  if (!f) f = CommProxyFactory();
  return f ? f(info, param) : nullptr;
}

}  // namespace qk::api
