#pragma once
// Asynchronous byte framing of link frames:
//   preamble (P x 0xFF), 0xC0, frame bytes, ~FCS-16 low then high, 0xC1,
// where 0x7D, 0xC0 and 0xC1 inside the frame and the FCS go as 0x7D, b^0x20.
//
// The receive side keeps a fixed frame buffer (3 frames of 32772 bytes) and
// a ring of 14 frame descriptors. Neither can overflow: when no room is left
// for another frame, parsing pauses and the unparsed bytes wait until the
// queued frames have been dispatched and released.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qk::link {

class LinkDriver;

class ByteFraming {
 public:
  static constexpr int kFrames = 3;         // frames per buffer
  static constexpr int kFrameMax = 32772;   // bytes per frame, FCS included
  static constexpr int kRing = 14;          // frame descriptors
  static constexpr int kLinkPreamble = 5;

  enum Status : int {
    kGood = 0,
    kTooShort = -3,        // 3 bytes or fewer before the end byte
    kBeginInFrame = -4,    // a begin byte inside a frame (a new frame starts)
    kDoubleEscape = -5,    // two escape bytes in a row
    kEndAfterEscape = -6,  // an end byte right after an escape byte
    kTooLong = -11,        // more than kFrameMax bytes
    kFcsError = -13,
  };

  // Called once per queued frame: 1-based descriptor, status, length without
  // the FCS (at baud code 8 also without the peer's two bytes before it) and
  // the frame bytes. The callee hands the descriptor back with Release().
  using Dispatch = std::function<void(int desc, int status, int length, const uint8_t* frame)>;

  // `driver` may be null when bytes are only fed through Parse().
  explicit ByteFraming(LinkDriver* driver);
  ByteFraming(const ByteFraming&) = delete;
  ByteFraming& operator=(const ByteFraming&) = delete;

  // Clears the receive context, ends the driver's closed condition, enables
  // reception at code 5 with a preamble of 10 and purges the line.
  // 0, or -2 when the port is not open.
  int Start(Dispatch dispatch);
  // The link's code and preamble; resets the buffer and turns reception on.
  void SetLink(int baud_code, int preamble);
  // Follows a baud-rate change of the line (codes 0-9; others change nothing).
  void SetBaudCode(int baud_code);
  int BaudCode() const { return baud_code_; }
  // Reception and sending off until the next Start.
  void Stop();
  bool Enabled() const { return enabled_; }

  // Writes one framed frame and flushes it. False when the write failed.
  bool WriteFrame(const uint8_t* frame, size_t n);
  static std::vector<uint8_t> Encode(const uint8_t* frame, size_t n, int preamble);

  // One poll cycle of at most 100 ms: parses waiting input, ends early once
  // a frame is complete, then dispatches. True when something was dispatched.
  bool Poll();
  void Release(int desc);

  // Parses bytes without the driver: returns how many were taken (fewer when
  // the buffer or ring is full until the queued frames are released).
  size_t Parse(const uint8_t* p, size_t n);
  void DispatchQueued();
  // A frame completed since the last Poll()/ClearComplete().
  bool FrameComplete() const { return complete_; }
  void ClearComplete() { complete_ = false; }
  int Queued() const { return queued_; }
  bool InFrame() const { return in_frame_; }

 private:
  bool BeginFrame();
  void EndFrame(int status);
  void Store(uint8_t b);
  bool AnyInUse() const;
  void ResetBuffer();

  struct Desc {
    int16_t status = 0;
    int16_t length = 0;
    int32_t pos = 0;
    bool in_use = false;
  };

  LinkDriver* driver_;
  Dispatch dispatch_;
  bool started_ = false;
  bool enabled_ = false;
  bool sending_ = false;
  int baud_code_ = 5;
  int preamble_ = 10;

  std::vector<uint8_t> buf_;  // kFrames * kFrameMax
  int wp_ = 0;                // start of the frame being received
  int stored_ = 0;            // frames stored since the last reset
  bool full_mark_ = false;

  bool in_frame_ = false;
  bool escaped_ = false;
  uint16_t fcs_ = 0;
  int count_ = 0;
  bool complete_ = false;

  Desc ring_[kRing];
  int widx_ = 0;
  int ridx_ = 0;
  int queued_ = 0;

  std::vector<uint8_t> pending_;  // bytes read but not parsed yet
  size_t pending_off_ = 0;
};

}  // namespace qk::link
