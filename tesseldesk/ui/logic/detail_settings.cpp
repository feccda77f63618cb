/*
 * Moves the nine detailed settings between a flat DetailSettings value and the system, listen and
 * manual sections of the settings model. Saving goes through the model's apply-and-save call, and
 * a failed write is reported in a message box.
 */
#include "tesseldesk/ui/logic/detail_settings.h"

#include <cerrno>

#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/param_data.h"

namespace tesseldesk::ui {

DetailSettings ParamDetailSettingsStore::LoadDetail() {
  DetailSettings s;
  s.adjust_time = params_.SysParam.AdjustTime;
  s.popup_comm_state = params_.SysParam.PopupCommState;
  s.prev_multi_inst = params_.SysParam.PrevMultiInst;
  s.minimize_start = params_.SysParam.MinimizeStart;
  s.task_tray_icon = params_.SysParam.TaskTrayIcon;
  s.disable_close_on_listening = params_.ListenParam.DisableCloseOnListening;
  s.socket_server_mode = params_.ListenParam.SocketServerMode;
  s.auto_exit_on_listening = params_.ListenParam.AutoExitOnListening;
  s.confirm_delete = params_.ManualParam.ConfirmDelete;
  return s;
}

bool ParamDetailSettingsStore::StoreAndSave(const DetailSettings& s) {
  // The lambda copies the nine fields into the CParamData it is given; whether the file was
  // written comes back as the result.
  const bool saved = params_.ApplyAndSaveAll([&s](CParamData& p) {
    p.SysParam.AdjustTime = s.adjust_time;
    p.SysParam.PopupCommState = s.popup_comm_state;
    p.SysParam.PrevMultiInst = s.prev_multi_inst;
    p.SysParam.MinimizeStart = s.minimize_start;
    p.SysParam.TaskTrayIcon = s.task_tray_icon;
    p.ListenParam.DisableCloseOnListening = s.disable_close_on_listening;
    p.ListenParam.SocketServerMode = s.socket_server_mode;
    p.ListenParam.AutoExitOnListening = s.auto_exit_on_listening;
    p.ManualParam.ConfirmDelete = s.confirm_delete;
  });
  // errno is read as a call argument right after the failed save, so that save's error code goes
  // into the message.
  if (!saved) ShowMessageBox(params_.SaveFailureText(errno), MB_OK | MB_ICONEXCLAMATION);
  return saved;
}

}  // namespace tesseldesk::ui
