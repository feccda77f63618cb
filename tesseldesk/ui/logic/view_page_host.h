#pragma once
#include <cstdint>

#include "tesseldesk/engine/file_trans_manager.h"
#include "tesseldesk/ui/logic/message_pump.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"

// What a transfer page of the main view gives its page core
// (CFileTransManagerBaseDlg): nested waits through the program's message
// pump, and the view's window for the overall communication state.
namespace tesseldesk::ui {

class ViewPageHost : public PageHost {
 public:
  // The view must outlive the host.
  explicit ViewPageHost(CTesselDeskView& view) : view_(view) {}
  void PumpMessages() override { tesseldesk::ui::PumpMessages(0); }
  uint32_t MainViewWindow() const override { return view_.handle(); }

 private:
  CTesselDeskView& view_;
};

}  // namespace tesseldesk::ui
