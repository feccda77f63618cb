#include "commhost/server_host.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "commcore/terminal/comm_server.h"
#include "commcore/transport/host_messages.h"
#include "commcore/transport/ml_memory.h"
#include "platform/message_window.h"
#include "platform/thread_queue.h"

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const char* ResultText(QKCOMM_RESULT r) {
  switch (r) {
    case QKCOMM_OK: return "good disconnection\r\n";
    case QKCOMM_TIMEOUT: return "QKCOMM_TIMEOUT!!\r\n";
    case QKCOMM_NETDOWN: return "QKCOMM_NETDOWN!!\r\n";
    case QKCOMM_OTHER: return "QKCOMM_OTHER!!\r\n";
    case QKCOMM_NOTINITIALISED: return "QKCOMM_NOTINITIALISED!!\r\n";
    case QKCOMM_INUSE: return "QKCOMM_INUSE!!\r\n";
    case QKCOMM_NOTFOUND: return "QKCOMM_NOTFOUND!!\r\n";
    case QKCOMM_REFUSED: return "ONLY DISCOVERY\r\n";
    case QKCOMM_INCOMPLETE: return "QKCOMM_INCOMPLETE!!\r\n";
    default: return nullptr;
  }
}

}  // namespace

ServerHost::ServerHost(std::unique_ptr<HostUi> ui) : HostProgram('S', std::move(ui)) {}

ServerHost::~ServerHost() = default;

CommTerm* ServerHost::MakeEndpoint(MiddleLayer* terminal, const char* log_name) {
  server_ = new CommServer(terminal, log_name);
  return server_;
}

int64_t ServerHost::OnMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) {
  switch (message) {
    case WM_HOST_START:
      if (!StartWorker()) {
        qk::ThreadQueue::PostQuitMessage(0);
        return 0;
      }
      return 0x83A3;
    case WM_HOST_REFUSE:
      if (server_) server_->SetRecvLevel(static_cast<int>(lparam));
      return 0;
    case WM_HOST_SOCKET: {
      // The socket came along with the message (the sender keeps and closes
      // its own copy). A terminal that comes after the caller has gone is
      // not served: nobody would take its files.
      int fd = TakeMessageFd();
      if (fd >= 0 && (server_ == nullptr || CallerGone())) {
        ::close(fd);
      } else if (fd >= 0) {
        server_->StartLanSv(static_cast<unsigned long>(fd));
      }
      return 0;
    }
    case qk::WM_TIMER:
      CheckCaller();
      CheckWorker();
      return 0;
    case qk::WM_LBUTTONDOWN:
      if (server_) server_->StopForce();
      return 0;
    case qk::WM_CLOSE:
      Shutdown();
      return DefaultHandling(hwnd, message, wparam, lparam);
    case qk::WM_DESTROY:
      qk::ThreadQueue::PostQuitMessage(0);
      return 0;
    default:
      return DefaultHandling(hwnd, message, wparam, lparam);
  }
}

void ServerHost::CancelWork() {
  if (server_) server_->StopForGood();
}

void ServerHost::CheckWorker() {
  if (worker_tid() != 0 && WorkerDone()) qk::ThreadQueue::PostQuitMessage(1);
}

void ServerHost::PostEnded(QKCOMM_RESULT result) {
  if (end_posted_.exchange(true)) return;
  PostNotify(COMMNOTIFY_SERVE_ENDED, result);
}

void ServerHost::Pause(int ms) {
  for (int waited = 0; waited < ms && running_.load(); waited += 50) SleepMs(50);
}

void ServerHost::Shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  // The status block stays open to the worker until it has stopped: a file
  // it finishes meanwhile is reported with its address, before the terminal
  // is told it arrived. The caller closes its view only once this host has
  // ended, so nothing is written that nobody can read.
  running_.store(false);
  if (server_) server_->StopForce();
  if (worker_tid() != 0 && !WorkerDone()) {
    if (!qk::ThreadQueue::PostThreadMessage(worker_tid(), qk::WM_QUIT, 0, 0)) {
      SleepMs(1000);
      if (server_) server_->StopForce();
      qk::ThreadQueue::PostThreadMessage(worker_tid(), qk::WM_QUIT, 0, 0);
    }
    bool ended = false;
    for (int i = 0; i < 100; ++i) {
      PumpMain();
      if (WaitWorker(100)) {
        ended = true;
        break;
      }
      if (server_) server_->StopForce();
    }
    if (!ended) {
      PostEnded(QKCOMM_CANCELED);
      MarkAbandoned();
    }
  }
  status().Prohibit();
}

void ServerHost::WorkerMain() {
  // Nobody else writes the channel at this time.
  uint8_t block[QKCOMM_Param::kSize + 4] = {};
  channel()->Recv(reinterpret_cast<char*>(block), QKCOMM_Param::kSize, 0);
  channel()->Recv(reinterpret_cast<char*>(block + QKCOMM_Param::kSize), 4, 0);
  ApplyParam(block);
  const uint32_t flag = uint32_t(block[536]) | uint32_t(block[537]) << 8 | uint32_t(block[538]) << 16 |
                        uint32_t(block[539]) << 24;
  server_->SetRecvLevel(flag != 0 ? 0 : CommServer::kRefusePutParam);

  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  bool loop = true;
  while (loop && running_.load()) {
    end_posted_.store(false);
    PostNotify(COMMNOTIFY_LISTENING, 0);
    window()->DebugPrint("Listen...\n");
    QKCOMM_RESULT r = server_->Listen(kListenSeconds);
    switch (r) {
      case QKCOMM_OK:
        status().SetTermID(server_->GetRemoteID());
        status().IsConnect(kStateServerConnected);
        PostNotify(COMMNOTIFY_ACCEPTED, 0);
        window()->DebugPrint("Accept...\n");
        r = server_->Accept(kAcceptSeconds);
        status().IsConnect(kStateNone);
        break;
      case QKCOMM_INUSE:
      case QKCOMM_REFUSED:
      case QKCOMM_TIMEOUT:
      case QKCOMM_NETDOWN:
      case QKCOMM_INCOMPLETE:
        Pause(500);
        break;
      case QKCOMM_NOTFOUND:
        Pause(5000);
        break;
      default:
        // Whatever one peer sent (a malformed message, a stop request with
        // any code) ends that peer's connection only (it was disconnected);
        // the listener goes on. A forced stop stays fatal.
        if (server_->PeerLinked() && !server_->ForceStopped()) {
          Pause(500);
        } else {
          loop = false;
        }
        break;
    }
    if (const char* text = ResultText(r)) {
      window()->DebugPrint(text);
    } else {
      char other[48];
      std::snprintf(other, sizeof other, "other[%d]!!\r\n", r);
      window()->DebugPrint(other);
    }
    RunOnMain([](ProgressDialog& d) { d.Hide(); });
    PostEnded(r);

    qk::Message m;
    if (q.PeekMessage(&m) && m.message == qk::WM_QUIT) {
      PostEnded(QKCOMM_CANCELED);
      return;
    }
  }
}
