/*
 * Writes an endpoint's trace to a file: Open(name) only resolves and stores the path, Open() later
 * backs up the old file and truncates it, and each output call formats into buf_ and writes under
 * mu_, flushing every write. open_ mirrors whether file_ is set, so output calls on a closed log
 * return before taking the lock; they recheck file_ under the lock because a close may run between
 * the two.
 */
#include "commcore/terminal/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "platform/paths.h"

DebugLog::~DebugLog() { Close(); }

std::string DebugLog::ResolveName(const std::string& name) {
  std::string n = name;
  for (char& c : n) {
    // Backslashes become slashes first, so ".\_log\x.log" becomes "./_log/x.log" and then
    // "_log/x.log" inside the data folder.
    if (c == '\\') c = '/';
  }
  if (!n.empty() && n.front() == '/') return n;
  while (n.rfind("./", 0) == 0) n.erase(0, 2);
  return qk::paths::Join(qk::paths::DataFolder(), n);
}

void DebugLog::Open(const char* name) {
  if (!name) return;
  std::lock_guard<std::mutex> lock(mu_);
  // An empty name clears the path, which keeps later Open() calls from opening anything.
  path_ = *name ? ResolveName(name) : std::string();
}

namespace {

// Copies `from` over `to`; a missing source is no failure.
void CopyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out >= 0) {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0) {
      if (::write(out, buf, static_cast<std::size_t>(n)) != n) break;
    }
    ::close(out);
  }
  ::close(in);
}

}  // namespace

void DebugLog::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  // Closing first means a reopen never leaves the old stream open, even when the path is now
  // empty.
  CloseLocked();
  if (path_.empty()) return;
  CopyFile(path_, path_ + ".bak");
  // "w" truncates, so the backup is copied first; the "e" flag opens the stream close-on-exec.
  file_ = std::fopen(path_.c_str(), "wbe");
  open_.store(file_ != nullptr);
}

bool DebugLog::IsOpen() const { return open_.load(); }

void DebugLog::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseLocked();
}

void DebugLog::CloseLocked() {
  open_.store(false);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

// Callers hold mu_.
void DebugLog::Write(const char* text, std::size_t n) {
  if (!file_) return;
  std::fwrite(text, 1, n, file_);
  std::fflush(file_);
}

void DebugLog::Output(const char* text) {
  if (!open_.load()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (text) Write(text, std::strlen(text));
}

void DebugLog::Output(int value) {
  if (!open_.load()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) return;
  // Formatting happens under the lock because every call on this log shares the same 64-byte buf_.
  int n = std::snprintf(buf_, sizeof buf_, "%d", value);
  Write(buf_, static_cast<std::size_t>(n));
}

void DebugLog::OutputHex(unsigned value) {
  if (!open_.load()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) return;
  int n = std::snprintf(buf_, sizeof buf_, "0x%x", value);
  Write(buf_, static_cast<std::size_t>(n));
}

void DebugLog::OutputDate() {
  if (!open_.load()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Fields are not zero-padded: 9:05:07 prints as 9:5:7.
  int n = std::snprintf(buf_, sizeof buf_, "\n[%d/%d/%d %d:%d:%d]", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  Write(buf_, static_cast<std::size_t>(n));
}

void DebugLog::LineFeed() {
  if (!open_.load()) return;
  std::lock_guard<std::mutex> lock(mu_);
  Write("\r\n", 2);
}

void DebugLog::OutputResult(QKCOMM_RESULT r) { Output(QkcommResultName(r)); }
