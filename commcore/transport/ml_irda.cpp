/*
 * Carries messages over TCP through the context's socket driver, which does the framing, the
 * time-outs and the cancelling. ConnectOut and ListenOn hold the shared steps: refuse while a
 * socket exists, clear the cancel flag, set the time-out, then map the driver result. Each kind
 * picks one of them, or the hand-over wait, for Connect and Sniff. StartLanSv on one thread meets
 * ML_FastLanSv2::Sniff on another through waiting_ under handover_mu_.
 */
#include "commcore/transport/ml_irda.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>

#include "commcore/transport/ml_tcp_driver.h"

using qk::tcp::SocketDriver;

namespace {

constexpr int kHandOverPolls = 30;  // StartLanSv waits 30 x 100 ms for a waiter
constexpr int kPollMs = 100;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Keeps at most 15 characters of the address (null gives an empty one) and binds to the socket
// driver that is current at construction.
ML_IrDA::ML_IrDA(const char* address, int port)
    : address_(address ? std::string(address).substr(0, 15) : std::string()),
      port_(port),
      driver_(&SocketDriver::Current()) {}

ML_IrDA::~ML_IrDA() = default;

void ML_IrDA::Finalizer() { Disconnect(5); }

void ML_IrDA::Reset() { Disconnect(5); }

long ML_IrDA::ConnectOut(long timeout, bool with_datagram) {
  if (driver_->HasSocket()) return ml_code::kInUse;
  // Cleared so that a Cancel left from an earlier operation does not end this one at once.
  cancel_.store(false);
  driver_->SetTimeout(timeout);
  return qk::tcp::MapDriverResult(driver_->Connect(address_, uint16_t(port_), with_datagram));
}

long ML_IrDA::ListenOn(const std::string& address, long timeout) {
  if (driver_->HasSocket()) return ml_code::kInUse;
  cancel_.store(false);
  driver_->SetTimeout(timeout);
  return qk::tcp::MapDriverResult(driver_->Listen(address, uint16_t(port_)));
}

long ML_IrDA::Connect(long timeout) { return ConnectOut(timeout, true); }

long ML_IrDA::Sniff(long timeout) { return ListenOn(address_, timeout); }

long ML_IrDA::IsConnect() { return driver_->HasSocket() ? 1 : 0; }

// Sets the time-out for the graceful close; -7 when no socket is held.
long ML_IrDA::Disconnect(long timeout) {
  if (!driver_->HasSocket()) return ml_code::kNoLink;
  driver_->SetTimeout(timeout);
  driver_->CloseGracefully();
  return 0;
}

// The cancel flag goes with each wait so that Cancel from another thread can end it.
long ML_IrDA::Recv(char* buffer, long capacity, long timeout) {
  return driver_->RecvFrame(buffer, capacity, timeout, cancel_);
}

long ML_IrDA::Send(const char* data, long length, long timeout) {
  return driver_->SendFrame(data, length, timeout, cancel_);
}

long ML_IrDA::HasRecvData() { return driver_->HasSocket() && driver_->HasRecvData() ? 1 : 0; }

void ML_IrDA::Cancel() {
  cancel_.store(true);
  driver_->Cancel();
}

// Sends nothing and writes no id back; a null id asks for any terminal.
long ML_IrDA::PreConnect(uint16_t* id, _HTVersionInfo& info, discovery_flg_t kind, unsigned long timeout) {
  (void)info;
  (void)timeout;
  uint16_t wanted = id ? *id : kAnyTerminalId;
  driver_->SetDiscoveryFrame(qk::tcp::BuildDiscoveryFrame(qk::tcp::kDiscoveryRequest, kind, wanted));
  return ml_code::kTimeout;
}

long ML_IrDA::PreConnect(uint16_t* id, int discovery_only, unsigned long timeout) {
  return PreConnect(id, version_, discovery_only ? DISCOVERY_ONLY : DISCOVERY_CONNECT, timeout);
}

void ML_IrDA::StartLanSv(unsigned long socket) {
  // A handle that does not fit an int is dropped without being adopted.
  if (socket > static_cast<unsigned long>(INT_MAX)) return;
  int fd = static_cast<int>(socket);
  for (int i = 0; i < kHandOverPolls; ++i) {
    {
      std::lock_guard<std::mutex> lock(handover_mu_);
      // Checked and adopted under the mutex, so the Sniff side cannot clear waiting_ between the
      // check and Adopt.
      if (waiting_.load()) {
        driver_->Adopt(fd);
        return;
      }
    }
    SleepMs(kPollMs);
  }
  ::close(fd);  // nobody waited for it
}

long ML_IrDA::WaitLanSv(long timeout) {
  long t = timeout;
  int sleeps = 0;
  // Example: timeout 2 takes one second off after 10 sleeps and the second after 19, so the wait
  // ends after about 1.9 s; a timeout of 0 or below returns at once.
  while (t > 0 && !cancel_.load()) {
    if (driver_->HasSocket()) return 0;
    SleepMs(kPollMs);
    ++sleeps;
    // One second off after the 10th sleep, then after every 9th.
    if (sleeps == 10 || (sleeps > 10 && (sleeps - 10) % 9 == 0)) --t;
  }
  return cancel_.load() ? ml_code::kCanceled : ml_code::kTimeout;
}

long ML_FastLanCl::Sniff(long timeout) { return ConnectOut(timeout, false); }

long ML_FastLanSv::Connect(long timeout) { return ListenOn(driver().any_address(), timeout); }

// Waits for a socket handed over by StartLanSv instead of connecting or listening itself.
long ML_FastLanSv2::Sniff(long timeout) {
  if (driver().HasSocket()) return ml_code::kInUse;
  cancel_.store(false);
  driver().SetTimeout(timeout);
  waiting_.store(true);
  long r = WaitLanSv(timeout);
  {
    std::lock_guard<std::mutex> lock(handover_mu_);
    // Cleared under the mutex: from here on, StartLanSv has either adopted already or will close
    // its socket.
    waiting_.store(false);
  }
  // A socket adopted while the wait was ending is the link all the same.
  if (r != 0 && driver().HasSocket()) r = 0;
  return r;
}

namespace {

template <class T>
std::unique_ptr<MiddleLayer> Make(const QKCOMM_ChannelInfo& info) {
  return std::make_unique<T>(GetText(info.info.ipaddr).c_str(), int(info.info.port));
}

}  // namespace

std::unique_ptr<MiddleLayer> MakeIrDA(const QKCOMM_ChannelInfo& info) { return Make<ML_IrDA>(info); }
std::unique_ptr<MiddleLayer> MakeFastLan(const QKCOMM_ChannelInfo& info) { return Make<ML_FastLan>(info); }
std::unique_ptr<MiddleLayer> MakeFastLanCl(const QKCOMM_ChannelInfo& info) { return Make<ML_FastLanCl>(info); }
std::unique_ptr<MiddleLayer> MakeFastLanSv(const QKCOMM_ChannelInfo& info) { return Make<ML_FastLanSv>(info); }
std::unique_ptr<MiddleLayer> MakeFastLanSv2(const QKCOMM_ChannelInfo& info) { return Make<ML_FastLanSv2>(info); }
