#pragma once
#include "tesseldesk/engine/file_trans_manager.h"
#include "tesseldesk/ui/logic/comm_state_display.h"

// What a transfer page's core needs of the program (tesseldesk/engine's
// PageHost): the nested-wait and paint pumps the program installed
// (ui/logic/message_pump.h) and the main view's window, which receives the
// page's WM_COMM_STATE.
namespace tesseldesk::ui {

class CTesselDeskView;

class ViewPageHost : public PageHost {
 public:
  // `view` may be null (no state is posted then); it must outlive the host.
  explicit ViewPageHost(CTesselDeskView* view) : view_(view) {}
  void PumpMessages() override;
  // The program's paint pump (ui/logic/message_pump.h).
  void PumpPaintMessages() override;
  uint32_t MainViewWindow() const override;

 private:
  CTesselDeskView* view_;
};

}  // namespace tesseldesk::ui
