/*
 * Implements the endpoint's message exchange: SendMess serialises a message into buf_ and hands it
 * to the transport, while WaitMess returns either a message held back from an interrupted send or
 * one that ReceiveMessage reads. ReceiveMessage splits transport reads into messages by their
 * two-byte identifier, keeping bytes past one message in rest_ so that the next loop pass parses
 * them before reading again. Cancel sets cancel_, which the send and receive paths check and which
 * SendMess, WaitMess and KeepAlive clear on return. Initialize and ResetFields clear the
 * per-connection state; GetResult runs and frees the installed transfer machine.
 */
#include "commcore/terminal/comm_term.h"

#include <cstring>

#include "commcore/fileservice/file_lib.h"
#include "commcore/message/message.h"
#include "commcore/message/message_factory.h"
#include "platform/tick.h"

namespace {

constexpr const char kLibName[] = "CommLib ";
constexpr const char kLibVersion[] = "v4.76";
constexpr long kKeepAliveTimeout = 10;

}  // namespace

TransferMachine::~TransferMachine() = default;

CommTerm::CommTerm(MiddleLayer* ml, const char* log_name) {
  std::memset(buf_, 0, sizeof buf_);
  std::memset(rest_, 0, sizeof rest_);
  ml_ = ml;
  log_.Open(log_name);
  ResetFields();
  plugin_.Load();
}

CommTerm::CommTerm() {
  std::memset(buf_, 0, sizeof buf_);
  std::memset(rest_, 0, sizeof rest_);
}

CommTerm::~CommTerm() {
  plugin_.Unload();
  log_.LineFeed();
  log_.Output("~CommTerm");
  log_.Close();
}

void CommTerm::ResetFields() {
  own_id_ = 0;
  remote_id_ = kUnknownId;
  max_size_ = kMaxMessageSize;
  protocol_ = kProtocol512;
  timeout_ = kDefaultTimeout;
  cancel_.store(false);
  rest_len_ = 0;
  held_ = nullptr;
  machine_ = nullptr;
  machine_free_ = nullptr;
  log_custom_ = nullptr;
  remote_version_ = _HTVersionInfo{};
}

void CommTerm::SetML(MiddleLayer* ml, const char* log_name) {
  ml_ = ml;
  log_.Open(log_name);
  ResetFields();
}

void CommTerm::Initialize() {
  own_id_ = 0;
  remote_id_ = kUnknownId;
  max_size_ = kMaxMessageSize;
  protocol_ = kProtocol512;
  timeout_ = kDefaultTimeout;
  cancel_.store(false);
  rest_len_ = 0;
  // A heap message held over would be lost by the slot reset.
  if (held_) MessageFactory::ReleaseMessage(held_);
  held_ = nullptr;
  // The machine is freed only through its slot function; a machine installed without one is just
  // dropped from the slot.
  if (machine_ && machine_free_) machine_free_(machine_);
  machine_ = nullptr;
  machine_free_ = nullptr;
  MessageFactory::Reset();
  if (ml_) ml_->Reset();
  log_.Open();
  log_.Output(kLibName);
  log_.Output(kLibVersion);
  log_.OutputDate();
  log_.Output("init");
}

void CommTerm::NotifyDefaultPath(const std::string& send, const std::string& recv) {
  send_path_ = send;
  recv_path_ = recv;
}

uint16_t CommTerm::SetMaxSendSize(uint16_t n) {
  // Only lowers: with 16384 in force, SetMaxSendSize(4096) gives 4096, and a later
  // SetMaxSendSize(8192) still returns 4096.
  if (n < max_size_) max_size_ = n;
  return max_size_;
}

uint16_t CommTerm::SetProtocolVersion(uint16_t v) {
  if (v < protocol_) protocol_ = v;
  return protocol_;
}

void CommTerm::SetMaxSendSizeFromML() {
  if (ml_) SetMaxSendSize(ml_->GetMaxSendSize());
}

uint16_t CommTerm::GetExpectedBaudRate() { return ml_ ? ml_->GetExpectedBaudRate() : 15; }

void CommTerm::SetTimeInfo(DayTimeInfo& info) const {
  if (set_time_) info = DayTimeNow();
}

uint16_t CommTerm::FileFind(int drive) {
  FileEndpoint ep;
  ep.send_folder = send_path_;
  ep.recv_folder = recv_path_;
  ep.log_option = GetLogCustom();
  FileLib lib;
  return static_cast<uint16_t>(lib.StartFileList(&ep, drive));
}

void CommTerm::Rotate() {
  if (ml_) ml_->Rotate();
}

QKCOMM_RESULT CommTerm::CheckRecv() {
  if (cancel_.load()) return QKCOMM_CANCELED;
  // Pending input is reported as REFUSED, the signal SendMess uses to read the peer's message
  // before sending its own.
  if (ml_ && ml_->HasRecvData()) return QKCOMM_REFUSED;
  return QKCOMM_OK;
}

QKCOMM_RESULT CommTerm::SendMess(CMessage* message, long timeout) {
  // The time-out stays stored and applies to later sends and waits as well.
  timeout_ = timeout;
  return SendMess(message);
}

QKCOMM_RESULT CommTerm::TakePeerMessage(bool only_waiting, bool* idle) {
  *idle = false;
  // A message already held stays the one the next WaitMess returns.
  if (held_) return QKCOMM_OK;
  QKCOMM_RESULT r = QKCOMM_OK;
  CMessage* msg = nullptr;
  Got got = ReceiveMessage(&msg, only_waiting, &r);
  if (got == Got::kIdle) {
    *idle = true;
    return QKCOMM_OK;
  }
  // Only a real message is held; on kFailed r carries the failure and nothing is held.
  if (got == Got::kMessage) held_ = msg;
  return r;
}

QKCOMM_RESULT CommTerm::SendMess(CMessage* message) {
  log_.OutputDate();
  log_.Output("SD:");
  // A dump is formatted only for an open log: a data packet's costs more
  // than sending it.
  if (log_.IsOpen()) log_.Output(message->Dump().c_str());
  message->SetTerm(this);

  QKCOMM_RESULT r = CheckRecv();
  if (r == QKCOMM_REFUSED) {
    log_.Output("RecvInSend");
    bool idle = false;
    // Only keep-alives waiting: consumed, and the send goes ahead.
    if (TakePeerMessage(true, &idle) != QKCOMM_OK) {
      // Any failure while reading the peer's message is reported as NETDOWN, not as its own code.
      r = QKCOMM_NETDOWN;
    } else if (idle) {
      // When only keep-alives were waiting, the send goes ahead unless a cancel arrived meanwhile;
      // when a real message was taken, r stays REFUSED and that message waits for the next
      // WaitMess.
      r = CheckRecv() == QKCOMM_CANCELED ? QKCOMM_CANCELED : QKCOMM_OK;
    }
  }
  if (r == QKCOMM_OK && !ml_) r = QKCOMM_NOTINITIALISED;
  if (r == QKCOMM_OK) {
    // Serialize is bounded by max_size_; 0 means nothing was produced and a negative size is
    // passed on as the result code.
    long size = message->Serialize(buf_, max_size_);
    if (size == 0) {
      log_.Output("Serialize0");
      r = QKCOMM_OTHER;
    } else if (size < 0) {
      log_.Output("SerializeError");
      r = static_cast<QKCOMM_RESULT>(size);
    } else if (cancel_.load()) {
      r = QKCOMM_CANCELED;
    } else {
      log_.Output(static_cast<int>(timeout_));
      log_.Output("..");
      long sent = ml_->Send(reinterpret_cast<const char*>(buf_), size, timeout_);
      if (cancel_.load()) {
        std::memset(buf_, 0, static_cast<std::size_t>(size));
        r = QKCOMM_CANCELED;
      } else if (sent == size) {
        r = QKCOMM_OK;
      } else {
        // A short send maps the transport code; if the transport refused because input arrived,
        // that input is read and held, and r stays REFUSED.
        r = ChangeResultCode(sent);
        if (r == QKCOMM_REFUSED) {
          log_.Output("RecvInSend2");
          bool idle = false;
          if (TakePeerMessage(false, &idle) != QKCOMM_OK) r = QKCOMM_NETDOWN;
        }
      }
    }
  }
  log_.OutputResult(r);
  // Clearing cancel_ on return means one Cancel ends at most the exchange running or the next one.
  cancel_.store(false);
  return r;
}

QKCOMM_RESULT CommTerm::WaitMess(CMessage** out) {
  *out = nullptr;
  log_.OutputDate();
  log_.Output("WT:");
  log_.Output(static_cast<int>(timeout_));
  // A receive fills at most the message size; clearing the whole buffer for
  // every message would cost more than the message itself.
  std::memset(buf_, 0, max_size_ < sizeof buf_ ? max_size_ : sizeof buf_);

  QKCOMM_RESULT r = QKCOMM_OK;
  // A message held by SendMess is returned first, without touching the transport.
  if (held_) {
    log_.Output("TmpData");
    *out = held_;
    held_ = nullptr;
  } else if (!ml_) {
    r = QKCOMM_NOTINITIALISED;
  } else {
    // The result arrives through r; the Got value is not needed because kIdle needs only_waiting.
    ReceiveMessage(out, false, &r);
  }
  log_.OutputResult(r);
  cancel_.store(false);
  return r;
}

CommTerm::Got CommTerm::ReceiveMessage(CMessage** out, bool only_waiting, QKCOMM_RESULT* result) {
  *out = nullptr;
  // The transport waits on its own; this deadline only ends a wait on a
  // transport that answers "nothing yet" (0) without waiting.
  const long seconds = timeout_ < 0 ? 3600 : timeout_;
  // With timeout_ 30 the deadline is 30000 ms from now; a negative timeout_ gives one hour.
  const uint64_t deadline = qk::MonotonicMs() + static_cast<uint64_t>(seconds) * 1000;
  for (;;) {
    long n;
    // Leftover bytes from the previous read are parsed before the transport is read again.
    if (rest_len_ > 0) {
      std::memcpy(buf_, rest_, static_cast<std::size_t>(rest_len_));
      n = rest_len_;
      rest_len_ = 0;
    } else {
      // With only_waiting, an empty transport means everything pending was keep-alives or skipped
      // bytes, so the caller may send.
      if (only_waiting && !ml_->HasRecvData()) return Got::kIdle;
      if (cancel_.load()) {
        *result = QKCOMM_CANCELED;
        return Got::kFailed;
      }
      log_.Output(".");
      n = ml_->Recv(reinterpret_cast<char*>(buf_), max_size_, timeout_);
      if (n < 0) {
        *result = ChangeResultCode(n);
        return Got::kFailed;
      }
      if (n == 0) {
        if (cancel_.load()) {
          *result = QKCOMM_CANCELED;
          return Got::kFailed;
        }
        if (qk::MonotonicMs() >= deadline) {
          *result = QKCOMM_TIMEOUT;
          return Got::kFailed;
        }
        continue;
      }
      if (n > kBufferSize) n = kBufferSize;
    }

    // A single stray byte cannot hold an identifier: dropped.
    if (n < 2) continue;
    // The identifier is little-endian: bytes 0x05 0x01 give 0x0105.
    const uint16_t id = static_cast<uint16_t>(buf_[0] | (buf_[1] << 8));
    // Keep-alives are never built as messages; like unknown identifiers they fall through to the
    // two-byte skip below.
    CMessage* msg = id == MSG_KEEP_ALIVE ? nullptr : MessageFactory::CreateMessage(id);
    if (!msg) {
      if (id != MSG_KEEP_ALIVE) {
        log_.Output("BadID[");
        log_.OutputHex(id);
        log_.Output("]");
      }
      // Skip the two bytes; what follows is processed as the next message.
      if (n > 2) {
        // A 10-byte read with an unknown identifier leaves 8 bytes in rest_, parsed on the next
        // pass starting from their first two bytes.
        std::memcpy(rest_, buf_ + 2, static_cast<std::size_t>(n - 2));
        rest_len_ = n - 2;
      }
      continue;
    }
    // A message built during a cancel goes back to the factory so its slot is not kept.
    if (cancel_.load()) {
      MessageFactory::ReleaseMessage(msg);
      *result = QKCOMM_CANCELED;
      return Got::kFailed;
    }
    bool ok = true;
    if (n > 2) {
      WireReader in(buf_ + 2, static_cast<std::size_t>(n - 2));
      ok = msg->Deserialize(in);
    }
    if (log_.IsOpen()) log_.Output(msg->Dump().c_str());
    const long s = msg->GetSize();
    // Fewer bytes than the message's declared size, or a failed Deserialize, fails the whole wait
    // with QKCOMM_OTHER.
    if (!ok || n < s) {
      log_.Output("Recv Short!! expected = ");
      log_.Output(static_cast<int>(s));
      log_.Output("real = ");
      log_.Output(static_cast<int>(n));
      MessageFactory::ReleaseMessage(msg);
      *result = QKCOMM_OTHER;
      return Got::kFailed;
    }
    if (n > s) {
      // Padding after a message (up to four zero bytes) is dropped; anything
      // else is the start of the next message.
      const long surplus = n - s;
      const long checked = surplus < 4 ? surplus : 4;
      bool zeros = true;
      // Only the first four surplus bytes are checked: with size 20, a 23-byte read ending in
      // three zeros is dropped, while a 30-byte read with a non-zero byte among bytes 20 to 23
      // puts all 10 surplus bytes in rest_; zeros there drop the whole surplus, even beyond four.
      for (long i = 0; i < checked; ++i) zeros = zeros && buf_[s + i] == 0;
      if (zeros) {
        log_.Output("Recv Nokorikasu");
      } else {
        log_.Output("Recv Too Much!![len=");
        log_.Output(static_cast<int>(n));
        log_.Output("expect=");
        log_.Output(static_cast<int>(s));
        log_.Output("]");
        std::memcpy(rest_, buf_ + s, static_cast<std::size_t>(surplus));
        rest_len_ = surplus;
      }
    }
    *out = msg;
    *result = QKCOMM_OK;
    return Got::kMessage;
  }
}

QKCOMM_RESULT CommTerm::KeepAlive() {
  static const char kKeepAlive[2] = {0x02, 0x00};
  // Sent directly, bypassing buf_, the held message and the pending-input check.
  long sent = ml_ ? ml_->Send(kKeepAlive, 2, kKeepAliveTimeout) : ml_code::kNotInitialised;
  cancel_.store(false);
  return sent == 2 ? QKCOMM_OK : ChangeResultCode(sent);
}

QKCOMM_RESULT CommTerm::Cancel() {
  // exchange lets only the first Cancel since the last clear cancel the transport and log it, so
  // repeated calls from other threads act once.
  if (!cancel_.exchange(true)) {
    if (ml_) ml_->Cancel();
    log_.Output("!!Cancel!!");
  }
  return QKCOMM_OK;
}

void CommTerm::ReleaseTmpMessage() {
  if (!held_) return;
  log_.Output("TmpDataRelease");
  MessageFactory::ReleaseMessage(held_);
  held_ = nullptr;
}

void CommTerm::SetMachine(TransferMachine* machine, MachineFree free_slot) {
  machine_ = machine;
  machine_free_ = free_slot;
}

QKCOMM_RESULT CommTerm::GetResult() {
  if (!machine_) return QKCOMM_OTHER;
  TransferMachine* m = machine_;
  MachineFree free_slot = machine_free_;
  QKCOMM_RESULT r = m->Run();
  // The slot is cleared before the machine is freed, so whatever Run returns, the endpoint no
  // longer refers to it when GetResult returns.
  machine_ = nullptr;
  machine_free_ = nullptr;
  if (free_slot) free_slot(m);
  return r;
}

long CommTerm::DiscardOne(long timeout) {
  // Reads up to the whole buffer regardless of max_size_; the bytes read are never parsed.
  return ml_ ? ml_->Recv(reinterpret_cast<char*>(buf_), kBufferSize, timeout) : ml_code::kNotInitialised;
}
