#pragma once
#include <QPointer>
#include <QSize>
#include <array>
#include <memory>

#include "tesseldesk/ui/logic/view_page.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"

// The main view's form: the window that carries the eight page widgets, one
// of them visible at a time, each at (0, 0) in the page size.
namespace tesseldesk::ui {

class CTesselDeskDoc;
class CTesselDeskView;

class CViewForm : public CColorFormView {
  Q_OBJECT
 public:
  explicit CViewForm(QWidget* parent = nullptr);

  // Creates page n through the page table (view_pages.h), placed disabled
  // and hidden at (0, 0) in the page size with its background bitmap; its
  // controller, or null when the page could not be created.
  std::unique_ptr<IViewPage> CreatePage(int n, CTesselDeskView& view, CTesselDeskDoc& doc);

  QWidget* PageWidget(int n) const;
  // Shown and enabled, or disabled and hidden.
  void ShowPageWindow(int n, bool show);
  // The size of background bitmap 149.
  static QSize PageSize();

 private:
  std::array<QPointer<QWidget>, kPageCount> pages_;
};

}  // namespace tesseldesk::ui
