#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "tesseldesk/engine/file_trans_manager.h"
#include "tesseldesk/ui/logic/comm_state_display.h"
#include "tesseldesk/ui/logic/term_sel_file.h"
#include "tesseldesk/ui/logic/term_set_document.h"
#include "tesseldesk/ui/logic/term_set_group_info.h"
#include "tesseldesk/ui/logic/term_set_security.h"
#include "tesseldesk/ui/logic/view_page.h"
#include "tesseldesk/ui/logic/view_page_host.h"

// Page 2 of the main view, the terminal setup page: its three tab pages
// (group, security, files), writing the setup files into the send folder
// and listening on the chosen communication unit until the terminal has
// taken them, saving and deleting the terminal-setup settings, and opening
// the setting-code printing dialog.
namespace tesseldesk::ui {

class CTesselDeskDoc;
class CTesselDeskView;

// Control ids of the page (dialog template 132).
enum TermParamControl : int {
  kIdcTermTabs = 1004,
  kIdcStart = 1006,
  kIdcStatePicture = 1032,
  kIdcStop = 1033,
  kIdcSave = 1048,
  kIdcDeleteSettings = 1051,
  kIdcTopPage = 1050,
  kIdcBatchCode = 1102,
};

// The terminal-setup settings of the document, with its modified flag.
class TermSetDocumentOf : public ITermSetDocument {
 public:
  explicit TermSetDocumentOf(CTesselDeskDoc& doc) : doc_(doc) {}
  CParamData::CTermSetParam& TermSetParam() override;
  void SetModifiedFlag(bool modified = true) override;
  bool IsModified() const override;

 private:
  CTesselDeskDoc& doc_;
};

// What the page does to its window.
class ITermParamPageView {
 public:
  virtual ~ITermParamPageView() = default;
  virtual void ShowStatePicture(int picture) = 0;
  // Busy: start hidden and disabled, stop shown and enabled; idle: the
  // reverse.
  virtual void ShowBusyLayout(bool busy) = 0;
  virtual void EnableStartButton(bool enable) = 0;
  // Selects tab `index` and shows its tab page (the others hidden).
  virtual void SelectTab(int index) = 0;
  // The setting-code printing dialog, modal, without a parent window.
  virtual void OpenBarcodePrintDialog() = 0;
};

class TermParamPage : public IViewPage {
 public:
  // `view` (may be null in tests: every stop-and-wait then succeeds) and
  // the tab pages must outlive the page. Creates the page's window (the
  // notify window of its listening sessions) on the calling UI thread;
  // `host` null: the program's (ViewPageHost of `view`).
  TermParamPage(CTesselDeskDoc& doc, CTesselDeskView* view, ITermParamPageView& page_view,
                TermSetGroupInfoController& group, TermSetSecurityController& security,
                TermSelFileController& files, PageHost* host = nullptr);
  ~TermParamPage() override;
  TermParamPage(const TermParamPage&) = delete;
  TermParamPage& operator=(const TermParamPage&) = delete;

  // --- the view's steps ----------------------------------------------------
  // Creation and showing reload the tab pages from the settings and select
  // the first tab.
  void OnCreate() override { Reload(); }
  void OnShow() override { Reload(); }
  // The tab pages' checks in the order group, security, files: 1 when all
  // pass (a failing one has shown its message).
  int Validate() override;
  // The tab pages store into the settings, in the same order.
  void Apply() override;
  bool IsBusy() const override;
  void StopAll() override;
  void OnCommState(uint64_t state) override { SwitchState(state); }
  void RefreshTargetList() override { group_.RefillTargets(); }

  // --- the page's operations -----------------------------------------------
  void Reload();
  // Validate, Apply, save every section and clear the modified flag. 0 when
  // a check failed or the settings file could not be written (after its
  // message; the flag stays set), else 1.
  int ApplyAndSave();
  // Writes the setup files (setup_files.h); 1, or 0 after the failure's
  // message.
  int MakeSendFiles();
  // Fills the run setting from the settings and listens on every selected
  // target of the terminal-setup list; the start button is disabled.
  void StartSetupListen();

  // --- the page's buttons and messages -------------------------------------
  void OnStart();
  void OnStop();
  void OnSave();
  void OnDelete();
  void OnTop();
  void OnBatchCode();
  // The overall state: picture and button layout.
  void SwitchState(uint64_t code);
  // A listening session's terminal went away: when every session's has,
  // listening stops.
  void OnTerminalDisconnected();

  CFileTransManagerBaseDlg& Core();

 private:
  class PageCore;
  // 1 when nothing is busy any more (or there is no view).
  int StopAllAndWait();

  CTesselDeskDoc& doc_;
  CTesselDeskView* view_;
  ITermParamPageView& page_view_;
  TermSetGroupInfoController& group_;
  TermSetSecurityController& security_;
  TermSelFileController& files_;
  ViewPageHost view_host_;
  std::unique_ptr<PageCore> core_;
  std::optional<uint64_t> last_state_;
};

}  // namespace tesseldesk::ui
