/*
 * Runs the data phase of file, drive-image, file-list and parameter transfers, with one machine
 * per connection. A CommTerm start operation builds a Fortune subclass in the current context's
 * MachineSlot, or refuses when the slot is in use, and hands it to the terminal with
 * MachineSlot::Free as the release hook. A machine's Run sets up progress, streams data through
 * SendLoop or ReceiveLoop behind the buffering iterators, and settles the outcome with ResCommon
 * final answers through SendFinal, WaitFinal and WaitPeerFinal. While Run executes, RunningScope
 * marks the machine for this thread, so TransferPump can tick it and rotate its terminal during
 * long blocking work.
 */
#include "commcore/terminal/transfer_machines.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <utility>

#include "commcore/comm_context.h"
#include "commcore/message/message_factory.h"
#include "commcore/message/packets.h"
#include "commcore/message/res_common.h"
#include "commcore/terminal/comm_server.h"
#include "commcore/terminal/progress.h"
#include "commcore/transport/ml_tcp_driver.h"
#include "platform/codepage.h"
#include "platform/string_table.h"
#include "platform/tick.h"

namespace {

constexpr long kFileInfoSize = static_cast<long>(QKCOMM_FileInfo::kSize);
constexpr long kSizeLimit = 0x7FFFFFFFL;  // announced sizes stay below 2^31
constexpr uint32_t kCaptionDrive = 201;
constexpr uint32_t kCaptionParameter = 206;

// The captions of drive-image and parameter transfers.
[[maybe_unused]] const bool kStringsRegistered = [] {
  qk::strings::Register({{kCaptionDrive, "Drive "}, {kCaptionParameter, "System parameter"}});
  return true;
}();

// Null when no machine runs on this thread; TransferPump then does nothing.
thread_local Fortune* t_running = nullptr;

// Marks the machine that runs on this thread, for TransferPump.
class RunningScope {
 public:
  // The previous value is kept so that nested scopes restore it. Run and RunPumped each open a
  // scope for the same machine.
  explicit RunningScope(Fortune* m) : previous_(t_running) { t_running = m; }
  ~RunningScope() { t_running = previous_; }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  Fortune* previous_;
};

// Keeps a waiting peer from timing out while the PC is busy.
void SendStillWorking(CommTerm* term) {
  // Receivers here (WaitPeerFinal, ReceivePackets) skip a WOULDBLOCK answer, so it only keeps the
  // peer waiting.
  ResCommon working(nullptr, QKCOMM_WOULDBLOCK);
  term->SendMess(&working);
}

// Zero is allowed. For example, -1 and 0x80000000 are both rejected.
bool BadSize(long size) { return size < 0 || size > kSizeLimit; }

// The file-name part of a PC path or terminal name: after the last '/' or
// '\' (a CP932 trail byte is no separator) and without a "d:" prefix.
std::string NamePart(std::string_view name) {
  // For example, "C:\dir\A.TXT" becomes "A.TXT", and "d:A.TXT", which has no separator, loses its
  // "d:" and also becomes "A.TXT".
  name.remove_prefix(qk::cp::AfterLastSeparator(name, "/\\"));
  if (name.size() >= 2 && name[1] == ':') name.remove_prefix(2);
  return std::string(name);
}

std::string DriveCaption(unsigned drive) {
  // Drive 5 shows the parameter caption; any other drive shows "Drive " plus its number, so drive
  // 3 gives "Drive 3".
  if (drive == 5) return qk::strings::Load(kCaptionParameter);
  return qk::strings::Load(kCaptionDrive) + std::to_string(drive);
}

// Gathers the many small writes of a packet decode (one per run-length
// record) into large ones.
class BufferedSink : public DataIterator {
 public:
  explicit BufferedSink(DataIterator* out) : out_(out) { buf_.reserve(kSize); }
  long Read(void*, long) override { return 0; }
  // When the new bytes would overflow the buffer, the gathered bytes are flushed first, which
  // keeps the order. For example, 60000 buffered plus 10000 new exceeds 65536, so the 60000 go out
  // and the 10000 are buffered. After a failed flush every later write returns -1.
  long Write(const void* data, long n) override {
    if (n < 0 || failed_) return -1;
    if (buf_.size() + static_cast<std::size_t>(n) > kSize && !Flush()) return -1;
    // A block of at least 64 KiB goes straight to the sink. The buffer is empty at this point, so
    // the order still holds.
    if (static_cast<std::size_t>(n) >= kSize) return out_->Write(data, n);
    const auto* p = static_cast<const uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
    return n;
  }
  // Hands everything gathered to the sink. False when it took less.
  bool Flush() {
    if (failed_) return false;
    if (!buf_.empty()) {
      const long n = static_cast<long>(buf_.size());
      // The gathered bytes are dropped whether or not the write succeeded. A short write makes
      // failed_ sticky, so later writes and flushes report failure.
      failed_ = out_->Write(buf_.data(), n) != n;
      buf_.clear();
    }
    return !failed_;
  }

 private:
  static constexpr std::size_t kSize = 1 << 16;
  DataIterator* out_;
  std::vector<uint8_t> buf_;
  bool failed_ = false;
};

// Reads the source in large blocks and hands out what the packet coders ask
// for (a few KiB at a time).
class BufferedSource : public DataIterator {
 public:
  explicit BufferedSource(DataIterator* in) : in_(in), buf_(kSize) {}
  // The buffer is refilled only once it is drained, so a reader asking for 4096 bytes gets 16
  // reads from each full 64 KiB block. A read of 0 from the source is passed on as the end of
  // data, and a negative read is passed on once and then remembered as failed.
  long Read(void* buffer, long capacity) override {
    if (capacity <= 0) return 0;
    if (at_ == end_) {
      if (failed_) return -1;
      const long n = in_->Read(buf_.data(), static_cast<long>(kSize));
      if (n < 0) failed_ = true;
      if (n <= 0) return n;
      at_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(end_ - at_, static_cast<std::size_t>(capacity));
    std::memcpy(buffer, buf_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }
  long Write(const void*, long) override { return -1; }

 private:
  static constexpr std::size_t kSize = 1 << 16;
  DataIterator* in_;
  std::vector<uint8_t> buf_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
};

}  // namespace

// The connection's one machine slot.
struct MachineSlot {
  // Belongs to the CommContext that is current when Current() runs. used is kept separately from
  // machine, and only used decides whether Install refuses.
  std::unique_ptr<Fortune> machine;
  bool used = false;

  static MachineSlot& Current() { return CommContext::Current().Get<MachineSlot>(); }
  // Called by the terminal when it is done with the machine. It frees the slot and, when the slot
  // still owns this machine, destroys it, so m must not be used afterwards.
  static void Free(TransferMachine* m) {
    auto* f = static_cast<Fortune*>(m);
    MachineSlot* slot = f->slot_;
    if (slot == nullptr) return;
    slot->used = false;
    if (slot->machine.get() == f) slot->machine.reset();
  }
  template <class M, class... A>
  static void Install(CommTerm* term, A&&... args) {
    MachineSlot& slot = Current();
    // When a machine already holds the slot, the terminal is given no machine and no release hook
    // for this start request.
    if (slot.used) {
      term->SetMachine(nullptr, nullptr);
      return;
    }
    slot.machine = std::make_unique<M>(term, std::forward<A>(args)...);
    slot.machine->slot_ = &slot;
    slot.used = true;
    term->SetMachine(slot.machine.get(), &MachineSlot::Free);
  }
};

FileEndpoint FileEndpointOf(const CommTerm* term) {
  FileEndpoint ep;
  // A null terminal yields a default-constructed endpoint.
  if (term == nullptr) return ep;
  ep.send_folder = term->GetSendDefaultPath();
  ep.recv_folder = term->GetRecvDefaultPath();
  ep.log_option = term->GetLogCustom();
  return ep;
}

NameOrigin NameOriginOf(const CommTerm* term) {
  // Names are treated as NameOrigin::kPeer on a CommServer and as kLocal on any other terminal.
  return dynamic_cast<const CommServer*>(term) != nullptr ? NameOrigin::kPeer : NameOrigin::kLocal;
}

bool TransferSlotInUse() { return MachineSlot::Current().used; }

// RunPumped calls this every 200 ms. Tick runs at most once per 1000 ms, counted from construction
// or from the last tick, so at that pace about every fifth call ticks; Rotate runs on every call.
void TransferPump() {
  Fortune* m = t_running;
  if (m == nullptr) return;
  uint64_t now = qk::MonotonicMs();
  if (now - m->last_tick_ms_ >= 1000) {
    m->last_tick_ms_ = now;
    m->Tick();
  }
  m->Rotate();
}

// ---------------------------------------------------------------- iterators

long FindFileIter::Read(void* buffer, long capacity) {
  // Whole records only. The packet coders ask for exactly the bytes still
  // due, so a record that just fits is taken.
  auto* out = static_cast<uint8_t*>(buffer);
  long n = 0;
  QKCOMM_FileInfo rec;
  // Returns 0 when there is no library, when the list is exhausted, or when capacity is smaller
  // than one record.
  while (lib_ != nullptr && capacity - n >= kFileInfoSize) {
    if (!lib_->NextFileListRecord(&rec)) break;
    EncodeRecord(rec, out + n);
    n += kFileInfoSize;
  }
  return n;
}

long FindFileIter::Write(const void*, long) { return 0; }

long MemIter::Read(void*, long) { return 0; }

long MemIter::Write(const void* data, long n) {
  if (n < 0) return -1;
  // Past the area the bytes are counted and dropped: a peer's count cannot
  // make the sink grow.
  long keep = n < room_ ? n : room_;
  if (keep > 0) {
    std::memcpy(p_, data, static_cast<std::size_t>(keep));
    p_ += keep;
    room_ -= keep;
  }
  // written_ counts the dropped bytes too, so it can exceed what the area holds.
  written_ += n;
  return n;
}

// ------------------------------------------------------------------ Fortune

Fortune::Fortune(CommTerm* term, long bytes)
    : remaining_(bytes), term_(term), origin_(NameOriginOf(term)), last_tick_ms_(qk::MonotonicMs()) {}

Fortune::~Fortune() = default;

void Fortune::Rotate() {
  if (term_ != nullptr) term_->Rotate();
}

// When LogFileKind recognises a name, its first nine characters are dropped before display.
// Setting result_ to kRunning lets WaitPeerFinal still adopt the peer's answer.
void Fortune::StartProgress(std::string_view name) {
  if (LogFileKind(name) != 0) name.remove_prefix(9);
  progress_ = QKCOMM_TransProgress{};
  progress2_ = QKCOMM_TransProgress2{};
  // A negative remaining_ is shown as a total of 0.
  const uint32_t total = remaining_ < 0 ? 0 : static_cast<uint32_t>(remaining_);
  progress_.total = progress2_.total = total;
  SetProgressShortName(progress_, name);
  SetProgressLongName(progress2_, name);
  result_ = kRunning;
}

// The long record takes its state and done count from the short one. A record whose name is empty
// is not sent.
void Fortune::Report() {
  if (progress2_.name[0] != '\0') {
    progress2_.state = progress_.state;
    progress2_.done = progress_.done;
    NotifyProgress2(progress2_);
  }
  if (progress_.name[0] != '\0') NotifyProgress(progress_);
}

// Returns true when there is nothing to deliver or the delivery was accepted. On false, result_ is
// QKCOMM_INCOMPLETE, and a later SendFinal carries that code to the terminal.
bool Fortune::ReportTaken() {
  progress2_.state = progress_.state;
  progress2_.done = progress_.done;
  const QKCOMM_TransProgress2* full = progress2_.name[0] != '\0' ? &progress2_ : nullptr;
  const QKCOMM_TransProgress* brief = progress_.name[0] != '\0' ? &progress_ : nullptr;
  if (full == nullptr && brief == nullptr) return true;
  if (NotifyDelivery(full, brief)) return true;
  // Nobody took the file: the terminal keeps it and sends it again later.
  result_ = QKCOMM_INCOMPLETE;
  SetState(QKPROGRESS_FAILED);
  Report();
  return false;
}

void Fortune::SendFinal(QKCOMM_RESULT code) {
  // QKCOMM_CANCELED is answered to the peer as QKCOMM_REFUSED.
  ResCommon final_answer(nullptr, code == QKCOMM_CANCELED ? QKCOMM_REFUSED : code);
  // Packets still in flight arrive first; each is dropped.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // QKCOMM_REFUSED means a peer message is held; ReleaseTmpMessage drops it and the answer is
    // tried again.
    if (term_->SendMess(&final_answer) != QKCOMM_REFUSED) return;
    term_->ReleaseTmpMessage();
  }
  // A peer that keeps streaming would otherwise hold the answer back until
  // its last packet: it goes out between the peer's packets.
  MiddleLayer* ml = term_->GetML();
  uint8_t wire[8];
  // Eight bytes hold the message id, sequence and result, the layout that ResCommonBytes builds.
  // The result of ml->Send is not checked.
  const long n = final_answer.Serialize(wire, sizeof wire);
  if (ml != nullptr && n > 0) ml->Send(reinterpret_cast<const char*>(wire), n, term_->GetTimeout());
}

// Progress shows storing only when nothing has failed yet. The end state is reported once the
// peer's final answer, or a transport error, has arrived.
void Fortune::WaitFinal(uint32_t end_state) {
  progress_.state = QKPROGRESS_STORING;
  if (!Failed()) Report();
  WaitPeerFinal();
  progress_.state = Failed() ? QKPROGRESS_FAILED : end_state;
  Report();
}

// Anything other than ResCommon is dropped, and WOULDBLOCK answers are skipped. The peer's code
// replaces only an OK, REFUSED or still-running result, so an earlier INCOMPLETE stays even when
// the peer answers OK. A transport error is kept only when nothing had failed before it.
void Fortune::WaitPeerFinal() {
  for (;;) {
    CMessage* msg = nullptr;
    QKCOMM_RESULT r = term_->WaitMess(&msg);
    if (r != QKCOMM_OK) {
      if (!Failed()) result_ = r;
      break;
    }
    if (msg->GetID() != MSG_RES_COMMON) {
      MessageFactory::ReleaseMessage(msg);
      continue;
    }
    QKCOMM_RESULT peer = static_cast<ResCommon*>(msg)->GetResult();
    MessageFactory::ReleaseMessage(msg);
    if (peer == QKCOMM_WOULDBLOCK) continue;
    if (result_ == QKCOMM_OK || result_ == QKCOMM_REFUSED || result_ == kRunning) {
      // A success before all data went out cannot be: the peer stored less.
      result_ = peer == QKCOMM_OK && sent_data_ && remaining_ > 0 ? QKCOMM_INCOMPLETE : peer;
    }
    break;
  }
}

void Fortune::SendLoop(DataIterator* source, bool sending_archive) {
  BufferedSource buffered(source);
  SendPackets(&buffered, sending_archive);
}

void Fortune::SendPackets(DataIterator* source, bool sending_archive) {
  // Packets follow each other without an answer in between: socket
  // transports may write them in large pieces.
  qk::tcp::SendBurst burst;
  progress_.state = QKPROGRESS_SENDING;
  sent_data_ = true;
  // Deflate is used only for non-archive data under protocol 512 with bytes still due. Everything
  // else uses run-length packets.
  const bool deflate =
      !sending_archive && term_->GetProtocolVersion() == CommTerm::kProtocol512 && remaining_ > 0;
  TransPacket& packet = deflate ? static_cast<TransPacket&>(TransDeflateData::Sender())
                                : static_cast<TransPacket&>(TransData::Sender());
  // The sender packet is a shared object, so it is reset before each transfer and pointed at this
  // source.
  packet.Reset();
  packet.SetMode(false, term_->GetMaxSendSize());
  packet.SetIterator(source);
  while (packet.HasMore(remaining_)) {
    QKCOMM_RESULT r = term_->SendMess(&packet);
    if (r == QKCOMM_REFUSED) {
      // The peer spoke first (its final answer, most likely): it is held.
      result_ = QKCOMM_REFUSED;
      // The source is a local of SendLoop, so every exit detaches it from the shared packet.
      packet.SetIterator(nullptr);
      return;
    }
    if (r != QKCOMM_OK) {
      result_ = r;
      packet.SetIterator(nullptr);
      SendFinal(r);
      return;
    }
    const long n = packet.GetDataCount();
    remaining_ -= n;
    progress_.done += static_cast<uint32_t>(n);
    Report();
    // Only run-length sends treat an empty packet as a short source. A deflate shortfall is caught
    // after the loop.
    if (!deflate && n == 0 && remaining_ > 0) {
      result_ = QKCOMM_INCOMPLETE;
      packet.SetIterator(nullptr);
      SendFinal(result_);
      return;
    }
  }
  packet.SetIterator(nullptr);
  if (remaining_ == 0) {
    Report();
    result_ = QKCOMM_OK;
  } else {
    // The deflate stream ended with bytes still due: the source was short.
    result_ = QKCOMM_INCOMPLETE;
    SendFinal(result_);
  }
}

void Fortune::ReceiveLoop(DataIterator* sink, bool file_list) {
  BufferedSink buffered(sink);
  ReceivePackets(&buffered, file_list);
  // A failed last flush turns a received OK into QKCOMM_INCOMPLETE, so bytes that never reached
  // the sink are not reported as stored.
  if (!buffered.Flush() && result_ == QKCOMM_OK) result_ = QKCOMM_INCOMPLETE;
}

void Fortune::ReceivePackets(DataIterator* sink, bool file_list) {
  progress_.state = QKPROGRESS_RECEIVING;
  const long announced = remaining_;
  // The announced size is a whole number of records only when it divides evenly; otherwise records
  // is -1 and the compact check never matches.
  const long records = announced % kFileInfoSize == 0 ? announced / kFileInfoSize : -1;
  uint64_t packets = 0;
  while (remaining_ > 0) {
    CMessage* msg = nullptr;
    result_ = term_->WaitMess(&msg);
    if (result_ != QKCOMM_OK) return;
    const uint16_t id = msg->GetID();
    if (id != MSG_TRANS_DATA && id != MSG_TRANS_DEFLATE_DATA) {
      if (id != MSG_RES_COMMON) {
        MessageFactory::ReleaseMessage(msg);
        // Any other message in the middle of the data ends the receive as QKCOMM_NETDOWN.
        result_ = QKCOMM_NETDOWN;
        return;
      }
      QKCOMM_RESULT peer = static_cast<ResCommon*>(msg)->GetResult();
      MessageFactory::ReleaseMessage(msg);
      if (peer == QKCOMM_WOULDBLOCK) continue;
      // The sender gave up, or claims success before all data came.
      result_ = peer == QKCOMM_OK ? QKCOMM_INCOMPLETE : peer;
      return;
    }
    auto* packet = static_cast<TransPacket*>(msg);
    // The packet number is checked against the count of packets accepted so far, so a lost or
    // repeated packet ends the receive as QKCOMM_OTHER.
    if (!TransPacket::NumberMatches(packet->GetPacketNumber(), packets)) {
      MessageFactory::ReleaseMessage(msg);
      result_ = QKCOMM_OTHER;
      return;
    }
    // Only the first packet sets receive mode and the maximum size.
    if (packets == 0) packet->SetMode(true, term_->GetMaxSendSize());
    packet->SetIterator(sink);
    packet->SetExpected(remaining_);
    const int decoded = packet->Decode();
    const long n = packet->GetDataCount();
    MessageFactory::ReleaseMessage(msg);
    // A packet that fails to decode, or that decodes more than is still due, ends the receive as
    // QKCOMM_INCOMPLETE.
    if (!decoded || n > remaining_) {
      result_ = QKCOMM_INCOMPLETE;
      return;
    }
    ++packets;
    remaining_ -= n;
    progress_.done += static_cast<uint32_t>(n);
    Report();
    // The peer sent compact file records: for 10 announced records, exactly 10 ×
    // kCompactFileInfoSize bytes arrived in whole compact records. The loop stops even though
    // remaining_ > 0, and kCompactMark tells F_RecvFileInfo to expand the records.
    if (file_list && records > 0 && announced - remaining_ == records * kCompactFileInfoSize &&
        n % kCompactFileInfoSize == 0) {
      remaining_ = kCompactMark;
      break;
    }
  }
  result_ = QKCOMM_OK;
}

// work runs on another thread while this one pumps every 200 ms, so receivers keep sending
// still-working answers. get() returns work's result or rethrows its exception, and work's
// captures live until then.
bool Fortune::RunPumped(const std::function<bool()>& work) {
  RunningScope running(this);
  auto done = std::async(std::launch::async, work);
  while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) TransferPump();
  return done.get();
}

// --------------------------------------------------------------- F_SendFile

F_SendFile::F_SendFile(CommTerm* term, std::string local, std::string archive, bool delete_after,
                       long size)
    : Fortune(term, size),
      local_(std::move(local)),
      archive_(std::move(archive)),
      delete_after_(delete_after),
      has_archive_(!archive_.empty()) {}

QKCOMM_RESULT F_SendFile::Run() {
  RunningScope running(this);
  // The shown name comes from local_ even when the archive is what gets sent.
  StartProgress(NamePart(local_));
  const FileEndpoint ep = Endpoint();
  const std::string& file = has_archive_ ? archive_ : local_;
  FileLib lib;
  // The announced size must equal the file's size on the PC; otherwise INCOMPLETE is answered
  // before any data.
  if (!BadSize(remaining_) && FileSizeOnPc(&ep, file, origin_) == remaining_ &&
      lib.OpenForTransfer(&ep, file, "r", origin_)) {
    SendLoop(&lib, has_archive_);
    lib.Close();
  } else {
    result_ = QKCOMM_INCOMPLETE;
    SendFinal(result_);
  }
  WaitFinal(QKPROGRESS_DONE);
  // Both deletions happen whatever the result.
  if (has_archive_) DeleteOnPc(&ep, archive_, true, origin_);
  if (delete_after_) DeleteOnPc(&ep, local_, true, origin_);
  return result_;
}

// --------------------------------------------------------------- F_RecvFile

F_RecvFile::F_RecvFile(CommTerm* term, std::string local, std::string archive, long size)
    : Fortune(term, size), local_(std::move(local)), archive_(std::move(archive)) {}

void F_RecvFile::Tick() { SendStillWorking(term_); }

QKCOMM_RESULT F_RecvFile::Run() {
  RunningScope running(this);
  StartProgress(NamePart(local_));
  const FileEndpoint ep = Endpoint();
  FileLib lib;
  // The checks run in order: size, then free space, then the names and the open. Each one fails
  // before any data is read.
  if (BadSize(remaining_)) {
    result_ = QKCOMM_INCOMPLETE;
  } else if (int32_t free_bytes = FreeSpaceOnPc(&ep); free_bytes >= 0 && free_bytes < remaining_) {
    // Answered before any data flow: the sender stops at once.
    result_ = QKCOMM_BIGDATA;
  } else if (archive_.find('\0') != std::string::npos ||
             !lib.OpenForTransfer(&ep, local_, "w", origin_)) {
    // A name holding NUL (file or archive) names nothing: refused whole.
    result_ = QKCOMM_INCOMPLETE;
  } else {
    ReceiveLoop(&lib, false);
    if (result_ == QKCOMM_OK) {
      SetState(QKPROGRESS_STORING);
      Report();
      const int kind = LogFileKind(local_);
      bool stored;
      // Kinds 3 and 4 are finished as drive images. Other files are finished on a worker thread
      // through RunPumped, so Tick keeps the terminal waiting.
      if (kind == 3 || kind == 4) {
        stored = lib.FinishDriveImage(&ep, kind) != 0;
      } else {
        const char* archive = archive_.empty() ? nullptr : archive_.c_str();
        stored = RunPumped([&lib, archive] { return lib.FinishReceive(archive); });
      }
      if (!stored) result_ = QKCOMM_INCOMPLETE;
    }
    lib.Close();
  }
  if (Failed()) {
    SetState(QKPROGRESS_FAILED);
    Report();
  } else {
    // The terminal hears OK only once the file was taken.
    SetState(QKPROGRESS_DONE);
    ReportTaken();
  }
  // Sent last in every case, so the terminal's answer reflects storing and delivery.
  SendFinal(result_);
  return result_;
}

// -------------------------------------------------------------- F_SendDrive

F_SendDrive::F_SendDrive(CommTerm* term, uint8_t drive, int flag) : Fortune(term, 0), drive_(drive), flag_(flag) {}

QKCOMM_RESULT F_SendDrive::Run() {
  RunningScope running(this);
  const FileEndpoint ep = Endpoint();
  const int32_t size = DriveImageSize(&ep, drive_);
  FileLib lib;
  // Progress starts only once the image size is known.
  if (size < 0) {
    result_ = QKCOMM_INCOMPLETE;
    SendFinal(result_);
  } else {
    remaining_ = size;
    StartProgress(DriveCaption(drive_));
    if (!lib.OpenDriveImage(&ep, drive_)) {
      result_ = QKCOMM_INCOMPLETE;
      SendFinal(result_);
    } else {
      SendLoop(&lib, false);
      lib.Close();
    }
  }
  WaitFinal(QKPROGRESS_DONE);
  SendFinal(result_);
  return result_;
}

// -------------------------------------------------------------- F_RecvDrive

F_RecvDrive::F_RecvDrive(CommTerm* term, uint8_t drive, long size) : Fortune(term, size), drive_(drive) {}

void F_RecvDrive::Tick() { SendStillWorking(term_); }

QKCOMM_RESULT F_RecvDrive::Run() {
  RunningScope running(this);
  const FileEndpoint ep = Endpoint();
  FileLib lib;
  // Drive numbers above 13 are rejected. A size of exactly -1 is answered QKCOMM_REFUSED, while
  // any other bad size gets QKCOMM_INCOMPLETE.
  if (drive_ > 13) {
    result_ = QKCOMM_INCOMPLETE;
  } else if (remaining_ == -1) {
    result_ = QKCOMM_REFUSED;
  } else if (BadSize(remaining_)) {
    result_ = QKCOMM_INCOMPLETE;
  } else if (!lib.OpenForTransfer(&ep, "_tmptmp.tmp", "w", NameOrigin::kLocal)) {
    result_ = QKCOMM_INCOMPLETE;
  } else {
    StartProgress(DriveCaption(drive_));
    ReceiveLoop(&lib, false);
    if (result_ == QKCOMM_OK) {
      SetState(QKPROGRESS_STORING);
      Report();
      if (lib.FinishDriveImage(&ep, drive_) == 0) result_ = QKCOMM_INCOMPLETE;
    }
    lib.Close();
  }
  if (result_ == QKCOMM_OK) {
    // "Image stored" goes out once, before the terminal hears OK, and only
    // an image that was taken is answered OK.
    SetState(QKPROGRESS_IMAGE_STORED);
    // If the image is not taken, ReportTaken makes the result QKCOMM_INCOMPLETE, and SendFinal
    // sends that code.
    ReportTaken();
    SendFinal(result_);
    // The peer's own final answer ends the exchange; the image was reported
    // (taken, or failed) already.
    WaitPeerFinal();
    return result_;
  }
  SendFinal(result_);
  WaitFinal(QKPROGRESS_IMAGE_STORED);
  return result_;
}

// ----------------------------------------------------------- F_SendFileInfo

F_SendFileInfo::F_SendFileInfo(CommTerm* term, uint32_t drive) : Fortune(term, 0), drive_(drive) {}

QKCOMM_RESULT F_SendFileInfo::Run() {
  RunningScope running(this);
  const FileEndpoint ep = Endpoint();
  FileLib lib;
  // The byte count is the record count times kFileInfoSize; for example, 12 records announce 12 ×
  // kFileInfoSize bytes.
  remaining_ = static_cast<long>(lib.StartFileList(&ep, static_cast<int>(drive_))) * kFileInfoSize;
  StartProgress("");
  FindFileIter source(&lib);
  SendLoop(&source, false);
  WaitFinal(QKPROGRESS_DONE);
  return result_;
}

// ----------------------------------------------------------- F_RecvFileInfo

F_RecvFileInfo::F_RecvFileInfo(CommTerm* term, QKCOMM_FileInfo* area, uint16_t count)
    : Fortune(term, static_cast<long>(count) * kFileInfoSize), area_(area), count_(count) {}

void F_RecvFileInfo::Tick() { SendStillWorking(term_); }

QKCOMM_RESULT F_RecvFileInfo::Run() {
  RunningScope running(this);
  remaining_ = static_cast<long>(count_) * kFileInfoSize;
  StartProgress("");
  QKCOMM_FileInfo* area = area_;
  // Without a caller area, the records go to scratch space and are discarded when the machine is
  // freed.
  if (area == nullptr) {
    scratch_.resize(kMaxFileListRecords);
    area = scratch_.data();
  }
  auto* bytes = reinterpret_cast<uint8_t*>(area);
  // The sink is capped at kMaxFileListRecords records. Records beyond that are counted and
  // dropped.
  MemIter sink(bytes, kMaxFileListRecords * kFileInfoSize);
  ReceiveLoop(&sink, true);
  if (remaining_ == kCompactMark && !Failed()) {
    // From the last record to the first, so no record is overwritten before
    // it has moved.
    const long kept = count_ < kMaxFileListRecords ? count_ : kMaxFileListRecords;
    for (long i = kept - 1; i >= 0; --i) {
      uint8_t compact[kCompactFileInfoSize];
      std::memcpy(compact, bytes + i * kCompactFileInfoSize, sizeof compact);
      uint8_t* full = bytes + i * kFileInfoSize;
      std::memset(full, 0, static_cast<std::size_t>(kFileInfoSize));
      std::memcpy(full, compact, 20);           // size and the 16 name bytes
      std::memcpy(full + 44, compact + 20, 8);  // the date bytes
    }
    remaining_ = 0;
  }
  // This receiver answers and does not wait for the peer's final answer.
  SendFinal(result_);
  return result_;
}

// ------------------------------------------------------------ F_SendParam

F_SendParam::F_SendParam(CommTerm* term) : Fortune(term, 1) {}

QKCOMM_RESULT F_SendParam::Run() {
  RunningScope running(this);
  // The total of 1 exists only for progress. The peer's final answer replaces the OK, and no data
  // rule applies because nothing was sent.
  remaining_ = 1;
  StartProgress(qk::strings::Load(kCaptionParameter));
  result_ = QKCOMM_OK;
  WaitFinal(QKPROGRESS_DONE);
  return result_;
}

// ------------------------------------------------------------ F_RecvParam

F_RecvParam::F_RecvParam(CommTerm* term, const uint8_t* block, uint16_t length)
    : Fortune(term, 1), length_(length > sizeof block_ ? static_cast<uint16_t>(sizeof block_) : length) {
  // The block is copied here, so the caller's buffer is not needed after the start call. A longer
  // length is cut to block_'s size, and a null block leaves block_ unfilled.
  if (block != nullptr && length_ != 0) std::memcpy(block_, block, length_);
}

void F_RecvParam::Tick() { SendStillWorking(term_); }

QKCOMM_RESULT F_RecvParam::Run() {
  RunningScope running(this);
  remaining_ = 1;
  StartProgress(qk::strings::Load(kCaptionParameter));
  SetState(QKPROGRESS_STORING);
  Report();
  // Storing runs on this thread; without RunPumped, Tick is not driven during it.
  const bool stored = StoreParamImage(block_, length_);
  result_ = stored ? QKCOMM_OK : QKCOMM_INCOMPLETE;
  SetState(stored ? QKPROGRESS_DONE : QKPROGRESS_FAILED);
  Report();
  SendFinal(result_);
  return result_;
}

// ------------------------------------------------- CommTerm start operations

void CommTerm::StartContiguousDataSend(const char* local, const char* archive, int delete_after, long size) {
  // Null names become empty strings; an empty archive name means no archive is sent or deleted.
  MachineSlot::Install<F_SendFile>(this, std::string(local ? local : ""), std::string(archive ? archive : ""),
                                   delete_after != 0, size);
}

void CommTerm::StartContiguousDataSend(const char* name, int delete_after, long size, int variant) {
  (void)variant;  // both variants build the same machine
  MachineSlot::Install<F_SendFile>(this, std::string(name ? name : ""), std::string(), delete_after != 0, size);
}

void CommTerm::StartContiguousDataSend(uint8_t drive, int flag) { MachineSlot::Install<F_SendDrive>(this, drive, flag); }

void CommTerm::StartContiguousDataSend(uint32_t drive) { MachineSlot::Install<F_SendFileInfo>(this, drive); }

void CommTerm::StartContiguousDataRecv(std::string_view local, std::string_view archive,
                                       long size) {
  MachineSlot::Install<F_RecvFile>(this, std::string(local), std::string(archive), size);
}

void CommTerm::StartContiguousDataRecv(const char* name, long size, int variant) {
  (void)variant;
  MachineSlot::Install<F_RecvFile>(this, std::string(name ? name : ""), std::string(), size);
}

void CommTerm::StartContiguousDataRecv(uint8_t drive, long size) { MachineSlot::Install<F_RecvDrive>(this, drive, size); }

void CommTerm::StartContiguousDataRecv(QKCOMM_FileInfo* area, uint16_t count) {
  MachineSlot::Install<F_RecvFileInfo>(this, area, count);
}

// Installs F_SendParam, which sends no data and only waits for the peer's final answer.
void CommTerm::StartDriveFormatRecv() { MachineSlot::Install<F_SendParam>(this); }

void CommTerm::StartDriveFormat(const uint8_t* block, uint16_t length) {
  MachineSlot::Install<F_RecvParam>(this, block, length);
}
