#pragma once

namespace tesseldesk {
class CParamData;
}

// The nine settings of the detailed-settings dialog, and where it reads and
// writes them (the settings model implements the store).
namespace tesseldesk::ui {

struct DetailSettings {
  int adjust_time = 0;                   // SystemParam AdjustTime
  int popup_comm_state = 0;              // SystemParam PopupCommState
  int prev_multi_inst = 0;               // SystemParam PrevMultiInst
  int minimize_start = 0;                // SystemParam MinimizeStart
  int task_tray_icon = 0;                // SystemParam TaskTrayIcon
  int disable_close_on_listening = 0;    // TermServerParam DisableCloseOnListening
  int socket_server_mode = 0;            // TermServerParam SocketServerMode
  int auto_exit_on_listening = 0;        // TermServerParam AutoExitOnListening
  int confirm_delete = 0;                // FileMainteParam ConfirmDelete
  bool operator==(const DetailSettings&) const = default;
};

class IDetailSettingsStore {
 public:
  virtual ~IDetailSettingsStore() = default;
  // The nine values as the settings hold them now.
  virtual DetailSettings LoadDetail() = 0;
  // Puts the nine values into the settings and writes every section of
  // the settings file. False when the file could not be written: the
  // settings then keep the values they had, and the operator has been told.
  virtual bool StoreAndSave(const DetailSettings& values) = 0;
};

// The store over the settings model (the document's CParamData, which
// outlives the store). A write the file refuses is said as the system page
// says it: "%sの保存に失敗しました(%d)", exclamation icon, shown also in quiet
// mode (the dialog is only ever opened from the shown page).
class ParamDetailSettingsStore : public IDetailSettingsStore {
 public:
  explicit ParamDetailSettingsStore(CParamData& params) : params_(params) {}
  DetailSettings LoadDetail() override;
  bool StoreAndSave(const DetailSettings& values) override;

 private:
  CParamData& params_;
};

}  // namespace tesseldesk::ui
