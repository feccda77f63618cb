#pragma once
#include <functional>
#include <string>

#include "tesseldesk/engine/param_data.h"

// TesselDesk's document: the settings model, whether the page being edited
// has unsaved changes, and whether the main window may close. UI thread only.
namespace tesseldesk::ui {

class CTesselDeskView;

class CTesselDeskDoc {
 public:
  // `settings_path`: the settings file ("" = ProfilePath()).
  explicit CTesselDeskDoc(std::string settings_path = "");
  CTesselDeskDoc(const CTesselDeskDoc&) = delete;
  CTesselDeskDoc& operator=(const CTesselDeskDoc&) = delete;

  CParamData& Params() { return params_; }
  const CParamData& Params() const { return params_; }

  // Unsaved changes of the page being edited: pages set the flag on every
  // edit and clear it after saving or discarding.
  bool IsModified() const { return modified_; }
  void SetModifiedFlag(bool modified = true) { modified_ = modified; }

  // Popup menus open right now (the notification-area menu, the pages'
  // list menus): while positive the listen page does not end the program
  // on its own. Use PopupMenuScope around a tracked menu.
  int PopupMenuCount() const { return popup_menu_count_; }
  void RaisePopupMenuCount() { ++popup_menu_count_; }
  void LowerPopupMenuCount() { --popup_menu_count_; }

  // 1 while CanCloseFrame runs.
  int IsClosing() const { return closing_; }

  // How a refused save is told: the plain box, or the quiet-mode box (in
  // quiet mode the settings model's log line is all), for a save that
  // follows a question asked through the quiet-mode box.
  enum class SaveTell { kBox, kQuietBox };

  // A page's save: `apply` puts the page's values into the settings, then
  // every section of the settings file is written. True clears the modified
  // flag. False (the file could not be written) says so ("%sの保存に失敗
  // しました(%d)", exclamation icon, as `tell` says), puts the settings back
  // as they were before `apply` (CParamData::ApplyAndSaveAll) and leaves the
  // flag as it was: the changes stay only in the page, still asked about.
  bool SaveSettings(const std::function<void(CParamData&)>& apply = {},
                    SaveTell tell = SaveTell::kBox);

  // The manual page's own save: `apply` puts the page's values into the
  // settings, then section FileMainteParam is written as the settings hold
  // it. A write the file refuses puts the manual block back as it was before
  // `apply`, so the values stay only in the page and no later save writes
  // them; it is told with the same text and icon, through the quiet-mode box
  // (in quiet mode the settings model's log line is all), when `tell` is
  // set; false then. The flag is not touched.
  bool SaveManualSettings(const std::function<void(CParamData&)>& apply = {}, bool tell = true);

  // IDNO when nothing is modified; otherwise message 7001 (Yes, No, Cancel;
  // question icon, shown also in quiet mode) and its answer.
  int AskSave();

  // Whether the main window may close now. Refused without a question while
  // the close item is greyed (listening with DisableCloseOnListening, or a
  // stop in progress) and, unless in hidden mode, while a modal dialog is
  // open (that dialog comes to the front). Otherwise running transfers are
  // stopped after message 7000 (No refuses), and modified settings are saved
  // after message 7001 (Cancel or an invalid page refuses; No discards the
  // shown page's changes, CTesselDeskView::DiscardCurrentPage). Every
  // refusal clears the listen page's exiting flag.
  bool CanCloseFrame(CTesselDeskView& view);

 private:
  bool Refuse(CTesselDeskView& view);

  CParamData params_;
  bool modified_ = false;
  int popup_menu_count_ = 0;
  int closing_ = 0;
};

// Raises the document's popup-menu count for the life of the object.
class PopupMenuScope {
 public:
  explicit PopupMenuScope(CTesselDeskDoc& doc) : doc_(doc) { doc_.RaisePopupMenuCount(); }
  ~PopupMenuScope() { doc_.LowerPopupMenuCount(); }
  PopupMenuScope(const PopupMenuScope&) = delete;
  PopupMenuScope& operator=(const PopupMenuScope&) = delete;

 private:
  CTesselDeskDoc& doc_;
};

}  // namespace tesseldesk::ui
