#pragma once
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tesseldesk/engine/code_info_file.h"
#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/engine/print_program.h"
#include "tesseldesk/ui/logic/term_set_document.h"

// The setting-code printing dialog ("一括設定コード印刷"): builds the setting
// records of the terminal setup (terminal addresses, the wireless network
// or the certificates) into the code-info file and hands it to the outside
// print program, waiting until it ends.
namespace tesseldesk::ui {

// Control ids of the dialog (template 179).
enum BarcodePrintControl : int {
  kIdcStartAddress = 1023,
  kIdcClose = 1088,
  kIdcPrintData = 1092,
  kIdcCodeTypeLabel = 1093,
  kIdcCode128 = 1094,
  kIdcQrCode = 1095,
  kIdcTermCount = 1097,
  kIdcTermCountSpin = 1099,
  kIdcComment = 1100,
  kIdcPreview = 1101,
  kIdcPrint = 1102,
  kIdcTermIpPrompt = 1103,
  kIdcFromLabel = 1104,
  kIdcUnitsLabel = 1105,
  kIdcCommentLabel = 1108,
};

// Print data (the list's index) and code types.
enum PrintData : int { kPrintTermIp = 0, kPrintWireless = 1, kPrintCertificates = 2 };
enum CodeType : int { kCodeTypeCode128 = 0, kCodeTypeQr = 1 };

inline constexpr std::size_t kMaxCommentBytes = 80;
inline constexpr int kMaxTermCount = 100;

// The dialog's values.
struct BarcodePrintValues {
  int print_data = kPrintTermIp;  // list index, -1 none
  std::string comment;            // UTF-8
  int term_count = 0;
  int code_type = kCodeTypeQr;
  IpFields start_address = kBlankIpFields;
};

// Section BarcodePrintSetting of the application's settings file.
struct BarcodePrintSettings {
  int code_type = kCodeTypeQr;  // CodeType
  int parameter_type = kPrintTermIp;  // ParameterType
  std::string comment;          // Comment
  int term_count = 1;           // TermCount
};
BarcodePrintSettings LoadBarcodePrintSettings(const std::string& ini_path);
bool SaveBarcodePrintSettings(const std::string& ini_path, const BarcodePrintSettings& settings);

class IBarcodePrintView {
 public:
  virtual ~IBarcodePrintView() = default;
  virtual void FillPrintDataCombo(const std::vector<std::string>& items) = 0;
  virtual void WriteValues(const BarcodePrintValues& values) = 0;
  // Data exchange from the controls; false when a control holds no valid
  // value (the view has said so).
  virtual bool ReadValues(BarcodePrintValues* values) = 0;
  // The list's current selection (-1 none).
  virtual int SelectedPrintData() = 0;
  // The controls of the terminal-address print data (1103-1105, 1023,
  // 1097, 1099).
  virtual void EnableTermIpControls(bool enable) = 0;
  // Every control of the dialog, the buttons included.
  virtual void EnableAllControls(bool enable) = 0;
  virtual void FocusControl(int control_id) = 0;
  // Dispatches the messages waiting for the window thread (repaints).
  virtual void PumpMessages() = 0;
  // Ends the modal dialog.
  virtual void EndDialog() = 0;
};

// Where the dialog finds what it needs beyond the settings.
struct BarcodePrintEnvironment {
  std::string ini_path;        // holds [BarcodePrintSetting]
  std::string code_info_path;  // the code-info file
  std::string program_folder;  // where the print program is
  std::function<std::time_t()> now;
  std::string version_text;    // the program's file version
};
// The settings file (ProfilePath), the data folder's code-info file, the
// program folder, the clock and the program's file version.
BarcodePrintEnvironment DefaultBarcodePrintEnvironment();

class BarcodePrintController {
 public:
  // `settings`: the document's terminal-setup settings, read at each
  // preview or print; it must outlive the controller.
  BarcodePrintController(const CParamData::CTermSetParam& settings, IBarcodePrintView& view,
                         BarcodePrintEnvironment env);
  // Removes the code-info file.
  ~BarcodePrintController();
  BarcodePrintController(const BarcodePrintController&) = delete;
  BarcodePrintController& operator=(const BarcodePrintController&) = delete;

  // Opening: time text, the stored choices, the list (the certificate item
  // only with WPA-PEAP and WPA-TLS), the terminal address from TermIP, the
  // enabling rule. A code-info file left by an earlier run is removed.
  void OnInitDialog();
  // The list's selection changed: the enabling rule.
  void OnPrintDataChanged();
  // 1101 and 1102: validation, the comment's length, then the codes made
  // and the print program run with every control disabled.
  void OnPreview() { PreviewOrPrint(kPrintPreviewOption); }
  void OnPrint() { PreviewOrPrint(kPrintOption); }
  // 閉じる: the choices stored, the code-info file removed, the dialog ended.
  // Nothing happens when the controls hold no valid values.
  void OnClose();

  // Checks the values for the selected print data; false after the message
  // (none for a data exchange failure or no selection).
  bool ValidatePrintInput();
  // Writes the code-info file for the selected print data and runs the
  // print program with `option`: 1 when it ended with exit code 1. Message
  // 61255 when the codes cannot be made, 61254 when the program cannot be
  // started.
  int MakeCodesAndRunPrinter(const char* option);

  const std::string& TimeText() const { return time_text_; }

 private:
  void PreviewOrPrint(const char* option);
  void ApplyEnablingRule();
  bool WriteHeader(int code_kind, uint32_t title) const;
  bool AddTermIpCodes(int code_kind);
  bool AddWirelessCodes(int code_kind);
  bool AddCertificateCodes(int code_kind);

  const CParamData::CTermSetParam& settings_;
  IBarcodePrintView& view_;
  BarcodePrintEnvironment env_;
  CCodeInfoFile file_;
  BarcodePrintValues values_;
  std::string time_text_;
};

}  // namespace tesseldesk::ui
