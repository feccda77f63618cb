/*
 * Forwards the engine's page-host requests to the program's message pumps and gives the main
 * view's window handle, or 0 without a view.
 */
#include "tesseldesk/ui/logic/view_page_host.h"

#include "tesseldesk/ui/logic/message_pump.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"

namespace tesseldesk::ui {

void ViewPageHost::PumpMessages() { ui::PumpMessages(0); }

void ViewPageHost::PumpPaintMessages() { ui::PumpPaintMessages(); }

uint32_t ViewPageHost::MainViewWindow() const { return view_ ? view_->handle() : 0; }

}  // namespace tesseldesk::ui
