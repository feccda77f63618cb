#pragma once
#include <QWidget>
#include <memory>

#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"
#include "tesseldesk/ui/logic/view_page.h"

// The eight pages of the main view: which dialog template and background
// bitmap each has, and the one table that creates each page's controller and
// widget. A page joins the program by replacing its placeholder line in
// CreateViewPage (view_pages.cpp) with its own creation function.
namespace tesseldesk::ui {

struct ViewPageInfo {
  int number;
  int template_id;
  int bitmap_id;     // background bitmap
  const char* name;  // for screenshots and diagnostics
};

// The page table in page order: 0 launcher 130/149, 1 system 131/150,
// 2 terminal setup 132/151, 3 manual 133/152, 4 listen 134/153,
// 5 and 6 automatic 135/154 and 135/155, 7 log 177/175.
const ViewPageInfo& PageInfo(int n);

// What a page's creation function gets: where it lives and what it talks to.
struct PageContext {
  int number = 0;
  int template_id = 0;
  int bitmap_id = 0;
  CTesselDeskView* view = nullptr;  // the pages' CTesselDeskView::... calls
  CTesselDeskDoc* doc = nullptr;    // settings, modified flag, popup count
  QWidget* parent = nullptr;        // the view's form: the widget's parent
};

// A created page: its controller (owned by the view) and its widget (a child
// of ctx.parent, owned by it). The view places the widget at (0, 0) in the
// page size and, for a CBitmapDialog, sets its background bitmap.
struct PageParts {
  std::unique_ptr<IViewPage> controller;
  QWidget* widget = nullptr;
};

// Creates page ctx.number through the table; empty parts when it cannot be
// created (the view then leaves the page out).
PageParts CreateViewPage(const PageContext& ctx);

// A page not built yet: its background and nothing else; a controller whose
// every step keeps the interface's default.
PageParts CreatePlaceholderPage(const PageContext& ctx);

}  // namespace tesseldesk::ui
