/*
 * Sets up a process-wide engine test environment for the lifetime of one EngineSandbox and undoes
 * it when the sandbox is destroyed. The sandbox owns a CCommLog that writes to a file in the data
 * folder and a LogCollector attached to it as its view. Each entry the log delivers to that view
 * is copied into the collector, and tests read the collected entries back through LogTexts or
 * LogEntries.
 */
#pragma once
// A sandbox for engine tests: data folder, temp root and settings file in a
// temporary folder, a communication log installed there whose records are
// collected, both start-up modes off and no prompter.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/tempfile.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/mode_flags.h"

namespace tesseldesk::testing {

class LogCollector : public CommLogReceiver {
 public:
  // Session threads may deliver entries while the test thread reads them, so both sides take mu_.
  void Deliver(const CCommLogEntry& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(e);
  }
  // Returns a copy, so callers can scan it without holding the lock.
  std::vector<CCommLogEntry> entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const CCommLogEntry& e : entries()) out.push_back(e.text);
    return out;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<CCommLogEntry> entries_;
};

class EngineSandbox {
 public:
  EngineSandbox() : dir_("engine") {
    data_ = dir_.path() + "/data";
    temp_ = dir_.path() + "/tmp";
    qk::paths::MakeFolders(data_);
    qk::paths::MakeFolders(temp_);
    ::setenv("QK_DATA_DIR", data_.c_str(), 1);
    ::setenv("TMPDIR", temp_.c_str(), 1);
    SetProfilePath(dir_.path() + "/TesselDesk.ini");
    log_ = std::make_shared<CCommLog>();
    log_->Open(data_ + "/commlog.txt");
    collector_ = std::make_shared<LogCollector>();
    // The collector is attached before the log is installed globally.
    log_->SetViewWnd(collector_);
    InstallCommLog(log_);
    ResetModes();
    SetPrompter(nullptr);
  }
  // Clears the process-wide hooks and variables that the constructor set, starting with the
  // installed log.
  ~EngineSandbox() {
    InstallCommLog(nullptr);
    SetPrompter(nullptr);
    ResetModes();
    SetProfilePath("");
    ::unsetenv("QK_DATA_DIR");
    ::unsetenv("TMPDIR");
  }
  EngineSandbox(const EngineSandbox&) = delete;
  EngineSandbox& operator=(const EngineSandbox&) = delete;

  const std::string& root() const { return dir_.path(); }
  const std::string& data() const { return data_; }
  const std::string& temp() const { return temp_; }
  std::vector<std::string> LogTexts() const { return collector_->texts(); }
  std::vector<CCommLogEntry> LogEntries() const { return collector_->entries(); }

 private:
  // Declared first, so it is destroyed last, after the sandbox has released its log and collector.
  qk::ScopedTempDir dir_;
  std::string data_, temp_;
  std::shared_ptr<CCommLog> log_;
  std::shared_ptr<LogCollector> collector_;
};

}  // namespace tesseldesk::testing
