/*
 * Runs the host of one outgoing connection. The main thread's message handler starts a worker
 * thread, forwards wake-ups to it, and cancels or shuts it down. The worker reads a parameter
 * block from the memory channel, then loops: it takes requests from the channel, executes them on
 * the CommClient, publishes the results to the shared status, and reports each result either as a
 * notify or as a 4-byte reply in the channel. The threads share the executing_, pending_ and
 * running_ atomics; buf_ and len_ carry unparsed channel bytes across bursts and are touched under
 * the channel lock. MakeEndpoint must have created client_ before any request runs.
 */
#include "commhost/client_host.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "commcore/message/connect_messages.h"
#include "commcore/message/message.h"
#include "commcore/message/message_factory.h"
#include "commcore/message/message_ids.h"
#include "commcore/terminal/comm_client.h"
#include "commcore/transport/host_messages.h"
#include "commcore/transport/ml_memory.h"
#include "platform/message_window.h"
#include "platform/thread_queue.h"

namespace {

// Used when a request arrives without its 4-byte timeout.
constexpr long kDefaultRequestTimeout = 30;
// Empty polls allowed in one burst before RunBurst returns: the count reaches -1 on the 51st empty
// pass, so at most 50 waits of 70 ms, about 3.5 s, unless wake-ups end them sooner; the count is
// not reset after a request.
constexpr int kPollBudget = 50;
// The longest an empty poll of the channel waits: the channel's own 50-ms
// poll, then 20 ms. The wake-up the proxy sends after each request it
// queues ends the wait at once.
constexpr int kEmptyPollMs = 70;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// find_records_ has room for 1024 records that the client writes during a find-file request.
ClientHost::ClientHost(std::unique_ptr<HostUi> ui)
    : HostProgram('C', std::move(ui)), buf_(kRequestBuffer), find_records_(1024) {}

ClientHost::~ClientHost() = default;

// Binding the find-file outputs makes the client write its count, free value and records straight
// into the host's fields, which RunBurst then copies into the status.
CommTerm* ClientHost::MakeEndpoint(MiddleLayer* terminal, const char* log_name) {
  client_ = new CommClient(terminal, log_name);
  client_->BindFindFileOutputs(&find_count_, &find_free_, find_records_.data());
  return client_;
}

int64_t ClientHost::OnMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) {
  switch (message) {
    case WM_HOST_START:
      // Success only once the worker really runs.
      if (!StartWorker()) {
        qk::ThreadQueue::PostQuitMessage(0);
        return 0;
      }
      return 0x83A3;
    case WM_HOST_EXECUTE:
      WakeUp(wparam, lparam);
      return 0;
    // The timer checks the caller and also wakes the worker, so the channel is polled even when no
    // execute message comes.
    case qk::WM_TIMER:
      CheckCaller();
      WakeUp(wparam, lparam);
      return 0;
    case WM_HOST_CANCEL:
    case qk::WM_LBUTTONDOWN:
      // A cancel reaches the client only while a request executes; otherwise the result is
      // QKCOMM_INCOMPLETE.
      if (executing_.load() && client_ != nullptr) return client_->Cancel();
      return QKCOMM_INCOMPLETE;
    case qk::WM_CLOSE:
      Shutdown();
      return DefaultHandling(hwnd, message, wparam, lparam);
    case qk::WM_DESTROY:
      DefaultHandling(hwnd, message, wparam, lparam);
      qk::ThreadQueue::PostQuitMessage(0);
      return 0;
    default:
      return DefaultHandling(hwnd, message, wparam, lparam);
  }
}

void ClientHost::WakeUp(uint64_t wparam, uint64_t lparam) {
  // pending_ counts wake-ups that have been posted but not yet consumed; capping it at
  // kMaxPendingWakeUps keeps bursts of timer and execute messages from flooding the worker's
  // queue.
  if (!WorkerRunning() || pending_.load() >= kMaxPendingWakeUps) return;
  if (qk::ThreadQueue::PostThreadMessage(worker_tid(), kWakeWorker, wparam, lparam)) ++pending_;
}

void ClientHost::CancelWork() {
  if (client_ != nullptr) client_->Cancel();
  terminal()->Cancel();
}

// Runs once. The order is: stop status use, clear running_, cancel the current request, post
// WM_QUIT (retried once after 1 s if posting fails), then wait for the worker.
void ClientHost::Shutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  status().Prohibit();
  running_.store(false);
  if (executing_.load() && client_ != nullptr) client_->Cancel();
  if (worker_tid() != 0 && !WorkerDone()) {
    if (!qk::ThreadQueue::PostThreadMessage(worker_tid(), qk::WM_QUIT, 0, 0)) {
      SleepMs(1000);
      qk::ThreadQueue::PostThreadMessage(worker_tid(), qk::WM_QUIT, 0, 0);
    }
    bool ended = false;
    // Up to 100 rounds of 100 ms: main messages are pumped each round, and the terminal is
    // cancelled again after every round the worker does not end in; after about 10 s the worker is
    // abandoned and main exits without destroying the host.
    for (int i = 0; i < 100; ++i) {
      PumpMain();
      if (WaitWorker(100)) {
        ended = true;
        break;
      }
      terminal()->Cancel();
    }
    if (!ended) {
      // The worker cannot be stopped; the program ends without it.
      PostNotify(COMMNOTIFY_SERVE_ENDED, QKCOMM_CANCELED);
      MarkAbandoned();
    }
  }
  terminal()->Disconnect(1);
}

void ClientHost::WorkerMain() {
  // Zeroed first, so a short read leaves the rest of the parameter block zero.
  uint8_t block[QKCOMM_Param::kSize] = {};
  channel()->Lock();
  channel()->Recv(reinterpret_cast<char*>(block), sizeof block, 0);
  channel()->Unlock();
  ApplyParam(block);
  pending_.store(0);

  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  while (running_.load()) {
    long last_timeout = kDefaultRequestTimeout;
    RunBurst(&last_timeout);
    if (!running_.load()) break;
    // An idle, connected host keeps the link open between requests.
    if (status().IsConnect() != 0) KeepAlive(last_timeout);

    qk::Message m;
    // Blocks only when no wake-up is pending; a 0 from GetMessage ends the worker. The drain below
    // then empties the queue, stopping at WM_QUIT, and the wake-up count starts again from zero.
    if (pending_.load() == 0 && q.GetMessage(&m) == 0) break;
    bool quit = false;
    while (!quit && q.PeekMessage(&m)) quit = m.message == qk::WM_QUIT;
    if (quit) break;
    pending_.store(0);
  }
}

// A request in the buffer is a 2-byte little-endian id (bytes 34 12 give 0x1234), the message
// body, then a 4-byte little-endian timeout. An unknown id skips 2 bytes, and a body that fails to
// read drops everything buffered.
void ClientHost::RunBurst(long* last_timeout) {
  ML_Memory* ch = channel();
  int budget = kPollBudget;
  while (running_.load()) {
    ch->Lock();
    // The buffer is refilled only when it is empty, so bytes left after the last request are
    // parsed first.
    if (len_ == 0 && ch->HasRecvData()) {
      long n = ch->Recv(reinterpret_cast<char*>(buf_.data()), static_cast<long>(buf_.size()), 0);
      if (n > 0) len_ = static_cast<std::size_t>(n);
    }
    if (len_ < 2) {
      ch->Unlock();
      len_ = 0;  // a lone byte is no request
      if (--budget < 0) return;
      if (!WaitForWakeUp(kEmptyPollMs)) return;
      continue;
    }
    const uint16_t id = static_cast<uint16_t>(buf_[0] | (buf_[1] << 8));
    CMessage* msg = MessageFactory::CreateMessage(id);
    if (msg == nullptr) {
      ch->Unlock();
      std::memmove(buf_.data(), buf_.data() + 2, len_ - 2);
      len_ -= 2;
      continue;
    }
    executing_.store(true);
    const bool have_block = status().Exists();
    // While a request runs, the status connect value is raised by kStateBusy so that readers see
    // the host as busy.
    if (have_block) status().IsConnect(static_cast<uint16_t>(status().IsConnect() + kStateBusy));
    WireReader in(buf_.data() + 2, len_ - 2);
    const bool read = msg->Deserialize(in);
    // What the message read, not what it would write: a file request fills
    // a missing name from the other one.
    const long size = read ? static_cast<long>(2 + in.pos()) : 0;
    if (!read || size < 2 || static_cast<std::size_t>(size) > len_) {
      ch->Unlock();
      DebugOut("remain minus\r\n");
      MessageFactory::ReleaseMessage(msg);
      executing_.store(false);
      if (have_block) status().IsConnect(client_->IsConnect() ? kStateClientConnected : kStateNone);
      len_ = 0;
      return;
    }
    std::memmove(buf_.data(), buf_.data() + size, len_ - static_cast<std::size_t>(size));
    len_ -= static_cast<std::size_t>(size);
    // The timeout can arrive in a later channel chunk, so one extra read is made when fewer than 4
    // bytes remain.
    if (len_ < 4 && ch->HasRecvData()) {
      long n = ch->Recv(reinterpret_cast<char*>(buf_.data() + len_), static_cast<long>(buf_.size() - len_), 0);
      if (n > 0) len_ += static_cast<std::size_t>(n);
    }
    long timeout = kDefaultRequestTimeout;
    // Bytes 1E 00 00 00 give 30. With fewer than 4 bytes the default is used, and the leftover
    // bytes stay to start the next request.
    if (len_ >= 4) {
      timeout = static_cast<long>(uint32_t(buf_[0]) | uint32_t(buf_[1]) << 8 | uint32_t(buf_[2]) << 16 |
                                  uint32_t(buf_[3]) << 24);
      std::memmove(buf_.data(), buf_.data() + 4, len_ - 4);
      len_ -= 4;
    } else {
      DebugOut("remain short\r\n");
    }
    // The channel is unlocked before the request executes, so it stays usable while a long request
    // runs.
    ch->Unlock();

    char text[64];
    std::snprintf(text, sizeof text, "mess[%04x](%ld)...", id, timeout);
    DebugOut(text);

    QKCOMM_RESULT r = QKCOMM_OTHER;
    uint32_t code = COMMNOTIFY_REQUEST_DONE;
    if (msg->IsRequest()) {
      CRequest* req = static_cast<CRequest*>(msg);
      code = static_cast<uint32_t>(req->NotifyCode());
      // Reset before Execute, because the client counts the records it finds into find_count_.
      if (id == MSG_REQ_FIND_FILE) find_count_ = 0;
      r = req->Execute(client_, timeout);
    }
    MessageFactory::ReleaseMessage(msg);
    // A started transfer runs to its end here.
    if (r == QKCOMM_WOULDBLOCK) r = client_->GetResult();
    executing_.store(false);

    status().SetTermID(client_->GetRemoteID());
    status().SetVersionInfo(&client_->GetRemoteVersionInfo());
    status().IsConnect(client_->IsConnect() ? kStateClientConnected : kStateNone);
    if (id == MSG_REQ_FIND_FILE) {
      // Only as many records as the shared status can hold are copied.
      const uint32_t count = std::min<uint32_t>(find_count_, SharedMemory::kMaxFileInfo);
      for (uint32_t i = 0; i < count; ++i) status().SetFileInfo(i, find_records_[i]);
      status().SetFileCount(count);
    }
    Report(code, r);

    std::snprintf(text, sizeof text, "ret=%d", r);
    DebugOut(text);
    RunOnMain([](ProgressDialog& d) { d.Hide(); });
    *last_timeout = timeout;
    // A cancelled request ends the burst, so the worker loop can check running_ before anything
    // else runs.
    if (r == QKCOMM_CANCELED) return;
  }
}

// Waits up to ms, then drains the queue, counting down pending_ for each wake-up; WM_QUIT is only
// peeked, not removed, so WorkerMain still sees it, and a false return ends the burst.
bool ClientHost::WaitForWakeUp(int64_t ms) {
  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  q.WaitMessage(ms);
  qk::Message m;
  while (q.PeekMessage(&m, false)) {
    if (m.message == qk::WM_QUIT) return false;  // left for the worker's loop
    q.PeekMessage(&m);
    if (m.message == kWakeWorker && pending_.load() > 0) --pending_;
  }
  return true;
}

void ClientHost::Report(uint32_t code, QKCOMM_RESULT result) {
  // With a notify window, keep-alive results are not posted, and a successful find-file posts the
  // file count instead of the result; without one, the result goes back through the channel as 4
  // little-endian bytes.
  if (HasNotifyWindow()) {
    if (code == COMMNOTIFY_KEEPALIVE_DONE) return;
    int64_t value = result;
    if (code == COMMNOTIFY_FINDFILE_DONE && result == QKCOMM_OK) value = status().GetFileCount();
    PostNotify(code, value);
    return;
  }
  const uint32_t v = static_cast<uint32_t>(result);
  const uint8_t word[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  channel()->Lock();
  channel()->Send(reinterpret_cast<const char*>(word), 4, 0);
  channel()->Unlock();
}

void ClientHost::KeepAlive(long timeout) {
  ConDisconnect keep;
  QKCOMM_RESULT r = keep.Execute(client_, timeout);
  // A timeout or a network failure drops the link; QKCOMM_OTHER only resets the client's sequence;
  // the status is updated in every case.
  if (r == QKCOMM_TIMEOUT || r == QKCOMM_NETDOWN) {
    client_->Disconnect(5);
  } else if (r == QKCOMM_OTHER) {
    client_->ResetSequence();
  }
  status().IsConnect(client_->IsConnect() ? kStateClientConnected : kStateNone);
}
