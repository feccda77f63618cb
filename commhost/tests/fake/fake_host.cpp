// A stand-in host program for the proxy's launch tests. What it does comes
// from QK_FAKE_HOST_MODE (inherited from the test):
//   exit:<n>     ends at once with code n, without a window
//   nowindow     never makes a window; waits to be killed
//   nostart      makes its channel and window but answers WM_HOST_START 0
//   ignoreclose  starts normally, answers WM_CLOSE but keeps running
//   wedgeclose   starts normally, never returns from WM_CLOSE
//   fds          starts normally after writing the descriptors it was
//                started with, one per line, to QK_FAKE_HOST_OUT
//   record       starts normally; on each WM_HOST_EXECUTE appends what
//                waits in queue A to QK_FAKE_HOST_OUT and answers 0 in
//                queue B (the start-up Param is taken out at WM_HOST_START)
//   hoard        starts normally, reads nothing; at WM_CLOSE writes all that
//                waits in queue A to QK_FAKE_HOST_OUT
//   die:<step>   is killed (SIGKILL) at a step of its start-up: "status"
//                (status block made), "channel" (channel and its mutex
//                made), "window" (window made), "start" (WM_HOST_START came)
// Any other mode starts normally and ends on WM_CLOSE with code 0.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "commcore/proxy/dmy_window.h"
#include "commcore/transport/host_messages.h"
#include "commcore/transport/ml_memory.h"
#include "commcore/transport/port_string.h"
#include "commcore/transport/status_block.h"
#include "platform/thread_queue.h"

namespace {

std::string g_mode;
ML_Memory* g_channel = nullptr;

// Takes up to `max` waiting bytes out of queue A; with `answer` puts a 0
// result into queue B; with `keep` appends the bytes to QK_FAKE_HOST_OUT.
void TakeQueueA(long max, bool answer, bool keep) {
  const char* out = std::getenv("QK_FAKE_HOST_OUT");
  g_channel->Lock();
  char buf[ML_Memory::kQueueASize];
  long n = g_channel->HasRecvData() ? g_channel->Recv(buf, max, 0) : 0;
  if (n > 0 && answer) {
    const char zero[4] = {0, 0, 0, 0};
    g_channel->Send(zero, 4, 0);
  }
  g_channel->Unlock();
  if (n > 0 && keep && out != nullptr) {
    if (FILE* f = std::fopen(out, "ab")) {
      std::fwrite(buf, 1, static_cast<std::size_t>(n), f);
      std::fclose(f);
    }
  }
}

void WriteFds(const char* out) {
  std::string list;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      list += e->d_name;
      list += '\n';
    }
    ::closedir(d);
  }
  if (FILE* f = std::fopen(out, "w")) {
    std::fputs(list.c_str(), f);
    std::fclose(f);
  }
}

void DieAt(const char* step) {
  if (g_mode == std::string("die:") + step) ::raise(SIGKILL);
}

class FakeWindow : public DmyWindow {
 public:
  int64_t OnMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) override {
    if (message == WM_HOST_START) {
      DieAt("start");
      if (g_mode == "nostart") return 0;
      if (g_mode == "record") TakeQueueA(536, false, false);
      return 0x83A3;
    }
    if (message == WM_HOST_EXECUTE && g_mode == "record" && lparam == 0) {
      TakeQueueA(ML_Memory::kQueueASize, true, true);
      return 0;
    }
    if (message == qk::WM_CLOSE && g_mode == "hoard") TakeQueueA(ML_Memory::kQueueASize, false, true);
    if (message == qk::WM_CLOSE) {
      if (g_mode == "ignoreclose") return 0;
      if (g_mode == "wedgeclose") {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
    if (message == qk::WM_DESTROY) {
      qk::ThreadQueue::PostQuitMessage(0);
      return 0;
    }
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("QK_FAKE_HOST_MODE");
  g_mode = mode ? mode : "";
  if (g_mode == "fds") {
    const char* out = std::getenv("QK_FAKE_HOST_OUT");
    if (out) WriteFds(out);
  }
  if (g_mode.rfind("exit:", 0) == 0) return std::atoi(g_mode.c_str() + 5);
  if (g_mode == "nowindow") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  const std::string channel = ChannelName(argc > 1 ? argv[1] : "", 'C');
  SharedMemory status;
  status.OpenForServer();
  DieAt("status");
  ML_Memory mem(channel.c_str());
  if (mem.Sniff(1) != 0) return -318;
  DieAt("channel");
  g_channel = &mem;
  int code = 0;
  {
    FakeWindow w;
    if (!w.Create(channel.c_str())) return -306;
    DieAt("window");
    qk::ThreadQueue& q = qk::ThreadQueue::Current();
    qk::Message m;
    while (q.GetMessage(&m) > 0) qk::ThreadQueue::DispatchMessage(m);
    code = static_cast<int>(m.wparam);
  }
  mem.Disconnect(1);
  return code;
}
