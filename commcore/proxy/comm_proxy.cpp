/*
 * Carries out terminal requests through a separate host process. CreateApp spawns the client or
 * server host program, waits for its window, opens a shared-memory channel to it and sends the
 * parameter block. SendMess then writes each request and its timeout word into that channel and
 * wakes the host with WM_HOST_EXECUTE. It either returns WOULDBLOCK when a notify window is set,
 * or waits for a 4-byte result. call_mu_ serializes calls that change the host, and a nonzero
 * hwnd_ marks a live host. TerminateApp, ReleaseHost and ReleaseEndedHost stop, kill and reap the
 * host and remove its shared objects. status_ is the host's status block, which supplies the
 * connection state, terminal id, version and file list.
 */
#include "commcore/proxy/comm_proxy.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "commcore/comm_context.h"
#include "commcore/fileservice/file_lib.h"
#include "commcore/message/connect_messages.h"
#include "commcore/message/file_messages.h"
#include "commcore/message/message_factory.h"
#include "commcore/proxy/dmy_window.h"
#include "commcore/transport/host_messages.h"
#include "commcore/transport/ml_factory.h"
#include "commcore/transport/ml_memory.h"
#include "commcore/transport/port_string.h"
#include "platform/message_window.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread_queue.h"
#include "platform/tick.h"

namespace {

// Guards g_program_folder, which SetProgramFolder and ProgramFolder may use from different
// threads.
std::mutex g_folder_mu;
std::string g_program_folder;
// Zero or negative means TerminateApp computes its own close limit from the timeout.
std::atomic<int64_t> g_close_limit_ms{0};

// How long SendMess waits for a result before it wakes the host again.
constexpr int64_t kResultRoundMs = 5000;

void SleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Time-out of a put or get: compression for 1000 and more, a temporary
// archive between 1000 and 1100 (exclusive).
long SplitTimeout(long t, bool* archive) {
  *archive = t > 1000 && t < 1100;
  // For example, 1050 sets archive and gives 50, 1200 gives 200 without an archive, 1000 gives 0
  // without an archive, and 999 stays 999.
  return t >= 1000 ? t - 1000 : t;
}

// The two names compared after skipping a leading "2:" on each.
bool SameTerminalName(const char* a, const char* b) {
  if (std::strncmp(a, "2:", 2) == 0) a += 2;
  if (std::strncmp(b, "2:", 2) == 0) b += 2;
  // At most 260 characters are compared, so "2:A.TXT" and "A.TXT" count as the same name.
  return std::strncmp(a, b, 260) == 0;
}

// The log-drive name goes in front of the file-name part of the local path.
std::string LogDriveLocalName(int drive, const char* local) {
  std::string path = local ? local : "";
  std::size_t slash = path.rfind('/');
  // For example, "/a/b/x.log" splits into folder "/a/b/" and file "x.log"; a path without a slash
  // has an empty folder and is all file.
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + LogFileLocalName(drive, file.c_str());
}

}  // namespace

std::string TempArchiveName(const char* kind, uint32_t thread_id, uint32_t tick_ms) {
  // Signed fields, as the name has always been written: past 2^31 ms the
  // tick part is negative.
  char name[64];
  // For example, kind "Put", thread 7 and tick 1234 give "_tmp_Put_00000007_00001234.zip".
  std::snprintf(name, sizeof name, "_tmp_%s_%08d_%08d.zip", kind, static_cast<int32_t>(thread_id),
                static_cast<int32_t>(tick_ms));
  return name;
}

CommProxy::CommProxy(const QKCOMM_HTInfo* info, const QKCOMM_Param* param, const char*) {
  // A null info or param leaves the member at its default; the third argument is not used.
  if (info) info_ = *info;
  if (param) param_ = *param;
  CommTerm::SetML(nullptr, nullptr);
}

CommProxy::~CommProxy() {
  // Stops any host the caller left running; the calls after it find nothing left to close when
  // TerminateApp has already done so.
  TerminateApp(10);
  CloseChannel();
  status_.Close();
}

void CommProxy::SetProgramFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folder_mu);
  g_program_folder = folder;
}

std::string CommProxy::ProgramFolder() {
  {
    std::lock_guard<std::mutex> lock(g_folder_mu);
    // The copy is taken under the lock; without an override, the platform's program folder is
    // used.
    if (!g_program_folder.empty()) return g_program_folder;
  }
  return qk::paths::ProgramFolder();
}

void CommProxy::SetCloseAnswerLimitForTest(int64_t ms) { g_close_limit_ms.store(ms); }

// 0 when no host process is held.
int CommProxy::HostPid() const { return process_ ? process_->pid() : 0; }

void CommProxy::CreateCmdLine(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  std::string s = BuildPortString(info_);
  // Copies at most size-1 bytes and always terminates the buffer: with size 5 and "abcdefg", it
  // writes "abcd" and a NUL.
  std::size_t n = std::min<std::size_t>(s.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, s.data(), n);
  buffer[n] = '\0';
}

// ---------------------------------------------------------------- host launch

QKCOMM_RESULT CommProxy::CreateApp(int server, unsigned long timeout_s, int listen_flag) {
  std::lock_guard<std::recursive_mutex> call(call_mu_);
  // Any earlier host is stopped first, so that one proxy never drives two hosts.
  TerminateApp(timeout_s);
  {
    // The proxy holds no received messages: its reset must not free the
    // message slots of whatever else runs in the caller's process.
    CommContext own;
    CommContext::Scope scope(own);
    Initialize();
  }

  const std::string port = BuildPortString(info_);
  // The server flag chooses both the program and the channel name letter; the port string is the
  // host's only argument.
  const std::string program = qk::paths::Join(ProgramFolder(), server ? kServerHostProgram : kClientHostProgram);
  host_channel_ = ChannelName(port, server ? 'S' : 'C');
  process_ = qk::Process::SpawnPath(program, {port});
  if (!process_) return QKCOMM_OTHER;
  const pid_t pid = process_->pid();

  QKCOMM_ChannelInfo chan{};
  chan.info.kind = QKPORT_MEMORY;
  SetText(chan.channel, host_channel_);

  const int64_t wait_ms = static_cast<int64_t>(timeout_s) * 1000;
  // timeout_s is in seconds, so 10 waits up to 10000 ms for the host to create its window.
  uint32_t hwnd = qk::WaitForProcessWindow(pid, DmyWindow::kClassName, wait_ms);
  if (hwnd != 0) {
    hwnd_.store(hwnd);
    MiddleLayer* ml = ML_Factory::Create(&chan);
    // Only a memory channel is usable here; any other middle layer the factory returns is released
    // at once.
    channel_ = dynamic_cast<ML_Memory*>(ml);
    if (ml != nullptr && channel_ == nullptr) ML_Factory::Release(ml);
    if (channel_ != nullptr) {
      ml_ = channel_;
      status_.OpenForClient(static_cast<uint32_t>(pid));
      status_.SetLogCustomInfo(log_option_);
      if (channel_->Connect(1) == 0) {
        ForceMaxSendSize(channel_->GetMaxSendSize());
        uint8_t block[QKCOMM_Param::kSize + 4];
        // The block is the encoded parameters, followed only for a server host by the listen flag
        // as four little-endian bytes; for example, flag 1 appends 01 00 00 00.
        EncodeRecord(param_, block);
        std::size_t n = QKCOMM_Param::kSize;
        if (server) {
          const uint32_t flag = static_cast<uint32_t>(listen_flag);
          for (int i = 0; i < 4; ++i) block[n++] = static_cast<uint8_t>(flag >> (8 * i));
        }
        channel_->Lock();
        long sent = channel_->Send(reinterpret_cast<const char*>(block), static_cast<long>(n), 0);
        channel_->Unlock();
        if (sent == static_cast<long>(n)) {
          // Asks the host to start once a second, up to timeout_s times, and stops early when the
          // process has exited; with a timeout of 0 nothing is asked and the host is terminated.
          for (unsigned long i = 0; i < timeout_s; ++i) {
            if (qk::SendMessage(hwnd, WM_HOST_START, 0, 0) == kHostStartAnswer) return QKCOMM_OK;
            if (!process_->IsRunning()) break;
            if (i + 1 < timeout_s) SleepMs(1000);
          }
        }
      }
    }
    // Any failure after the window appeared stops the host and reports QKCOMM_OTHER.
    TerminateApp(timeout_s);
    return QKCOMM_OTHER;
  }

  // The host ended early or never became ready: its own start-up code, if
  // it gave one.
  for (unsigned long i = 0; i < timeout_s && process_->IsRunning(); ++i) {
    process_->Terminate(QKCOMM_OTHER);
    WaitHostEnded(1000);
  }
  if (process_->IsRunning()) process_->Terminate(QKCOMM_OTHER);  // never leave it behind
  WaitHostEnded(5000);
  // The host is reaped here to read its exit status; only a status that converts into the result
  // range from QKCOMM_NOTINITIALISED to QKCOMM_OTHER is returned as the result.
  std::optional<int> code = ReleaseHost();
  hwnd_.store(0);
  if (code) {
    int32_t r = qk::ExitStatusToResult(*code);
    if (r <= QKCOMM_OTHER && r >= QKCOMM_NOTINITIALISED) return r;
  }
  return QKCOMM_OTHER;
}

QKCOMM_RESULT CommProxy::TerminateApp(unsigned long timeout_s) {
  std::lock_guard<std::recursive_mutex> call(call_mu_);
  const uint32_t hwnd = hwnd_.load();
  // Without a live host there is nothing to close and no state is cleared.
  if (hwnd == 0) return QKCOMM_NOTCONNECT;

  if (process_) {
    // The host answers WM_CLOSE only after its worker stopped; one that never
    // answers is killed, which ends the send.
    int64_t limit = g_close_limit_ms.load();
    // The default limit is 12 s plus the timeout, so a timeout of 10 s gives 22000 ms.
    if (limit <= 0) limit = 12000 + static_cast<int64_t>(timeout_s) * 1000;
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    qk::Process* proc = process_.get();
    // The watchdog uses locals by reference, so it must be joined before they leave scope;
    // answered is set under mu so that the wait cannot miss it.
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, std::chrono::milliseconds(limit), [&] { return answered; })) {
        proc->Terminate(0);
      }
    });
    qk::SendMessage(hwnd, qk::WM_CLOSE, 0, 0);
    {
      std::lock_guard<std::mutex> lock(mu);
      answered = true;
    }
    cv.notify_all();
    watchdog.join();

    // Waits for a normal exit first, then kills the host and waits one second per try for up to
    // timeout_s tries, then makes a last kill with a 5 s wait.
    if (!WaitHostEnded(static_cast<int64_t>(timeout_s) * 1000)) process_->Terminate(0);
    for (unsigned long i = 0; i < timeout_s && !WaitHostEnded(0); ++i) {
      process_->Terminate(0);
      WaitHostEnded(1000);
    }
    if (!WaitHostEnded(0)) {
      process_->Terminate(0);
      WaitHostEnded(5000);
    }
  }
  // hwnd_ is cleared before the channel is closed, so SendMess and Cancel stop using this host.
  hwnd_.store(0);
  status_.Close();
  CloseChannel();
  ReleaseHost();
  return QKCOMM_OK;
}

bool CommProxy::WaitHostEnded(int64_t ms) {
  if (!process_) return true;
  pollfd p{process_->pidfd(), POLLIN, 0};
  if (p.fd < 0) return !process_->IsRunning();
  // A negative ms counts as 0, and 0 makes the call a plain check that does not wait.
  const uint64_t deadline = qk::MonotonicMs() + static_cast<uint64_t>(ms < 0 ? 0 : ms);
  for (;;) {
    int left = static_cast<int>(deadline > qk::MonotonicMs() ? deadline - qk::MonotonicMs() : 0);
    // A process's pidfd becomes readable when the process exits; poll is given the time left, so a
    // retry after EINTR keeps the same deadline.
    int r = ::poll(&p, 1, left);
    if (r > 0) return true;
    if (r == 0) return false;
    // Any other poll error falls back to asking the process directly.
    if (errno != EINTR) return !process_->IsRunning();
  }
}

std::optional<int> CommProxy::ReleaseHost() {
  if (!process_) return std::nullopt;
  if (WaitHostEnded(0)) {
    // Before the reap, so the pid cannot be reused yet: a later process with
    // the same pid must be able to make its own block. A host killed before
    // it could close its objects leaves them to us; the channel stays when a
    // newer host of the same port (another caller's) already holds it.
    SharedMemory::RemoveForHost(static_cast<uint32_t>(process_->pid()));
    ML_Memory::RemoveIfUnused(host_channel_.c_str());
  }
  // Wait(0) reaps the host and gives its exit code, if there is one; process_ is dropped either
  // way.
  std::optional<int> code = process_->Wait(0);
  process_.reset();
  return code;
}

// True only for a host that was started and has since exited while the proxy still counts it as
// live.
bool CommProxy::HostEnded() { return hwnd_.load() != 0 && process_ && WaitHostEnded(0); }

bool CommProxy::ReleaseEndedHost() {
  hwnd_.store(0);
  status_.Close();
  CloseChannel();
  std::optional<int> code = ReleaseHost();
  // A host that ended by itself (0, or 1 when it found its caller gone) has
  // reported its own end; a killed or crashed one has not.
  const bool ended_by_itself = code && (*code == 0 || *code == 1);
  // Returns whether the caller should post the end notice: only when a notify window is set and
  // the host did not end by itself.
  return param_.notify_window != 0 && !ended_by_itself;
}

void CommProxy::TellHostGone() {
  // A post to another process waits while its queue is full (the process
  // may be stopped): never under call_mu_.
  qk::PostMessage(param_.notify_window, param_.notify_message, COMMNOTIFY_SERVE_ENDED,
                  static_cast<uint64_t>(static_cast<int64_t>(QKCOMM_NETDOWN)));
}

void CommProxy::CloseChannel() {
  if (channel_ != nullptr) {
    channel_->Disconnect(1);
    ML_Factory::Release(channel_);
  }
  // ml_ points to the same channel, so both are cleared together.
  channel_ = nullptr;
  ml_ = nullptr;
}

// ------------------------------------------------------------------ queries

void CommProxy::GetInfo(QKCOMM_HTInfo* info, QKCOMM_Param* param, int live) {
  if (param) *param = param_;
  if (info) {
    *info = info_;
    // The id comes from the host's status block only when connected or when the caller asks for
    // the live value; otherwise it is the one the proxy was given.
    if (IsConnect() != 0 || live) info->id = status_.GetTermID();
  }
}

void CommProxy::GetInfo(QKCOMM_HTInfo2* info, QKCOMM_Param* param, int live) {
  if (param) *param = param_;
  if (info) {
    info->info = info_;
    if (IsConnect() != 0 || live) {
      info->info.id = status_.GetTermID();
      status_.GetVersionInfo(&info->version);  // copied under the block's lock
    }
  }
}

int CommProxy::IsConnect() {
  // try_to_lock keeps this call from blocking behind a long request on another thread; in that
  // case only the status block is read.
  std::unique_lock<std::recursive_mutex> call(call_mu_, std::try_to_lock);
  if (call.owns_lock() && HostEnded()) {
    const bool tell = ReleaseEndedHost();
    // The lock is released before the post, as TellHostGone requires.
    call.unlock();
    if (tell) TellHostGone();
    return 0;
  }
  return status_.IsConnect();
}

QKCOMM_RESULT CommProxy::SetLogFileOption(uint32_t option) {
  log_option_ = option;
  status_.SetLogCustomInfo(option);
  return QKCOMM_OK;
}

// ------------------------------------------------------------------ requests

bool CommProxy::ReadResult(int64_t ms, int32_t* result) {
  const uint64_t deadline = qk::MonotonicMs() + static_cast<uint64_t>(ms);
  for (;;) {
    channel_->Lock();
    if (channel_->HasRecvData()) {
      uint8_t b[4] = {0, 0, 0, 0};
      // The lock is held across the check and the read; a short read is retried from the top.
      long n = channel_->Recv(reinterpret_cast<char*>(b), 4, 0);
      channel_->Unlock();
      if (n == 4) {
        *result = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                       uint32_t(b[3]) << 24);
        return true;
      }
      continue;
    }
    channel_->Unlock();
    const uint64_t now = qk::MonotonicMs();
    if (now >= deadline) return false;
    // The host's Send wakes this wait the moment its result is there.
    channel_->WaitRecvData(static_cast<int64_t>(deadline - now));
  }
}

QKCOMM_RESULT CommProxy::SendMess(CMessage* message, long t) {
  std::unique_lock<std::recursive_mutex> call(call_mu_);
  const uint32_t hwnd = hwnd_.load();
  if (hwnd == 0 || channel_ == nullptr) return QKCOMM_NOTCONNECT;

  channel_->Lock();
  // Stale results of earlier asynchronous calls.
  char stale[4];
  // Results of earlier calls that were never read are drained here, so that the read below takes
  // only this request's answer.
  while (channel_->HasRecvData() && channel_->Recv(stale, sizeof stale, 0) > 0) {
  }
  // The send length is saved so that a failed write can be undone.
  const uint32_t before = channel_->GetSendLength();
  SetTimeout(t);
  QKCOMM_RESULT r = CommTerm::SendMess(message);
  if (r == QKCOMM_OK) {
    // The host receives the timeout as four little-endian bytes after the message; for example, 50
    // gives 32 00 00 00.
    const uint32_t tw = static_cast<uint32_t>(t);
    const uint8_t word[4] = {uint8_t(tw), uint8_t(tw >> 8), uint8_t(tw >> 16), uint8_t(tw >> 24)};
    if (channel_->Send(reinterpret_cast<const char*>(word), 4, 0) != 4) r = QKCOMM_NETDOWN;
  }
  if (r != QKCOMM_OK) {
    // Take the half-written request out again, so the host never reads it.
    channel_->RestoreSendLength(before);
    channel_->Unlock();
    return QKCOMM_NETDOWN;
  }
  channel_->Unlock();
  qk::SendMessage(hwnd, WM_HOST_EXECUTE, 0, 0);

  // With a notify window the call is asynchronous: its result arrives later and is drained by the
  // next call.
  if (param_.notify_window != 0) return QKCOMM_WOULDBLOCK;

  int32_t result = 0;
  if (ReadResult(kResultRoundMs, &result)) return result;
  // While the host runs, it is woken again every 5 s, now with the timeout, until a result comes.
  while (process_ && process_->IsRunning()) {
    qk::SendMessage(hwnd, WM_HOST_EXECUTE, 0, static_cast<uint64_t>(t));
    if (ReadResult(kResultRoundMs, &result)) return result;
  }
  // A host that has gone is released under the lock, but the end notice is posted only after the
  // lock is released.
  const bool tell = HostEnded() && ReleaseEndedHost();
  call.unlock();
  if (tell) TellHostGone();
  return QKCOMM_NETDOWN;
}

QKCOMM_RESULT CommProxy::Connect(long t) {
  // t is used as seconds for starting the host and is passed unchanged as the request timeout.
  QKCOMM_RESULT r = CreateApp(0, static_cast<unsigned long>(t));
  if (r != QKCOMM_OK) return r;
  ReqConnect req;
  req.requester_id = 0;
  req.wanted_id = info_.id;
  req.SetProtocolVersion(ReqConnect::kProtocol512);
  r = SendMess(&req, t);
  // A failed connect does not leave the host running; WOULDBLOCK keeps it running for the pending
  // answer.
  if (r != QKCOMM_OK && r != QKCOMM_WOULDBLOCK) TerminateApp(static_cast<unsigned long>(t));
  return r;
}

QKCOMM_RESULT CommProxy::Discovery(long t, int flags) {
  QKCOMM_RESULT r = CreateApp(0, static_cast<unsigned long>(t));
  if (r != QKCOMM_OK) return r;
  std::unique_ptr<ReqDiscovery> req;
  // Bit 0 of flags chooses the second form of the request.
  if (flags & 1) {
    req = std::make_unique<ReqDiscovery2>();
  } else {
    req = std::make_unique<ReqDiscovery>();
  }
  req->requester_id = 0;
  req->wanted_id = info_.id;
  req->SetProtocolVersion(ReqConnect::kProtocol512);
  r = SendMess(req.get(), t);
  if (r != QKCOMM_OK && r != QKCOMM_WOULDBLOCK) TerminateApp(static_cast<unsigned long>(t));
  return r;
}

QKCOMM_RESULT CommProxy::Disconnect(long t) {
  if (IsConnect() == 0) return QKCOMM_NOTCONNECT;
  ReqDisconnect req;
  QKCOMM_RESULT r = SendMess(&req, t);
  // An asynchronous disconnect leaves the host to finish; otherwise the host is stopped, and the
  // stop's result is returned only when the request succeeded.
  if (r == QKCOMM_WOULDBLOCK) return r;
  QKCOMM_RESULT end = TerminateApp(static_cast<unsigned long>(t));
  return r == QKCOMM_OK ? end : r;
}

// A server host gets a fixed 30 s start-up time.
QKCOMM_RESULT CommProxy::Listen(int flag) { return CreateApp(1, 30, flag); }

QKCOMM_RESULT CommProxy::StopListening() { return TerminateApp(30); }

QKCOMM_RESULT CommProxy::StopRemoteServer(QKCOMM_RESULT code, long t) {
  ReqStopServer req(code);
  return SendMess(&req, t);
}

QKCOMM_RESULT CommProxy::PutFile(const char* local, const char* terminal, long t) {
  if (local == nullptr) return QKCOMM_FILENOTFOUND;
  // Names that start with "3:" and are longer than two characters are refused before any request
  // is made.
  if (terminal != nullptr && std::strlen(terminal) > 2 && std::strncmp(terminal, "3:", 2) == 0) {
    return QKCOMM_REFUSED;
  }
  bool archive = false;
  // From here on, t is the time-out without the compression and archive part.
  t = SplitTimeout(t, &archive);
  MacPutFile req;
  SetMString(req.local_name, local);
  SetMString(req.terminal_name, terminal);
  if (archive) {
    req.archive.Set(TempArchiveName("Put", qk::ThreadQueue::CurrentThreadId(), qk::GetTickCount32()));
  }
  return SendMess(&req, t);
}

QKCOMM_RESULT CommProxy::GetFile(const char* terminal, const char* local, long t) {
  if (terminal == nullptr) return QKCOMM_FILENOTFOUND;
  bool archive = false;
  t = SplitTimeout(t, &archive);
  MacGetFile req;
  SetMString(req.terminal_name, terminal);
  const int drive = DriveOfName(terminal);
  // For drives 3 and 4, the local name gets the log-drive form.
  if (drive == 3 || drive == 4) {
    req.local_name.Set(LogDriveLocalName(drive, local));
  } else {
    SetMString(req.local_name, local);
  }
  if (archive) {
    req.archive.Set(TempArchiveName("Get", qk::ThreadQueue::CurrentThreadId(), qk::GetTickCount32()));
  }
  return SendMess(&req, t);
}

QKCOMM_RESULT CommProxy::GetLogFiles(uint8_t selector, long t) {
  ReqGetDriveImage req;
  req.drive = selector;
  return SendMess(&req, t);
}

QKCOMM_RESULT CommProxy::FindFile(int drive, int* count, long t) {
  ReqFindFile req;
  req.drive = drive;
  QKCOMM_RESULT r = SendMess(&req, t);
  // The count comes from the status block after the request completes; an asynchronous call
  // reports 0.
  if (count) *count = r == QKCOMM_WOULDBLOCK ? 0 : static_cast<int>(status_.GetFileCount());
  // Each search restarts FindFileNext from the first entry.
  find_cursor_ = 0;
  find_valid_ = true;
  return r;
}

QKCOMM_RESULT CommProxy::FindFileNext(QKCOMM_FileInfo* out) {
  if (out == nullptr) return QKCOMM_INCOMPLETE;
  if (!find_valid_ || find_cursor_ >= status_.GetFileCount()) return QKCOMM_FILENOTFOUND;
  if (!status_.GetFileInfo(find_cursor_, out)) return QKCOMM_FILENOTFOUND;
  ++find_cursor_;
  return QKCOMM_OK;
}

QKCOMM_RESULT CommProxy::InitializeHT(const QKCOMM_InitInfo* info, long t) {
  if (info == nullptr) return QKCOMM_INCOMPLETE;
  ReqInitializeHT req;
  req.info = *info;
  return SendMess(&req, t);
}

QKCOMM_RESULT CommProxy::RenameFile(const char* old_name, const char* new_name, long t) {
  if (old_name == nullptr || new_name == nullptr) return QKCOMM_INCOMPLETE;
  // Renaming a name to itself, with or without the "2:" prefix, is rejected before any request.
  if (SameTerminalName(old_name, new_name)) return QKCOMM_INCOMPLETE;
  ReqRenameFile req;
  SetMString(req.old_name, old_name);
  SetMString(req.new_name, new_name);
  return SendMess(&req, t);
}

QKCOMM_RESULT CommProxy::RemoveFile(const char* name, long t) {
  if (name == nullptr) return QKCOMM_INCOMPLETE;
  ReqRemoveFile req;
  SetMString(req.name, name);
  return SendMess(&req, t);
}

QKCOMM_RESULT CommProxy::PutDriveImage(uint8_t drive, long t) {
  // Drive 255 sends a clone request instead of a single drive image.
  if (drive == 255) {
    MacClone req;
    return SendMess(&req, t);
  }
  ReqPutDriveImage req;
  req.drive = drive;
  return SendMess(&req, t);
}

QKCOMM_RESULT CommProxy::QuQuery(const QKCOMM_APP_INFO* query, QKCOMM_APP_INFO* answer, long t) {
  if (query == nullptr || answer == nullptr) return QKCOMM_INCOMPLETE;
  ReqQuQuery req;
  req.record = *query;
  return SendMess(&req, t);
}

QKCOMM_RESULT CommProxy::CompressFile(QKCOMM_COMPRESS_INFO* info, uint16_t where, long t) {
  // Place 1 runs on the PC in this process without the host.
  if (where == 1) return CompressOnPc(nullptr, info, NameOrigin::kLocal);
  if (info == nullptr) return QKCOMM_INCOMPLETE;
  ReqCompressFile req;
  req.record = *info;
  return SendMess(&req, t);
}

QKCOMM_RESULT CommProxy::UnCompressFile(QKCOMM_UNCOMPRESS_INFO* info, uint16_t where, long t) {
  if (where == 1) return UnCompressOnPc(nullptr, info, NameOrigin::kLocal);
  if (info == nullptr) return QKCOMM_INCOMPLETE;
  ReqUnCompressFile req;
  req.record = *info;
  return SendMess(&req, t);
}

QKCOMM_RESULT CommProxy::SendMessage(uint32_t a, uint32_t b, uint32_t c, long t) {
  ReqSendMessage req;
  req.value[0] = a;
  req.value[1] = b;
  req.value[2] = c;
  return SendMess(&req, t);
}

QKCOMM_RESULT CommProxy::SendData(uint32_t a, const uint8_t* data, long t) {
  ReqSendData req;
  req.value = a;
  // data must hold at least the block's size; a null data leaves the block as the request built
  // it.
  if (data) std::memcpy(req.block.data(), data, req.block.size());
  return SendMess(&req, t);
}

QKCOMM_RESULT CommProxy::Cancel() {
  const uint32_t hwnd = hwnd_.load();
  // Does not take call_mu_, so it can reach the host while another thread waits in SendMess; with
  // no host there is nothing to cancel.
  if (hwnd == 0) return QKCOMM_OK;
  return static_cast<QKCOMM_RESULT>(qk::SendMessage(hwnd, WM_HOST_CANCEL, 0, 0));
}

QKCOMM_RESULT CommProxy::SocketAccept(int socket) {
  const uint32_t hwnd = hwnd_.load();
  if (hwnd == 0) return QKCOMM_NOTCONNECT;
  // Passes the socket and this process's id to the host; the result is the host's answer.
  QKCOMM_RESULT r = static_cast<QKCOMM_RESULT>(qk::SendMessage(
      hwnd, WM_HOST_SOCKET, static_cast<uint64_t>(socket), static_cast<uint64_t>(::getpid()), socket));
  // The host holds its own copy now.
  if (socket >= 0) ::close(socket);
  return r;
}
