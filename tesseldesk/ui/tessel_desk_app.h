#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/name_lock.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"
#include "tesseldesk/ui/main_frame.h"
#include "tesseldesk/ui/message_pump_bridge.h"
#include "tesseldesk/ui/session_end.h"

// TesselDesk's application object: start-up (mode, settings file, single
// instance, log, document, frame and view), the run until the main window
// closes or the session ends, and the exit. The toolkit's application object
// (QApplication) must exist first; everything here runs on the UI thread.
namespace tesseldesk::ui {

class CTesselDeskApp {
 public:
  // How long the end of the session waits for the transfers to stop, and
  // how long, after the window is gone, the pages are kept for transfers
  // that outlived the wait.
  static constexpr uint32_t kSessionEndWaitMs = 20000;
  static constexpr uint32_t kSessionEndLingerMs = 5000;
  static constexpr uint32_t kCloseLingerMs = 60000;

  // `args`: the command line after the program name.
  explicit CTesselDeskApp(std::vector<std::string> args);
  ~CTesselDeskApp();
  CTesselDeskApp(const CTesselDeskApp&) = delete;
  CTesselDeskApp& operator=(const CTesselDeskApp&) = delete;

  // Replaces the notification-area icon the frame gets (tests). Before
  // InitInstance.
  void SetTrayFactory(std::function<std::unique_ptr<TrayIcon>()> factory) {
    tray_factory_ = std::move(factory);
  }

  // Start-up, in order: "-d" sets the hidden and quiet modes; the settings
  // file is located (moving an older one from the program folder once);
  // another instance refuses the start (message 107); sockets must be
  // usable (message 104); the log opens "commlog.txt" in the data folder;
  // the document, the frame and the view are made and the first update runs;
  // the frame shows minimised or normal by MinimizeStart (never in hidden
  // mode). False: the program ends (no window was shown).
  bool InitInstance();
  // Runs the event loop until the frame has closed or the session ended,
  // then keeps the pages until their transfers have ended (bounded) and
  // destroys view and frame. The exit code.
  int Run();
  // Makes the settings file readable and writable for the group.
  void ExitInstance();

  // True when the pages outlived Run's bound with transfers still running:
  // they were left alive, and the process must end without destroying them
  // (QuickExit).
  bool PagesStillBusy() const { return pages_still_busy_; }

  const std::string& SettingsPath() const { return settings_path_; }
  CTesselDeskDoc* Document() { return doc_.get(); }
  CTesselDeskView* View() { return view_.get(); }
  CMainFrame* MainFrame() { return frame_.get(); }

  // Starts the end of the session now (what SIGTERM does).
  void EndSession();

 private:
  std::vector<std::string> args_;
  bool hidden_ = false;
  std::string settings_path_;
  std::shared_ptr<CCommLog> log_;
  qk::NameLock instance_lock_;
  std::function<std::unique_ptr<TrayIcon>()> tray_factory_;
  std::unique_ptr<MessagePumpBridge> pump_;
  std::unique_ptr<SessionEndWatcher> session_end_;
  std::unique_ptr<CTesselDeskDoc> doc_;
  std::unique_ptr<CMainFrame> frame_;
  // Declared after the frame: the pages' controllers go before their widgets.
  std::unique_ptr<CTesselDeskView> view_;
  bool session_ended_ = false;
  bool pages_still_busy_ = false;
};

// Ends the process at once with `code` after the log's lines are on disk,
// running no destructor (for pages whose transfer threads still run).
[[noreturn]] void QuickExit(int code);

}  // namespace tesseldesk::ui
