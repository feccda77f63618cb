#include "platform/message_window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/byte_fields.h"
#include "platform/name_lock.h"
#include "platform/tick.h"

namespace qk {
namespace {

// Datagram envelope, little-endian:
//   0 u32 magic, 4 u8 kind, 5 u8 flags, 6..7 zero, 8 u32 hwnd, 12 u32 message,
//   16 u64 wParam, 24 u64 lParam, 32 u64 sequence, 40 i64 result;
//   flags bit 0 in an answer: a window procedure gave the result (clear when
//   the window could not take the message and the result is only 0);
//   an info answer continues with u32 thread id, u16 class length,
//   u16 title length, the class bytes and the title bytes, then u16 session
//   length and the session bytes (absent: no session).
constexpr uint32_t kMagic = 0x31574B51;  // "QKW1"
constexpr size_t kHeader = 48;
constexpr size_t kMaxDatagram = kHeader + 10 + 3 * 65535;
enum Kind : uint8_t { kPost = 1, kSend = 2, kReply = 3, kQuery = 4, kInfo = 5 };
constexpr uint8_t kFlagAnswered = 1;

// Answers and name queries give up on a receive queue that stays full this
// long (see SendDatagramBounded); posts and sends wait for room, pausing
// between tries from 1 ms up to kLongestRoomPauseMs.
constexpr uint64_t kBoundedRetryMs = 500;
constexpr int kLongestRoomPauseMs = 5;
constexpr int kQueryWaitMs = 2000;

struct Envelope {
  uint8_t kind = 0;
  uint32_t hwnd = 0;
  uint32_t message = 0;
  uint64_t wparam = 0;
  uint64_t lparam = 0;
  uint64_t seq = 0;
  int64_t result = 0;
  bool answered = false;  // an answer: the window procedure gave `result`
  uint32_t thread_id = 0;
  std::string class_name;
  std::string title;
  std::string session;
};

void Put64(uint8_t* p, uint64_t v) {
  StoreU32LE(p, static_cast<uint32_t>(v));
  StoreU32LE(p + 4, static_cast<uint32_t>(v >> 32));
}
uint64_t Get64(const uint8_t* p) { return LoadU32LE(p) | (uint64_t(LoadU32LE(p + 4)) << 32); }

std::vector<uint8_t> Encode(const Envelope& e) {
  std::vector<uint8_t> b(kHeader, 0);
  StoreU32LE(&b[0], kMagic);
  b[4] = e.kind;
  b[5] = e.answered ? kFlagAnswered : 0;
  StoreU32LE(&b[8], e.hwnd);
  StoreU32LE(&b[12], e.message);
  Put64(&b[16], e.wparam);
  Put64(&b[24], e.lparam);
  Put64(&b[32], e.seq);
  Put64(&b[40], static_cast<uint64_t>(e.result));
  if (e.kind == kInfo) {
    size_t cl = std::min<size_t>(e.class_name.size(), 65535);
    size_t tl = std::min<size_t>(e.title.size(), 65535);
    b.resize(kHeader + 8);
    StoreU32LE(&b[kHeader], e.thread_id);
    StoreU16LE(&b[kHeader + 4], static_cast<uint16_t>(cl));
    StoreU16LE(&b[kHeader + 6], static_cast<uint16_t>(tl));
    b.insert(b.end(), e.class_name.begin(), e.class_name.begin() + cl);
    b.insert(b.end(), e.title.begin(), e.title.begin() + tl);
    size_t sl = std::min<size_t>(e.session.size(), 65535);
    size_t at = b.size();
    b.resize(at + 2);
    StoreU16LE(&b[at], static_cast<uint16_t>(sl));
    b.insert(b.end(), e.session.begin(), e.session.begin() + sl);
  }
  return b;
}

bool Decode(const uint8_t* p, size_t n, Envelope* e) {
  if (n < kHeader || LoadU32LE(p) != kMagic) return false;
  e->kind = p[4];
  e->answered = (p[5] & kFlagAnswered) != 0;
  e->hwnd = LoadU32LE(p + 8);
  e->message = LoadU32LE(p + 12);
  e->wparam = Get64(p + 16);
  e->lparam = Get64(p + 24);
  e->seq = Get64(p + 32);
  e->result = static_cast<int64_t>(Get64(p + 40));
  if (e->kind == kInfo) {
    if (n < kHeader + 8) return false;
    e->thread_id = LoadU32LE(p + kHeader);
    size_t cl = LoadU16LE(p + kHeader + 4), tl = LoadU16LE(p + kHeader + 6);
    if (n < kHeader + 8 + cl + tl) return false;
    e->class_name.assign(reinterpret_cast<const char*>(p + kHeader + 8), cl);
    e->title.assign(reinterpret_cast<const char*>(p + kHeader + 8 + cl), tl);
    size_t at = kHeader + 8 + cl + tl;
    if (n >= at + 2) {
      size_t sl = LoadU16LE(p + at);
      if (n < at + 2 + sl) return false;
      e->session.assign(reinterpret_cast<const char*>(p + at + 2), sl);
    }
  }
  return true;
}

socklen_t AbstractAddress(const std::string& name, sockaddr_un* sa) {
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  size_t n = std::min(name.size(), sizeof(sa->sun_path) - 1);
  std::memcpy(sa->sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// A datagram socket that sees its senders' credentials, autobound to a unique
// abstract name so answers can come back to it.
int MakeSocket() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
  sa_family_t fam = AF_UNIX;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&fam), sizeof fam) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one datagram (with an optional descriptor) without blocking: 0 when
// the receiver's queue took it, else the errno (EAGAIN: its queue is full;
// ECONNREFUSED or ENOENT: nothing is bound to the address; EPIPE: the
// receiving socket is being closed).
int TrySend(int sock, const sockaddr_un& to, socklen_t to_len, const std::vector<uint8_t>& b,
            int fd) {
  iovec iov{const_cast<uint8_t*>(b.data()), b.size()};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  msghdr mh{};
  mh.msg_name = const_cast<sockaddr_un*>(&to);
  mh.msg_namelen = to_len;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (fd >= 0) {
    std::memset(ctl, 0, sizeof ctl);
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    if (::sendmsg(sock, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// For answers to sends and for name queries: a full queue is retried for
// kBoundedRetryMs, then the datagram is dropped. An answer goes to the socket
// of the one thread that waits for it, which holds nothing but answers to its
// own (nested) sends, so it finds room even while that thread is stopped; a
// query's asker passes over a window that does not answer in time anyway.
// Both are sent by threads that serve all windows of their process (the
// reader, a window's owner answering), which must not hang on one peer.
bool SendDatagramBounded(int sock, const sockaddr_un& to, socklen_t to_len,
                         const std::vector<uint8_t>& b, int fd) {
  const uint64_t start = MonotonicMs();
  for (;;) {
    const int err = TrySend(sock, to, to_len, b, fd);
    if (err == 0) return true;
    if (err != EAGAIN || MonotonicMs() - start > kBoundedRetryMs) return false;
    ::usleep(1000);
  }
}

// One received datagram with its sender, credentials and descriptor.
struct Received {
  Envelope env;
  sockaddr_un from{};
  socklen_t from_len = 0;
  CarriedFd fd;
  pid_t pid = 0;
};

// Reads one datagram. 1: got one from the same user; 0: nothing waiting;
// -1: one was dropped (bad form or another user), try again.
int ReceiveOne(int sock, Received* r) {
  // Room for the largest datagram, left unfilled: only the pages a datagram
  // touches are ever backed by memory.
  static thread_local const std::unique_ptr<uint8_t[]> buf(new uint8_t[kMaxDatagram]);
  iovec iov{buf.get(), kMaxDatagram};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(8 * sizeof(int))];
  msghdr mh{};
  mh.msg_name = &r->from;
  mh.msg_namelen = sizeof r->from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof ctl;
  ssize_t n = ::recvmsg(sock, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return (errno == EINTR) ? -1 : 0;
  // A window socket shut for reading gives 0 once empty; an empty datagram
  // is never a message either, and anything after it wakes the poll again.
  if (n == 0) return 0;
  r->from_len = mh.msg_namelen;
  bool cred_ok = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cr;
      std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
      cred_ok = cr.uid == ::geteuid();
      r->pid = cr.pid;
    } else if (c->cmsg_type == SCM_RIGHTS) {
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (r->fd.get() < 0) {
          r->fd = CarriedFd(fd);
        } else {
          ::close(fd);  // one descriptor per message
        }
      }
    }
  }
  if (!cred_ok || (mh.msg_flags & MSG_TRUNC) ||
      !Decode(buf.get(), static_cast<size_t>(n), &r->env)) {
    r->fd.reset();
    return -1;
  }
  return 1;
}

// ---- windows of this process ----

void AnswerLeftSends(int sock);

struct Rec {
  MessageWindow* obj = nullptr;
  uint32_t hwnd = 0;
  uint32_t owner = 0;
  std::string class_name;
  std::string title;
  std::string session;
  int sock = -1;
  ~Rec() {
    if (sock < 0) return;
    // Nothing more can arrive; a send that arrived but was never read would
    // otherwise leave its sender waiting for an answer for ever.
    ::shutdown(sock, SHUT_RD);
    AnswerLeftSends(sock);
    ::close(sock);
  }
};

struct Registry {
  pid_t pid = ::getpid();
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<Rec>> windows;
  int epoll = -1;
  bool reader_started = false;
  uint32_t next_slot = 1;
  int send_sock = -1;  // posts and answers leave through this one
};

Registry* g_reg = nullptr;
std::mutex g_reg_mu;

// The registry of this process (a forked child starts an empty one; the
// parent's is abandoned since its descriptors are shared).
Registry& Reg() {
  std::lock_guard<std::mutex> lock(g_reg_mu);
  if (!g_reg || g_reg->pid != ::getpid()) {
    g_reg = new Registry;
    g_reg->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    g_reg->send_sock = MakeSocket();
  }
  return *g_reg;
}

std::shared_ptr<Rec> FindRec(uint32_t hwnd) {
  Registry& reg = Reg();
  std::lock_guard<std::mutex> lock(reg.mu);
  auto it = reg.windows.find(hwnd);
  return it == reg.windows.end() ? nullptr : it->second;
}

void Reply(const sockaddr_un& to, socklen_t len, const Envelope& e) {
  if (len == 0) return;
  SendDatagramBounded(Reg().send_sock, to, len, Encode(e), -1);
}

// Reads what is left on a gone window's socket: sends get an answer that
// says nobody took them, posts and queries are dropped.
void AnswerLeftSends(int sock) {
  for (;;) {
    Received r;
    int got = ReceiveOne(sock, &r);
    if (got == 0) return;
    if (got > 0 && r.env.kind == kSend) {
      Envelope a;
      a.kind = kReply;
      a.hwnd = r.env.hwnd;
      a.seq = r.env.seq;
      a.result = 0;
      Reply(r.from, r.from_len, a);
    }
  }
}

// A message as its window's procedure gets it.
Message MakeMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam,
                      CarriedFd fd, uint32_t sender_pid) {
  Message m;
  m.hwnd = hwnd;
  m.message = message;
  m.wparam = wparam;
  m.lparam = lparam;
  m.fd = std::move(fd);
  m.sender_pid = sender_pid;
  return m;
}

// A duplicate of the caller's `fd` to travel with a message (none for -1).
CarriedFd DuplicateFd(int fd) {
  return CarriedFd(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
}

void Deliver(Rec& rec, Received& r) {
  const Envelope& e = r.env;
  switch (e.kind) {
    case kPost: {
      Message m = MakeMessage(rec.hwnd, e.message, e.wparam, e.lparam, std::move(r.fd),
                                static_cast<uint32_t>(r.pid));
      ThreadQueue::WithQueue(rec.owner, [&](ThreadQueue& q) { q.PushPosted(std::move(m)); });
      break;
    }
    case kSend: {
      ThreadQueue::SentItem item;
      item.msg = MakeMessage(rec.hwnd, e.message, e.wparam, e.lparam, std::move(r.fd),
                             static_cast<uint32_t>(r.pid));
      item.reply_to = r.from;
      item.reply_len = r.from_len;
      item.seq = e.seq;
      bool queued = ThreadQueue::WithQueue(rec.owner, [&](ThreadQueue& q) {
        q.PushSent(std::move(item));
      });
      if (!queued) ReplyUntaken(item);
      break;
    }
    case kQuery: {
      Envelope a;
      a.kind = kInfo;
      a.hwnd = rec.hwnd;
      a.seq = e.seq;
      a.thread_id = rec.owner;
      a.class_name = rec.class_name;
      a.title = rec.title;
      a.session = rec.session;
      Reply(r.from, r.from_len, a);
      break;
    }
    default:
      break;
  }
}

void ReaderLoop(Registry* reg) {
  epoll_event evs[16];
  for (;;) {
    int n = ::epoll_wait(reg->epoll, evs, 16, -1);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<Rec> rec;
      {
        std::lock_guard<std::mutex> lock(reg->mu);
        auto it = reg->windows.find(evs[i].data.u32);
        if (it != reg->windows.end()) rec = it->second;
      }
      if (!rec) continue;
      for (;;) {
        Received r;
        int got = ReceiveOne(rec->sock, &r);
        if (got == 0) break;
        if (got > 0) Deliver(*rec, r);
      }
    }
  }
}

// ---- the sending side of one thread ----

// An answer to a send: the result, and whether a window procedure gave it.
struct Answer {
  int64_t result = 0;
  bool answered = false;
};

struct SendState {
  pid_t pid = 0;
  int sock = -1;
  uint64_t seq = 0;
  std::map<uint64_t, Answer> early;  // answers that arrived for an outer wait
};

SendState& ThisThreadSender() {
  static thread_local SendState s;
  if (s.pid != ::getpid()) {
    s = SendState();  // a forked child must not share the parent's socket
    s.pid = ::getpid();
    s.sock = MakeSocket();
  }
  return s;
}

// Reads the answers waiting on the thread's socket into `early`.
void DrainReplies(SendState& s) {
  for (;;) {
    Received r;
    int got = ReceiveOne(s.sock, &r);
    if (got == 0) return;
    if (got > 0 && r.env.kind == kReply) s.early[r.env.seq] = Answer{r.env.result, r.env.answered};
  }
}

std::atomic<int> g_waiting_for_room{0};

// What a sender does besides waiting while a receiver's queue is full.
struct RoomWait {
  ThreadQueue* sent = nullptr;   // handles messages sent to the thread's windows
  SendState* answers = nullptr;  // collects answers to the thread's outer sends
};

// Hands a post or send to window `hwnd` of another process. A full receive
// queue (the receiver's reader is starved or its process stopped) is waited
// out for as long as it takes, with pauses of 1 ms growing to
// kLongestRoomPauseMs. `target` is the pidfd of the window's process, or -1
// to open one on the first wait. True once the datagram is queued; false as
// soon as the window is gone (its address refuses) or its process ended.
bool SendDatagramToWindow(int sock, uint32_t hwnd, const std::vector<uint8_t>& b, int fd,
                          int target, const RoomWait& wait) {
  sockaddr_un sa;
  const socklen_t len = AbstractAddress(WindowAddress(hwnd), &sa);
  int err = TrySend(sock, sa, len, b, fd);
  if (err != EAGAIN) return err == 0;
  CarriedFd own_watch;
  if (target < 0) {
    own_watch = CarriedFd(static_cast<int>(::syscall(SYS_pidfd_open, WindowProcessId(hwnd), 0)));
    if (own_watch.get() < 0 && errno == ESRCH) return false;
    target = own_watch.get();  // without one (out of descriptors) the address still tells
  }
  ++g_waiting_for_room;
  struct Leave {
    ~Leave() { --g_waiting_for_room; }
  } leave;
  int pause = 1;
  for (;;) {
    pollfd p[3];
    nfds_t n = 0;
    p[n++] = {target, POLLIN, 0};  // a negative descriptor is ignored by poll
    const nfds_t sent_at = wait.sent ? n++ : 0;
    if (wait.sent) p[sent_at] = {wait.sent->sent_fd(), POLLIN, 0};
    const nfds_t answers_at = wait.answers ? n++ : 0;
    if (wait.answers) p[answers_at] = {wait.answers->sock, POLLIN, 0};
    if (::poll(p, n, pause) > 0) {
      if (p[0].revents & (POLLIN | POLLHUP)) return false;  // the receiving process ended
      if (wait.sent && (p[sent_at].revents & POLLIN)) wait.sent->ProcessSent();
      if (wait.answers && (p[answers_at].revents & POLLIN)) DrainReplies(*wait.answers);
    }
    pause = std::min(pause * 2, kLongestRoomPauseMs);
    err = TrySend(sock, sa, len, b, fd);
    if (err != EAGAIN) return err == 0;
  }
}

// Takes window `h` out of the registry and the receive loop and kills its
// timers.
void Unregister(uint32_t h, uint32_t owner_tid) {
  Registry& reg = Reg();
  std::shared_ptr<Rec> rec;
  {
    std::lock_guard<std::mutex> lock(reg.mu);
    auto it = reg.windows.find(h);
    if (it != reg.windows.end()) {
      rec = it->second;
      reg.windows.erase(it);
    }
  }
  if (rec) {
    ::epoll_ctl(reg.epoll, EPOLL_CTL_DEL, rec->sock, nullptr);
    // Posts and sends from now on fail at once; what already arrived is
    // answered when the last holder lets the record go.
    ::shutdown(rec->sock, SHUT_RD);
  }
  ThreadQueue::WithQueue(owner_tid, [&](ThreadQueue& q) { q.KillTimersOf(h); });
}

// A window's handle: its process and one of the process's 1023 slots.
uint32_t WindowHandle(uint32_t pid, uint32_t slot) { return (pid << 10) | slot; }

}  // namespace

// ---- public functions ----

std::string WindowAddress(uint32_t hwnd) {
  return "qkwin." + std::to_string(::geteuid()) + "." + std::to_string(hwnd);
}

void ReplySent(const ThreadQueue::SentItem& item, int64_t result) {
  Envelope e;
  e.kind = kReply;
  e.hwnd = item.msg.hwnd;
  e.seq = item.seq;
  e.result = result;
  e.answered = true;
  Reply(item.reply_to, item.reply_len, e);
}

void ReplyUntaken(const ThreadQueue::SentItem& item) {
  Envelope e;
  e.kind = kReply;
  e.hwnd = item.msg.hwnd;
  e.seq = item.seq;
  Reply(item.reply_to, item.reply_len, e);
}

MessageWindow::~MessageWindow() {
  // The derived part is gone: unregister without calling OnMessage.
  if (const uint32_t h = hwnd_.exchange(0); h != 0) Unregister(h, owner_tid_);
}

bool MessageWindow::Create(std::string_view class_name, std::string_view title) {
  if (hwnd_.load() != 0) {
    errno = EEXIST;
    return false;
  }
  ThreadQueue::Current();  // the owner must have a queue before messages come
  Registry& reg = Reg();
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  if (pid >= (1u << 22)) {
    errno = ERANGE;
    return false;
  }
  auto rec = std::make_shared<Rec>();
  rec->obj = this;
  rec->owner = ThreadQueue::CurrentThreadId();
  rec->class_name = std::string(class_name);
  rec->title = std::string(title);
  rec->session = IpcPrefix();
  std::lock_guard<std::mutex> lock(reg.mu);
  for (int tries = 0; tries < 1023 && rec->sock < 0; ++tries) {
    uint32_t slot = reg.next_slot;
    reg.next_slot = reg.next_slot >= 1023 ? 1 : reg.next_slot + 1;
    uint32_t h = WindowHandle(pid, slot);
    if (reg.windows.count(h)) continue;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    sockaddr_un sa;
    socklen_t len = AbstractAddress(WindowAddress(h), &sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      ::close(fd);
      if (errno == EADDRINUSE) continue;
      return false;
    }
    rec->sock = fd;
    rec->hwnd = h;
  }
  if (rec->sock < 0) {
    errno = EMFILE;
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = rec->hwnd;
  if (::epoll_ctl(reg.epoll, EPOLL_CTL_ADD, rec->sock, &ev) != 0) return false;
  reg.windows[rec->hwnd] = rec;
  if (!reg.reader_started) {
    std::thread(ReaderLoop, &reg).detach();
    reg.reader_started = true;
  }
  owner_tid_ = rec->owner;
  hwnd_ = rec->hwnd;
  class_ = rec->class_name;
  title_ = rec->title;
  return true;
}

void MessageWindow::Destroy() {
  if (hwnd_.load() == 0) return;
  Message m;
  m.hwnd = hwnd_.load();
  m.message = WM_DESTROY;
  OnMessage(m);
  if (const uint32_t h = hwnd_.exchange(0); h != 0) Unregister(h, owner_tid_);
}

bool MessageWindow::SetTimer(uint32_t id, uint32_t elapse_ms) {
  const uint32_t h = hwnd_.load();
  if (h == 0) return false;
  bool ok = false;
  ThreadQueue::WithQueue(owner_tid_,
                         [&](ThreadQueue& q) { ok = q.SetTimer(h, id, elapse_ms) != 0; });
  return ok;
}

bool MessageWindow::KillTimer(uint32_t id) {
  const uint32_t h = hwnd_.load();
  bool ok = false;
  ThreadQueue::WithQueue(owner_tid_, [&](ThreadQueue& q) { ok = q.KillTimer(h, id); });
  return ok;
}

int64_t MessageWindow::OnMessage(Message& m) { return DefaultOnMessage(m); }

int64_t MessageWindow::DefaultOnMessage(Message& m) {
  if (m.message == WM_CLOSE && m.hwnd == hwnd_.load()) Destroy();
  return 0;
}

namespace detail {

int64_t DispatchToWindow(Message& m, bool* found) {
  std::shared_ptr<Rec> rec = FindRec(m.hwnd);
  *found = rec && rec->obj;
  if (!*found) return 0;
  return rec->obj->OnMessage(m);
}

bool WindowIsLocal(uint32_t hwnd) { return FindRec(hwnd) != nullptr; }

int WaitingForRoom() { return g_waiting_for_room.load(); }

}  // namespace detail

bool PostMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam, int fd) {
  if (hwnd == 0) {
    ThreadQueue::Current().PushPosted(MakeMessage(0, message, wparam, lparam, DuplicateFd(fd), 0));
    return true;
  }
  // A window of this process takes the message straight into its thread's
  // queue: no socket queue to fill when many threads post at once while
  // the process's reader waits for a processor.
  if (std::shared_ptr<Rec> rec = FindRec(hwnd)) {
    Message m = MakeMessage(hwnd, message, wparam, lparam, DuplicateFd(fd),
                              static_cast<uint32_t>(::getpid()));
    return ThreadQueue::WithQueue(rec->owner, [&](ThreadQueue& q) { q.PushPosted(std::move(m)); });
  }
  Envelope e;
  e.kind = kPost;
  e.hwnd = hwnd;
  e.message = message;
  e.wparam = wparam;
  e.lparam = lparam;
  return SendDatagramToWindow(Reg().send_sock, hwnd, Encode(e), fd, -1, RoomWait{});
}

std::optional<int64_t> SendMessageChecked(uint32_t hwnd, uint32_t message, uint64_t wparam,
                                          uint64_t lparam, int fd) {
  if (hwnd == 0) return std::nullopt;
  if (std::shared_ptr<Rec> rec = FindRec(hwnd);
      rec && rec->owner == ThreadQueue::CurrentThreadId() && rec->obj) {
    Message m = MakeMessage(hwnd, message, wparam, lparam, DuplicateFd(fd),
                            static_cast<uint32_t>(::getpid()));
    return rec->obj->OnMessage(m);
  }
  CarriedFd target(static_cast<int>(::syscall(SYS_pidfd_open, WindowProcessId(hwnd), 0)));
  if (target.get() < 0) return std::nullopt;
  SendState& s = ThisThreadSender();
  if (s.sock < 0) return std::nullopt;
  ThreadQueue& q = ThreadQueue::Current();
  Envelope e;
  e.kind = kSend;
  e.hwnd = hwnd;
  e.message = message;
  e.wparam = wparam;
  e.lparam = lparam;
  e.seq = ++s.seq;
  // The answer to this send, once it came.
  auto take = [&s, &e]() -> std::optional<Answer> {
    auto it = s.early.find(e.seq);
    if (it == s.early.end()) return std::nullopt;
    Answer a = it->second;
    s.early.erase(it);
    return a;
  };
  auto result = [](const Answer& a) -> std::optional<int64_t> {
    if (!a.answered) return std::nullopt;
    return a.result;
  };
  // While it waits for room the thread serves what is sent to its windows,
  // as it does while it waits for the answer: two processes sending to each
  // other never wait on each other.
  if (!SendDatagramToWindow(s.sock, hwnd, Encode(e), fd, target.get(), RoomWait{&q, &s})) {
    return std::nullopt;
  }
  for (;;) {
    DrainReplies(s);
    if (std::optional<Answer> a = take()) return result(*a);
    pollfd p[3] = {{s.sock, POLLIN, 0}, {q.sent_fd(), POLLIN, 0}, {target.get(), POLLIN, 0}};
    int n = ::poll(p, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (p[1].revents & POLLIN) q.ProcessSent();
    if (p[2].revents & POLLIN) {
      // The receiver's process ended; take an answer it sent just before.
      DrainReplies(s);
      if (std::optional<Answer> a = take()) return result(*a);
      return std::nullopt;
    }
  }
}

int64_t SendMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam, int fd) {
  return SendMessageChecked(hwnd, message, wparam, lparam, fd).value_or(0);
}

namespace {

// Asks the window `hwnd` of another process for its names through `sock`
// (a socket of MakeSocket, which a caller may use for many questions).
// nullopt at once when nothing is bound to the window's address, or when no
// answer comes within kQueryWaitMs.
std::optional<WindowInfo> AskWindow(int sock, uint32_t hwnd) {
  Envelope e;
  e.kind = kQuery;
  e.hwnd = hwnd;
  e.seq = 1;
  sockaddr_un sa;
  socklen_t len = AbstractAddress(WindowAddress(hwnd), &sa);
  if (!SendDatagramBounded(sock, sa, len, Encode(e), -1)) return std::nullopt;
  const uint64_t start = MonotonicMs();
  for (;;) {
    Received r;
    int got = ReceiveOne(sock, &r);
    if (got > 0 && r.env.kind == kInfo && r.env.hwnd == hwnd) {
      WindowInfo w;
      w.hwnd = hwnd;
      w.pid = WindowProcessId(hwnd);
      w.thread_id = r.env.thread_id;
      w.class_name = std::move(r.env.class_name);
      w.title = std::move(r.env.title);
      w.session = std::move(r.env.session);
      return w;
    }
    if (got != 0) continue;
    uint64_t spent = MonotonicMs() - start;
    if (spent >= static_cast<uint64_t>(kQueryWaitMs)) return std::nullopt;
    pollfd p{sock, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(kQueryWaitMs - spent));
  }
}

}  // namespace

std::optional<WindowInfo> QueryWindow(uint32_t hwnd) {
  if (hwnd == 0) return std::nullopt;
  if (std::shared_ptr<Rec> rec = FindRec(hwnd)) {
    WindowInfo w;
    w.hwnd = hwnd;
    w.pid = ::getpid();
    w.thread_id = rec->owner;
    w.class_name = rec->class_name;
    w.title = rec->title;
    w.session = rec->session;
    return w;
  }
  CarriedFd sock(MakeSocket());
  if (sock.get() < 0) return std::nullopt;
  return AskWindow(sock.get(), hwnd);
}

bool IsWindow(uint32_t hwnd) { return QueryWindow(hwnd).has_value(); }

namespace {

// The handles of the calling user's windows, in handle order; only those of
// process `pid` unless it is 0. Bound window sockets are listed by the
// kernel; abstract names show with a leading '@'.
std::vector<uint32_t> UserWindowHandles(pid_t pid) {
  const std::string prefix = "@qkwin." + std::to_string(::geteuid()) + ".";
  std::vector<uint32_t> handles;
  std::ifstream in("/proc/net/unix");
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    std::string digits = line.substr(at + prefix.size());
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    unsigned long h = std::stoul(digits);
    if (h == 0 || h > 0xFFFFFFFFul) continue;
    if (pid != 0 && WindowProcessId(static_cast<uint32_t>(h)) != pid) continue;
    handles.push_back(static_cast<uint32_t>(h));
  }
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  return handles;
}

}  // namespace

std::vector<WindowInfo> ProcessWindows(pid_t pid) {
  std::vector<WindowInfo> out;
  if (pid <= 0) return out;
  for (uint32_t h : UserWindowHandles(pid))
    if (auto w = QueryWindow(h)) out.push_back(std::move(*w));
  return out;
}

uint32_t FindWindow(std::string_view class_name, std::string_view title) {
  const std::string session = IpcPrefix();
  for (uint32_t h : UserWindowHandles(0)) {
    auto w = QueryWindow(h);
    if (w && w->class_name == class_name && w->title == title && w->session == session) return h;
  }
  return 0;
}

uint32_t FindProcessWindow(pid_t pid, std::string_view class_name) {
  for (const WindowInfo& w : ProcessWindows(pid))
    if (w.class_name == class_name) return w.hwnd;
  return 0;
}

uint32_t WaitForProcessWindow(pid_t pid, std::string_view class_name, int64_t timeout_ms) {
  CarriedFd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (watch.get() < 0) return 0;
  // A new process's first window takes slot 1: that handle is asked
  // directly (one datagram), after short pauses that grow to 5 ms. The list
  // of all the user's windows (a scan of every socket of the machine) is
  // read only every 200 ms, for a window in another slot.
  constexpr int kLongestPauseMs = 5;
  constexpr uint64_t kScanEveryMs = 200;
  const uint32_t first = WindowHandle(static_cast<uint32_t>(pid), 1);
  CarriedFd ask(MakeSocket());  // one socket for every question of the wait
  const uint64_t start = MonotonicMs();
  uint64_t next_scan = start + kScanEveryMs;
  int pause = 1;
  for (;;) {
    if (std::optional<WindowInfo> w = ask.get() >= 0 ? AskWindow(ask.get(), first) : QueryWindow(first);
        w && w->class_name == class_name) {
      return first;
    }
    const uint64_t now = MonotonicMs();
    if (now >= next_scan) {
      if (uint32_t h = FindProcessWindow(pid, class_name)) return h;
      next_scan = MonotonicMs() + kScanEveryMs;
    }
    uint64_t spent = MonotonicMs() - start;
    if (timeout_ms >= 0 && spent >= static_cast<uint64_t>(timeout_ms)) return 0;
    int slice = pause;
    if (timeout_ms >= 0) slice = static_cast<int>(std::min<uint64_t>(pause, timeout_ms - spent));
    pause = std::min(pause * 2, kLongestPauseMs);
    pollfd p{watch.get(), POLLIN, 0};
    if (::poll(&p, 1, slice) > 0) return 0;  // the process ended
  }
}

}  // namespace qk
