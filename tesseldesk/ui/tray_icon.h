#pragma once
#include <QIcon>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>

// The icon in the desktop's notification area. The frame talks to it only
// through TrayIcon, so tests put a fake in its place.
namespace tesseldesk::ui {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Shows the icon with its tip; false when the desktop has no notification
  // area or refuses the icon.
  virtual bool Add(const QIcon& icon, const QString& tip) = 0;
  // Removes the icon; false when that failed (it stays shown).
  virtual bool Remove() = 0;

  // Set by the frame: a double-click on the icon, and a right-click (or the
  // desktop's request for the icon's menu). Called from the event loop after
  // the click was delivered, so they may remove the icon.
  std::function<void()> on_double_click;
  std::function<void()> on_context_menu;
};

// The toolkit's notification-area icon.
class QtTrayIcon : public TrayIcon {
 public:
  QtTrayIcon();
  bool Add(const QIcon& icon, const QString& tip) override;
  bool Remove() override;

 private:
  QSystemTrayIcon icon_;
};

}  // namespace tesseldesk::ui
