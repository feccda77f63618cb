/*
 * Turns link frames into the byte stream on the line and back. Encode wraps a frame in preamble,
 * begin byte, escaped data, the inverted FCS and an end byte, and WriteFrame sends it through the
 * driver with sending_ set, which makes Parse discard input meanwhile. Poll feeds driver input to
 * Parse, a state machine (in_frame_, escaped_) that packs frame bytes one after another into buf_
 * from wp_ and gives each ended frame a ring descriptor through EndFrame. DispatchQueued hands
 * queued descriptors to the callback, and Release frees them so the buffer can restart at offset
 * 0. Reception stays off until Start succeeds.
 */
#include "commcore/link/byte_framing.h"

#include "commcore/link/fcs16.h"
#include "commcore/link/link_driver.h"
#include "platform/tick.h"

namespace qk::link {
namespace {
constexpr uint8_t kBegin = 0xC0, kEnd = 0xC1, kEsc = 0x7D;
inline bool NeedsEscape(uint8_t b) { return b == kBegin || b == kEnd || b == kEsc; }
}  // namespace

// Room for kFrames maximal frames: 3 x 32772 = 98316 bytes.
ByteFraming::ByteFraming(LinkDriver* driver) : driver_(driver), buf_(size_t(kFrames) * kFrameMax) {}

int ByteFraming::Start(Dispatch dispatch) {
  dispatch_ = std::move(dispatch);
  started_ = true;
  sending_ = false;
  in_frame_ = escaped_ = false;
  count_ = 0;
  complete_ = false;
  for (Desc& d : ring_) d = Desc{};
  widx_ = ridx_ = queued_ = 0;
  pending_.clear();
  pending_off_ = 0;
  ResetBuffer();
  // Start always goes back to code 5 and preamble 10, whatever an earlier SetLink chose.
  baud_code_ = 5;
  preamble_ = 10;
  if (driver_) {
    driver_->Revive();
    if (!driver_->IsOpen()) {
      enabled_ = false;
      return -2;
    }
    driver_->Purge();
  }
  enabled_ = true;
  return 0;
}

void ByteFraming::SetLink(int baud_code, int preamble) {
  baud_code_ = baud_code;
  preamble_ = preamble;
  // Dispatched frames point into buf_, so the write position is reset only when no descriptor
  // still holds a frame.
  if (!AnyInUse()) ResetBuffer();
  // Reception turns on only if Start has run before.
  enabled_ = started_;
}

void ByteFraming::SetBaudCode(int baud_code) {
  if (baud_code >= 0 && baud_code <= 9) baud_code_ = baud_code;
}

void ByteFraming::Stop() {
  enabled_ = false;
  sending_ = false;
  in_frame_ = false;
}

void ByteFraming::ResetBuffer() {
  wp_ = 0;
  stored_ = 0;
  full_mark_ = false;
}

bool ByteFraming::AnyInUse() const {
  for (const Desc& d : ring_)
    if (d.in_use) return true;
  return false;
}

// Example with preamble 2 and the single byte 0x7D: FF FF C0 7D 5D, then the two FCS bytes
// (escaped the same way when needed) and C1. The n / 8 in the reserve is slack for escapes.
std::vector<uint8_t> ByteFraming::Encode(const uint8_t* frame, size_t n, int preamble) {
  std::vector<uint8_t> out;
  out.reserve(size_t(preamble) + n + n / 8 + 8);
  out.insert(out.end(), size_t(preamble), 0xFF);
  out.push_back(kBegin);
  auto put = [&](uint8_t b) {
    if (NeedsEscape(b)) {
      out.push_back(kEsc);
      out.push_back(b ^ 0x20);
    } else {
      out.push_back(b);
    }
  };
  uint16_t fcs = kFcsInit;
  for (size_t i = 0; i < n; ++i) {
    put(frame[i]);
    fcs = FcsUpdate(fcs, frame[i]);
  }
  // The FCS is complemented and sent low byte first, so the receiver's running FCS over data plus
  // these two bytes comes out as kFcsGood.
  fcs = uint16_t(~fcs);
  put(uint8_t(fcs & 0xFF));
  put(uint8_t(fcs >> 8));
  out.push_back(kEnd);
  return out;
}

bool ByteFraming::WriteFrame(const uint8_t* frame, size_t n) {
  if (in_frame_ && !enabled_) {
    in_frame_ = escaped_ = false;
    return false;
  }
  if (!driver_) return false;
  sending_ = true;
  driver_->SetSending(true);
  std::vector<uint8_t> bytes = Encode(frame, n, preamble_);
  bool ok = driver_->PutBytes(bytes.data(), bytes.size());
  // Flush runs even after a failed PutBytes so the driver's buffer is emptied; the result is false
  // if either step failed.
  ok = driver_->Flush() && ok;
  sending_ = false;
  return ok;
}

bool ByteFraming::BeginFrame() {
  const bool busy = AnyInUse();
  // Rewinds to offset 0 once nothing is held and the buffer is marked full, holds kFrames frames,
  // or lacks room for one more maximal frame.
  if (!busy && (full_mark_ || stored_ >= kFrames || wp_ + kFrameMax > int(buf_.size()))) ResetBuffer();
  // Refusing leaves the begin byte unconsumed, so Parse returns its index and the byte is parsed
  // again after releases.
  if (wp_ + kFrameMax > int(buf_.size()) || ring_[widx_].in_use) return false;  // wait for releases
  in_frame_ = true;
  escaped_ = false;
  fcs_ = kFcsInit;
  count_ = 0;
  return true;
}

void ByteFraming::EndFrame(int status) {
  Desc& d = ring_[widx_];
  d.in_use = true;
  d.status = int16_t(status);
  // Store allows count_ to reach kFrameMax (32772), above the int16 range, so the recorded length
  // is clamped to 32767.
  d.length = int16_t(count_ > 32767 ? 32767 : count_);
  d.pos = wp_;
  // Only good and FCS-error frames count toward stored_; every status still advances wp_ past its
  // bytes.
  if (status == kGood || status == kFcsError) {
    ++stored_;
    // A second byte with bit 0x10 set, or kFrames stored frames, sets full_mark_, which makes the
    // next BeginFrame or the last Release restart the buffer.
    if ((count_ >= 2 && (buf_[size_t(wp_) + 1] & 0x10)) || stored_ >= kFrames) full_mark_ = true;
  }
  wp_ += count_;
  widx_ = (widx_ + 1) % kRing;
  ++queued_;
  in_frame_ = escaped_ = false;
  count_ = 0;
  complete_ = true;
}

size_t ByteFraming::Parse(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    // While reception is off or a frame is being sent, all of p counts as taken and is dropped.
    if (!enabled_ || sending_) return n;  // reception off: input is discarded
    const uint8_t b = p[i];
    if (!in_frame_) {
      if (b == kBegin && !BeginFrame()) return i;  // no room: keep the rest
      ++i;                                         // preamble, stray 0xC1: skipped
      continue;
    }
    if (escaped_) {
      escaped_ = false;
      if (b == kEsc) {
        EndFrame(kDoubleEscape);
      } else if (b == kEnd) {
        EndFrame(kEndAfterEscape);
      } else if (b == kBegin) {
        EndFrame(kBeginInFrame);
        // Example: 7D C0 ends the current frame as kBeginInFrame without advancing i, so the same
        // C0 is read again with in_frame_ false and opens a new frame.
        continue;  // the begin byte opens the next frame
      } else {
        // Escaped bytes are restored by XOR 0x20, e.g. 7D 5D gives 7D.
        Store(b ^ 0x20);
      }
      ++i;
      continue;
    }
    if (b == kEsc) {
      escaped_ = true;
    } else if (b == kBegin) {
      if (count_ != 0) {
        EndFrame(kBeginInFrame);
        continue;  // the begin byte opens the next frame
      }
      // a repeated begin byte
    } else if (b == kEnd) {
      // More than 3 bytes means at least two data bytes plus the two FCS bytes; on a good frame
      // the FCS over all of them equals kFcsGood.
      if (count_ > 3)
        EndFrame(fcs_ == kFcsGood ? kGood : kFcsError);
      else
        EndFrame(kTooShort);
    } else {
      Store(b);
    }
    ++i;
  }
  return i;
}

void ByteFraming::Store(uint8_t b) {
  // The byte past kFrameMax is dropped and the frame ends as kTooLong; later bytes are skipped
  // until the next begin byte.
  if (count_ >= kFrameMax) {
    EndFrame(kTooLong);
    return;
  }
  buf_[size_t(wp_ + count_++)] = b;
  fcs_ = FcsUpdate(fcs_, b);
}

void ByteFraming::DispatchQueued() {
  while (queued_ > 0) {
    const int idx = ridx_;
    ridx_ = (ridx_ + 1) % kRing;
    --queued_;
    const Desc& d = ring_[idx];
    // Drops the two FCS bytes, and two more at code 8: a stored length of 10 at code 8 gives 6.
    // Shorter frames give 0.
    int len = d.length - 2 - (baud_code_ == 8 ? 2 : 0);
    if (len < 0) len = 0;
    // Descriptors are numbered from 1; without a callback each is freed at once.
    if (dispatch_)
      dispatch_(idx + 1, d.status, len, buf_.data() + d.pos);
    else
      Release(idx + 1);
  }
}

void ByteFraming::Release(int desc) {
  if (desc < 1 || desc > kRing) return;
  ring_[desc - 1].in_use = false;
  // The buffer restarts here only after the full mark, with no frame in reception and none held.
  if (full_mark_ && !in_frame_ && !AnyInUse()) ResetBuffer();
}

bool ByteFraming::Poll() {
  if (!driver_ || !driver_->IsOpen()) return false;
  complete_ = false;
  const uint64_t start = MonotonicMs();
  std::vector<uint8_t> batch;
  for (;;) {
    // Bytes left over from a full buffer are parsed before new input; if some still do not fit,
    // the loop stops so dispatching can free room.
    if (pending_off_ < pending_.size()) {
      size_t used = Parse(pending_.data() + pending_off_, pending_.size() - pending_off_);
      pending_off_ += used;
      if (pending_off_ >= pending_.size()) {
        pending_.clear();
        pending_off_ = 0;
      } else {
        break;  // full: dispatch first
      }
      if (complete_) break;
    }
    // 0 means input is waiting and -1 an unusable port; the other results (sending, no input) wait
    // up to 1 ms.
    int ready = driver_->ReadyToRead();
    if (ready == 0) {
      int n = driver_->InputCount();
      if (n > 0) {
        batch.resize(size_t(n));
        long got = driver_->Read(batch.data(), batch.size());
        if (got < 0) break;  // port failed; the link-down test decides
        size_t used = Parse(batch.data(), size_t(got));
        if (used < size_t(got)) {
          // The unparsed tail waits in pending_ for the next Poll.
          pending_.assign(batch.begin() + long(used), batch.begin() + got);
          pending_off_ = 0;
          break;
        }
        if (complete_) break;
      }
    } else if (ready == -1) {
      break;
    } else {
      driver_->WaitInput(1);
    }
    if (MonotonicMs() - start >= 100) break;
  }
  if (queued_ > 0) {
    DispatchQueued();
    return true;
  }
  return false;
}

}  // namespace qk::link
