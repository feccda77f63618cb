#pragma once
#include <QMenu>
#include <QWidget>
#include <memory>

#include "tesseldesk/ui/logic/tessel_desk_view.h"
#include "tesseldesk/ui/tray_icon.h"
#include "tesseldesk/ui/view_form.h"

// TesselDesk's only top-level window: a fixed-size frame without menu bar
// around the view's form. It stays invisible in hidden mode, gives way to an
// icon in the notification area when minimised with TaskTrayIcon set, offers
// that icon's two-item menu, and ends without questions when the session
// ends. It is the view's host (ViewHost): page windows, close item, wait
// cursor and the message pump.
namespace tesseldesk::ui {

class CTesselDeskDoc;

// Commands of the icon's menu (menu 190).
inline constexpr int kCmdTrayRestore = 32782;
inline constexpr int kCmdTrayExit = 32783;
// The icon's id and the log text of the end of the session.
inline constexpr int kTrayIconId = 1;
inline constexpr char kSessionEndText[] = "TesselDesk Session End";

class CMainFrame : public QWidget, public ViewHost {
  Q_OBJECT
 public:
  // `tray` null: the toolkit's notification-area icon.
  explicit CMainFrame(CTesselDeskDoc& doc, std::unique_ptr<TrayIcon> tray = nullptr);
  ~CMainFrame() override;

  // The view the frame closes and ends the session with (set once it
  // exists).
  void SetView(CTesselDeskView* view) { view_ = view; }
  CViewForm* Form() const { return form_; }

  // The notification-area icon: AddTrayIcon returns true at once when the
  // icon is shown; otherwise adds it (icon 128, tip string 105) and returns
  // whether that worked. RemoveTrayIcon returns true when no icon is shown,
  // else whether the removal worked (a failed one is tried again next time).
  bool AddTrayIcon();
  bool RemoveTrayIcon();
  bool IsTrayIconShown() const { return tray_shown_; }
  // True once the frame closed (the view's end has run).
  bool IsDestroyed() const { return destroyed_; }

  // The icon's menu: restore (32782) and exit (32783); exit is greyed while
  // the close item is. Restoring also brings back the frame's open modal
  // dialogs, on top of it.
  void OnTrayDoubleClick();
  void OnRestore();
  void OnExitCommand();
  bool IsExitCommandEnabled() const { return close_item_enabled_; }
  // Builds the menu as it would be tracked now (tests look at it).
  std::unique_ptr<QMenu> MakeTrayMenu();

  // The end of the session (SIGTERM, the desktop's logout): the summary log
  // line "TesselDesk Session End", every transfer stopped without a
  // question (waiting at most `limit_ms`), then the frame closes without
  // asking anything.
  void OnEndSession(uint32_t limit_ms);

  // Hidden mode: the frame never becomes visible.
  void setVisible(bool visible) override;

  // ViewHost.
  void GetPageSize(int* width, int* height) override;
  void FitFrame(int width, int height) override;
  void ShowPageWindow(int n, bool show) override;
  void EnableCloseItem(bool enable) override;
  bool IsCloseItemEnabled() const override { return close_item_enabled_; }
  bool IsMainWindowEnabled() const override;
  void BringEnabledPopupToFront() override;
  void PostCloseMainWindow() override;
  void SetWaitCursor(bool on) override;
  void PumpMessages(int wait_ms) override;

 signals:
  // The frame accepted its close (or the session ended) and the view's end
  // ran: the program may leave its event loop.
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void OnMinimized();
  // True when `window` sits on the frame: its parent chain reaches it.
  bool OwnsWindow(const QWidget* window) const;
  void OnTrayContextMenu();
  void Destroy();

  CTesselDeskDoc& doc_;
  CTesselDeskView* view_ = nullptr;
  CViewForm* form_;
  std::unique_ptr<TrayIcon> tray_;
  bool tray_shown_ = false;
  bool close_item_enabled_ = true;
  bool wait_cursor_ = false;
  bool ending_session_ = false;
  bool destroyed_ = false;
};

}  // namespace tesseldesk::ui
