#pragma once
#include <mutex>

// The process-wide start-up modes of TesselDesk. The application sets both
// for the "-d" command line before any other thread exists; nothing clears
// them afterwards, and everyone else only reads them.
//   hidden: the main window stays hidden, the single-instance guard is not
//           kept, the settings keep fixed window-related values;
//   quiet:  the quiet-aware message boxes answer their default without
//           showing anything, storing messages are not posted, listen
//           sessions retry every 20 seconds.
namespace tesseldesk {

void SetHiddenMode();
bool IsHiddenMode();
void SetQuietMode();
bool IsQuietMode();

// An int flag read and written under its own lock (0 at construction); safe
// from any thread.
class LockedFlag {
 public:
  int Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void Set(int value) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = value;
  }

 private:
  mutable std::mutex mu_;
  int value_ = 0;
};

namespace testing {
// Clears both modes again. Tests only: the program never clears them.
void ResetModes();
}  // namespace testing

}  // namespace tesseldesk
