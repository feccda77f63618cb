#pragma once
#include <QString>

class QWidget;

// The description block at the foot of the pages: the title "説明" (1042),
// a white frame (1049) and the read-only explanation text (1043) inside it.
namespace tesseldesk::ui {

class CColorMultiEdit;
class CStyledStatic;

struct PageDescription {
  CStyledStatic* title = nullptr;
  CStyledStatic* frame = nullptr;
  CColorMultiEdit* text = nullptr;
};

// Places the block on `page` with `text` (line breaks in any form).
PageDescription MakePageDescription(QWidget* page, const QString& text);

}  // namespace tesseldesk::ui
