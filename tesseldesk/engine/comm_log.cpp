#include "tesseldesk/engine/comm_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_io.h"
#include "tesseldesk/engine/engine_strings.h"

namespace tesseldesk {
namespace {

constexpr off_t kTailBytes = 100 * 300;

std::mutex g_installed_mu;
std::shared_ptr<CCommLog> g_installed;

struct Stamp {
  std::string date, time, id;
};

Stamp MakeStamp(int id, const std::tm& when) {
  char date[32], time[32], idtext[16];
  std::snprintf(date, sizeof date, "%04d/%02d/%02d", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", when.tm_hour, when.tm_min, when.tm_sec);
  std::snprintf(idtext, sizeof idtext, "%05u", unsigned(uint16_t(id)));
  return {date, time, idtext};
}

std::string Line(char level, const Stamp& s, const std::string& text, int code) {
  std::string line;
  line.reserve(40 + text.size());
  line += level;
  line += '\t';
  line += s.date;
  line += '\t';
  line += s.time;
  line += '\t';
  line += s.id;
  line += '\t';
  line += text;
  if (code != 0) line += "(" + std::to_string(code) + ")";
  line += "\r\n";
  return line;
}

// Says on stderr what the log could not do. Called without the log lock, so
// a stalled stderr never holds up the threads that log.
void Tell(const std::string& text) {
  if (text.empty()) return;
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// A substring that is empty or shorter when the line is short.
std::string Field(const std::string& line, std::size_t at, std::size_t n = std::string::npos) {
  return at < line.size() ? line.substr(at, n) : std::string();
}

}  // namespace

CCommLog::CCommLog(const qk::Clock& clock) : clock_(clock) {}

CCommLog::~CCommLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool CCommLog::Open(const std::string& path) {
  std::string complaint;
  bool opened;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_ = path;
    enabled_ = false;
    told_ = false;
    complaint = OpenLocked(clock_.NowMs());
    opened = fd_ >= 0;
  }
  Tell(complaint);
  return opened;
}

std::string CCommLog::OpenLocked(uint64_t now_ms) {
  // Opened for writing as any log is (a pipe in its place waits for its
  // reader, as it always did).
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    reopen_at_ms_ = now_ms + kReopenIntervalMs;
    return ComplainLocked("cannot be opened for appending", err);
  }
  fd_ = fd;
  enabled_ = true;
  // A write cut short (a full disk) leaves part of a line at the end; the
  // next record starts on a line of its own, so its columns stay in place.
  // A file we may only write is appended to without that look.
  line_open_ = false;
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat same;
    char last = '\n';
    if (reader >= 0 && ::fstat(reader, &same) == 0 && same.st_ino == st.st_ino && same.st_dev == st.st_dev &&
        ::pread(reader, &last, 1, st.st_size - 1) == 1)
      line_open_ = last != '\n';
    if (reader >= 0) ::close(reader);
  }
  return {};
}

std::string CCommLog::CloseAfterErrorLocked(int err, uint64_t now_ms) {
  ::close(fd_);
  fd_ = -1;
  reopen_at_ms_ = now_ms + kReopenIntervalMs;
  return ComplainLocked("cannot be written", err);
}

std::string CCommLog::ComplainLocked(const char* what, int err) {
  if (told_) return {};
  told_ = true;
  char buffer[256];
  const char* why = ::strerror_r(err, buffer, sizeof buffer);
  return "TesselDesk: the communication log " + path_ + " " + what + ": " + why +
         "; records are not written to it until it opens again (tried at most once a minute)\n";
}

bool CCommLog::IsEnabled() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return enabled_;
}

void CCommLog::Write(char level, int id, const std::string& text, int code) {
  std::string complaint;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (path_.empty()) return;  // never opened: the record goes nowhere
    if (fd_ < 0) {
      const uint64_t now_ms = clock_.NowMs();
      if (now_ms >= reopen_at_ms_) complaint = OpenLocked(now_ms);
    }
    if (fd_ >= 0 || enabled_) {
      std::time_t now = std::time(nullptr);
      std::tm local{};
      ::localtime_r(&now, &local);
      const Stamp s = MakeStamp(id, local);
      if (fd_ >= 0) {
        std::string line = Line(level, s, text, code);
        if (line_open_) line.insert(0, "\r\n");
        // One write per record: the line is whole in the file, even beside
        // another process appending to it.
        if (qk::fileio::WriteAll(fd_, line)) {
          line_open_ = false;
          told_ = false;
        } else {
          complaint = CloseAfterErrorLocked(errno, clock_.NowMs());
        }
      }
      if (log_view_ || view_) {
        const CCommLogEntry entry{level, s.date, s.time, s.id, text};
        if (log_view_) log_view_->Deliver(entry);
        if (view_) view_->Deliver(entry);
      }
    }
  }
  Tell(complaint);
}

void CCommLog::WriteRes(char level, uint32_t string_id) { Write(level, 0, EngineText(string_id), 0); }

void CCommLog::SetLogViewWnd(std::shared_ptr<CommLogReceiver> receiver) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  log_view_ = std::move(receiver);
}

void CCommLog::SetViewWnd(std::shared_ptr<CommLogReceiver> receiver) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  view_ = std::move(receiver);
}

std::unique_lock<std::recursive_mutex> CCommLog::Hold() { return std::unique_lock<std::recursive_mutex>(mu_); }

std::shared_ptr<CCommLog> InstallCommLog(std::shared_ptr<CCommLog> log) {
  std::lock_guard<std::mutex> lock(g_installed_mu);
  std::swap(g_installed, log);
  return log;
}

std::shared_ptr<CCommLog> InstalledCommLog() {
  std::lock_guard<std::mutex> lock(g_installed_mu);
  return g_installed;
}

void WriteCommLog(char level, int id, const std::string& text, int code) {
  if (std::shared_ptr<CCommLog> log = InstalledCommLog()) log->Write(level, id, text, code);
}

void WriteCommLogRes(char level, uint32_t string_id) {
  if (std::shared_ptr<CCommLog> log = InstalledCommLog()) log->WriteRes(level, string_id);
}

std::string FormatCommLogLine(char level, int id, const std::string& text, int code, const std::tm& when) {
  return Line(level, MakeStamp(id, when), text, code);
}

bool LoadCommLogFile(const std::string& path, std::vector<CCommLogEntry>* list) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string data;
  bool tail = ::fstat(fd, &st) == 0 && st.st_size > kTailBytes;
  bool ok = (!tail || ::lseek(fd, st.st_size - kTailBytes, SEEK_SET) >= 0) && qk::fileio::ReadAll(fd, data);
  ::close(fd);
  if (!ok) return false;
  std::size_t pos = 0;
  if (tail) {  // the first line of the tail is only part of a line
    std::size_t nl = data.find('\n');
    pos = nl == std::string::npos ? data.size() : nl + 1;
  }
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    std::size_t end = nl == std::string::npos ? data.size() : nl;
    std::string line = data.substr(pos, end - pos);
    pos = nl == std::string::npos ? data.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    list->push_back({line[0], Field(line, 2, 10), Field(line, 13, 8), Field(line, 22, 5), Field(line, 28)});
  }
  return true;
}

}  // namespace tesseldesk
