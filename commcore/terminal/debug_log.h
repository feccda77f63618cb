#pragma once
// The plain-text trace an endpoint writes while it sends and receives.
//
// A log is off until it has a name and is opened. Each Open() keeps the
// previous file as "<name>.bak" and starts the log empty, so every
// connection attempt has a fresh trace. A relative name (".\_log\x.log", as
// the hosts give it) lives in the data folder; logging is switched on by
// creating its "_log" folder, which the log itself never creates.
//
// Each log formats in a buffer of its own, so endpoints on different threads
// can log at once; a log is locked per call, so another thread's "cancel"
// line cannot meet a close. A closed log (the usual case) returns at once,
// without the lock: endpoints log several times per message.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "commcore/qkcomm_result.h"
#include "platform/export.h"

class QK_EXPORT DebugLog {
 public:
  DebugLog() = default;
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  // Remembers the name; a null name changes nothing. Does not open the file.
  void Open(const char* name);
  // Closes the log; with a name, copies the old file to "<name>.bak"
  // (replacing an older copy) and opens the file anew, empty. A missing
  // folder leaves the log closed.
  void Open();
  void Close();
  bool IsOpen() const;
  // The path the log writes to ("" without a name).
  const std::string& Path() const { return path_; }

  // Each writes and flushes; nothing while the log is closed.
  void Output(const char* text);
  void Output(int value);              // "%d"
  void OutputHex(unsigned value);      // "0x%x"
  void OutputDate();                   // "\n[%d/%d/%d %d:%d:%d]", local time
  void LineFeed();                     // "\r\n"
  void OutputResult(QKCOMM_RESULT r);  // ":OK:", ":TIMEOUT:", ..., ":BAD:"

  // Where a log name is resolved: an absolute name as it is, a relative one
  // (".\" and "\" allowed) inside the data folder.
  static std::string ResolveName(const std::string& name);

 private:
  void Write(const char* text, std::size_t n);
  void CloseLocked();

  mutable std::mutex mu_;

  std::FILE* file_ = nullptr;
  std::atomic<bool> open_{false};  // file_ is set (checked before the lock)
  std::string path_;
  char buf_[64] = {};
};
