#pragma once
// The byte driver under the link framing: one port (COM port or, for the
// LAN transports, a TCP socket) with a send buffer, the byte dump, the busy
// lock, the sending and closed flags and the stored discovery frame.
//
// One driver belongs to one connection. Its port calls are serialised by the
// busy lock, so a keep-alive sent from another thread never interleaves
// with the worker's frames; Cancel() from any thread only sets a flag.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qk::link {

// Baud-rate codes of the link (one byte on the wire).
enum : int {
  kBaud2400 = 0,
  kBaud9600 = 1,
  kBaud19200 = 2,
  kBaud38400 = 3,
  kBaud57600 = 4,
  kBaud115200 = 5,
  kBaud576000 = 6,
  kBaud921600 = 7,
  kBaud4156250 = 8,
  kBaud230400 = 9,
  kNoBaudCode = -1,
};
// Baud of a code, 0 for a code outside 0-9.
uint32_t BaudOfCode(int code);
// Code of an open speed: 2400 -> 0, 9600 -> 1, ..., any other -> 5.
int CodeOfOpenSpeed(uint32_t baud);
inline bool IsHighSpeedCode(int code) { return code >= 6 && code <= 9; }

// "./_dump/dump.txt" in the data folder: one line per flush and per read,
// written only when the folder "_dump" exists. Created mode 0600.
class ByteDump {
 public:
  explicit ByteDump(std::string folder = "");  // empty: <data folder>/_dump
  ~ByteDump();
  ByteDump(const ByteDump&) = delete;
  ByteDump& operator=(const ByteDump&) = delete;
  void Send(uint32_t tick, uint32_t took_ms, const uint8_t* p, size_t n);
  void Recv(uint32_t tick, const uint8_t* p, size_t n);

 private:
  bool Ensure(bool sending);
  std::mutex mu_;
  std::string folder_;
  bool tried_ = false;
  FILE* f_ = nullptr;
};

class LinkDriver {
 public:
  LinkDriver();
  virtual ~LinkDriver();
  LinkDriver(const LinkDriver&) = delete;
  LinkDriver& operator=(const LinkDriver&) = delete;

  // ---- operations of the driver (each port call under the busy lock) ----

  // Open and not closed.
  bool IsOpen();
  // Closes the port once; later calls do nothing until Revive().
  void Close();
  // Ends the closed condition for a new framing: purges, clears the sending
  // flag and empties the send buffer.
  void Revive();
  // Waiting input bytes, at most MaxBatch().
  int InputCount();
  // Reads until n bytes arrived or nothing more waits: the count, or -1 when
  // the port failed (device gone).
  long Read(uint8_t* buf, size_t n);
  // Appends one byte to the send buffer, flushing first when it is full.
  bool PutByte(uint8_t b);
  bool PutBytes(const uint8_t* p, size_t n);
  // Writes the send buffer, dumps it, empties it, waits for the output to
  // drain (COM port) and clears the sending flag. False when the write failed.
  bool Flush();
  // -1 closed, -2 sending, -3 no input waiting, 0 input ready.
  int ReadyToRead();
  // Waits up to ms for input (a 1 ms sleep when the port cannot be watched).
  void WaitInput(int ms);
  // Marks that a frame is being written.
  void SetSending(bool on);
  bool Sending() const { return sending_.load(); }
  // Switches the line to a baud code (nothing for sockets or code 0-9 misses).
  void SetBaudCode(int code);
  int BaudCode() const { return baud_code_; }
  // Closes and reopens a port that runs at a high-speed code.
  void Reopen();
  // The port reports a hang-up (device unplugged, peer gone).
  bool HungUp();
  // Discards waiting input and pending output.
  void Purge();

  void SetDiscoveryFrame(const uint8_t frame[8]);
  // Writes the stored discovery frame raw (no framing) and flushes.
  bool WriteDiscoveryFrame();

  void Cancel() { cancel_.store(true); }
  bool Cancelled() const { return cancel_.load(); }
  void ClearCancel() { cancel_.store(false); }

  virtual bool IsSocket() const { return false; }
  // Largest read batch: 2048 (COM), 256 (socket).
  virtual size_t MaxBatch() const { return 2048; }
  // Send buffer size: 2048 (COM), 2100 (socket).
  virtual size_t SendBufferLimit() const { return 2048; }

  // The busy lock waits at most this long, then the call fails.
  void SetBusyTimeoutMs(int ms) { busy_timeout_ms_ = ms; }
  // Replaces the dump (tests).
  void SetDumpFolder(const std::string& folder);

 protected:
  // ---- what a port kind provides; called under the busy lock ----
  virtual bool PortOpen() const = 0;
  virtual void PortClose() = 0;
  virtual int PortInputCount() = 0;
  virtual long PortRead(uint8_t* buf, size_t n) = 0;
  virtual bool PortWrite(const uint8_t* p, size_t n) = 0;
  virtual void PortDrain() {}
  virtual void PortPurge() {}
  virtual void PortSetBaud(int code) { (void)code; }
  virtual bool PortReopen() { return false; }
  virtual bool PortHungUp() { return false; }
  virtual int PortFd() const { return -1; }

  // Called by subclasses after a fresh open.
  void OnOpened();
  void set_baud_code(int c) { baud_code_ = c; }

  class Busy {
   public:
    explicit Busy(LinkDriver& d);
    ~Busy();
    bool held() const { return held_; }

   private:
    LinkDriver& d_;
    bool held_;
  };

 private:
  bool FlushLocked();
  std::timed_mutex busy_;
  int busy_timeout_ms_ = 10000;
  std::atomic<bool> sending_{false};
  std::atomic<bool> cancel_{false};
  bool closed_ = false;
  int baud_code_ = kNoBaudCode;
  std::vector<uint8_t> sendbuf_;
  uint8_t discovery_[8] = {};
  std::unique_ptr<ByteDump> dump_;
};

}  // namespace qk::link
