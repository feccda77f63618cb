/*
 * Each prompt goes to ShowMessageBox with no parent widget, and its answer is returned unchanged.
 */
#include "tesseldesk/ui/qt_prompter.h"

#include "tesseldesk/ui/widgets/message_box.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {

int QtPrompter::Ask(const std::string& text, unsigned type) {
  return ShowMessageBox(nullptr, U8(text), type);
}

}  // namespace tesseldesk::ui
