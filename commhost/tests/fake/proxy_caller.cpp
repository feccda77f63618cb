// A caller process for the "caller gone" tests: starts a host through a
// CommProxy, writes "<result> <host pid> <host window>" to a file and waits
// to be killed.
//   proxy_caller <program folder> <client|server|unstarted> <port kind> <port> <pid file> [<stall file>]
// "unstarted" starts a client host as the proxy does but never sends it
// the start message (a caller that dies right after starting its host).
// With a stall file the caller gives a notify window of its own, which
// answers every notify with 0 until the first record of a received file's
// storing (state 2): then it writes the stall file and never answers again.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "commcore/proxy/comm_proxy.h"
#include "commcore/transport/port_string.h"
#include "commcore/transport/status_block.h"
#include "platform/message_window.h"
#include "platform/process.h"
#include "platform/thread_queue.h"

namespace {

constexpr uint32_t kNotifyMessage = 0x914;

class StallingWindow : public qk::MessageWindow {
 public:
  explicit StallingWindow(const char* stall_file) : stall_file_(stall_file) {}
  int64_t OnMessage(qk::Message& m) override {
    if (m.message != kNotifyMessage || m.wparam != 10) return DefaultOnMessage(m);
    QKCOMM_TransProgress2 record{};
    if (!ReadProgressRecord(static_cast<uint32_t>(m.lparam), &record) || record.state != 2) return 0;
    if (FILE* f = std::fopen(stall_file_, "w")) std::fclose(f);
    for (;;) ::pause();
  }

 private:
  const char* stall_file_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  CommProxy::SetProgramFolder(argv[1]);
  QKCOMM_HTInfo info{};
  info.id = 0xFFFF;
  info.kind = static_cast<uint16_t>(std::atoi(argv[3]));
  info.port = static_cast<uint16_t>(std::atoi(argv[4]));
  SetText(info.ipaddr, "127.0.0.1");
  QKCOMM_Param param{};
  StallingWindow window(argc > 6 ? argv[6] : "");
  if (argc > 6) {
    if (!window.Create("CallerWindow", "caller")) return 3;
    param.notify_window = window.handle();
    param.notify_message = kNotifyMessage;
  }
  if (std::strcmp(argv[2], "unstarted") == 0) {
    std::unique_ptr<qk::Process> host =
        qk::Process::SpawnPath(std::string(argv[1]) + "/QKCommClient", {BuildPortString(info)});
    if (!host) return 4;
    if (FILE* f = std::fopen(argv[5], "w")) {
      std::fprintf(f, "0 %d 0\n", static_cast<int>(host->pid()));
      std::fclose(f);
    }
    host.release();  // the test kills us; the host must see it alone
    for (;;) ::pause();
  }
  auto* proxy = new CommProxy(&info, &param);  // never deleted: the test kills us
  const bool server = std::strcmp(argv[2], "server") == 0;
  // Generous: a loaded machine starts the sanitizer-built hosts slowly.
  QKCOMM_RESULT r = server ? proxy->Listen(0) : proxy->CreateApp(0, 30);
  if (FILE* f = std::fopen(argv[5], "w")) {
    std::fprintf(f, "%d %d %u\n", r, proxy->HostPid(), proxy->HostWindow());
    std::fclose(f);
  }
  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  qk::Message m;
  while (q.GetMessage(&m) > 0) qk::ThreadQueue::DispatchMessage(m);
  for (;;) ::pause();
}
