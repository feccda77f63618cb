#include "tesseldesk/ui/session_end.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "tesseldesk/engine/recv_wait.h"

namespace tesseldesk::ui {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
int g_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  const int saved = errno;
  // Here, not on the loop: the thread this signal interrupts may be in a
  // wait on another process (a terminal's version spooled on the UI
  // thread), which then hears the stop at once.
  BeginReceivedFileStop();
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

sigset_t SessionEndSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

void BlockSessionEndSignals() {
  const sigset_t set = SessionEndSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SessionEndWatcher::SessionEndWatcher() {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    unsigned char buf[16];
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
    emit sessionEnding();
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  const sigset_t set = SessionEndSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SessionEndWatcher::~SessionEndWatcher() {
  BlockSessionEndSignals();
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
}

}  // namespace tesseldesk::ui
