/*
 * Drives the terminal setup page by loading, checking and storing its three tab controllers,
 * always in the order group, security, files, and by turning each button into a sequence of
 * stop-and-wait, confirm, save, write setup files and listen. Saving goes through the document's
 * SaveSettings with Apply as its edit step, so the tabs write into the settings only as part of a
 * save. A private PageCore owns the page window that listening sessions notify, and hands the
 * state and disconnect messages back to the page. last_state_ keeps the previous state, so the
 * window changes only when DisplayOfState reports a change.
 */
#include "tesseldesk/ui/logic/term_param_page.h"

#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/messages.h"
#include "tesseldesk/engine/setup_files.h"
#include "tesseldesk/ui/logic/run_setting.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"
#include "tesseldesk/ui/logic/ui_texts.h"

namespace tesseldesk::ui {
namespace {

enum : uint32_t {
  kMsgSettingsModified = 7001,
  kMsgDeleteSettings = 7021,
};

// Adds the question icon to the caller's buttons and returns the box's answer, such as IDYES, IDNO
// or IDCANCEL.
int Ask(uint32_t id, unsigned buttons) { return ShowMessageBox(UiText(id), buttons | MB_ICONQUESTION); }

}  // namespace

CParamData::CTermSetParam& TermSetDocumentOf::TermSetParam() { return doc_.Params().TermSetParam; }
void TermSetDocumentOf::SetModifiedFlag(bool modified) { doc_.SetModifiedFlag(modified); }
bool TermSetDocumentOf::IsModified() const { return doc_.IsModified(); }

// The page's transfer core: its window takes the page's own messages.
class TermParamPage::PageCore : public CFileTransManagerBaseDlg {
 public:
  PageCore(TermParamPage& page, PageHost* host) : CFileTransManagerBaseDlg(host), page_(page) {
    CreatePageWindow("TermParamDlg", "terminal setup");
  }
  // Any WM_COMM_STATE switches the page to idle whatever the message carries; every other message
  // goes to the base transfer manager.
  int64_t OnMessage(qk::Message& m) override {
    if (m.message == WM_COMM_STATE) {
      page_.SwitchState(kCommStateIdle);
      return 0;
    }
    if (m.message == WM_FT_TERM_DISCONNECTED) {
      page_.OnTerminalDisconnected();
      return 0;
    }
    return CFileTransManagerBaseDlg::OnMessage(m);
  }

 private:
  TermParamPage& page_;
};

// With a null host the core uses view_host_; it is declared before core_, so it is built before
// its address is taken here.
TermParamPage::TermParamPage(CTesselDeskDoc& doc, CTesselDeskView* view, ITermParamPageView& page_view,
                             TermSetGroupInfoController& group, TermSetSecurityController& security,
                             TermSelFileController& files, PageHost* host)
    : doc_(doc),
      view_(view),
      page_view_(page_view),
      group_(group),
      security_(security),
      files_(files),
      view_host_(view),
      core_(std::make_unique<PageCore>(*this, host ? host : &view_host_)) {
  // Each refusal brings its own tab to the front (0 group, 1 security, 2 files) before the
  // message, so the message and focus land on a visible control.
  group_.SetOnRefusal([this] { page_view_.SelectTab(0); });
  security_.SetOnRefusal([this] { page_view_.SelectTab(1); });
  files_.SetOnRefusal([this] { page_view_.SelectTab(2); });
}

TermParamPage::~TermParamPage() = default;

// files_.Load runs last and clears the document's modified flag, so a reload leaves the page
// unmodified.
void TermParamPage::Reload() {
  group_.Load();
  security_.Load();
  files_.Load();
  page_view_.SelectTab(0);
}

// The && stops at the first failing tab, so only that tab's message is shown.
int TermParamPage::Validate() { return group_.Validate() && security_.Validate() && files_.Validate() ? 1 : 0; }

void TermParamPage::Apply() {
  group_.Store();
  security_.Store();
  files_.Store();
}

bool TermParamPage::IsBusy() const { return core_->IsBusy(); }

void TermParamPage::StopAll() { core_->StopAll(); }

void TermParamPage::OnStop() { core_->StopAll(); }

CFileTransManagerBaseDlg& TermParamPage::Core() { return *core_; }

int TermParamPage::ApplyAndSave() {
  // Checking first keeps Apply from writing unchecked values into the settings that SaveSettings
  // then writes.
  if (!Validate()) return 0;
  // A settings file that could not be written keeps the changes marked
  // unsaved (in the tab pages only), and what needed them saved does not
  // go on.
  return doc_.SaveSettings([this](CParamData&) { Apply(); }) ? 1 : 0;
}

int TermParamPage::MakeSendFiles() {
  SetupFileFailure failure;
  // The writer works from the stored settings, not the tab controls, which is why OnStart saves a
  // modified page before this.
  if (CSetupFileWriter(doc_.Params().TermSetParam).Write(&failure)) return 1;
  ShowMessageBox(UiText(failure.message_id), MB_OK | MB_ICONEXCLAMATION);
  return 0;
}

void TermParamPage::StartSetupListen() {
  const CParamData& params = doc_.Params();
  const CParamData::CTermSetParam& t = params.TermSetParam;
  CFileTransSetting& s = core_->setting;
  FillRunSetting(params, t, s);
  // Sessions report to the page window, whose OnMessage handles WM_COMM_STATE and
  // WM_FT_TERM_DISCONNECTED.
  s.notify_window = core_->handle();
  s.notify_message = kListenNotifyBase;
  core_->targets = t.targets;
  // The terminal fetches the setup files itself: no command list runs.
  core_->run_commands = 0;
  core_->StartListen();
  page_view_.EnableStartButton(false);
}

int TermParamPage::StopAllAndWait() { return view_ ? view_->StopAllAndWait() : 1; }

void TermParamPage::OnStart() {
  // Without a save, the setup files would be written from the stored settings and miss the page's
  // edits; answering No or a failed save cancels the start.
  if (!Validate()) return;
  if (doc_.IsModified()) {
    if (Ask(kMsgSettingsModified, MB_YESNO) != IDYES) return;
    if (!ApplyAndSave()) return;
  }
  if (!MakeSendFiles()) return;
  StartSetupListen();
}

void TermParamPage::OnSave() {
  // Any result other than 1 means something is still busy, and the button does nothing.
  if (StopAllAndWait() != 1) return;
  ApplyAndSave();
}

void TermParamPage::OnDelete() {
  if (StopAllAndWait() != 1) return;
  if (Ask(kMsgDeleteSettings, MB_YESNO) != IDYES) return;
  // A deletion the file did not take did not happen: the settings and the
  // page stay as they were, unsaved edits and flag included.
  if (!doc_.SaveSettings([](CParamData& p) { p.ResetTermSetParam(); })) return;
  Reload();
}

void TermParamPage::OnTop() {
  if (StopAllAndWait() != 1) return;
  // An unmodified document is treated as No without asking.
  const int answer = doc_.IsModified() ? Ask(kMsgSettingsModified, MB_YESNOCANCEL) : IDNO;
  // Cancel, or any other answer, leaves the page shown.
  if (answer != IDYES && answer != IDNO) return;
  if (answer == IDYES && !ApplyAndSave()) return;
  // After No the page's changes are dropped: the next showing reloads the
  // stored settings.
  if (answer == IDNO) doc_.SetModifiedFlag(false);
  if (view_) view_->ShowPage(kPageLauncher);
  WriteCommLogRes(kLogDetail, kStrTopButtonPressed);
}

// Running transfers are stopped only when the settings must be saved first; an unmodified page
// opens the printing dialog without stopping them.
void TermParamPage::OnBatchCode() {
  if (!Validate()) return;
  if (doc_.IsModified()) {
    if (Ask(kMsgSettingsModified, MB_YESNO) != IDYES) return;
    if (StopAllAndWait() != 1 || !ApplyAndSave()) return;
  }
  page_view_.OpenBarcodePrintDialog();
}

void TermParamPage::SwitchState(uint64_t code) {
  // last_state_ is updated even when the display does not change; a picture of 0 keeps the current
  // picture.
  const StateDisplay display = DisplayOfState(last_state_, code);
  last_state_ = code;
  if (!display.changes) return;
  if (display.picture != 0) page_view_.ShowStatePicture(display.picture);
  page_view_.ShowBusyLayout(display.busy);
}

void TermParamPage::OnTerminalDisconnected() {
  // Stops only when there is at least one session and every one reports its terminal gone; with no
  // sessions nothing happens.
  const auto sessions = core_->Sessions();
  if (sessions.empty()) return;
  for (const auto& s : sessions)
    if (!s->terminal_disconnected()) return;
  core_->StopAll();
}

}  // namespace tesseldesk::ui
