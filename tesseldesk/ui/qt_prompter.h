#pragma once
#include <string>

#include "tesseldesk/engine/message_box.h"

// The program's prompter: the engine's and the pages' message boxes become
// the toolkit's boxes (tesseldesk/ui/widgets/message_box.h), titled with the
// application title.
namespace tesseldesk::ui {

class QtPrompter : public Prompter {
 public:
  int Ask(const std::string& text, unsigned type) override;
};

}  // namespace tesseldesk::ui
