#pragma once
// The socket driver beneath the TCP transports: the connection's one link
// socket, the stored discovery frame, the time-out counter in seconds and
// the driver's cancel flag.
//
// One driver belongs to one connection (its CommContext), so a connection
// holds one TCP link at a time. Cancel() may come from any thread; it sets a
// flag that the waits poll every 100 ms. Everything else runs on the thread
// that drives the connection, except Adopt() (a handed-over socket, from the
// host's window thread) and HasSocket(), which are safe from any thread.
//
// Every socket is opened with SOCK_CLOEXEC; sends use MSG_NOSIGNAL, so a
// peer that is gone gives an error, never a signal.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "commcore/transport/ml_tcp_frames.h"
#include "platform/port_map.h"

class CommContext;

namespace qk::tcp {

// Driver results. The numbers are those the transports map (MapDriverResult).
enum DriverResult : int {
  kDrvOk = 0,
  kDrvNotFound = 2,       // unusable address, socket not created, nobody answered
  kDrvInUse = 5,          // the driver already holds a link socket
  kDrvCancelled = 1223,
  kDrvTimedOut = 1460,
  kDrvTimeout = -5,       // a listen that ran out of time
  kDrvSocketError = -1,   // bind, listen or a wait failed
};

// Driver result -> transport code: 0 -> 0, 2 -> -8, 5 -> -9, 1223 -> -4,
// 1460 -> -5, -5 -> -5, anything else -> -2.
long MapDriverResult(int result);

// Seconds a negative time-out stands for.
constexpr long kForeverSeconds = 3600;

class SocketDriver {
 public:
  SocketDriver();
  // Closes what is still open, at once.
  ~SocketDriver();
  SocketDriver(const SocketDriver&) = delete;
  SocketDriver& operator=(const SocketDriver&) = delete;

  // The driver of a connection, and of the calling thread's connection.
  static SocketDriver& Of(CommContext& ctx);
  static SocketDriver& Current();

  // ---- settings ----
  // The time-out counter in seconds; SetTimeout takes a negative t as 3600.
  void SetCounter(long seconds) { counter_.store(seconds); }
  void SetTimeout(long t) { counter_.store(t < 0 ? kForeverSeconds : t); }
  long counter() const { return counter_.load(); }
  void SetDiscoveryFrame(const DiscoveryFrame& frame);
  DiscoveryFrame discovery_frame() const;
  // UDP port of the discovery datagram (65005; tests inject their own).
  void SetDiscoveryPort(uint16_t port) { discovery_port_.store(port); }
  uint16_t discovery_port() const { return discovery_port_.load(); }
  // Address the PC listens on where it listens on every interface
  // ("0.0.0.0"; tests use loopback).
  void SetAnyAddress(const std::string& address);
  std::string any_address() const;

  // ---- cancel flag ----
  void Cancel() { cancel_.store(true); }
  void ClearCancel() { cancel_.store(false); }
  bool Cancelled() const { return cancel_.load(); }

  // ---- the link socket ----
  bool HasSocket() const { return fd_.load() >= 0; }
  int fd() const { return fd_.load(); }

  // Connects to address:port, one attempt a second while the counter runs;
  // with_datagram sends the stored discovery frame to the discovery port of
  // the address before each attempt. 0, 5 (a socket exists), 2 (bad address,
  // no socket, nobody answered), 1223 (cancelled), -1 (a wait failed).
  int Connect(const std::string& address, uint16_t port, bool with_datagram);
  // Listens on address:port and accepts one connection as the link socket,
  // waiting in one-second rounds while the counter runs. 0, 5, 2 (bad
  // address, no socket), -1 (bind, listen or a wait failed), -5 (time-out),
  // 1223 (cancelled).
  int Listen(const std::string& address, uint16_t port);
  // Takes an accepted socket over as the link socket (made non-blocking,
  // cancel flag cleared). When the driver already holds one, the offered
  // socket is closed and false returned.
  bool Adopt(int fd);
  // Ends the link politely: shuts sending down, discards what is waiting,
  // lingers at most min(counter, 10) s for unsent data and closes. Nothing
  // without a socket.
  void CloseGracefully();
  // Closes the link socket at once (the link broke).
  void Drop();

  // ---- byte level ----
  // Sends n bytes while the counter runs and the cancel flag is clear (which
  // it clears first). Would-block waits for writability in 100 ms steps and
  // takes one off the counter every 10 steps; a failed send, a send of 0
  // bytes or more than 10 would-blocks in a row set the counter to -1.
  // Returns the bytes sent.
  std::size_t SendAll(const uint8_t* p, std::size_t n);
  // Bytes waiting to be read (read ahead or in the socket), at most max; 0
  // when none. A reset connection closes the socket.
  std::size_t Peek(std::size_t max);
  // The peer has closed its side and nothing is left to read.
  bool PeerClosed();
  // Reads what is waiting, without blocking: the count, 0 when nothing
  // waits, -1 when the connection failed or the peer closed. Bytes read
  // ahead come first; this never reads ahead itself, so callers that poll
  // fd() see every byte it leaves.
  long ReadSome(uint8_t* buf, std::size_t n);

  // Waits up to ms for `events` on the link socket in 100 ms slices,
  // ending early on this driver's cancel flag or on *also_cancel.
  enum WaitResult { kReady = 1, kIdle = 0, kWaitFailed = -1, kWaitCancelled = 2 };
  WaitResult Wait(short events, int ms, const std::atomic<bool>* also_cancel = nullptr);

  // ---- one "MLSC" frame ----
  // Sends header and payload with the counter set from t. Inside a
  // SendBurst the frame may be held and go out with the frames after it. -7 without a
  // link; -4 when cancelled (by *transport_cancel, or with bytes left); -6
  // when the link broke (the socket is closed); -5 when the counter ran out;
  // else length.
  long SendFrame(const char* data, long length, long t, std::atomic<bool>& transport_cancel);
  // Receives one frame into buffer: the payload length, -7 without a link,
  // -5 when nothing came within t seconds, -4 when cancelled, -2 when a wait
  // failed, -6 when the link broke: the peer closed or reset, the frame was
  // larger than capacity, or the payload stopped short (the socket is
  // closed in each of these cases, so no half frame is ever delivered).
  long RecvFrame(char* buffer, long capacity, long t, std::atomic<bool>& transport_cancel);
  // At least one byte waits to be read. While a burst holds frames, only
  // what was read ahead counts: the socket is looked at again once the held
  // frames have gone out (which they do whatever the peer sent meanwhile),
  // not for every frame a streaming sender adds.
  bool HasRecvData();

  // Sends the frames a burst holds: 0, or -4/-5/-6 as SendFrame (the link
  // is dropped whenever held frames could not all go out).
  long SendHeld();

 private:
  friend class SendBurst;
  long SendBuffered(bool held_earlier, std::atomic<bool>* transport_cancel, long ok_result);
  // Frames are read from the socket in large pieces; what lies beyond the
  // frame being read is kept here for the next one (the connection's thread
  // only; emptied whenever the link socket goes).
  static constexpr std::size_t kReadAhead = 65536;
  std::size_t ReadAheadLeft() const { return in_end_ - in_pos_; }
  // Up to n bytes without blocking, read ahead where that helps: the
  // count, 0 when nothing waits, -1 when the connection failed or closed.
  long Pull(uint8_t* buf, std::size_t n);
  long TakeReadAhead(uint8_t* buf, std::size_t n);

  WaitResult WaitOn(int fd, short events, int ms, const std::atomic<bool>* also_cancel);
  void Install(int fd);
  int Take();

  std::atomic<int> fd_{-1};
  std::atomic<long> counter_{0};
  std::atomic<bool> cancel_{false};
  std::atomic<uint16_t> discovery_port_{qk::MapPort(kDiscoveryUdpPort)};
  mutable std::mutex mu_;  // the link socket's changes, the frame, the any address
  DiscoveryFrame discovery_{};
  std::string any_address_ = "0.0.0.0";
  std::vector<uint8_t> send_buf_;  // frames not yet sent, headers and payloads
  std::vector<uint8_t> in_;        // read ahead: [in_pos_, in_end_) unread
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
};

// While a SendBurst lives, the frames its thread sends through socket
// drivers are gathered and written in large pieces (the bytes on the wire
// are the same, in fewer system calls): when enough are held, before the
// driver receives or closes, and when the burst ends. For senders that send
// many frames in a row without waiting for the peer in between.
class SendBurst {
 public:
  SendBurst();
  ~SendBurst();  // sends what is still held
  SendBurst(const SendBurst&) = delete;
  SendBurst& operator=(const SendBurst&) = delete;

  // Frames of the calling thread are being gathered.
  static bool Active();
  // The driver holds frames of this thread's burst.
  static void Note(SocketDriver* driver);
  // The driver goes away: nothing of it is held any more.
  static void Forget(SocketDriver* driver);

 private:
  SendBurst* outer_;
};

// Socket helpers shared with the exported socket functions.
// Dotted IPv4 text (at most 15 characters) -> address in network order.
bool ParseIPv4(const std::string& text, uint32_t* addr);
bool SetNonBlocking(int fd);

}  // namespace qk::tcp
