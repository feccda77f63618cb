/*
 * Implements the document's save paths and the close decision for the main window. SaveSettings
 * and SaveManualSettings run a caller's apply step on the settings, write them, and report a
 * failed write with a text built from errno. CanCloseFrame runs a fixed sequence of refusal
 * checks, stop request and save question; every refusal goes through Refuse, which resets closing_
 * and the listen page's exit flag together.
 */
#include "tesseldesk/ui/logic/tessel_desk_doc.h"

#include <cerrno>

#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/mode_flags.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {

CTesselDeskDoc::CTesselDeskDoc(std::string settings_path) : params_(std::move(settings_path)) {}

int CTesselDeskDoc::AskSave() {
  if (!modified_) return IDNO;
  return ShowMessageBox(UiText(kStrSaveChanges), MB_YESNOCANCEL | MB_ICONQUESTION);
}

bool CTesselDeskDoc::SaveSettings(const std::function<void(CParamData&)>& apply, SaveTell tell) {
  if (params_.ApplyAndSaveAll(apply)) {
    modified_ = false;
    return true;
  }
  // errno is read right after the failed write, before any message box runs.
  const std::string text = params_.SaveFailureText(errno);
  if (tell == SaveTell::kQuietBox)
    QuietMessageBoxText(text, MB_OK | MB_ICONEXCLAMATION, IDOK);
  else
    ShowMessageBox(text, MB_OK | MB_ICONEXCLAMATION);
  return false;
}

bool CTesselDeskDoc::SaveManualSettings(const std::function<void(CParamData&)>& apply, bool tell) {
  CParamData::CManualCommParam before = params_.ManualParam;
  if (apply) apply(params_);
  if (params_.SaveManualCommParam()) return true;
  // errno is captured before the restore so the message reports the write's own error.
  const int error = errno;
  params_.ManualParam = std::move(before);
  if (tell) QuietMessageBoxText(params_.SaveFailureText(error), MB_OK | MB_ICONEXCLAMATION, IDOK);
  return false;
}

bool CTesselDeskDoc::Refuse(CTesselDeskView& view) {
  closing_ = 0;
  view.ClearListenExitFlag();
  return false;
}

bool CTesselDeskDoc::CanCloseFrame(CTesselDeskView& view) {
  // closing_ stays 1 through the checks and message boxes below and returns to 0 on every exit.
  closing_ = 1;
  ViewHost& host = view.Host();
  // Listening with DisableCloseOnListening, or a stop in progress.
  if (!host.IsCloseItemEnabled()) return Refuse(view);
  if (!IsHiddenMode() && !host.IsMainWindowEnabled()) {
    host.BringEnabledPopupToFront();
    return Refuse(view);
  }
  // A result of 0 means the operator declined to stop the running transfers.
  if (view.StopAllAndWait() == 0) return Refuse(view);
  if (modified_) {
    const int answer = ShowMessageBox(UiText(kStrSaveChanges), MB_YESNOCANCEL | MB_ICONQUESTION);
    if (answer == IDCANCEL) return Refuse(view);
    if (answer == IDYES) {
      // A page that fails validation keeps the window open; the save then uses ApplyCurrentPage as
      // its apply step so the page's values reach the settings before writing.
      if (view.ValidateCurrentPage() != 1) return Refuse(view);
      // Changes that could not be written keep the window open: the
      // operator may try again or close without saving.
      if (!SaveSettings([&view](CParamData&) { view.ApplyCurrentPage(); })) return Refuse(view);
    } else {
      // Declined: nothing the page holds is written at the view's end.
      view.DiscardCurrentPage();
    }
  }
  // Reached after saving, after discarding, or with nothing modified.
  modified_ = false;
  closing_ = 0;
  return true;
}

}  // namespace tesseldesk::ui
