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
  // Puts the nine values into the settings (in memory).
  virtual void StoreDetail(const DetailSettings& values) = 0;
  // Writes every section of the settings file; false when it failed.
  virtual bool SaveAll() = 0;
};

// The store over the settings model (the document's CParamData, which
// outlives the store).
class ParamDetailSettingsStore : public IDetailSettingsStore {
 public:
  explicit ParamDetailSettingsStore(CParamData& params) : params_(params) {}
  DetailSettings LoadDetail() override;
  void StoreDetail(const DetailSettings& values) override;
  bool SaveAll() override;

 private:
  CParamData& params_;
};

}  // namespace tesseldesk::ui
