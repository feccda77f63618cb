/*
 * Lets the remote-control service start runs on the view's automatic pages. It keeps the log-echo
 * and remote-control listeners in step with saved settings: a listener whose switch or port
 * changed is closed, and one is opened when the setting is on.
 */
#include "tesseldesk/ui/logic/remote_control.h"

namespace tesseldesk::ui {

bool ViewRemoteControl::StartFromRemote(int index) {
  IViewPage* page = view_.GetAutoCommDlg(index);
  if (page == nullptr) return false;
  page->StartFromRemote();
  // A null page gives false; otherwise the page being busy after the call is what counts as a
  // started run.
  return page->IsBusy();
}

void UpdateEchoLogListener(ISocketController& sockets, int old_echo_log, int old_port, const CSysParam& now) {
  // Stopping before the IsListening test closes the old listener first, so a changed port is then
  // tested and opened afresh.
  if (now.EchoLog != old_echo_log || now.EchoLogPort != old_port) sockets.StopListen(kSocketKindEchoLog, -1);
  // When nothing changed and the listener is already open, no new one is opened.
  if (now.EchoLog == 1 && !sockets.IsListening(now.EchoLogPort, kSocketKindEchoLog, -1))
    sockets.StartListen(now.EchoLogPort, kSocketKindEchoLog);
}

void UpdateRemoteListener(ISocketController& sockets, int index, int old_remote_start, int old_port,
                          const CParamData::CAutoCommParam& now) {
  if (now.RemoteStart != old_remote_start || now.ListenPort != old_port) sockets.StopListen(kSocketKindRemote, index);
  if (now.RemoteStart == 1 && !sockets.IsListening(now.ListenPort, kSocketKindRemote, index))
    sockets.StartListen(now.ListenPort, kSocketKindRemote);
}

}  // namespace tesseldesk::ui
