#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/ui/logic/colorref.h"
#include "tesseldesk/ui/logic/socket_controller.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"
#include "tesseldesk/ui/logic/view_page.h"

// The launcher page (page 0): the state of listening and of the two automatic
// settings, and one button per other page plus the exit button. The page
// edits and saves nothing.
namespace tesseldesk::ui {

// Controls of the launcher page.
enum LauncherControlId : int {
  kLauncherListenButton = 1000,
  kLauncherAuto1Button = 1001,
  kLauncherSysParamButton = 1003,
  kLauncherListenState = 1004,
  kLauncherAuto1Label = 1005,
  kLauncherAuto1State = 1006,
  kLauncherAuto2Label = 1007,
  kLauncherAuto2State = 1008,
  kLauncherListenLabel = 1009,
  kLauncherTermSetButton = 1010,  // hidden
  kLauncherManualButton = 1011,
  kLauncherMaintenanceLabel = 1012,  // hidden
  kLauncherAuto2Button = 1013,
  kLauncherExitButton = 1014,
  kLauncherLogButton = 1085,  // hidden
  kLauncherVersion = 1087,
};

// One state text and its style (status statics: normal weight on white, or
// bold on light green while something runs).
struct LauncherStatus {
  std::string text;
  bool bold = false;
  ColorRef back = kWhite;
  bool operator==(const LauncherStatus&) const = default;
};

// The three state texts, in this order: listening (1004), automatic setting 1
// (1006), automatic setting 2 (1008).
using LauncherStatusSet = std::array<LauncherStatus, 3>;
inline constexpr int kLauncherStateControls[3] = {kLauncherListenState, kLauncherAuto1State, kLauncherAuto2State};

// What the launcher reads from and asks of the main view.
class ILauncherHost {
 public:
  virtual ~ILauncherHost() = default;
  // The document's settings (null: none; the automatic texts are then left).
  virtual const CParamData* Settings() const = 0;
  virtual int GetBusyState() const = 0;
  // 1 when no page is busy any more (the operator agreed to stop), else 0.
  virtual int StopAllAndWait() = 0;
  virtual void ShowPage(int page) = 0;
  // Asks the main window to close (its close rules still apply).
  virtual void CloseMainWindow() = 0;
};

// The page's window, as the controller drives it.
class ILauncherView {
 public:
  virtual ~ILauncherView() = default;
  // Puts the three state texts and styles into their controls and repaints.
  virtual void ShowStatus(const LauncherStatusSet& status) = 0;
  // Enables or greys the exit button (1014).
  virtual void EnableExitButton(bool enable) = 0;
};

// The page's controller, and the page as the view drives it: the view's
// OnShow and OnCommState refresh the state texts, EnableExitButton reaches
// the exit button.
class LauncherController : public IViewPage {
 public:
  // `sockets` tells which remote-control listeners are open (null: none).
  LauncherController(ILauncherHost& host, const ISocketController* sockets);
  LauncherController(const LauncherController&) = delete;
  LauncherController& operator=(const LauncherController&) = delete;

  void SetView(ILauncherView* view) { view_ = view; }
  void SetSocketController(const ISocketController* sockets) { sockets_ = sockets; }

  // IViewPage
  void OnShow() override { RefreshStatus(); }
  void OnCommState(uint64_t) override { RefreshStatus(); }
  void EnableExitButton(bool enable) override;

  // Rebuilds the state texts from the busy state, the automatic settings and
  // the remote-control listeners; a running automatic setting or a busy
  // manual page leaves the other texts as they were. Then shows them. The view
  // calls it whenever it shows the page and on every overall state change.
  void RefreshStatus();
  const LauncherStatusSet& Status() const { return status_; }

  // A button of the page was clicked: the page buttons switch pages (after
  // stopping what runs, when the operator agrees) and log the click; the exit
  // button logs and asks the main window to close. Other ids do nothing.
  void OnClicked(int control_id);

  // The version line: "Version <file version> (<library version>)  ".
  static std::string VersionLine(const std::string& file_version, const std::string& library_version);

 private:
  std::string AutoText(int index, bool remote_listener) const;

  ILauncherHost& host_;
  const ISocketController* sockets_;
  ILauncherView* view_ = nullptr;
  LauncherStatusSet status_;
};

// The main view as the launcher reads and drives it.
class ViewLauncherHost : public ILauncherHost {
 public:
  // The view must outlive this object.
  explicit ViewLauncherHost(CTesselDeskView& view) : view_(view) {}
  const CParamData* Settings() const override { return &view_.GetDocument().Params(); }
  int GetBusyState() const override { return view_.GetBusyState(); }
  int StopAllAndWait() override { return view_.StopAllAndWait(); }
  void ShowPage(int page) override { view_.ShowPage(page); }
  void CloseMainWindow() override { view_.Host().PostCloseMainWindow(); }

 private:
  CTesselDeskView& view_;
};

namespace internal {
struct LauncherHostHolder {
  explicit LauncherHostHolder(CTesselDeskView& view) : host(view) {}
  ViewLauncherHost host;
};
}  // namespace internal

// The launcher page of a view: its controller driving that view, reading the
// view's socket controller (set before the pages are created).
class LauncherPage : private internal::LauncherHostHolder, public LauncherController {
 public:
  explicit LauncherPage(CTesselDeskView& view)
      : LauncherHostHolder(view), LauncherController(host, &view.GetSocketController()) {}
};

}  // namespace tesseldesk::ui
