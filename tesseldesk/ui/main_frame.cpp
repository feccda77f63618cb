#include "tesseldesk/ui/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QScreen>
#include <QWindow>
#include <QWindowStateChangeEvent>
#include <vector>

#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/engine/mode_flags.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/message_pump_bridge.h"
#include "tesseldesk/ui/widgets/qt_support.h"

namespace tesseldesk::ui {
namespace {
constexpr int kProgramIcon = 128;
constexpr int kTipLimit = 127;  // characters of the tip the icon keeps
}  // namespace

CMainFrame::CMainFrame(CTesselDeskDoc& doc, std::unique_ptr<TrayIcon> tray)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      doc_(doc),
      form_(new CViewForm(this)),
      tray_(tray ? std::move(tray) : std::make_unique<QtTrayIcon>()) {
  setWindowTitle(U8(ApplicationTitle()));
  setWindowIcon(LoadIconResource(kProgramIcon));
  form_->move(0, 0);
  tray_->on_double_click = [this] { OnTrayDoubleClick(); };
  tray_->on_context_menu = [this] { OnTrayContextMenu(); };
  if (IsHiddenMode()) setEnabled(false);
  // Sees every window shown, to keep the frame's modal dialogs modal to the
  // frame alone (eventFilter).
  qApp->installEventFilter(this);
}

CMainFrame::~CMainFrame() {
  RemoveTrayIcon();
  SetWaitCursor(false);
}

bool CMainFrame::AddTrayIcon() {
  if (tray_shown_) return true;
  tray_shown_ = tray_->Add(LoadIconResource(kProgramIcon), U8(UiText(kStrTrayTip)).left(kTipLimit));
  return tray_shown_;
}

bool CMainFrame::RemoveTrayIcon() {
  if (!tray_shown_) return true;
  if (!tray_->Remove()) return false;
  tray_shown_ = false;
  return true;
}

void CMainFrame::OnTrayDoubleClick() {
  if (!tray_shown_) return;
  OnRestore();
}

void CMainFrame::OnRestore() {
  RemoveTrayIcon();
  showNormal();
  raise();
  activateWindow();
  // The frame's modal dialogs come back with it (minimising one of them
  // minimised them all), the topmost one on top and active. The window
  // manager forgot that they belong to the frame when the frame's window was
  // withdrawn: it is told again, so it keeps them above the frame.
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal || modal == this || !OwnsWindow(modal)) return;
  std::vector<QWidget*> chain;  // from the frame's child dialog up to `modal`
  for (QWidget* w = modal; w && w != this;
       w = w->parentWidget() ? w->parentWidget()->window() : nullptr)
    chain.insert(chain.begin(), w);
  for (QWidget* w : chain) {
    RestateTransientParent(w);
    if (w->windowState() & Qt::WindowMinimized) w->showNormal();
    w->raise();
  }
  modal->activateWindow();
}

bool CMainFrame::OwnsWindow(const QWidget* window) const {
  for (const QWidget* p = window->parentWidget(); p; p = p->parentWidget()) {
    if (p == this) return true;
  }
  return false;
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
  // A dialog shown modally over the frame blocks the frame and its other
  // windows, as a dialog disables its owner, but never the icon in the
  // notification area: the program must come back from there even when the
  // dialog's own minimise sent it there. Set while the dialog is shown,
  // before its window reaches the screen.
  if (event->type() == QEvent::Show && watched->isWidgetType()) {
    auto* w = static_cast<QWidget*>(watched);
    if (w->isWindow() && w->windowModality() == Qt::ApplicationModal && OwnsWindow(w)) {
      w->setWindowModality(Qt::WindowModal);
      if (QWindow* window = w->windowHandle()) window->setModality(Qt::WindowModal);
    }
  }
  // A modal dialog's minimise takes the frame along (into the notification
  // area with TaskTrayIcon), whether or not the window manager minimises a
  // dialog's owner with it: a frame left alone would be blocked by a dialog
  // nobody can see.
  if (event->type() == QEvent::WindowStateChange && watched->isWidgetType()) {
    auto* w = static_cast<QWidget*>(watched);
    if (w->isWindow() && w != this && (w->windowState() & Qt::WindowMinimized) &&
        w->windowModality() != Qt::NonModal && OwnsWindow(w)) {
      QMetaObject::invokeMethod(
          this,
          [this] {
            if (isVisible() && !(windowState() & Qt::WindowMinimized)) showMinimized();
          },
          Qt::QueuedConnection);
    }
  }
  return QWidget::eventFilter(watched, event);
}

void CMainFrame::OnExitCommand() { PostCloseMainWindow(); }

std::unique_ptr<QMenu> CMainFrame::MakeTrayMenu() {
  auto menu = std::make_unique<QMenu>();
  menu->addAction(QStringLiteral("元に戻す(&O)"), this, [this] { OnRestore(); })
      ->setData(kCmdTrayRestore);
  menu->addSeparator();
  QAction* exit = menu->addAction(QStringLiteral("終了(&X)"), this, [this] { OnExitCommand(); });
  exit->setData(kCmdTrayExit);
  exit->setEnabled(IsExitCommandEnabled());
  return menu;
}

void CMainFrame::OnTrayContextMenu() {
  activateWindow();
  PopupMenuScope tracking(doc_);
  std::unique_ptr<QMenu> menu = MakeTrayMenu();
  menu->exec(QCursor::pos());
}

void CMainFrame::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  const auto* change = static_cast<QWindowStateChangeEvent*>(event);
  if ((windowState() & Qt::WindowMinimized) && !(change->oldState() & Qt::WindowMinimized)) {
    // After the toolkit has finished the state change.
    QMetaObject::invokeMethod(
        this, [this] { OnMinimized(); }, Qt::QueuedConnection);
  }
}

void CMainFrame::OnMinimized() {
  if (!(windowState() & Qt::WindowMinimized) || doc_.Params().SysParam.TaskTrayIcon == 0) return;
  if (AddTrayIcon()) {
    hide();
  } else {
    ShowMessageBox(UiText(kStrTrayFailed), MB_OK);
  }
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  if (destroyed_) {
    event->accept();
    return;
  }
  if (ending_session_ || !view_ || doc_.CanCloseFrame(*view_)) {
    event->accept();
    Destroy();
  } else {
    event->ignore();
  }
}

void CMainFrame::Destroy() {
  destroyed_ = true;
  // At the end of the session nobody may be there to answer a box.
  if (view_) view_->OnDestroy(!ending_session_);
  RemoveTrayIcon();
  emit closed();
}

void CMainFrame::OnEndSession(uint32_t limit_ms) {
  if (destroyed_ || ending_session_) return;
  WriteCommLog(kLogSummary, 0, kSessionEndText, 0);
  if (view_) view_->StopAllAndWaitNoAsk(limit_ms);
  ending_session_ = true;
  close();
}

void CMainFrame::setVisible(bool visible) {
  if (visible && IsHiddenMode()) return;
  QWidget::setVisible(visible);
}

void CMainFrame::GetPageSize(int* width, int* height) {
  const QSize size = CViewForm::PageSize();
  *width = size.width();
  *height = size.height();
}

void CMainFrame::FitFrame(int width, int height) {
  form_->setFixedSize(width, height);
  setFixedSize(width, height);
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  if (s) move(s->availableGeometry().center() - QPoint(width / 2, height / 2));
}

void CMainFrame::ShowPageWindow(int n, bool show) { form_->ShowPageWindow(n, show); }

void CMainFrame::EnableCloseItem(bool enable) {
  close_item_enabled_ = enable;
  // The close box follows the close item: the window manager offers closing
  // (title-bar button, menu, keys) only while the frame allows it. The flags
  // go to the shown window directly, which keeps it where and as it is.
  Qt::WindowFlags flags = windowFlags();
  flags.setFlag(Qt::WindowCloseButtonHint, enable);
  overrideWindowFlags(flags);
  if (QWindow* window = windowHandle())
    window->setFlags(window->flags().setFlag(Qt::WindowCloseButtonHint, enable));
}

bool CMainFrame::IsMainWindowEnabled() const {
  QWidget* modal = QApplication::activeModalWidget();
  return modal == nullptr || modal == this;
}

void CMainFrame::BringEnabledPopupToFront() {
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal || modal == this) return;
  modal->raise();
  modal->activateWindow();
}

void CMainFrame::PostCloseMainWindow() {
  QMetaObject::invokeMethod(
      this, [this] { close(); }, Qt::QueuedConnection);
}

void CMainFrame::SetWaitCursor(bool on) {
  if (on == wait_cursor_ || !QGuiApplication::instance()) return;
  wait_cursor_ = on;
  if (on) {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QGuiApplication::restoreOverrideCursor();
  }
}

void CMainFrame::PumpMessages(int wait_ms) { MessagePumpBridge::PumpAll(wait_ms); }

}  // namespace tesseldesk::ui
