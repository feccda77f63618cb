#include "tesseldesk/ui/widgets/qt_support.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QPalette>

#include "tesseldesk/ui/logic/font_faces.h"

static void InitTesselDeskResources() { Q_INIT_RESOURCE(tesseldesk); }

namespace tesseldesk::ui {

QColor ToQColor(ColorRef c) { return QColor(RedOf(c), GreenOf(c), BlueOf(c)); }

ColorRef ToColorRef(const QColor& c) {
  return MakeColorRef(static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()), static_cast<uint8_t>(c.blue()));
}

ColorRef GetSysColor(SysColor which) {
  QPalette p = QApplication::palette();
  switch (which) {
    case SysColor::kButtonFace: return ToColorRef(p.color(QPalette::Active, QPalette::Button));
    case SysColor::kWindow: return ToColorRef(p.color(QPalette::Active, QPalette::Base));
    case SysColor::kWindowText: return ToColorRef(p.color(QPalette::Active, QPalette::WindowText));
    case SysColor::kGrayText: return ToColorRef(p.color(QPalette::Disabled, QPalette::Text));
    case SysColor::kHighlight: return ToColorRef(p.color(QPalette::Active, QPalette::Highlight));
    case SysColor::kHighlightText: return ToColorRef(p.color(QPalette::Active, QPalette::HighlightedText));
  }
  return kBlack;
}

QFont MakeFont(const std::string& face, int height, int weight) {
  QFont f(U8(FontFamilyForFace(face)));
  f.setStyleStrategy(QFont::PreferAntialias);
  if (height < 0) {
    f.setPixelSize(-height);
  } else if (height > 0) {
    f.setPixelSize(height);  // cell height: close enough for the few positive uses
  } else {
    f.setPixelSize(12);
  }
  f.setWeight(weight >= 600 ? QFont::Bold : QFont::Normal);
  return f;
}

QFont DefaultGuiFont() { return MakeFont(GetUIFontName(), -12, 400); }

bool InstallToolkitTranslations() {
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

namespace {
void EnsureResources() {
  static const bool once = (InitTesselDeskResources(), true);
  (void)once;
}
}  // namespace

QPixmap LoadBitmapResource(int id) {
  EnsureResources();
  QPixmap pm;
  pm.load(QStringLiteral(":/tesseldesk/bitmaps/%1.png").arg(id));
  return pm;
}

QIcon LoadIconResource(int id) {
  EnsureResources();
  return QIcon(QStringLiteral(":/tesseldesk/icons/%1.png").arg(id));
}

}  // namespace tesseldesk::ui
