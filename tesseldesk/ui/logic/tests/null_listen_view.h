#pragma once
// A listen page's widget that shows nothing: it keeps the controls' values
// and hands each storing message to `on_err_text` (nothing when unset).
#include <functional>
#include <string>
#include <vector>

#include "tesseldesk/ui/logic/listen_comm_dlg.h"

namespace tesseldesk::ui::testing {

class NullListenView : public ListenPageView {
 public:
  void ReadControls(ListenControls* c) override { *c = controls; }
  void WriteControls(const ListenControls& c) override { controls = c; }
  void FillTargetList(const std::vector<ListenListRow>&) override {}
  void SetItemChecked(int, bool) override {}
  void ShowModemCheck(bool) override {}
  void SetStatePicture(int) override {}
  void SetBusyLayout(bool) override {}
  void EnableStartButton(bool) override {}
  int BrowseFolder(const std::string&, std::string*) override { return 2; }
  bool RunTargetRegistration(int, const std::function<void()>&) override { return false; }
  void ShowErrText(const std::string& text) override {
    if (on_err_text) on_err_text(text);
  }

  ListenControls controls;
  std::function<void(const std::string&)> on_err_text;
};

}  // namespace tesseldesk::ui::testing
