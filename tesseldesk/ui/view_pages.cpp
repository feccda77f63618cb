#include "tesseldesk/ui/view_pages.h"

#include <QPointer>

#include "tesseldesk/ui/log_view_dlg.h"
#include "tesseldesk/ui/manual_comm_page.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"

namespace tesseldesk::ui {
namespace {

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
  void OnOK() override {}
  void OnCancel() override {}
};

class PlaceholderPage : public IViewPage {};

// The log page: reloads and receives records while shown; its "トップへ"
// shows the launcher.
class LogPage : public IViewPage {
 public:
  explicit LogPage(CLogViewDlg* dlg) : dlg_(dlg) {}
  void OnShow() override {
    if (dlg_) dlg_->Start();
  }
  void OnHide() override {
    if (dlg_) dlg_->Stop();
  }

 private:
  QPointer<CLogViewDlg> dlg_;
};

PageParts CreateLogPage(const PageContext& ctx) {
  auto* dlg = new CLogViewDlg(ctx.parent);
  CTesselDeskView* view = ctx.view;
  QObject::connect(dlg, &CLogViewDlg::topPageRequested, dlg, [view] {
    if (view) view->ShowPage(kPageLauncher);
  });
  PageParts parts;
  parts.controller = std::make_unique<LogPage>(dlg);
  parts.widget = dlg;
  return parts;
}

// The manual communication page: its widget, and its logic reporting to it.
PageParts CreateManualPage(const PageContext& ctx) {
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

const ViewPageInfo& PageInfo(int n) { return kPages[n >= 0 && n < kPageCount ? n : 0]; }

PageParts CreatePlaceholderPage(const PageContext& ctx) {
  PageParts parts;
  parts.controller = std::make_unique<PlaceholderPage>();
  parts.widget = new PlaceholderDialog(ctx.template_id, ctx.parent);
  return parts;
}

PageParts CreateViewPage(const PageContext& ctx) {
  switch (ctx.number) {
    case kPageLauncher:
      return CreatePlaceholderPage(ctx);
    case kPageSysParam:
      return CreatePlaceholderPage(ctx);
    case kPageTermParam:
      return CreatePlaceholderPage(ctx);
    case kPageManual:
      return CreateManualPage(ctx);
    case kPageListen:
      return CreatePlaceholderPage(ctx);
    case kPageAuto1:
      return CreatePlaceholderPage(ctx);
    case kPageAuto2:
      return CreatePlaceholderPage(ctx);
    case kPageLog:
      return CreateLogPage(ctx);
    default:
      return {};
  }
}

}  // namespace tesseldesk::ui
