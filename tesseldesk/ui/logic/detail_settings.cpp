#include "tesseldesk/ui/logic/detail_settings.h"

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

void ParamDetailSettingsStore::StoreDetail(const DetailSettings& s) {
  params_.SysParam.AdjustTime = s.adjust_time;
  params_.SysParam.PopupCommState = s.popup_comm_state;
  params_.SysParam.PrevMultiInst = s.prev_multi_inst;
  params_.SysParam.MinimizeStart = s.minimize_start;
  params_.SysParam.TaskTrayIcon = s.task_tray_icon;
  params_.ListenParam.DisableCloseOnListening = s.disable_close_on_listening;
  params_.ListenParam.SocketServerMode = s.socket_server_mode;
  params_.ListenParam.AutoExitOnListening = s.auto_exit_on_listening;
  params_.ManualParam.ConfirmDelete = s.confirm_delete;
}

bool ParamDetailSettingsStore::SaveAll() { return params_.SaveAll(); }

}  // namespace tesseldesk::ui
