/*
 * Builds the description block's three controls at fixed page coordinates and returns their
 * pointers together in a PageDescription, styled but with no layout, so any caller moving the
 * block must move all three.
 */
#include "tesseldesk/ui/page_description.h"

#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/logic/colorref.h"
#include "tesseldesk/ui/logic/font_faces.h"
#include "tesseldesk/ui/logic/toolkit_metrics.h"
#include "tesseldesk/ui/widgets/edits.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/styled_static.h"

namespace tesseldesk::ui {

PageDescription MakePageDescription(QWidget* page, const QString& text) {
  PageDescription d;
  d.title = MakeControl<CStyledStatic>(page, 1042, QRect(30, 400, 160, 18));
  d.title->SetFontName(GetFixedFontName());
  d.title->SetFontSize(12);
  d.title->SetBold(true);
  d.title->SetTextColor(kBlack);
  d.title->SetBkColor(kPageColor);
  d.title->SetBorderStyle(CStyledStatic::kNoBorder);
  d.title->setText(QString::fromUtf8("説明"));

  // The frame is 722 by 107 at (29, 429), one pixel larger on every side than the frameless 720 by
  // 105 text at (30, 430), so its rectangle border shows round the text.
  d.frame = MakeControl<CStyledStatic>(page, 1049, QRect(29, 429, 722, 107));
  d.frame->SetBorderStyle(CStyledStatic::kRectangle);
  d.frame->SetBkColor(kWhite);

  d.text = MakeControl<CColorMultiEdit>(page, 1043, QRect(30, 430, 720, 105));
  d.text->setFrameShape(QFrame::NoFrame);
  d.text->setReadOnly(true);
  // The text goes through UTF-8 so NormalizeLineBreaks can turn every line-break form into one
  // before it is shown.
  d.text->setPlainText(U8(NormalizeLineBreaks(ToU8(text))));
  return d;
}

}  // namespace tesseldesk::ui
