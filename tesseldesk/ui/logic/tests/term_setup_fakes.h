#pragma once
// A document holding terminal-setup settings and a prompter that records
// the messages shown, for the tests of the terminal-setup pages and the
// setting-code printing dialog.
#include <memory>
#include <string>
#include <vector>

#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/trans_records.h"
#include "tesseldesk/ui/logic/term_set_document.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui::testing {

// A target of `kind` named `name` with its Select flag.
inline SCommTarget Target(uint16_t kind, const std::string& name, int select = 0) {
  SCommTarget t;
  t.head.kind = kind;
  t.name = name;
  t.Select = select;
  return t;
}

class FakeDocument : public ITermSetDocument {
 public:
  CParamData::CTermSetParam& TermSetParam() override { return param; }
  void SetModifiedFlag(bool m) override { modified = m; }
  bool IsModified() const override { return modified; }

  CParamData::CTermSetParam param;
  bool modified = false;
};

// Records every box and answers `answer`; installed for its life.
class RecordingPrompter : public Prompter {
 public:
  int Ask(const std::string& text, unsigned) override {
    texts.push_back(text);
    return answer;
  }
  std::vector<std::string> texts;
  int answer = IDOK;
};

class ScopedPrompter {
 public:
  ScopedPrompter() : prompter(std::make_shared<RecordingPrompter>()) { SetPrompter(prompter); }
  ~ScopedPrompter() { SetPrompter(nullptr); }
  ScopedPrompter(const ScopedPrompter&) = delete;
  ScopedPrompter& operator=(const ScopedPrompter&) = delete;

  // The text of the one box shown since the last call: "" when none,
  // "<several>" when more than one.
  std::string Take() {
    std::vector<std::string> shown;
    shown.swap(prompter->texts);
    if (shown.empty()) return "";
    return shown.size() == 1 ? shown[0] : "<several>";
  }
  std::shared_ptr<RecordingPrompter> prompter;
};

}  // namespace tesseldesk::ui::testing
