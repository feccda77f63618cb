#pragma once
// A scripted communication library for the sessions and the transfer page
// core, a page that records its replies, a main-view window and a prompter;
// each test thread pumps its own queue with PumpUntil.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commcore/transport/host_messages.h"
#include "platform/message_window.h"
#include "platform/thread_queue.h"
#include "platform/tick.h"
#include "tesseldesk/engine/comm_library.h"
#include "tesseldesk/engine/file_trans_manager.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/term_names.h"
#include "tesseldesk/engine/tests/fake_units.h"

namespace tesseldesk::testing {

// A wireless terminal (port kind 10) on `port`, named by a dotted address
// (which is also its address) or by a terminal name.
inline SCommTarget Wireless(const std::string& name, uint16_t port, int select = 1) {
  SCommTarget t = Target(QKPORT_RF, name);
  t.head.port = port;
  if (!IsTerminalNameText(name)) t.SetAddressText(name);
  t.Select = select;
  return t;
}

inline bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// One library call: the operation, the handle and its arguments as text.
struct CommCall {
  CommCall(std::string o, QKCOMM_HANDLE h = 0, std::string x = "", std::string y = "",
           uint32_t v = 0)
      : op(std::move(o)), handle(h), a(std::move(x)), b(std::move(y)), n(v) {}
  std::string op;
  QKCOMM_HANDLE handle = 0;
  std::string a, b;
  uint32_t n = 0;  // time-out, drive, selector or code
};

class FakeComm : public CommLibrary {
 public:
  // Results of `op` ("Connect", "PutFile", ...), one per call, for the
  // handles of targets on `port` (0: any); when they are used up, `rest`.
  void Script(const std::string& op, std::vector<QKCOMM_RESULT> results,
              QKCOMM_RESULT rest = QKCOMM_OK, uint16_t port = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    Scripted& s = scripts_[Key(op, port)];
    s.results.assign(results.begin(), results.end());
    s.rest = rest;
  }
  // Calls of `op` for the handles of targets on `port` (0: any) wait until
  // Release with the same arguments.
  void Block(const std::string& op, uint16_t port = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    blocked_.insert(Key(op, port));
  }
  void Release(const std::string& op, uint16_t port = 0) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      blocked_.erase(Key(op, port));
    }
    cv_.notify_all();
  }
  // Calls made so far (the session sleeps appear as op "sleep", n = ms).
  std::vector<CommCall> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The calls whose op is one of `ops`, as "op" or "op n" when `with_n`.
  std::vector<std::string> Ops(std::set<std::string> ops = {}, bool with_n = false) {
    std::vector<std::string> out;
    for (const CommCall& c : Calls())
      if (ops.empty() || ops.count(c.op))
        out.push_back(with_n ? c.op + " " + std::to_string(c.n) : c.op);
    return out;
  }
  int Count(const std::string& op) {
    int n = 0;
    for (const CommCall& c : Calls()) n += c.op == op ? 1 : 0;
    return n;
  }
  void Record(const CommCall& c) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(c);
  }
  // The target descriptor and parameter block a handle was made with.
  QKCOMM_HTInfo InfoOf(QKCOMM_HANDLE h) {
    std::lock_guard<std::mutex> lock(mu_);
    return handles_[h].info;
  }
  QKCOMM_Param ParamOf(QKCOMM_HANDLE h) {
    std::lock_guard<std::mutex> lock(mu_);
    return handles_[h].param;
  }

  // Terminal files: GetFile of `name` writes them into the handle's receive
  // folder; a name that is not here is FILENOTFOUND.
  std::map<std::string, std::string> files;
  // The names FindFile of a drive lists, and a count it reports instead
  // (-1: the list's size).
  std::map<int, std::vector<std::string>> drives;
  int find_count = -1;
  // Written into the receive folder by a successful GetLogFiles.
  std::vector<std::string> log_files;
  // Progress records by the address a notification carries.
  std::map<uint32_t, QKCOMM_TransProgress2> progress;
  // The terminal id GetHTInfo reports.
  uint16_t terminal_id = 7;
  // A successful Listen posts this many "listening" notifications to the
  // handle's notify window before it returns, as a server host does.
  int notify_listening = 0;

  QKCOMM_HANDLE CreateHTHandle(QKCOMM_HTInfo* info, QKCOMM_Param* param) override {
    QKCOMM_RESULT r = Take("CreateHTHandle", info->port);
    QKCOMM_HANDLE h = r == QKCOMM_OK ? NextHandle() : 0;
    Record({"CreateHTHandle", h, GetText(info->ipaddr), "", info->kind});
    if (h != 0) {
      std::lock_guard<std::mutex> lock(mu_);
      handles_[h] = Handle{*info, *param, 0, 0};
    }
    return h;
  }
  QKCOMM_RESULT CloseHTHandle(QKCOMM_HANDLE h) override {
    Record({"CloseHTHandle", h});
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end() || it->second.closed) return QKCOMM_NOTINITIALISED;
    it->second.closed = 1;
    it->second.connected = 0;
    return 1;
  }
  QKCOMM_RESULT GetHTInfo(QKCOMM_HANDLE h, QKCOMM_HTInfo* info, QKCOMM_Param* param) override {
    Record({"GetHTInfo", h});
    QKCOMM_RESULT r = Call("GetHTInfo", h);
    if (r != QKCOMM_OK) return r;
    std::lock_guard<std::mutex> lock(mu_);
    if (info) {
      *info = handles_[h].info;
      info->id = terminal_id;
    }
    if (param) *param = handles_[h].param;
    return QKCOMM_OK;
  }
  QKCOMM_RESULT SetLogFileOption(QKCOMM_HANDLE h, uint32_t option) override {
    Record({"SetLogFileOption", h, "", "", option});
    return QKCOMM_OK;
  }
  QKCOMM_RESULT Connect(QKCOMM_HANDLE h, uint32_t t) override {
    Record({"Connect", h, "", "", t});
    QKCOMM_RESULT r = Call("Connect", h);
    // Nobody answers at a pseudo address.
    if (r == QKCOMM_OK && GetText(InfoOf(h).ipaddr).rfind("240.", 0) == 0) r = QKCOMM_NOTFOUND;
    if (r == QKCOMM_OK) SetConnected(h, 1);
    return r;
  }
  QKCOMM_RESULT Disconnect(QKCOMM_HANDLE h, uint32_t t) override {
    Record({"Disconnect", h, "", "", t});
    QKCOMM_RESULT r = Call("Disconnect", h);
    SetConnected(h, 0);
    return r;
  }
  QKCOMM_RESULT IsConnect(QKCOMM_HANDLE h) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handles_.find(h);
    return it == handles_.end() || it->second.closed ? QKCOMM_NOTINITIALISED : it->second.connected;
  }
  QKCOMM_RESULT Cancel(QKCOMM_HANDLE h) override {
    Record({"Cancel", h});
    return QKCOMM_OK;
  }
  QKCOMM_RESULT Listen(QKCOMM_HANDLE h) override {
    Record({"Listen", h});
    const QKCOMM_RESULT r = Call("Listen", h);
    const QKCOMM_Param p = ParamOf(h);
    for (int i = 0; r == QKCOMM_OK && i < notify_listening; ++i)
      qk::PostMessage(p.notify_window, p.notify_message, COMMNOTIFY_LISTENING, 0);
    return r;
  }
  QKCOMM_RESULT StopListening(QKCOMM_HANDLE h) override {
    Record({"StopListening", h});
    return Call("StopListening", h);
  }
  QKCOMM_RESULT PutFile(QKCOMM_HANDLE h, const char* local, const char* term, uint32_t t) override {
    Record({"PutFile", h, local, term, t});
    return Call("PutFile", h);
  }
  QKCOMM_RESULT PutFile_Compress(QKCOMM_HANDLE h, const char* local, const char* term,
                                 uint32_t t) override {
    Record({"PutFile_Compress", h, local, term, t});
    return Call("PutFile", h);
  }
  QKCOMM_RESULT GetFile(QKCOMM_HANDLE h, const char* term, const char* local, uint32_t t) override {
    Record({"GetFile", h, term, local, t});
    return Fetch(h, term, local);
  }
  QKCOMM_RESULT GetFile_Compress(QKCOMM_HANDLE h, const char* term, const char* local,
                                 uint32_t t) override {
    Record({"GetFile_Compress", h, term, local, t});
    return Fetch(h, term, local);
  }
  QKCOMM_RESULT GetLogFiles(QKCOMM_HANDLE h, uint8_t selector, uint32_t t) override {
    Record({"GetLogFiles", h, "", "", selector});
    (void)t;
    QKCOMM_RESULT r = Call("GetLogFiles", h);
    // The files arrive whatever the result says.
    for (const std::string& name : log_files) Write(h, name, "log " + name);
    return r;
  }
  QKCOMM_RESULT FindFile(QKCOMM_HANDLE h, uint8_t drive, int* count, uint32_t t) override {
    Record({"FindFile", h, "", "", drive});
    (void)t;
    QKCOMM_RESULT r = Call("FindFile", h);
    std::lock_guard<std::mutex> lock(mu_);
    const std::vector<std::string>& names = drives[drive];
    cursor_.assign(names.begin(), names.end());
    *count = find_count >= 0 ? find_count : int(cursor_.size());
    return r;
  }
  QKCOMM_RESULT FindFileNext(QKCOMM_HANDLE h, QKCOMM_FileInfo* info) override {
    (void)h;
    std::lock_guard<std::mutex> lock(mu_);
    ++next_calls;
    *info = QKCOMM_FileInfo{};
    if (cursor_.empty()) {
      // More than the terminal has: names of its own making.
      SetText(info->name, "2:F" + std::to_string(next_calls));
      return QKCOMM_OK;
    }
    SetText(info->name, cursor_.front());
    info->size = 1;
    cursor_.pop_front();
    return QKCOMM_OK;
  }
  QKCOMM_RESULT RenameFile(QKCOMM_HANDLE h, const char* a, const char* b, uint32_t t) override {
    Record({"RenameFile", h, a, b, t});
    return Call("RenameFile", h);
  }
  QKCOMM_RESULT RemoveFile(QKCOMM_HANDLE h, const char* name, uint32_t t) override {
    Record({"RemoveFile", h, name, "", t});
    return Call("RemoveFile", h);
  }
  QKCOMM_RESULT StopRemoteServer(QKCOMM_HANDLE h, QKCOMM_RESULT code, uint32_t t) override {
    (void)t;
    Record({"StopRemoteServer", h, "", "", static_cast<uint32_t>(code)});
    return QKCOMM_OK;
  }
  bool ReadTransProgress2(uint32_t address, QKCOMM_TransProgress2* out) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = progress.find(address);
    if (it == progress.end()) return false;
    *out = it->second;
    return true;
  }

  int next_calls = 0;

  void SetFirstHandle(QKCOMM_HANDLE h) {
    std::lock_guard<std::mutex> lock(mu_);
    next_handle_ = h;
  }
  // Every link is lost (IsConnect 0 from now on).
  void DropLinks() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [h, handle] : handles_) handle.connected = 0;
  }

 private:
  struct Scripted {
    std::deque<QKCOMM_RESULT> results;
    QKCOMM_RESULT rest = QKCOMM_OK;
  };
  struct Handle {
    QKCOMM_HTInfo info{};
    QKCOMM_Param param{};
    int connected = 0;
    int closed = 0;
  };
  static std::string Key(const std::string& op, uint16_t port) {
    return op + "@" + std::to_string(port);
  }

  QKCOMM_HANDLE NextHandle() {
    std::lock_guard<std::mutex> lock(mu_);
    return next_handle_++;
  }
  // The scripted result for a call on `port`, waiting while `op` is blocked.
  QKCOMM_RESULT Take(const std::string& op, uint16_t port) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock,
             [&] { return blocked_.count(Key(op, port)) == 0 && blocked_.count(Key(op, 0)) == 0; });
    for (const std::string& key : {Key(op, port), Key(op, 0)}) {
      auto it = scripts_.find(key);
      if (it == scripts_.end()) continue;
      if (it->second.results.empty()) return it->second.rest;
      QKCOMM_RESULT r = it->second.results.front();
      it->second.results.pop_front();
      return r;
    }
    return QKCOMM_OK;
  }
  QKCOMM_RESULT Call(const std::string& op, QKCOMM_HANDLE h) { return Take(op, InfoOf(h).port); }
  void SetConnected(QKCOMM_HANDLE h, int state) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handles_.find(h);
    if (it != handles_.end()) it->second.connected = state;
  }
  void Write(QKCOMM_HANDLE h, const std::string& name, const std::string& bytes) {
    const std::string folder = GetText(ParamOf(h).recv_folder);
    std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
  }
  QKCOMM_RESULT Fetch(QKCOMM_HANDLE h, const std::string& term, const std::string& local) {
    QKCOMM_RESULT r = Call("GetFile", h);
    if (r != QKCOMM_OK) return r;
    std::string bytes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = files.find(term);
      if (it == files.end()) return QKCOMM_FILENOTFOUND;
      bytes = it->second;
    }
    Write(h, local, bytes);
    return QKCOMM_OK;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CommCall> calls_;
  std::map<std::string, Scripted> scripts_;
  std::set<std::string> blocked_;
  std::map<QKCOMM_HANDLE, Handle> handles_;
  std::deque<std::string> cursor_;
  QKCOMM_HANDLE next_handle_ = 100;
};

// Installs a FakeComm, records the sessions' sleeps into its call list
// (sleeping a millisecond per second asked for), and on the way out waits
// for every session thread.
class ScopedFakeComm {
 public:
  ScopedFakeComm() : fake(std::make_shared<FakeComm>()) {
    SetCommLibrary(fake);
    std::weak_ptr<FakeComm> weak = fake;
    SetSessionSleep([weak](uint32_t ms) {
      if (auto f = weak.lock()) f->Record({"sleep", 0, "", "", ms});
      ::usleep(ms);
    });
  }
  ~ScopedFakeComm() {
    CFileTransThread::WaitAllEnded(20000);
    SetSessionSleep(nullptr);
    SetCommLibrary(nullptr);
  }
  ScopedFakeComm(const ScopedFakeComm&) = delete;
  ScopedFakeComm& operator=(const ScopedFakeComm&) = delete;
  std::shared_ptr<FakeComm> fake;
};

// Pumps the calling thread's queue until `done` holds (false after `ms`).
inline bool PumpUntil(const std::function<bool()>& done, int ms = 20000) {
  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  const uint64_t end = qk::MonotonicMs() + static_cast<uint64_t>(ms);
  for (;;) {
    q.PumpPending();
    if (done()) return true;
    if (qk::MonotonicMs() > end) return false;
    q.WaitMessage(20);
  }
}

// The main view: collects the WM_COMM_STATE codes.
class ViewWindow : public qk::MessageWindow {
 public:
  ViewWindow() { Create("ViewWindow", "view"); }
  int64_t OnMessage(qk::Message& m) override {
    if (m.message == WM_COMM_STATE) states.push_back(m.wparam);
    return DefaultOnMessage(m);
  }
  std::vector<uint64_t> states;
};

// A page on the test thread recording the replies and its own messages.
class TestPage : public CFileTransManagerBaseDlg {
 public:
  explicit TestPage(PageHost* host = nullptr) : CFileTransManagerBaseDlg(host) {
    CreatePageWindow("TestPage", "test page");
  }
  int64_t OnMessage(qk::Message& m) override {
    if (m.message >= WM_FT_CONNECT_END && m.message <= WM_FT_QUIT_END && m.message % 2 == 0)
      replies.push_back({m.message, static_cast<int32_t>(m.lparam)});
    if (m.message == WM_FT_TERM_DISCONNECTED || m.message == WM_FT_LISTEN_DISCONNECTED)
      own.push_back(m.message);
    return CFileTransManagerBaseDlg::OnMessage(m);
  }
  // The last result of the first reply `message`, or 1 when none came.
  int ReplyOf(uint32_t message) const {
    for (const auto& [msg, result] : replies)
      if (msg == message) return result;
    return 1;
  }
  int CountOf(uint32_t message) const {
    int n = 0;
    for (const auto& r : replies) n += r.first == message ? 1 : 0;
    return n;
  }
  bool Idle() { return !IsBusy() && CountOf(WM_FT_QUIT_END) > 0; }
  // The executed commands and found files of each EXECUTE_END, taken
  // before the base handler runs (the session may quit after it).
  void OnExecuteEnd(uint64_t id, int result) override {
    if (auto s = FindSession(id)) {
      std::vector<CFileCmd> r;
      s->GetCommandResults(&r);
      results.push_back(r);
      std::vector<FoundFile> f;
      s->GetFileList(&f);
      found.push_back(f);
    }
    CFileTransManagerBaseDlg::OnExecuteEnd(id, result);
  }
  std::vector<std::vector<CFileCmd>> results;
  std::vector<std::vector<FoundFile>> found;
  using CFileTransManagerBaseDlg::OnListenNotify;
  using CFileTransManagerBaseDlg::OnTimer;

  std::vector<std::pair<uint32_t, int>> replies;
  std::vector<uint32_t> own;
};

class RecordingPrompter : public Prompter {
 public:
  int Ask(const std::string& text, unsigned type) override {
    (void)type;
    asked.push_back(text);
    return IDOK;
  }
  std::vector<std::string> asked;
};

}  // namespace tesseldesk::testing
