#pragma once
#include <QFont>
#include <QString>
#include <QWidget>
#include <string>

#include "tesseldesk/ui/logic/colorref.h"

// A label that paints itself: own font, text colour, background colour and
// border. The text is drawn in the client rectangle moved 2 pixels right and
// down (inside the border), clipped at the control's edge.
namespace tesseldesk::ui {

// Text-drawing flags of the draw format (the Windows DT_ values).
enum : unsigned {
  DT_TOP = 0x0,
  DT_LEFT = 0x0,
  DT_CENTER = 0x1,
  DT_RIGHT = 0x2,
  DT_VCENTER = 0x4,   // with DT_SINGLELINE only
  DT_BOTTOM = 0x8,    // with DT_SINGLELINE only
  DT_WORDBREAK = 0x10,
  DT_SINGLELINE = 0x20,
  DT_NOPREFIX = 0x800,
};

// Qt text flags for a draw format: alignment, wrapping, '&' mnemonics
// unless DT_NOPREFIX.
int QtTextFlags(unsigned draw_format);

class CStyledStatic : public QWidget {
  Q_OBJECT
 public:
  enum BorderStyle { kNoBorder = 0, kBottomLine = 1, kRectangle = 2 };

  explicit CStyledStatic(QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const { return text_; }

  void SetBorderStyle(int style);
  void SetDrawFormat(unsigned flags);
  void SetTextColor(ColorRef color);
  void SetBkColor(ColorRef color);
  // Height -(points * logical dpi / 72) truncated; the font is recreated.
  void SetFontSize(int points);
  // At most 31 bytes (code page 932) of the name; the font is recreated.
  void SetFontName(const std::string& face);
  void SetBold(bool on);

  int BorderStyle() const { return border_; }
  unsigned DrawFormat() const { return format_; }
  ColorRef TextColor() const { return text_color_; }
  ColorRef BkColor() const { return bk_color_; }
  int FontHeight() const { return height_; }
  int FontWeight() const { return weight_; }
  const std::string& FontFace() const { return face_; }
  const QFont& DrawFont() const { return font_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void RecreateFont();

  QString text_;
  unsigned format_ = 0;
  int border_ = kNoBorder;
  std::string face_;
  int height_;
  int weight_ = 400;
  QFont font_;
  ColorRef text_color_;
  ColorRef bk_color_;
};

}  // namespace tesseldesk::ui
