#pragma once
// A document holding terminal-setup settings, fake windows of the tab pages
// and a prompter that records the messages shown, for the tests of the
// terminal-setup pages and the setting-code printing dialog.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/tests/fake_units.h"
#include "tesseldesk/engine/trans_records.h"
#include "tesseldesk/ui/logic/term_sel_file.h"
#include "tesseldesk/ui/logic/term_set_document.h"
#include "tesseldesk/ui/logic/term_set_group_info.h"
#include "tesseldesk/ui/logic/term_set_security.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui::testing {

// A target of `kind` named `name` with its Select flag.
inline SCommTarget Target(uint16_t kind, const std::string& name, int select = 0) {
  SCommTarget t = tesseldesk::testing::Target(kind, name);
  t.Select = select;
  return t;
}

// The tab pages' windows: what the controllers write and what the test
// puts in the controls.
class FakeGroupView : public ITermSetGroupInfoView {
 public:
  void WriteGroupValues(const TermSetGroupValues& v) override {
    int sel = values.target_selection;
    values = v;
    values.target_selection = sel;
  }
  TermSetGroupValues ReadGroupValues() override { return values; }
  void FillTargetCombo(const std::vector<std::string>& i, int s) override {
    items = i;
    values.target_selection = s;
  }
  void FocusControl(int id, int f) override { focus = {id, f}; }

  TermSetGroupValues values;
  std::vector<std::string> items;
  std::pair<int, int> focus{0, 0};
};

class FakeSecurityView : public ITermSetSecurityView {
 public:
  void WriteSecurityValues(const TermSetSecurityValues& v) override { values = v; }
  TermSetSecurityValues ReadSecurityValues() override { return values; }
  void ApplyControlStates(const std::vector<ControlState>& s) override { states = s; }
  void ConfigureKeyEdit(int key, int mode, int size) override { key_edits.push_back({key, mode, size}); }
  void FocusControl(int id) override { focus = id; }
  void SetControlText(int id, const std::string& text) override { texts.push_back({id, text}); }
  std::optional<std::string> OpenFileDialog(const std::string& ext, const std::string& filter,
                                            const std::string& folder) override {
    dialogs.push_back({ext, filter, folder});
    return chosen;
  }

  TermSetSecurityValues values;
  std::vector<ControlState> states;
  std::vector<std::array<int, 3>> key_edits;
  int focus = 0;
  std::vector<std::pair<int, std::string>> texts;
  std::vector<std::array<std::string, 3>> dialogs;
  std::optional<std::string> chosen;
};

class FakeFileView : public ITermSelFileView {
 public:
  void WriteFolder(const std::string& f) override { folder = f; }
  std::string ReadFolder() override { return folder; }
  void ShowRows(const std::vector<std::array<std::string, 3>>& r) override { rows = r; }
  int SelectionMark() override { return mark; }
  void SelectRow(int row) override { mark = row; }
  void FocusControl(int id) override { focus = id; }
  bool EditCommand(CFileCmd* cmd, const CommandDialogFolders& f) override {
    ++dialogs;
    folders = f;
    if (!answer) return false;
    *cmd = *answer;
    return true;
  }
  std::optional<std::string> BrowseFolder(const std::string&) override { return browsed; }

  std::string folder;
  std::vector<std::array<std::string, 3>> rows;
  int mark = -1;
  int focus = 0;
  int dialogs = 0;
  CommandDialogFolders folders;
  std::optional<CFileCmd> answer;
  std::optional<std::string> browsed;
};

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
    if (on_ask) on_ask();
    return answer;
  }
  std::vector<std::string> texts;
  int answer = IDOK;
  std::function<void()> on_ask;  // runs while the box would be shown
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
