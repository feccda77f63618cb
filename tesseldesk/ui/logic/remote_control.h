#pragma once
#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/ui/logic/socket_controller.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"

// The TCP services the main view owns (the log-echo service and the
// remote-control service of each automatic setting) meet the view here: what
// the services ask of the view, and the listener steps of the two pages that
// edit the services' settings. The services themselves are built with the
// window toolkit's network classes (tesseldesk/ui/socket_controller.h); the
// view and the pages drive them through ISocketController. UI thread only.
namespace tesseldesk::ui {

// What the remote-control service asks of the main view.
class IRemoteControlView {
 public:
  virtual ~IRemoteControlView() = default;
  // The document's settings; null when there is no document.
  virtual const CParamData* Settings() const = 0;
  // CTesselDeskView::GetBusyState (kBusy*, view_page.h).
  virtual int GetBusyState() const = 0;
  // The page shown (ViewPageNumber); -1 before the first.
  virtual int CurrentPageNumber() const = 0;
  // Starts a run of automatic setting `index` (0 or 1) as its connection-test
  // button does. True when at least one session started: the page then calls
  // SetRemoteResult(0) for each failed session and FinishRemoteRequest when
  // its last session has ended. False when nothing started (the checks, the
  // save question or an empty target list stopped it): the requester is then
  // answered "Incomplete OK\t" at once.
  virtual bool StartFromRemote(int index) = 0;
};

// The main view as the remote-control service sees it. A run has started when
// the automatic page is busy after its StartFromRemote.
class ViewRemoteControl : public IRemoteControlView {
 public:
  // The view must outlive this object and the services that use it.
  explicit ViewRemoteControl(CTesselDeskView& view) : view_(view) {}
  const CParamData* Settings() const override { return &view_.GetDocument().Params(); }
  int GetBusyState() const override { return view_.GetBusyState(); }
  int CurrentPageNumber() const override { return view_.CurrentPageNumber(); }
  bool StartFromRemote(int index) override;

 private:
  CTesselDeskView& view_;
};

// After the system settings page saved: when EchoLog or EchoLogPort changed,
// the log-echo listener and its clients are closed; then, when EchoLog is 1
// and no log-echo listener serves EchoLogPort, one is opened.
void UpdateEchoLogListener(ISocketController& sockets, int old_echo_log, int old_port, const CSysParam& now);
// After automatic page `index` saved: when RemoteStart or ListenPort changed,
// the setting's remote-control listener and its clients are closed; then,
// when RemoteStart is 1 and none of the setting serves ListenPort, one is
// opened.
void UpdateRemoteListener(ISocketController& sockets, int index, int old_remote_start, int old_port,
                          const CParamData::CAutoCommParam& now);

}  // namespace tesseldesk::ui
