#include "rapt/rapt_program.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/message_window.h"
#include "platform/name_lock.h"
#include "platform/string_table.h"
#include "platform/thread_queue.h"
#include "rapt/comm_api.h"
#include "rapt/rapt_service.h"
#include "rapt/update_store.h"

namespace rapt {
namespace {

void RegisterStrings() { qk::strings::Register({{kTitleString, "Rapt"}, {kClassString, "RAPT"}}); }

// The hidden main window: store notifications and WM_CLOSE.
class MainWindow : public qk::MessageWindow {
 public:
  void SetStoreMessage(uint32_t id) { store_message_ = id; }
  // True once per run of notifications that asked for a rescan.
  bool TakeStoreChanged() { return std::exchange(store_changed_, false); }
  bool close_requested() const { return close_requested_; }

  int64_t OnMessage(qk::Message& m) override {
    if (store_message_ != 0 && m.message == store_message_) {
      // 1: terminal records changed; 3: applications changed and with them
      // some terminal's state. 2 changes no terminal.
      if (m.wparam == 1 || m.wparam == 3) store_changed_ = true;
      return 0;
    }
    if (m.message == qk::WM_CLOSE) {
      close_requested_ = true;
      return 0;
    }
    return 0;  // nothing is painted, no menu exists
  }

 private:
  uint32_t store_message_ = 0;
  bool store_changed_ = false;
  bool close_requested_ = false;
};

int CloseRunningInstance(const std::string& class_name, const std::string& title) {
  if (uint32_t h = qk::FindWindow(class_name, title)) qk::PostMessage(h, qk::WM_CLOSE, 0, 0);
  return 0;
}

// SIGTERM and SIGINT as a descriptor; every thread made later inherits the
// blocked mask. -1 on failure.
int StopSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return -1;
  return ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Runs until WM_CLOSE or a stop signal; the manager has started.
void MainLoop(MainWindow& window, RaptService& service, int stop_fd) {
  qk::ThreadQueue& queue = qk::ThreadQueue::Current();
  for (;;) {
    pollfd fds[3] = {
        {queue.fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}, {service.socket_fd(), POLLIN, 0}};
    const nfds_t n = service.socket_fd() >= 0 ? 3 : 2;
    // Refusals not yet told wake the loop when the log may tell them.
    const int64_t due = service.RefusalReportDueMs();
    if (::poll(fds, n, due < 0 ? -1 : int(due)) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
    qk::Message m;
    while (queue.PeekMessage(&m)) qk::ThreadQueue::DispatchMessage(m);
    if (n == 3 && (fds[2].revents & POLLIN)) service.PollUdpSocket();
    if (window.close_requested()) return;
    // A burst of notifications is one rescan.
    if (window.TakeStoreChanged()) service.PushPendingUpdates();
    service.ReportRefusals();
  }
}

}  // namespace

int RunRapt(int argc, const char* const* argv) {
  RegisterStrings();
  const std::string title = qk::strings::Load(kTitleString);
  const std::string class_name = qk::strings::Load(kClassString);
  if (argc == 2 && std::strcmp(argv[1], "-q") == 0) return CloseRunningInstance(class_name, title);

  // The instance check comes before the update manager starts, so a second
  // start changes nothing in the store.
  qk::NameLock instance;
  if (!instance.TryAcquire(kInstanceMutex)) return 0;

  const int stop_fd = StopSignals();
  if (stop_fd < 0) {
    std::fprintf(stderr, "Rapt: the stop signals cannot be watched: %s\n", std::strerror(errno));
    return 1;
  }
  MainWindow window;
  if (!window.Create(class_name, title)) {
    std::fprintf(stderr, "Rapt: the program window cannot be made: %s\n", std::strerror(errno));
    ::close(stop_fd);
    return 1;
  }

  CRaptIF rif;  // starts the update manager: settings, stores, first scan, watch thread
  RaptIFStore store(rif);
  LibraryCommApi api;
  RaptServiceOptions options;
  options.name_query = LoadNameQuerySettings();
  RaptService service(store, api, options);
  if (!service.OpenNetwork())
    std::fprintf(stderr, "Rapt: UDP port %u cannot be opened (%s); running without network\n",
                 unsigned(options.ports.query), std::strerror(errno));
  // Told of store changes before the first look at the store, so a change
  // made in between is not missed.
  uint32_t store_message = 0;
  rif.NotifyHWnd(window.handle(), &store_message);
  window.SetStoreMessage(store_message);
  service.PushPendingUpdates();

  MainLoop(window, service, stop_fd);

  // Nothing new is taken from here on; pushes in flight may finish.
  rif.DeleteHWnd();
  window.Destroy();
  if (!service.Shutdown(kPushDrainMs)) {
    // A push still hangs in a call that cannot be interrupted: end anyway
    // (the service has said on stderr what still runs).
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(stop_fd);
  return 0;
}

}  // namespace rapt
