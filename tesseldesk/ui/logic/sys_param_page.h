#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/ui/logic/detail_settings.h"
#include "tesseldesk/ui/logic/view_page.h"

// The system settings page (page 1 of the main view) without its widgets:
// the program-wide options, three listen options and one manual option, the
// column layout of terminal log files with its preview, the time-out check,
// saving (with the log-echo listener following its settings) and the
// registration, connection-check and detail dialogs the page opens.
namespace tesseldesk::ui {

class CTesselDeskDoc;
class CTesselDeskView;

// The five log-format check boxes in control order: date (1035), hour and
// minute (1036), seconds (1037), terminal id (1038), separator (1039). A box
// is checked when its LogFormat bit (0, 1, 2, 3, 31) is clear.
using LogFormatChecks = std::array<bool, 5>;
inline constexpr int kLogFormatBits[5] = {0, 1, 2, 3, 31};

LogFormatChecks LogFormatToChecks(int log_format);
// LogFormat rebuilt from zero: the bit of each unchecked box set (all
// checked gives 0, only the separator unchecked 0x80000000).
int ChecksToLogFormat(const LogFormatChecks& checks);
// The preview of the log-file columns: "YYYYMMDD", "hhmm", "ss", "XXXXX" for
// the checked boxes, then "data1", "data2", "..."; with the separator box
// checked a "," follows every part but "...".
std::string LogPreviewText(const LogFormatChecks& checks);

// The number a time-out edit holds: blanks around it are ignored, an optional
// sign and digits; nullopt for an empty or non-numeric entry.
std::optional<int64_t> ParseEditNumber(const std::string& text);
// Whether an edit's text is a time-out of 5 to 60 seconds (a negative, empty
// or non-numeric entry is not).
bool IsTimeoutText(const std::string& text);

inline constexpr int kTimeoutMin = 5;
inline constexpr int kTimeoutMax = 60;

// What the page's controls hold.
struct SysParamControls {
  std::string search_timeout;  // edit 1020
  std::string comm_timeout;    // edit 1024
  LogFormatChecks log_format{};
  bool echo_log = false;       // 1044 (never shown)
  std::string echo_log_port;   // edit 1046 (never shown)
  bool adjust_time = false;                 // 1016
  bool popup_comm_state = false;            // 1015
  bool minimize_start = false;              // 1014
  bool task_tray_icon = false;              // 1125
  bool socket_server_mode = false;          // 1134, listen block
  bool disable_close_on_listening = false;  // 1133, listen block
  bool auto_exit_on_listening = false;      // 1124, listen block
  bool confirm_delete = false;              // 1185, manual block
  bool operator==(const SysParamControls&) const = default;
};

// What the page's window does for its logic. UI thread only.
class SysParamView {
 public:
  virtual ~SysParamView() = default;
  virtual SysParamControls ReadControls() = 0;
  // Fills every control (the edits' change notifications may follow).
  virtual void WriteControls(const SysParamControls& controls) = 0;
  // Edit 1041.
  virtual void SetPreview(const std::string& text) = 0;
  // The registration dialog (kUCAddPortMode or kUCAddIpMode), modal: true
  // when it ended with OK (it then saved the settings).
  virtual bool RunRegistration(int mode) = 0;
  // The connection check (UCSearchCore::kPortMode or kAddressMode), modal.
  virtual void RunConnectionCheck(int mode, int search_timeout, int comm_timeout, uint16_t ni_port) = 0;
  // The detail dialog over `store`, modal.
  virtual void RunDetailDialog(IDetailSettingsStore& store) = 0;
  // The controller is being destroyed: no more calls into it.
  virtual void DetachCore() = 0;
};

// The page's controller; the view owns it and destroys it before the window.
// The window forwards its events to the On* calls.
class SysParamCore : public IViewPage {
 public:
  // `view` and `doc` outlive the core; `page` until DetachView.
  SysParamCore(CTesselDeskView& view, CTesselDeskDoc& doc, SysParamView* page);
  ~SysParamCore() override;
  SysParamCore(const SysParamCore&) = delete;
  SysParamCore& operator=(const SysParamCore&) = delete;

  // The window is going away first.
  void DetachView() { page_ = nullptr; }

  // IViewPage: created and shown load the controls; validate and apply are
  // the view's steps when the program closes with modified settings.
  void OnCreate() override { LoadFromSettings(); }
  void OnShow() override { LoadFromSettings(); }
  int Validate() override;
  void Apply() override { StoreToSettings(); }

  // The settings into the controls, the preview refreshed, the document's
  // modified flag cleared.
  void LoadFromSettings();
  // The controls into the settings (nothing is written to the file).
  void StoreToSettings();
  // Validate, then store, write every section and clear the modified flag;
  // the log-echo listener is closed when EchoLog or EchoLogPort changed, and
  // opened when EchoLog is 1 and none serves EchoLogPort. 0 when invalid,
  // and 0 when the file could not be written (after its message; the
  // modified flag stays set).
  int Save();
  // The preview from the five log-format boxes.
  void UpdatePreview();

  // Events of the window.
  void OnSaveButton() { Save(); }
  // "トップへ": asks to save modified settings (Cancel stays, Yes saves and
  // stays when the entries are invalid or the file could not be written),
  // then shows the launcher and logs line 9057.
  void OnTopButton();
  void OnLogFormatClicked();
  // An edit changed or an option box was clicked.
  void OnEdited();
  // The registration dialog; after OK the pages refill their target lists.
  // The modified flag keeps its value from before the dialog.
  void OnRegister(int mode);
  // The connection check with the time-outs of the edits (message 7003 when
  // either is outside 5 to 60) and the Name-IP query port of the settings.
  void OnCheckConnection(int mode);
  void OnDetailButton();

  // The version text of control 1033: product name, strings 123 and 124,
  // "Ver <file version> (<communication library version>)", CR LF between.
  static std::string GetVersionText();

 private:
  CParamData& Params();
  // Message 7003 with 5 and 60 when either time-out is out of range: false.
  bool CheckTimeouts(const SysParamControls& c);

  CTesselDeskView& view_;
  CTesselDeskDoc& doc_;
  SysParamView* page_;
  ParamDetailSettingsStore detail_store_;
};

}  // namespace tesseldesk::ui
