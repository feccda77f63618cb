/*
 * Maps each of the eight page numbers to its template, bitmap and creation function, and builds
 * each page's controller and widget pair. Every creator returns a PageParts whose widget is
 * parented to ctx.parent; an empty PageParts tells the caller to leave the page out. Where
 * controller and widget refer to each other, guarded pointers and detach calls keep the survivor
 * from reaching the destroyed one, whichever goes first. Missing view or document pointers give
 * empty parts or a placeholder, depending on the page.
 */
#include "tesseldesk/ui/view_pages.h"

#include <QPointer>

#include "tesseldesk/ui/auto_comm_dlg.h"
#include "tesseldesk/ui/launcher_dlg.h"
#include "tesseldesk/ui/listen_comm_page.h"
#include "tesseldesk/ui/log_view_dlg.h"
#include "tesseldesk/ui/manual_comm_page.h"
#include "tesseldesk/ui/sys_param_dlg.h"
#include "tesseldesk/ui/term_param_dlg.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"

namespace tesseldesk::ui {
namespace {

// PageInfo indexes this array by page number, so entries must stay in page-number order; the two
// automatic pages share template 135 but differ in bitmap.
constexpr ViewPageInfo kPages[kPageCount] = {
    {kPageLauncher, 130, 149, "launcher"},
    {kPageSysParam, 131, 150, "system_settings"},
    {kPageTermParam, 132, 151, "terminal_setup"},
    {kPageManual, 133, 152, "manual"},
    {kPageListen, 134, 153, "listen"},
    {kPageAuto1, 135, 154, "automatic_1"},
    {kPageAuto2, 135, 155, "automatic_2"},
    {kPageLog, 177, 175, "log"},
};

// A page dialog whose Enter and Esc do nothing, as every page's.
class PlaceholderDialog : public CBitmapDialog {
 public:
  using CBitmapDialog::CBitmapDialog;

 protected:
  // Enter and Esc inside a page must not close it, as they would a plain dialog.
  void OnOK() override {}
  void OnCancel() override {}
};

// Keeps every IViewPage default, so the view can drive it like any other page.
class PlaceholderPage : public IViewPage {};

// The log page: reloads and receives records while shown; its "トップへ"
// shows the launcher.
class LogPage : public IViewPage {
 public:
  explicit LogPage(CLogViewDlg* dlg) : dlg_(dlg) {}
  // The dialog is guarded: once deleted, showing and hiding the page do nothing.
  void OnShow() override {
    if (dlg_) dlg_->Start();
  }
  void OnHide() override {
    if (dlg_) dlg_->Stop();
  }

 private:
  QPointer<CLogViewDlg> dlg_;
};

// A page whose controller lives in its widget: every step goes to the
// controller while the widget exists.
class WidgetOwnedPage : public IViewPage {
 public:
  WidgetOwnedPage(QWidget* widget, IViewPage* page) : widget_(widget), page_(page) {}
  void OnCreate() override { Do([](IViewPage& p) { p.OnCreate(); }); }
  void OnShow() override { Do([](IViewPage& p) { p.OnShow(); }); }
  void OnHide() override { Do([](IViewPage& p) { p.OnHide(); }); }
  // With the widget gone its controller went too, so Validate answers 1 and IsBusy false instead
  // of touching it.
  int Validate() override { return widget_ ? page_->Validate() : 1; }
  void Apply() override { Do([](IViewPage& p) { p.Apply(); }); }
  bool IsBusy() const override { return widget_ && page_->IsBusy(); }
  void AbortAll() override { Do([](IViewPage& p) { p.AbortAll(); }); }
  void StopAll() override { Do([](IViewPage& p) { p.StopAll(); }); }
  void OnCommState(uint64_t state) override { Do([state](IViewPage& p) { p.OnCommState(state); }); }
  void RefreshTargetList() override { Do([](IViewPage& p) { p.RefreshTargetList(); }); }

 private:
  template <class F>
  void Do(F f) {
    if (widget_) f(*page_);
  }
  QPointer<QWidget> widget_;
  IViewPage* page_;
};

PageParts CreateTermParamPage(const PageContext& ctx) {
  auto* dlg = new CTermParamDlg(*ctx.doc, ctx.view, ctx.parent);
  PageParts parts;
  // The controller pointer comes from the dialog and dies with it; the wrapper only forwards while
  // the QPointer still sees the widget.
  parts.controller = std::make_unique<WidgetOwnedPage>(dlg, &dlg->Controller());
  parts.widget = dlg;
  return parts;
}

// The launcher: its controller drives the view; whichever of controller and
// widget goes first, the other stops referring to it.
class LauncherViewPage : public LauncherPage {
 public:
  explicit LauncherViewPage(CTesselDeskView& view) : LauncherPage(view) {}
  ~LauncherViewPage() override {
    // If the controller goes first, the dialog is told to stop using it.
    if (dlg_) dlg_->DetachController();
  }
  void SetDialog(CLauncherDlg* dlg) { dlg_ = dlg; }

 private:
  QPointer<CLauncherDlg> dlg_;
};

PageParts CreateLauncherPage(const PageContext& ctx) {
  if (ctx.view == nullptr) return {};
  // The controller is created first because the dialog takes it by reference.
  auto controller = std::make_unique<LauncherViewPage>(*ctx.view);
  auto* dlg = new CLauncherDlg(*controller, ctx.parent);
  controller->SetDialog(dlg);
  PageParts parts;
  parts.controller = std::move(controller);
  parts.widget = dlg;
  return parts;
}

PageParts CreateLogPage(const PageContext& ctx) {
  auto* dlg = new CLogViewDlg(ctx.parent);
  CTesselDeskView* view = ctx.view;
  // Using dlg as the context ends the connection when the dialog is destroyed; the view pointer is
  // checked because it may be null.
  QObject::connect(dlg, &CLogViewDlg::topPageRequested, dlg, [view] {
    if (view) view->ShowPage(kPageLauncher);
  });
  PageParts parts;
  parts.controller = std::make_unique<LogPage>(dlg);
  parts.widget = dlg;
  return parts;
}

PageParts CreateSysParamPage(const PageContext& ctx) {
  auto* dlg = new CSysParamDlg(*ctx.doc, ctx.parent);
  auto core = std::make_unique<SysParamCore>(*ctx.view, *ctx.doc, dlg);
  dlg->SetCore(core.get());
  PageParts parts;
  parts.controller = std::move(core);
  parts.widget = dlg;
  return parts;
}

// The listen page's controller; it leaves its widget before it goes.
class ListenViewPage : public CListenCommDlg {
 public:
  using CListenCommDlg::CListenCommDlg;
  ~ListenViewPage() override {
    // Detaches the page widget from this controller and clears the view before the base goes.
    if (page_) page_->DetachController();
    SetView(nullptr);
  }
  void SetPage(CListenCommPage* page) { page_ = page; }

 private:
  QPointer<CListenCommPage> page_;
};

PageParts CreateListenPage(const PageContext& ctx) {
  if (ctx.view == nullptr || ctx.doc == nullptr) return {};
  auto controller = std::make_unique<ListenViewPage>(*ctx.view, *ctx.doc);
  // If Create fails the controller is freed on return and no widget is made.
  if (!controller->Create()) return {};
  auto* page = new CListenCommPage(*controller, ctx.parent);
  controller->SetPage(page);
  PageParts parts;
  parts.controller = std::move(controller);
  parts.widget = page;
  return parts;
}

// The manual communication page: its widget, and its logic reporting to it.
PageParts CreateManualPage(const PageContext& ctx) {
  // Without a document the manual page falls back to the placeholder.
  if (ctx.doc == nullptr) return CreatePlaceholderPage(ctx);
  auto* page = new CManualCommPage(ctx.parent);
  auto logic = std::make_unique<CManualCommDlg>(ctx.view, *ctx.doc, *page);
  page->SetLogic(logic.get());
  PageParts parts;
  parts.controller = std::move(logic);
  parts.widget = page;
  return parts;
}

}  // namespace

// An out-of-range number gives entry 0, the launcher's.
const ViewPageInfo& PageInfo(int n) { return kPages[n >= 0 && n < kPageCount ? n : 0]; }

PageParts CreatePlaceholderPage(const PageContext& ctx) {
  PageParts parts;
  parts.controller = std::make_unique<PlaceholderPage>();
  // The placeholder's widget gets only its template id; the view sets its bitmap.
  parts.widget = new PlaceholderDialog(ctx.template_id, ctx.parent);
  return parts;
}

PageParts CreateViewPage(const PageContext& ctx) {
  switch (ctx.number) {
    case kPageLauncher:
      return CreateLauncherPage(ctx);
    case kPageSysParam:
      return CreateSysParamPage(ctx);
    case kPageTermParam:
      return CreateTermParamPage(ctx);
    case kPageManual:
      return CreateManualPage(ctx);
    case kPageListen:
      return CreateListenPage(ctx);
    case kPageAuto1:
      // Both automatic pages use one creator and differ by ctx's template and bitmap.
      return CreateAutoCommPage(ctx);
    case kPageAuto2:
      return CreateAutoCommPage(ctx);
    case kPageLog:
      return CreateLogPage(ctx);
    // An unknown number gives empty parts, so the page is left out.
    default:
      return {};
  }
}

}  // namespace tesseldesk::ui
