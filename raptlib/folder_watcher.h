#pragma once
// The watch thread: rescans the watch folder when its contents change.
// Change notifications come from inotify; a file being written is scanned
// only after its writer has closed it (or after it has been left without a
// write for a while), and only once the folder has been quiet for a moment,
// so a copy in progress never reaches the application store. As a fallback
// the folder's modification time is compared every second.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

class CUpdateManager;

class CFolderWatcher {
 public:
  // Quiet time after the last event before a rescan.
  static constexpr std::chrono::milliseconds kQuietPeriod{150};
  // A file written to without a close for this long no longer holds the
  // rescan back (its writer may keep it open for good).
  static constexpr std::chrono::milliseconds kWriterTimeout{5000};
  // The period of the modification-time check and of the wait.
  static constexpr std::chrono::milliseconds kCheckPeriod{1000};

  CFolderWatcher() = default;
  ~CFolderWatcher() { Stop(); }
  CFolderWatcher(const CFolderWatcher&) = delete;
  CFolderWatcher& operator=(const CFolderWatcher&) = delete;

  // The folder and what to run for a rescan (the manager's ScanWatchFolder).
  void SetFolder(const std::string& path, std::function<void()> rescan);
  // Starts the thread when none runs. When the folder cannot be watched the
  // thread ends at once (no rescans until the next start).
  void Start();
  // Sets the stop flag and waits for the thread.
  void Stop();
  bool running() const { return thread_.joinable(); }

 private:
  void Run();

  std::string folder_;
  std::function<void()> rescan_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int stop_fd_ = -1;  // eventfd that wakes the thread for Stop
};
