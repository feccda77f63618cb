#include "tesseldesk/ui/tray_icon.h"

namespace tesseldesk::ui {

QtTrayIcon::QtTrayIcon() {
  QObject::connect(&icon_, &QSystemTrayIcon::activated,
                   [this](QSystemTrayIcon::ActivationReason why) {
                     if (why == QSystemTrayIcon::DoubleClick && on_double_click) on_double_click();
                     if (why == QSystemTrayIcon::Context && on_context_menu) on_context_menu();
                   });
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
