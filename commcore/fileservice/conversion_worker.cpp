#include "commcore/fileservice/conversion_worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "commcore/fileservice/srecord.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "platform/tempfile.h"
#include "seekbook/result_codes.h"
#include "seekbook/seekbook.h"

namespace {

constexpr int kSRecordAttempts = 50;
constexpr int kSearchFileAttempts = 10;
constexpr auto kRetryPause = std::chrono::milliseconds(200);
constexpr auto kKeepAlivePeriod = std::chrono::milliseconds(500);
constexpr std::size_t kPaddedNameLength = 50;
constexpr std::size_t kOwnerDigits = 8;

int RealSearchFile(const std::string& master, const std::string& definition, const std::string& output) {
  return MakeSearchFile(master.c_str(), definition.c_str(), output.c_str());
}

std::atomic<SRecordConvertFn> g_srecord{nullptr};
std::atomic<SearchFileFn> g_search{nullptr};

// Publishing a job's output and abandoning the job exclude each other, so
// an abandoned job never leaves a file behind.
std::mutex g_publish_mu;

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Waits out a retry pause; false when the job was cancelled meanwhile.
bool PauseUnlessCancelled(const ConversionJob& job) {
  const auto until = std::chrono::steady_clock::now() + kRetryPause;
  while (std::chrono::steady_clock::now() < until) {
    if (job.cancel.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !job.cancel.load();
}

// A private staging file beside the output, so that a half-made output
// never carries the output's name.
std::string MakeStaging(const std::string& output) {
  std::size_t slash = output.rfind('/');
  std::string folder = slash == std::string::npos ? std::string(".") : output.substr(0, slash);
  auto tf = qk::MakeOwnedTempFile(kStagingPrefix, folder);
  if (!tf) return "";
  ::close(tf->fd);
  return tf->path;
}

// Moves a finished staging file to the output unless the job was abandoned.
bool Publish(ConversionJob& job, const std::string& staging) {
  std::lock_guard<std::mutex> lock(g_publish_mu);
  if (job.cancel.load() || ::rename(staging.c_str(), job.output.c_str()) != 0) {
    ::unlink(staging.c_str());
    return false;
  }
  job.converted.store(1);
  return true;
}

std::string Extension(std::string_view name) {
  std::size_t start = name.find_last_of("/\\");
  start = start == std::string_view::npos ? 0 : start + 1;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < start) return "";
  std::string ext(name.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// A terminal name with the extension of its file-name part replaced by `ext`
// (or `ext` appended). The file-name part is found character by character (a
// CP932 trail byte may be 0x5C); a trail byte is never '.'.
std::string WithExtension(std::string_view name, std::string_view ext) {
  const std::size_t start = qk::cp::AfterLastSeparator(name, "\\/");
  std::size_t dot = name.rfind('.');
  std::string out(name);
  if (dot != std::string_view::npos && dot >= start) out.resize(dot);
  out.append(ext);
  return out;
}

}  // namespace

ConversionEndpoint::~ConversionEndpoint() = default;

void SetConvertersForTest(SRecordConvertFn srecord, SearchFileFn search) {
  g_srecord.store(srecord);
  g_search.store(search);
}

std::string WorkOutputPath(const std::string& source) {
  std::string tmp = PcTempFolder();
  if (tmp.empty()) return "";
  std::string name = FileNamePart(source);
  if (name.size() < kPaddedNameLength) name.append(kPaddedNameLength - name.size(), ' ');
  char pid[16];
  std::snprintf(pid, sizeof pid, "%08x", static_cast<unsigned>(::getpid()));
  return tmp + "/" + name + pid;
}

namespace {

// The owner of a work output's name (a padded file name and the owner's pid
// as 8 lower-case hex digits), or 0 for any other name.
pid_t WorkOutputOwner(std::string_view name) {
  if (name.size() < kPaddedNameLength + kOwnerDigits) return 0;
  uint32_t pid = 0;
  for (char c : name.substr(name.size() - kOwnerDigits)) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return 0;
    pid = pid << 4 | static_cast<uint32_t>(digit);
  }
  return pid > 0 && pid <= 0x7FFFFFFF ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

std::size_t RemoveOrphanedWorkFiles() {
  const std::string tmp = PcTempFolder();
  if (tmp.empty()) return 0;
  std::size_t removed = qk::RemoveOrphanedTempFiles(tmp, kReceiveWorkPrefix) +
                        qk::RemoveOrphanedTempFiles(tmp, kStagingPrefix);
  DIR* dir = ::opendir(tmp.c_str());
  if (!dir) return removed;
  while (dirent* e = ::readdir(dir)) {
    const pid_t owner = WorkOutputOwner(e->d_name);
    if (owner == 0 || qk::QueryPid(owner) == qk::PidState::kRunning) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && ::unlinkat(::dirfd(dir), e->d_name, 0) == 0) {
      ++removed;
    }
  }
  ::closedir(dir);
  return removed;
}

QKCOMM_RESULT SRecordWorker(ConversionJob& job) {
  SRecordConvertFn convert = g_srecord.load();
  if (convert == nullptr) convert = &ConvertSRecordFile;
  for (int attempt = 0; attempt < kSRecordAttempts; ++attempt) {
    if (job.cancel.load()) return QKCOMM_CANCELED;
    std::string staging = MakeStaging(job.output);
    if (staging.empty()) return QKCOMM_CONVERT_FAILED;
    int r = convert(job.source, staging);
    if (r == kSRecordOk) return Publish(job, staging) ? QKCOMM_OK : QKCOMM_CANCELED;
    ::unlink(staging.c_str());
    if (r == kSRecordMissing) return QKCOMM_FILENOTFOUND;
    if (r == kSRecordBad) return QKCOMM_CONVERT_FAILED;
    if (r != kSRecordBusy) return QKCOMM_BIGDATA;
    if (!PauseUnlessCancelled(job)) return QKCOMM_CANCELED;
  }
  return QKCOMM_CONVERT_FAILED;
}

QKCOMM_RESULT SearchFileWorker(ConversionJob& job) {
  SearchFileFn make = g_search.load();
  if (make == nullptr) make = &RealSearchFile;
  for (int attempt = 0; attempt < kSearchFileAttempts; ++attempt) {
    if (job.cancel.load()) return QKCOMM_CANCELED;
    std::string staging = MakeStaging(job.output);
    if (staging.empty()) return QKCOMM_CONVERT_FAILED;
    int r = make(job.source, job.definition, staging);
    if (r == qk::seekbook::MSF_OK) return Publish(job, staging) ? QKCOMM_OK : QKCOMM_CANCELED;
    ::unlink(staging.c_str());
    // The master's name or extension does not fit the definition: it is
    // no master of that definition and goes as it lies.
    if (r >= qk::seekbook::MSF_ERR_EXTENSION_MISMATCH && r <= qk::seekbook::MSF_ERR_MASTER_NAME)
      return QKCOMM_OK;
    if (!PauseUnlessCancelled(job)) return QKCOMM_CANCELED;
  }
  return QKCOMM_CONVERT_FAILED;
}

QKCOMM_RESULT ConvertForSending(ConversionEndpoint& ep, std::string* pc_name,
                                std::string_view terminal_name, int* converted) {
  if (converted != nullptr) *converted = 0;
  if (pc_name == nullptr) return QKCOMM_FILENOTFOUND;
  const std::string ext = Extension(*pc_name);
  const bool srecord = ext == ".xho" || ext == ".mot";
  const FileEndpoint folders = ep.Folders();
  const NameOrigin origin = ep.Origin();

  // A terminal's name is looked up where the file library serves it from,
  // and only a file that opens there without leading out of its folder is
  // handed to a converter (which reads it by its path).
  std::optional<std::string> source;
  std::string_view name = *pc_name;
  if (origin == NameOrigin::kPeer) {
    if (name.size() >= 2 && name[0] == '0' && name[1] == ':') name.remove_prefix(2);
    source = MapReadablePcPath(&folders, name, kPcTerminalName, origin);
  } else {
    source = MapPcPath(&folders, name, kPcSendFolder, origin);
  }

  auto job = std::make_shared<ConversionJob>();
  QKCOMM_RESULT (*worker)(ConversionJob&) = nullptr;
  if (srecord) {
    if (!source) return QKCOMM_FILENOTFOUND;
    worker = &SRecordWorker;
  } else {
    if (DriveOfName(terminal_name) == 0) return QKCOMM_CONVERT_FAILED;
    if (!source) return QKCOMM_OK;
    std::optional<std::string> def;
    for (const char* ext : {".idx", ".IDX"}) {
      if (origin == NameOrigin::kPeer) {
        def = MapReadablePcPath(&folders, WithExtension(name, ext), kPcTerminalName, origin);
      } else if (std::string path = ReplaceExtension(*source, ext); IsRegularFile(path)) {
        def = path;
      }
      if (def) break;
    }
    if (!def) return QKCOMM_OK;
    job->definition = *def;
    worker = &SearchFileWorker;
  }
  job->source = *source;
  job->output = WorkOutputPath(*source);
  if (job->output.empty()) return QKCOMM_CONVERT_FAILED;

  std::packaged_task<QKCOMM_RESULT()> task([job, worker] { return worker(*job); });
  std::future<QKCOMM_RESULT> done = task.get_future();
  std::thread thread(std::move(task));
  while (done.wait_for(kKeepAlivePeriod) != std::future_status::ready) {
    QKCOMM_RESULT r = ep.KeepAlive();
    if (r != QKCOMM_OK) {
      // The job finishes on its own and, seeing the cancel, keeps nothing.
      {
        std::lock_guard<std::mutex> lock(g_publish_mu);
        job->cancel.store(true);
        if (job->converted.exchange(0) != 0) ::unlink(job->output.c_str());
      }
      thread.detach();
      return r;
    }
  }
  thread.join();
  QKCOMM_RESULT r = done.get();
  if (job->converted.load() != 0) {
    if (converted != nullptr) *converted = 1;
    *pc_name = job->output;
  }
  return r;
}
