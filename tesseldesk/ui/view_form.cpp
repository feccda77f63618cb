/*
 * Holds the main view's eight page widgets: CreatePage builds page n through the page table, then
 * reparents, disables, hides, sizes and, for bitmap pages, paints it, keeping a guarded pointer
 * per slot. ShowPageWindow then flips a single page between shown-enabled and disabled-hidden.
 * Slots turn null by themselves when their widget is destroyed.
 */
#include "tesseldesk/ui/view_form.h"

#include "tesseldesk/ui/view_pages.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {
constexpr int kFormTemplate = 101;
constexpr int kPageSizeBitmap = 149;
}  // namespace

CViewForm::CViewForm(QWidget* parent) : CColorFormView(kFormTemplate, parent) {}

QSize CViewForm::PageSize() {
  const QPixmap bitmap = LoadBitmapResource(kPageSizeBitmap);
  // If bitmap 149 fails to load, the page size falls back to 786 × 557.
  return bitmap.isNull() ? QSize(786, 557) : bitmap.size();
}

std::unique_ptr<IViewPage> CViewForm::CreatePage(int n, CTesselDeskView& view,
                                                 CTesselDeskDoc& doc) {
  if (n < 0 || n >= kPageCount) return nullptr;
  const ViewPageInfo& info = PageInfo(n);
  PageContext ctx;
  ctx.number = n;
  ctx.template_id = info.template_id;
  ctx.bitmap_id = info.bitmap_id;
  ctx.view = &view;
  ctx.doc = &doc;
  ctx.parent = this;
  PageParts parts = CreateViewPage(ctx);
  // With either part missing the page is dropped: the widget is deleted here and the controller
  // goes when parts leaves scope.
  if (!parts.controller || !parts.widget) {
    delete parts.widget;
    return nullptr;
  }
  QWidget* w = parts.widget;
  // A creator may have used another parent; the form must own the widget.
  if (w->parentWidget() != this) w->setParent(this);
  w->setEnabled(false);
  w->hide();
  if (auto* bitmap_page = qobject_cast<CBitmapDialog*>(w)) bitmap_page->SetBitmap(info.bitmap_id);
  w->setGeometry(QRect(QPoint(0, 0), PageSize()));
  // A second CreatePage for the same n replaces the slot without deleting the earlier widget.
  pages_[n] = w;
  return std::move(parts.controller);
}

QWidget* CViewForm::PageWidget(int n) const {
  // Out-of-range numbers and destroyed widgets both give null.
  return n >= 0 && n < kPageCount ? pages_[n].data() : nullptr;
}

void CViewForm::ShowPageWindow(int n, bool show) {
  QWidget* w = PageWidget(n);
  if (!w) return;
  if (show) {
    w->show();
    w->setEnabled(true);
  } else {
    w->setEnabled(false);
    w->hide();
  }
}

}  // namespace tesseldesk::ui
