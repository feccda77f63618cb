#pragma once
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <string>

#include "tesseldesk/ui/logic/colorref.h"

// The few conversions every window class of TesselDesk shares: COLORREF to
// QColor, the system colours, UTF-8 texts, fonts by face name and the
// program's bitmaps.
namespace tesseldesk::ui {

// The one converter from COLORREF (0x00BBGGRR) to a toolkit colour.
QColor ToQColor(ColorRef c);
ColorRef ToColorRef(const QColor& c);

// System colours, read from the application palette when asked.
enum class SysColor { kButtonFace, kWindow, kWindowText, kGrayText, kHighlight, kHighlightText };
ColorRef GetSysColor(SysColor which);

inline QString U8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string ToU8(const QString& s) { return s.toUtf8().toStdString(); }

// A font as a font description gives it: `face` is a face name of the texts
// (mapped to the installed family), `height` a logical height (negative:
// character height in pixels, positive: cell height), `weight` 400 normal,
// 700 bold.
QFont MakeFont(const std::string& face, int height, int weight);

// The stock GUI font: the UI face (string 121), height -12, normal weight.
QFont DefaultGuiFont();

// Loads Qt's own Japanese texts (standard buttons, file dialogs) into the
// application; false when they are not installed (qt6-translations-l10n).
bool InstallToolkitTranslations();

// Bitmap resource `id` of the program (":/tesseldesk/bitmaps/<id>.png"); a
// null pixmap when there is none.
QPixmap LoadBitmapResource(int id);
// Icon resource `id` (":/tesseldesk/icons/<id>.png"); a null icon when there
// is none.
QIcon LoadIconResource(int id);

// Tells the window manager again which window `window` (a top-level window)
// belongs to, its transient parent. A manager forgets that relation when the
// parent's window is withdrawn, and then lets the parent cover the dialog
// and minimises them apart. Nothing happens on a platform without one.
void RestateTransientParent(QWidget* window);

}  // namespace tesseldesk::ui
