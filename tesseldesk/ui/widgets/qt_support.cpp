/*
 * Converts between the program's COLORREF values and Qt colours, reads system colours from the
 * palette, builds fonts from logical heights, and loads the compiled-in resources and Qt's
 * Japanese translations. The resource loaders register the resource file on first use.
 * RestateTransientParent talks to the X server directly when running on xcb.
 */
#include "tesseldesk/ui/widgets/qt_support.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QPalette>
#include <QTranslator>
#include <QWindow>

#if defined(QK_HAVE_XCB)
#include <xcb/xcb.h>

#include <QGuiApplication>
#endif

#include "tesseldesk/ui/logic/font_faces.h"

// Q_INIT_RESOURCE cannot be used inside a namespace, so it sits in this global function.
static void InitTesselDeskResources() { Q_INIT_RESOURCE(tesseldesk); }

namespace tesseldesk::ui {

QColor ToQColor(ColorRef c) { return QColor(RedOf(c), GreenOf(c), BlueOf(c)); }

// Alpha is dropped; ToQColor always gives back an opaque colour.
ColorRef ToColorRef(const QColor& c) {
  return MakeColorRef(static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()), static_cast<uint8_t>(c.blue()));
}

// Reads the palette on each call, so the value reflects the palette at that moment; values outside
// the enum's cases fall through to black.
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
  // Weights of 600 and above are bold and anything lower is normal: 500 gives normal, 700 bold.
  f.setWeight(weight >= 600 ? QFont::Bold : QFont::Normal);
  return f;
}

QFont DefaultGuiFont() { return MakeFont(GetUIFontName(), -12, 400); }

bool InstallToolkitTranslations() {
  // Parented to the application so it lives as long as the application does; deleted right here
  // when loading fails.
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

namespace {
void EnsureResources() {
  // A function-local static runs its initializer once, even with several threads, so the resource
  // file is registered only once.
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

void RestateTransientParent(QWidget* window) {
#if defined(QK_HAVE_XCB) && QT_CONFIG(xcb)
  // Only the xcb platform has an X connection; elsewhere, or when there is no transient parent,
  // nothing is written.
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  QWindow* handle = window ? window->windowHandle() : nullptr;
  QWindow* parent = handle ? handle->transientParent() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;  // none off X11
  if (!connection || !parent) return;
  // The same WM_TRANSIENT_FOR again: the manager reads it anew.
  const xcb_window_t owner = static_cast<xcb_window_t>(parent->winId());
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(handle->winId()),
                      XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &owner);
  // Flushes so the property change reaches the server now rather than with the next batch of
  // requests.
  xcb_flush(connection);
#else
  (void)window;
#endif
}

}  // namespace tesseldesk::ui
