#include "tesseldesk/ui/tray_icon.h"

namespace tesseldesk::ui {

QtTrayIcon::QtTrayIcon() {
  // A click is handled once the icon's own mouse event is over, never inside
  // it: the handling may run the menu's loop and remove the icon, which
  // destroys the very window whose event would still be on its way.
  QObject::connect(
      &icon_, &QSystemTrayIcon::activated, &icon_,
      [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::DoubleClick && on_double_click) on_double_click();
        if (why == QSystemTrayIcon::Context && on_context_menu) on_context_menu();
      },
      Qt::QueuedConnection);
}

bool QtTrayIcon::Add(const QIcon& icon, const QString& tip) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  icon_.setIcon(icon);
  icon_.setToolTip(tip);
  icon_.show();
  return icon_.isVisible();
}

bool QtTrayIcon::Remove() {
  icon_.hide();
  return !icon_.isVisible();
}

}  // namespace tesseldesk::ui
