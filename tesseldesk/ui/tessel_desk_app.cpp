#include "tesseldesk/ui/tessel_desk_app.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>

#include "platform/paths.h"
#include "tesseldesk/engine/engine_strings.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/mode_flags.h"
#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/engine/recv_spool.h"
#include "tesseldesk/ui/logic/app_startup.h"
#include "tesseldesk/ui/logic/remote_control.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/socket_controller.h"

#ifndef QT_NO_SESSIONMANAGER
#include <QSessionManager>
#endif

namespace tesseldesk::ui {
namespace {

// What the Windows design checked by starting its socket library: that this
// process can make Internet sockets at all.
bool SocketsAvailable() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

CTesselDeskApp::CTesselDeskApp(std::vector<std::string> args) : args_(std::move(args)) {}

CTesselDeskApp::~CTesselDeskApp() {
  view_.reset();
  frame_.reset();
  doc_.reset();
  session_end_.reset();
  pump_.reset();
  instance_lock_.Release();
  if (log_ && InstalledCommLog() == log_) InstallCommLog(nullptr);
}

bool CTesselDeskApp::InitInstance() {
  RegisterEngineStrings();
  RegisterUiTexts();

  hidden_ = IsHiddenQuietCommandLine(args_);
  if (hidden_) {
    SetHiddenMode();
    SetQuietMode();
  }

  const SettingsLocation loc = LocateSettingsFile(qk::paths::CommonAppDataFolder(),
                                                  qk::paths::ProgramFolder(), kSettingsFileName);
  settings_path_ = loc.path;
  SetProfilePath(settings_path_);

  const bool keep = !IsHiddenMode() && ReadPrevMultiInst(settings_path_) != 0;
  if (CheckPrevInstance(instance_lock_, kSingleInstanceName, keep)) {
    QuietMessageBox(kStrAlreadyRunning, MB_OK, IDOK);
    return false;
  }
  if (!SocketsAvailable()) {
    QuietMessageBox(kStrSocketsFailed, MB_OK, IDOK);
    return false;
  }

  log_ = std::make_shared<CCommLog>();
  // A failure is told on stderr and start-up goes on: the log stays
  // disabled until a later record finds the file writable again.
  log_->Open(GetAppFolder() + kCommLogFileName);
  InstallCommLog(log_);
  // Received files an instance that did not end left behind are stored
  // before anything else may receive; what cannot be stored yet is tried
  // again by the retries, until the end.
  RecoverReceivedFiles();
  StartKeptVersionRetry();

  pump_ = std::make_unique<MessagePumpBridge>();
  session_end_ = std::make_unique<SessionEndWatcher>();
  QObject::connect(session_end_.get(), &SessionEndWatcher::sessionEnding, [this] { EndSession(); });
#ifndef QT_NO_SESSIONMANAGER
  QObject::connect(qApp, &QGuiApplication::commitDataRequest,
                   [this](QSessionManager&) { EndSession(); });
#endif

  doc_ = std::make_unique<CTesselDeskDoc>(settings_path_);
  frame_ = std::make_unique<CMainFrame>(*doc_, tray_factory_ ? tray_factory_() : nullptr);
  view_ = std::make_unique<CTesselDeskView>(*doc_, *frame_);
  view_->SetSocketController(std::make_unique<CSocketController>(std::make_unique<ViewRemoteControl>(*view_)));
  frame_->SetView(view_.get());
  if (!view_->OnInitialUpdate(
          [this](int n) { return frame_->Form()->CreatePage(n, *view_, *doc_); }))
    return false;

  if (doc_->Params().SysParam.MinimizeStart != 0) {
    frame_->showMinimized();
  } else {
    frame_->showNormal();
  }
  return true;
}

void CTesselDeskApp::EndSession() {
  if (session_ended_) return;
  session_ended_ = true;
  BeginReceivedFileStop();
  if (frame_) frame_->OnEndSession(kSessionEndWaitMs);
}

int CTesselDeskApp::Run() {
  if (!frame_ || !view_) return 1;
  QObject::connect(frame_.get(), &CMainFrame::closed, [] { QCoreApplication::exit(0); });
  int code = 0;
  // A session end during start-up has closed the frame already.
  if (!frame_->IsDestroyed()) code = QApplication::exec();
  // The program ends: waits on what other processes hold give up, so the
  // pages' and transfers' stores end within the stop's bound (what cannot
  // be stored now waits in the spool).
  BeginReceivedFileStop();
  if (!frame_->IsDestroyed()) {
    // The loop ended without the window (a quit message): end as the window would.
    view_->StopAllAndWaitNoAsk(kSessionEndWaitMs);
    view_->OnDestroy(!session_ended_);
  }

  if (!view_->WaitUntilIdle(session_ended_ ? kSessionEndLingerMs : kCloseLingerMs)) {
    pages_still_busy_ = true;
    return code;
  }
  view_.reset();
  frame_.reset();
  // Every page has stored what it received: the instance's spool folder
  // is no longer needed.
  RetireRecvJournal();
  return code;
}

void CTesselDeskApp::ExitInstance() {
  if (!settings_path_.empty()) GrantUsersAccess(settings_path_);
}

void QuickExit(int code) { std::_Exit(code); }

}  // namespace tesseldesk::ui
