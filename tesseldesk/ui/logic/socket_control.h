#pragma once
#include <string>

#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/ui/logic/remote_protocol.h"

// The meeting point of the main view and the TCP services it owns (the
// log-echo service and the remote-control service of each automatic setting,
// remote_protocol.h). The services are built with the window toolkit's
// network classes (tesseldesk/ui/socket_controller.h); the view, the pages and
// their tests see only these two interfaces. Everything runs on the UI thread.
namespace tesseldesk::ui {

// The view's pages, by number.
enum ViewPage : int {
  kPageLauncher = 0,
  kPageSysParam = 1,
  kPageTermSet = 2,
  kPageManual = 3,
  kPageListen = 4,
  kPageAuto1 = 5,
  kPageAuto2 = 6,
  kPageLogView = 7,
};

// The view's busy codes (the first that applies): the listen or terminal-setup
// page busy, automatic setting 1 or 2 running, the manual page busy; 0 idle.
inline constexpr int kBusyNone = 0;
inline constexpr int kBusyListen = 0x41;
inline constexpr int kBusyAuto1 = 0x11;
inline constexpr int kBusyAuto2 = 0x21;
inline constexpr int kBusyManual = 0x101;

// What the services ask of the main view.
class IRemoteControlView {
 public:
  virtual ~IRemoteControlView() = default;
  // The document's settings; null when there is no document.
  virtual const CParamData* Settings() const = 0;
  virtual int GetBusyState() const = 0;
  // The page shown (ViewPage); -1 before the first.
  virtual int CurrentPage() const = 0;
  // Starts a run of automatic setting `index` (0 or 1) as its connection-test
  // button does. Returns true when at least one session started; the page then
  // calls SetRemoteResult(0) for each failed session and FinishRemoteRequest
  // when its last session has ended. Returns false when nothing started (the
  // checks, the save question or an empty target list stopped it): the
  // requester is then answered "Incomplete OK\t" at once.
  virtual bool StartFromRemote(int index) = 0;
};

// The services as the view and the pages drive them.
class ISocketController {
 public:
  virtual ~ISocketController() = default;

  // The log-echo listener when EchoLog is set and a remote-control listener
  // for each automatic setting whose RemoteStart is set; failures are logged.
  // 1 when every wanted listener opened, else 0 (also without a document).
  virtual int StartAllListeners() = 0;
  // Opens a listener of `kind` on `port` (1..65535). 1 when a listener serves
  // the port afterwards (an existing one on the port is kept and the duplicate
  // logged), 0 on failure or without a document.
  virtual int StartListen(int port, int kind) = 0;
  // Closes every client and every listener of `kind` and setting `index`
  // (log echo: -1).
  virtual void StopListen(int kind, int index) = 0;
  // True when a listener of `kind` and `index` serves `port`.
  virtual bool IsListening(int port, int kind, int index) const = 0;
  // Closes every client and listener (the view is going away).
  virtual void CloseAllSockets() = 0;

  // Sends `line` (FormatCommLogEntry of a record) to every log-echo client; a client that
  // cannot take the whole line loses it. Always 1.
  virtual int BroadcastLogLine(const std::string& line) = 0;

  // The result of the run a remote client started: 0 incomplete (the
  // automatic page stores 0 when a session fails), 1 complete.
  virtual void SetRemoteResult(int flag) = 0;
  // Sends the result to the waiting requester, if any, and forgets it (the
  // automatic page calls it when its last session has ended).
  virtual void FinishRemoteRequest() = 0;
};

// The listener steps of the two pages that edit the services' settings, after
// they saved:
//  - the system settings page: when EchoLog or EchoLogPort changed, the
//    log-echo listener and its clients are closed; then, when EchoLog is 1
//    and no log-echo listener serves EchoLogPort, one is opened;
//  - an automatic page (setting `index`): when RemoteStart or ListenPort
//    changed, the setting's remote-control listener is closed; then, when
//    RemoteStart is 1 and none of the setting serves ListenPort, one is
//    opened.
void UpdateEchoLogListener(ISocketController& sockets, int old_echo_log, int old_port, const CSysParam& now);
void UpdateRemoteListener(ISocketController& sockets, int index, int old_remote_start, int old_port,
                          const CParamData::CAutoCommParam& now);

}  // namespace tesseldesk::ui
