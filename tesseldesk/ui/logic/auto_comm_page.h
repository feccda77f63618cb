#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tesseldesk/engine/file_trans_manager.h"
#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/ui/logic/auto_command_page.h"
#include "tesseldesk/ui/logic/auto_schedule_page.h"
#include "tesseldesk/ui/logic/auto_target_page.h"
#include "tesseldesk/ui/logic/comm_state_display.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/view_page.h"
#include "tesseldesk/ui/logic/view_page_host.h"

// The page of one automatic communication setting (pages 5 and 6 of the main
// view, template 135; setting index 0 and 1). It edits its setting through
// three sub-pages in a tab control (schedule, targets and folders, commands),
// computes the setting's next run time and runs the setting: connect every
// selected target, run the command list on it, disconnect.
//
// A run starts from the view's schedule tick (IsScheduledRunDue,
// StartScheduledRun), from the "接続テスト" button, from a remote-control
// client (StartFromRemote, the same as the button) and, in test mode, again
// after each finished run while the repeat box is ticked. Failed sessions
// turn the remote result into "incomplete"; when the run's last session has
// ended, the waiting remote client is answered (the view's socket
// controller sends "Complete OK\t" or "Incomplete OK\t"). A remote start
// that starts no session is answered "Incomplete OK\t" at once.
//
// Session failures never open message boxes on this page: they reach the
// communication log through the sessions. Everything runs on the UI thread.
namespace tesseldesk::ui {

// Control ids of the page.
enum AutoCommControlId : int {
  kIdAutoSubPageTab = 1004,
  kIdAutoConnectTest = 1005,  // "接続テスト"
  kIdAutoDisconnect = 1008,   // "切断"
  kIdAutoStatePicture = 1032,
  kIdAutoHelpTitle = 1042,
  kIdAutoHelpText = 1043,
  kIdAutoSave = 1048,         // "保存"
  kIdAutoHelpFrame = 1049,
  kIdAutoTop = 1050,          // "トップへ"
  kIdAutoDelete = 1051,       // "削除", never shown
  kIdAutoRepeat = 1113,       // test mode: "繰り返して通信を行う(テストモード)"
  kIdAutoRepeatLabel = 1114,  // test mode: "次の接続までの間隔："
  kIdAutoRepeatDelay = 1115,  // test mode: the delay
};

// Texts of the page.
enum AutoCommTextId : uint32_t {
  kStrScheduleTab = 1200,      // 1200-1202: the three tabs' captions
  kStrAutoCommHelp = 4001,     // the explanation (seven lines)
  kStrRunSkipped = 9069,       // "自動通信開始を見送りました 設定[%d] 理由[%s]"
  kStrReasonListening = 9094,  // "待ち受け中"
  kStrReasonEditing = 9095,    // "設定中"
  kStrReasonMissed = 9096,     // "指定時刻経過"
  kStrReasonManual = 9117,     // "手動中"
};

class IAutoCommView {
 public:
  virtual ~IAutoCommView() = default;
  // Tab control 1004 selects `tab` (no change notification).
  virtual void SelectTab(int tab) = 0;
  // Sub-page `tab` (0 schedule, 1 targets, 2 commands): shown, enabled and
  // given the focus, or disabled and hidden.
  virtual void ShowSubPage(int tab, bool show) = 0;
  // Controls 1113, 1114 and 1115.
  virtual void ShowTestModeControls(bool show) = 0;
  virtual void ShowStatePicture(int bitmap_id) = 0;
  // Button 1005 or 1008: shown and enabled, or hidden and disabled.
  virtual void ShowButton(int id, bool show) = 0;
  virtual void EnableButton(int id, bool enable) = 0;
  // Test mode: whether box 1113 is ticked, and the text of edit 1115.
  virtual bool IsRepeatChecked() = 0;
  virtual std::string RepeatDelayText() = 0;
  // A modeless window (template 192) showing a storing error.
  virtual void ShowTransErrText(const std::string& text) = 0;
  // The controller is going: the widget must not call it any more.
  virtual void Unbind() = 0;
};

// The widgets of the page and its three sub-pages; they must outlive the
// controller.
struct AutoCommViews {
  IAutoCommView& page;
  IAutoScheduleView& schedule;
  IAutoTargetView& targets;
  IAutoCommandView& commands;
};

namespace detail {
// The page's host, made before the transfer page base that is handed it.
struct AutoPageHostMember {
  explicit AutoPageHostMember(CTesselDeskView* view) : page_host(view) {}
  ViewPageHost page_host;
};
}  // namespace detail

class CAutoCommDlg : private detail::AutoPageHostMember, public CFileTransManagerBaseDlg, public IViewPage {
 public:
  static constexpr int kTemplateId = 135;

  // Page of setting `index` (0 or 1) in `view`, editing `doc`'s settings.
  // Creates the page's window on the calling (UI) thread.
  CAutoCommDlg(int index, CTesselDeskView& view, CTesselDeskDoc& doc, const AutoCommViews& views);
  ~CAutoCommDlg() override;
  CAutoCommDlg(const CAutoCommDlg&) = delete;
  CAutoCommDlg& operator=(const CAutoCommDlg&) = delete;

  // The sub-pages load the setting; tab 0 with the schedule sub-page is
  // shown; in test mode the repeat controls appear.
  void ShowSetting(int index);
  // The sub-pages store their controls into the setting (schedule, targets,
  // commands); nothing is saved.
  void ApplySetting();
  // The same into `p` (a copy of the setting).
  void ApplySettingTo(CParamData::CAutoCommParam& p);
  // 1 at once in hidden mode; else the sub-pages' checks in order (the first
  // failure shows its message and gives 0).
  int ValidateSetting();
  // Checks, stores and saves every section; the remote-control listener of
  // the setting follows RemoteStart and ListenPort. 1 when saved; 0 when the
  // check failed or the settings file could not be written. A refused write
  // is told; the settings and the listener stay as they were, and the page
  // keeps its values with the document still modified.
  int SaveSetting();
  // The target sub-page's list again from the settings.
  void RefreshTargets();

  // Handlers of the page's controls.
  void OnSave();
  void OnTop();
  void OnConnectTest();
  void OnDisconnectClicked();
  void OnTabSelChange(int tab);

  // IViewPage.
  void OnCreate() override;
  void OnShow() override;
  int Validate() override { return ValidateSetting(); }
  void Apply() override { ApplySetting(); }
  bool IsBusy() const override;
  void AbortAll() override;
  void OnCommState(uint64_t state) override;
  void RefreshTargetList() override { RefreshTargets(); }
  void ComputeNextRunTime() override;
  int IsScheduledRunDue() override;
  int StartScheduledRun() override;
  void StartFromRemote() override;

  int64_t OnMessage(qk::Message& m) override;

  int Index() const { return index_; }
  // The sub-page shown (0-2), -1 before the first.
  int CurrentSubPage() const { return current_sub_; }
  CAutoScheduleDlg& SchedulePage() { return schedule_page_; }
  CAutoSetCommDlg& TargetPage() { return target_page_; }
  CAutoSelFileDlg& CommandPage() { return command_page_; }

  // The test mode's delay for the text of edit 1115: the number read as a
  // signed value and compared unsigned, used when below 100, else 100.
  static int RepeatDelayMs(const std::string& text);

  // The clock (seconds since 1970) and the test mode's sleep; tests replace
  // them.
  void SetClock(std::function<int64_t()> now) { now_ = std::move(now); }
  void SetSleep(std::function<void(int ms)> sleep) { sleep_ = std::move(sleep); }

 protected:
  void OnConnectEnd(uint64_t session_id, int result) override;
  void OnDisconnectEnd(uint64_t session_id, int result) override;
  void OnQuitEnd(uint64_t session_id, int result) override;

 private:
  CParamData::CAutoCommParam& Setting();
  void ShowSubPage(int tab);
  // Stores and saves (SaveSetting without the checks); `tell` says how a
  // refused write is told. True when saved.
  bool WriteSetting(CTesselDeskDoc::SaveTell tell);
  // Validation, the save question and the start: true when a session
  // started.
  bool RunNow();
  // Fills the run setting, the targets and the commands from `p` (the
  // setting, whose commands get the run's folders, or a copy) and starts
  // one session per selected target: true when one started. A setting
  // without a selected target starts nothing and logs that.
  bool StartRun(bool operator_start, CParamData::CAutoCommParam& p);
  // A scheduled run that cannot start: logged with `reason`, rescheduled,
  // and (post_state) the view gets the busy state again.
  void SkipScheduledRun(uint32_t reason, bool post_state);
  void OnTransErrText();
  // The session failed (its result, or a command of its list).
  static bool SessionFailed(CFileTransThread* session, int result);

  CTesselDeskView& view_;
  CTesselDeskDoc& doc_;
  int index_;
  IAutoCommView& page_view_;
  CAutoScheduleDlg schedule_page_;
  CAutoSetCommDlg target_page_;
  CAutoSelFileDlg command_page_;
  int current_sub_ = -1;
  std::optional<uint64_t> last_state_;  // the last communication state accepted
  std::function<int64_t()> now_;
  std::function<void(int)> sleep_;
};

}  // namespace tesseldesk::ui
