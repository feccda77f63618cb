/*
 * Runs the link's connection state machine. Each public call (Connect, Sniff, Send, Recv,
 * Disconnect) loops over poll cycles bounded by a CycleBudget. Inside each Poll, LowLayer's
 * dispatcher calls the OnRecv handlers, which update state_, seq_, ack_, answered_ and
 * disc_request_; the loops then inspect these fields to decide the outcome. Sequence numbers cycle
 * 1..15 through NextSeq. Repeats go out every tenth or fourteenth cycle, and Retry reopens a
 * high-speed port as the retries pile up. Cancel only sets an atomic flag that the loops consume.
 */
#include "commcore/link/ml_sio_state.h"

#include <chrono>
#include <thread>

#include "commcore/link/low_layer.h"
#include "platform/ini_profile.h"
#include "platform/tick.h"

namespace {

// Counts the poll cycles of one wait: at most 10 per second of time-out and
// no longer than the time-out itself.
class CycleBudget {
 public:
  // A time-out of 0 or below counts as 1 s: 10 cycles and 1000 ms. A time-out of 3 gives 30 cycles
  // or 3000 ms, whichever ends first.
  explicit CycleBudget(long timeout_s)
      : limit_(10L * (timeout_s < 1 ? 1 : timeout_s)),
        ms_(uint64_t(timeout_s < 1 ? 1 : timeout_s) * 1000),
        start_(qk::MonotonicMs()) {}
  // Starts the next cycle; false when the budget is used up.
  bool Next() {
    if (cycle_ >= limit_ || qk::MonotonicMs() - start_ >= ms_) return false;
    // The count rises before the cycle's body runs, so cycle() inside a loop runs 1..limit and
    // `cycle() % 10 == 0` fires on cycles 10, 20 and so on.
    ++cycle_;
    return true;
  }
  long cycle() const { return cycle_; }

 private:
  long limit_;
  uint64_t ms_;
  uint64_t start_;
  long cycle_ = 0;
};

// kCancelled counts as connected, so Send and Recv can resume after a cancelled wait.
bool Connected(int s) { return s != ML_SioState::kIdle && s != ML_SioState::kSettingUp && s != ML_SioState::kDisconnecting; }

}  // namespace

ML_SioState::ML_SioState(LowLayer* link) : link_(link) {}

ML_SioState::~ML_SioState() = default;

// Both sides restart at sequence 1, and LowLayer::Register clears the baud-change marks, so each
// link may ask for a change again.
void ML_SioState::Register(uint8_t own_address) {
  link_->Register(this);
  link_->SetOwnAddress(own_address);
  seq_ = 1;
  disc_request_ = false;
  cancel_ = false;
  chbr_answered_ = false;
}

void ML_SioState::CloseLink() { link_->Stop(); }

bool ML_SioState::LinkDownTest() {
  if (!link_->LinkDown()) return false;
  CloseLink();
  state_ = kIdle;
  return true;
}

// The counter starts at 0 per wait: the first two calls only count, and the third call and every
// second call after it reopen the port.
void ML_SioState::Retry(int& counter) {
  if (counter > 1) {
    link_->ReopenAfterRetry();
    counter = 0;
  }
  ++counter;
}

// Primary set-up: the first SNRM goes out at once and the UA handler moves the state to kMyTurn.
long ML_SioState::Connect(long timeout) {
  if (state_ != kIdle) return -9;
  Register(1);
  link_->SendSNRM();
  state_ = kSettingUp;
  CycleBudget b(timeout);
  while (b.Next()) {
    if (state_ == kMyTurn) {
      // If a baud change is wanted, the state drops back to kSettingUp after the request.
      // OnRecvResCHBR then sets kMyTurn again, and chbr_requested makes the next pass return 0.
      if (link_->expected_baud == 5 || link_->chbr_requested) return 0;
      link_->chbr_in_progress = true;
      link_->SendReqCHBR(uint8_t(link_->expected_baud));
      link_->chbr_requested = true;
      state_ = kSettingUp;
    }
    if (LinkDownTest()) return -6;
    if (cancel_.exchange(false)) {
      CloseLink();
      state_ = kIdle;
      return -4;
    }
    link_->Poll();
    // Every tenth cycle repeats the discovery frame and SNRM for a peer that missed the first one.
    if (b.cycle() % 10 == 0) {
      link_->WriteDiscoveryFrame();
      link_->SendSNRM();
    }
  }
  CloseLink();
  state_ = kIdle;
  return -5;
}

// Secondary set-up: waits for the peer's SNRM, which OnRecvSNRM answers with UA and turns into
// kPeerTurn.
long ML_SioState::Sniff(long timeout) {
  if (state_ != kIdle) return -9;
  Register(2);
  state_ = kSettingUp;
  CycleBudget b(timeout);
  while (b.Next()) {
    if (state_ == kPeerTurn) return 0;
    if (state_ == kIdle || cancel_.load()) {
      cancel_ = false;
      CloseLink();
      state_ = kIdle;
      return -4;
    }
    if (LinkDownTest()) return -6;
    link_->Poll();
  }
  CloseLink();
  state_ = kIdle;
  return -5;
}

long ML_SioState::IsConnect() { return Connected(state_) ? 1 : 0; }

long ML_SioState::Send(const char* data, long length, long timeout) {
  // A Cancel left over from an earlier call would otherwise abort this send at once.
  cancel_ = false;
  if (!IsConnect()) return -7;
  if (state_ == kReceiving || state_ == kAwaitingAck || state_ == kAwaitingTurn) return -2;
  if (length < 0 || length > qk::link::kMaxI0Data || (length > 0 && !data)) return -2;
  long r = 0;
  // While the peer holds the turn, the first wait passes no data and only waits for the turn;
  // WaitAck returns 0 when it arrives.
  if (state_ == kPeerTurn || state_ == kCancelled) {
    ack_ = 0;
    state_ = kAwaitingTurn;
    r = WaitAck(nullptr, 0, timeout);
  }
  if (state_ == kMyTurn) {
    ack_ = 0;
    // Each new message takes the next number: 15 is followed by 1.
    seq_ = NextSeq(seq_);
    link_->SendI0(seq_, data, length);
    state_ = kAwaitingAck;
    r = WaitAck(data, length, timeout);
  }
  // After a time-out with resends (-5) or an RNR (-3), the turn is handed back with I1, so the
  // peer can speak and the link stays usable.
  if (r == -5 || r == -3) {
    seq_ = NextSeq(seq_);
    link_->SendI1(seq_);
    state_ = kPeerTurn;
  }
  return r;
}

// With data null, this waits for the turn; with data, it waits for RR on seq_, resends on ack_ 2
// and polls with RER every tenth cycle.
long ML_SioState::WaitAck(const char* data, long length, long timeout) {
  int retry = 0;
  bool resent = false;
  CycleBudget b(timeout);
  while (b.Next()) {
    link_->Poll();
    if (LinkDownTest()) return -6;
    if (cancel_.exchange(false)) {
      // kCancelled lets a later Send or Recv pick the link up again.
      state_ = kCancelled;
      return -4;
    }
    if (ack_ == 1 || state_ == kMyTurn) return data ? length : 0;
    if (ack_ == 3 || state_ == kPeerTurn) return -3;
    if (data) {
      if (ack_ == 2) {
        ack_ = 0;
        link_->SendI0(seq_, data, length);
        resent = true;
      }
      if (b.cycle() % 10 == 0) {
        Retry(retry);
        link_->SendRER(seq_);
      }
    } else if (b.cycle() % 10 == 0) {
      Retry(retry);
    }
    if (state_ == kIdle || state_ == kDisconnecting) {
      CloseLink();
      state_ = kIdle;
      return -6;
    }
    if (disc_request_) {
      Disconnect(timeout);
      return -6;
    }
  }
  // When the budget runs out, -5 keeps the link only if the message was resent at least once;
  // otherwise the link is ended.
  if (resent) return -5;
  Disconnect(0);
  return -6;
}

long ML_SioState::Recv(char* buffer, long capacity, long timeout) {
  if (!IsConnect()) return -7;
  if (state_ == kReceiving || state_ == kAwaitingAck || state_ == kAwaitingTurn) return -2;
  // A payload already waiting is returned without any frame or state change, and -2 is returned
  // when capacity is too small.
  if (link_->HasPayload()) return link_->TakePayload(buffer, capacity);
  // When we hold the turn, the turn is passed with I1 under the next number, which the peer's I0
  // must then follow.
  if (state_ == kMyTurn || state_ == kCancelled) {
    seq_ = NextSeq(seq_);
    link_->SendI1(seq_);
  }
  // A different seq_ after the loop shows that the peer answered with an I1 although no payload
  // came, so the link is kept.
  const uint8_t start_seq = seq_;
  state_ = kReceiving;
  answered_ = 0;
  int retry = 0;
  CycleBudget b(timeout);
  while (b.Next()) {
    link_->Poll();
    if (LinkDownTest()) return -6;
    if (cancel_.exchange(false)) {
      // Resuming after a cancelled receive would run on a shifted sequence
      // number; end the link instead.
      Disconnect(0);
      return -4;
    }
    if (link_->HasPayload()) break;
    // Every fourteenth cycle, while the peer has answered nothing, the I1 is repeated as a poll.
    if (b.cycle() % 14 == 0 && answered_ == 0) {
      Retry(retry);
      link_->SendI1(seq_);
    }
    if (state_ == kIdle || state_ == kDisconnecting) {
      CloseLink();
      state_ = kIdle;
      return -6;
    }
    if (disc_request_) {
      Disconnect(timeout);
      return -6;
    }
  }
  state_ = kPeerTurn;
  if (link_->HasPayload()) {
    long n = link_->TakePayload(buffer, capacity);
    // Returns the byte count, or -2 if capacity is too small (the payload then stays in the slot).
    if (n != 0) return n;
  }
  if (seq_ != start_seq) return -5;
  CloseLink();
  state_ = kIdle;
  return -6;
}

// The primary repeats DISC every tenth cycle until UA, FRMR or the peer's DISC sets kIdle. The
// secondary sends RD and waits for the primary's DISC. Both paths always end idle with the port
// closed and return 0.
long ML_SioState::Disconnect(long timeout) {
  cancel_ = false;
  disc_request_ = false;
  if (!IsConnect() && state_ != kDisconnecting) return -7;
  int retry = 0;
  CycleBudget b(timeout);
  if (link_->own_address() == 1) {
    link_->SendDISC();
    state_ = kDisconnecting;
    // The state is tested before Next, so a UA that arrived in the last poll does not use up a
    // cycle.
    while (state_ != kIdle && b.Next()) {
      link_->Poll();
      if (b.cycle() % 10 == 0) {
        Retry(retry);
        link_->SendDISC();
      }
      if (link_->LinkDown() || cancel_.load()) break;
    }
  } else {
    link_->SendRD();
    while (b.Next()) {
      link_->Poll();
      if (state_ == kDisconnecting) break;
      if (link_->LinkDown() || cancel_.load()) break;
      if (b.cycle() % 14 == 0) {
        Retry(retry);
        link_->SendRD();
      }
    }
    // After answering DISC, the secondary polls up to 10 more times within 1 s so that closing
    // frames can still be handled.
    if (state_ == kDisconnecting) {
      const uint64_t start = qk::MonotonicMs();
      for (int i = 0; i < 10 && state_ != kIdle && qk::MonotonicMs() - start < 1000; ++i) {
        link_->Poll();
        Retry(retry);
      }
    }
  }
  cancel_ = false;
  state_ = kIdle;
  CloseLink();
  return 0;
}

long ML_SioState::HasRecvData() { return link_->HasPayload() ? 1 : 0; }

void ML_SioState::Cancel() { cancel_ = true; }

uint16_t ML_SioState::GetMaxSendSize() { return link_->MaxSendSize(); }

uint16_t ML_SioState::GetExpectedBaudRate() { return uint16_t(link_->expected_baud); }

void ML_SioState::Rotate() { link_->Poll(); }

// ---------------------------------------------------------------- events

int ML_SioState::OnRecvI0(uint8_t n) {
  // Only the next number is accepted: with seq_ 15, n must be 1, and a repeat of seq_ is dropped
  // without an answer.
  const bool in_order = n == NextSeq(seq_);
  if (!in_order) return 0;
  switch (state_) {
    case kReceiving:
      seq_ = n;
      answered_ = 1;
      state_ = kPeerTurn;
      return 1;
    case kPeerTurn:
      seq_ = n;
      answered_ = 1;
      return 1;
    case kAwaitingTurn:
      seq_ = n;
      answered_ = 1;
      // 2 makes LowLayer store the data but answer RNR, because we were waiting for the turn to
      // send ourselves.
      return 2;
    default: return 0;
  }
}

void ML_SioState::OnRecvI1(uint8_t n) {
  switch (state_) {
    case kReceiving:
      // The peer passed the turn back while we polled; seq_ becomes one past n (n = 4 gives 5),
      // which Recv sees as a changed sequence.
      seq_ = NextSeq(n);
      break;
    case kAwaitingAck:
      // An I1 echoing our own number means the I0 was not taken, and WaitAck resends it.
      if (n == seq_) ack_ = 2;
      break;
    case kPeerTurn:
      seq_ = n;
      state_ = kMyTurn;
      break;
    case kAwaitingTurn:
      seq_ = n;
      // A wanted baud change is asked for before the turn is taken; while it is pending,
      // OnRecvResCHBR grants kMyTurn instead.
      if (link_->expected_baud != 5 && !link_->chbr_requested) {
        link_->chbr_in_progress = true;
        link_->SendReqCHBR(uint8_t(link_->expected_baud));
        link_->chbr_requested = true;
      } else if (!link_->chbr_in_progress) {
        state_ = kMyTurn;
      }
      break;
    default: break;
  }
}

void ML_SioState::OnRecvRR(uint8_t n) {
  // Only an RR for the number just sent counts, so a late RR for an older frame is ignored.
  if ((state_ == kAwaitingAck || state_ == kAwaitingTurn || state_ == kCancelled) && n == seq_) {
    ack_ = 1;
    state_ = kMyTurn;
  }
}

void ML_SioState::OnRecvRER(uint8_t n) {
  if (state_ == kReceiving || state_ == kPeerTurn) {
    // A poll for the number already received is confirmed with RR; a poll for the next number is
    // answered with REJ so the peer resends.
    if (n == seq_) {
      answered_ = 2;
      link_->SendRR(n);
    } else if (n == NextSeq(seq_)) {
      answered_ = 2;
      link_->SendREJ(n);
    }
    return;
  }
  if (IsConnect() && n == seq_) {
    answered_ = 2;
    link_->SendRR(n);
  }
}

void ML_SioState::OnRecvREJ(uint8_t) {
  if (state_ == kAwaitingAck) ack_ = 2;
}

void ML_SioState::OnRecvRNR(uint8_t) {
  if (state_ == kAwaitingAck) ack_ = 3;
}

void ML_SioState::OnRecvSNRM() {
  // The secondary accepts set-up here; a repeated SNRM during an open link is answered with UA
  // again, and anything else gets FRMR.
  if (state_ == kSettingUp) {
    link_->SendUA();
    state_ = kPeerTurn;
  } else if (state_ == kReceiving || state_ == kPeerTurn) {
    link_->SendUA();
  } else {
    link_->SendFRMR();
  }
}

void ML_SioState::OnRecvUA() {
  if (state_ == kSettingUp)
    state_ = kMyTurn;
  else if (state_ == kDisconnecting)
    state_ = kIdle;
}

void ML_SioState::OnRecvFRMR() {
  if (state_ == kDisconnecting)
    state_ = kIdle;
  else if (state_ == kSettingUp)
    link_->SendRST();
}

void ML_SioState::OnRecvDISC() {
  // Crossing DISCs: we were already ending the link, so it is closed here.
  if (state_ == kDisconnecting) {
    link_->SendUA();
    CloseLink();
    state_ = kIdle;
  } else if (Connected(state_)) {
    link_->SendUA();
    // The running loop sees kDisconnecting on its next cycle and closes the link.
    state_ = kDisconnecting;
  } else {
    link_->SendFRMR();
  }
}

void ML_SioState::OnRecvRD() { disc_request_ = true; }

void ML_SioState::OnRecvRST() {
  if (Connected(state_)) state_ = kDisconnecting;
}

void ML_SioState::OnRecvReqCHBR(uint8_t code) {
  // Each side asks at most once per link; a request outside a link, a repeat
  // or one crossing our own request is stray and would tear the link apart.
  if (!Connected(state_) || chbr_answered_ || link_->chbr_requested) return;
  chbr_answered_ = true;
  link_->SendResCHBR(code);
}

void ML_SioState::OnRecvResCHBR(uint8_t code) {
  if (!link_->chbr_in_progress) return;  // not asked for: stray
  state_ = kMyTurn;
  link_->SetPortBaud(code);
  // The pause after the switch comes from the ini file (50 ms by default); with 0 or less there is
  // no pause.
  int ms = qk::ini::GetInt(ini_file_, "wait_time", "baudrate_change_msec", 50);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  link_->chbr_in_progress = false;
}
