// The main frame and the view's form on the offscreen platform: the
// notification-area icon with a fake tray, hidden mode, closing, the end of
// the session and page switching with the real page widgets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <cstdio>
#include <ctime>

#include "platform/ini_profile.h"
#include "platform/message_window.h"
#include "platform/paths.h"
#include "platform/testing/files.h"
#include "platform/thread_queue.h"
#include "tesseldesk/engine/messages.h"
#include "tesseldesk/engine/mode_flags.h"
#include "tesseldesk/engine/tests/fake_comm.h"
#include "tesseldesk/ui/auto_comm_dlg.h"
#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/listen_comm_page.h"
#include "tesseldesk/ui/log_view_dlg.h"
#include "tesseldesk/ui/logic/message_pump.h"
#include "tesseldesk/ui/logic/tests/blocked_settings.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/logic/view_page_host.h"
#include "tesseldesk/ui/main_frame.h"
#include "tesseldesk/ui/manual_comm_page.h"
#include "tesseldesk/ui/message_pump_bridge.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/tests/qt_test_env.h"

namespace tesseldesk::ui {
namespace {

class FakeTray : public TrayIcon {
 public:
  struct State {
    bool available = true;
    bool shown = false;
    int adds = 0;
    int removes = 0;
    QString tip;
  };
  explicit FakeTray(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool Add(const QIcon& icon, const QString& tip) override {
    ++state_->adds;
    if (!state_->available || icon.isNull()) return false;
    state_->shown = true;
    state_->tip = tip;
    return true;
  }
  bool Remove() override {
    ++state_->removes;
    state_->shown = false;
    return true;
  }

 private:
  std::shared_ptr<State> state_;
};

// A frame with its view, the eight real (placeholder) page widgets and a
// fake tray, in a sandbox.
class FrameRig {
 public:
  explicit FrameRig(bool fake_pages = false, bool hidden = false) {
    TestApp();
    if (hidden) SetHiddenMode();
    auto tray_owned = std::make_unique<FakeTray>(tray);
    fake_tray = tray_owned.get();
    frame = std::make_unique<CMainFrame>(doc, std::move(tray_owned));
    view = std::make_unique<CTesselDeskView>(doc, *frame);
    frame->SetView(view.get());
    started = view->OnInitialUpdate([this, fake_pages](int n) -> std::unique_ptr<IViewPage> {
      if (!fake_pages) return frame->Form()->CreatePage(n, *view, doc);
      auto page = std::make_unique<testing::FakePage>(n, journal);
      pages[n] = page.get();
      return page;
    });
  }
  ~FrameRig() {
    view.reset();
    frame.reset();
  }

  testing::ViewSandbox sandbox;
  testing::Journal journal;
  CTesselDeskDoc doc{sandbox.SettingsPath()};
  std::shared_ptr<FakeTray::State> tray = std::make_shared<FakeTray::State>();
  FakeTray* fake_tray = nullptr;
  std::unique_ptr<CMainFrame> frame;
  std::unique_ptr<CTesselDeskView> view;
  testing::FakePage* pages[kPageCount] = {};
  bool started = false;
};

TEST(Frame, MinimisingWithTaskTrayIconGoesToTheTrayAndDoubleClickRestores) {
  FrameRig rig;
  ASSERT_TRUE(rig.started);
  rig.doc.Params().SysParam.TaskTrayIcon = 1;
  rig.frame->show();
  rig.frame->showMinimized();
  ASSERT_TRUE(WaitUntil([&] { return rig.tray->shown && !rig.frame->isVisible(); }));
  EXPECT_TRUE(rig.frame->IsTrayIconShown());
  EXPECT_EQ(rig.tray->tip, QStringLiteral("QK Data Transfer Software"));
  EXPECT_TRUE(rig.sandbox.prompter->asked.empty());

  rig.fake_tray->on_double_click();
  EXPECT_FALSE(rig.tray->shown);
  EXPECT_FALSE(rig.frame->IsTrayIconShown());
  EXPECT_TRUE(rig.frame->isVisible());
  EXPECT_FALSE(rig.frame->windowState() & Qt::WindowMinimized);

  // A second minimise adds the icon again; the restore command also removes it.
  rig.frame->showMinimized();
  ASSERT_TRUE(WaitUntil([&] { return rig.tray->shown; }));
  rig.frame->OnRestore();
  EXPECT_FALSE(rig.tray->shown);
  EXPECT_TRUE(rig.frame->isVisible());
  EXPECT_EQ(rig.tray->adds, 2);
}

TEST(Frame, ATrayThatFailsShowsMessage106AndTheWindowStaysMinimised) {
  FrameRig rig;
  rig.doc.Params().SysParam.TaskTrayIcon = 1;
  rig.tray->available = false;
  rig.sandbox.prompter->answers = {IDOK};
  rig.frame->show();
  rig.frame->showMinimized();
  ASSERT_TRUE(WaitUntil([&] { return !rig.sandbox.prompter->asked.empty(); }));
  EXPECT_EQ(rig.sandbox.prompter->asked[0].first, UiText(kStrTrayFailed));
  EXPECT_EQ(rig.sandbox.prompter->asked[0].second, MB_OK);
  EXPECT_FALSE(rig.frame->IsTrayIconShown());
  EXPECT_TRUE(rig.frame->isVisible());
  EXPECT_TRUE(rig.frame->windowState() & Qt::WindowMinimized);
  // Without an icon a double-click has nothing to restore.
  rig.fake_tray->on_double_click();
  EXPECT_TRUE(rig.frame->windowState() & Qt::WindowMinimized);
}

TEST(Frame, WithoutTaskTrayIconMinimisingIsPlain) {
  FrameRig rig;
  rig.frame->show();
  rig.frame->showMinimized();
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_EQ(rig.tray->adds, 0);
  EXPECT_TRUE(rig.sandbox.prompter->asked.empty());
  EXPECT_TRUE(rig.frame->isVisible());
}

TEST(Frame, TheIconMenuRestoresExitsAndGreysExitWithTheCloseItem) {
  FrameRig rig;
  std::unique_ptr<QMenu> menu = rig.frame->MakeTrayMenu();
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), QStringLiteral("元に戻す(&O)"));
  EXPECT_EQ(actions[0]->data().toInt(), kCmdTrayRestore);
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), QStringLiteral("終了(&X)"));
  EXPECT_EQ(actions[2]->data().toInt(), kCmdTrayExit);
  EXPECT_TRUE(actions[2]->isEnabled());

  rig.frame->EnableCloseItem(false);  // listening with DisableCloseOnListening
  EXPECT_FALSE(rig.frame->MakeTrayMenu()->actions()[2]->isEnabled());
  rig.frame->EnableCloseItem(true);

  // While the menu is tracked the popup-menu count is raised.
  int count_while_open = -1;
  QTimer::singleShot(100, [&] {
    count_while_open = rig.doc.PopupMenuCount();
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  });
  rig.fake_tray->on_context_menu();
  EXPECT_EQ(count_while_open, 1);
  EXPECT_EQ(rig.doc.PopupMenuCount(), 0);

  QSignalSpy closed(rig.frame.get(), &CMainFrame::closed);
  rig.frame->show();
  rig.frame->MakeTrayMenu()->actions()[2]->trigger();  // posts the close
  EXPECT_FALSE(rig.frame->IsDestroyed());
  ASSERT_TRUE(WaitUntil([&] { return closed.count() == 1; }));
  EXPECT_TRUE(rig.frame->IsDestroyed());
}

// A window that notes when a modal dialog blocks it.
class BlockWatch : public QWidget {
 public:
  bool blocked = false;

 protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::WindowBlocked) blocked = true;
    return QWidget::event(e);
  }
};

// A dialog shown modally over the frame blocks the frame but not the other
// windows of the program (the notification-area icon among them); a dialog
// that belongs to no window stays modal to the whole program. Restoring
// from the icon brings the dialog back above the frame.
TEST(Frame, ModalDialogsOfTheFrameBlockOnlyTheFrameAndComeBackWithIt) {
  FrameRig rig;
  rig.doc.Params().SysParam.TaskTrayIcon = 1;
  rig.frame->show();
  BlockWatch other;  // stands for the icon's window
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
  QDialog on_page(rig.frame->Form()->PageWidget(kPageSysParam));
  QDialog loose;
  // Shows `dlg` modally: whether the frame and `other` were blocked by it.
  auto blocked_by = [&](QDialog& dlg) {
    std::pair<bool, bool> seen;
    other.blocked = false;
    QTimer::singleShot(0, [&] {
      seen = {!rig.frame->IsMainWindowEnabled(), other.blocked};
      dlg.reject();
    });
    dlg.exec();
    return seen;
  };
  EXPECT_EQ(blocked_by(on_page), std::make_pair(true, false));
  EXPECT_EQ(blocked_by(loose), std::make_pair(true, true));

  // The dialog's minimise takes the frame into the notification area;
  // restoring brings back both, the dialog on top and active.
  bool restored = false;
  QTimer::singleShot(0, [&] {
    on_page.showMinimized();
    if (!WaitUntil([&] { return rig.tray->shown && !rig.frame->isVisible(); })) {
      on_page.reject();
      return;
    }
    rig.fake_tray->on_double_click();
    restored = rig.frame->isVisible() && !(rig.frame->windowState() & Qt::WindowMinimized) &&
               on_page.isVisible() && !(on_page.windowState() & Qt::WindowMinimized) &&
               QApplication::activeModalWidget() == &on_page;
    on_page.reject();
  });
  on_page.exec();
  EXPECT_TRUE(restored);
}

TEST(Frame, HiddenModeNeverShowsTheFrame) {
  {
    FrameRig rig(/*fake_pages=*/false, /*hidden=*/true);
    ASSERT_TRUE(rig.started);
    rig.frame->show();
    rig.frame->showNormal();
    rig.frame->showMinimized();
    rig.frame->OnRestore();
    QApplication::processEvents();
    EXPECT_FALSE(rig.frame->isVisible());
    EXPECT_FALSE(rig.frame->isEnabled());
    EXPECT_FALSE(rig.tray->shown);
    // The program's own close still works.
    QSignalSpy closed(rig.frame.get(), &CMainFrame::closed);
    rig.frame->PostCloseMainWindow();
    ASSERT_TRUE(WaitUntil([&] { return closed.count() == 1; }));
  }
  tesseldesk::testing::ResetModes();
}

TEST(Frame, CloseAsksTheDocumentAndEndsTheView) {
  FrameRig rig;
  rig.frame->show();
  QSignalSpy closed(rig.frame.get(), &CMainFrame::closed);

  // While closing is refused the close box is off (the window manager is
  // told through the window's flags) and a close request does nothing; the
  // window stays where and as it is.
  const QRect where = rig.frame->geometry();
  rig.frame->EnableCloseItem(false);
  EXPECT_FALSE(rig.frame->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(rig.frame->windowHandle()->flags() & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(rig.frame->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(rig.frame->close());
  EXPECT_TRUE(rig.frame->isVisible());
  EXPECT_EQ(rig.frame->geometry(), where);
  EXPECT_EQ(closed.count(), 0);

  rig.frame->EnableCloseItem(true);
  EXPECT_TRUE(rig.frame->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(rig.frame->windowHandle()->flags() & Qt::WindowCloseButtonHint);
  auto* manual = qobject_cast<CManualCommPage*>(rig.frame->Form()->PageWidget(kPageManual));
  ASSERT_NE(manual, nullptr);
  manual->SetDriveSelection(5);  // "5: 外部メモリ"
  EXPECT_TRUE(rig.frame->close());
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(rig.frame->isVisible());
  // The view's end stored the manual page's controls and wrote them.
  EXPECT_EQ(qk::ini::GetInt(rig.sandbox.SettingsPath(), "FileMainteParam", "HTDrv", 0), 5);
}

// Closing on the manual page writes its values; a settings file that
// refuses them is told before the program ends. Hidden and quiet ("-d") and
// at the end of the session only the log says it.
TEST(Frame, ClosingTellsARefusedSaveOfTheManualPageBeforeTheEnd) {
  enum How { kClose, kHiddenClose, kSessionEnd };
  for (How how : {kClose, kHiddenClose, kSessionEnd}) {
    SCOPED_TRACE(how);
    {
      FrameRig rig(/*fake_pages=*/false, /*hidden=*/how == kHiddenClose);
      ASSERT_TRUE(rig.started);
      if (how == kHiddenClose) SetQuietMode();
      rig.frame->show();
      rig.view->ShowPage(kPageManual);
      auto* manual = qobject_cast<CManualCommPage*>(rig.frame->Form()->PageWidget(kPageManual));
      ASSERT_NE(manual, nullptr);
      manual->SetDriveSelection(5);
      // A folder where the settings file should be: it cannot be replaced.
      const std::string path = rig.sandbox.SettingsPath();
      std::remove(path.c_str());
      ASSERT_TRUE(qk::paths::MakeFolders(path + "/blocked"));
      QSignalSpy closed(rig.frame.get(), &CMainFrame::closed);
      int closed_when_asked = -1;
      rig.sandbox.prompter->on_ask = [&] { closed_when_asked = closed.count(); };
      rig.sandbox.prompter->answers = {IDOK};
      if (how == kSessionEnd) {
        rig.frame->OnEndSession(20000);
      } else {
        rig.frame->PostCloseMainWindow();
        ASSERT_TRUE(WaitUntil([&] { return closed.count() == 1; }));
      }
      EXPECT_EQ(closed.count(), 1);
      const auto& asked = rig.sandbox.prompter->asked;
      if (how == kClose) {
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].first.rfind(path + "の保存に失敗しました(", 0), 0u) << asked[0].first;
        EXPECT_EQ(asked[0].second, MB_OK | MB_ICONEXCLAMATION);
        EXPECT_EQ(closed_when_asked, 0) << "told before the end";
      } else {
        EXPECT_TRUE(asked.empty());
      }
      const std::string log = qk::testing::ReadAll(rig.sandbox.box.data() + "/commlog.txt");
      EXPECT_NE(log.find("\t" + path + "の保存に失敗しました("), std::string::npos);
      ::rmdir((path + "/blocked").c_str());
      ::rmdir(path.c_str());
    }
    tesseldesk::testing::ResetModes();
  }
}

// The manual page of a FrameRig, shown, with two targets (the first chosen
// in the file): ZIP圧縮する ticked (its question answered Yes) and the second
// target chosen on the real controls; whether the page, the settings or the
// file hold these or the stored values.
struct ManualTicked {
  explicit ManualTicked(FrameRig& rig) : rig(rig) {
    CParamData::CManualCommParam& manual = rig.doc.Params().ManualParam;
    manual.targets = {tesseldesk::testing::Target(QKPORT_COM, "COM1"),
                      tesseldesk::testing::Target(QKPORT_COM, "COM2")};
    manual.targets[0].Select = 1;
    rig.frame->show();
    rig.view->ShowPage(kPageManual);
    page = qobject_cast<CManualCommPage*>(rig.frame->Form()->PageWidget(kPageManual));
    EXPECT_NE(page, nullptr);
    if (!page) return;
    compress = static_cast<QCheckBox*>(page->Control(kMcCompressCheck));
    target = static_cast<QComboBox*>(page->Control(kMcTargetCombo));
    top = static_cast<QAbstractButton*>(page->Control(kMcTopButton));
  }
  void Tick() {
    rig.sandbox.prompter->answers.assign({IDYES});
    compress->click();
    target->setCurrentIndex(1);
    EXPECT_EQ(rig.sandbox.prompter->asked.size(), 1u) << "ZIP圧縮 asked";
    rig.sandbox.prompter->asked.clear();
  }
  void PageShows(bool ticked) {
    EXPECT_EQ(compress->isChecked(), ticked);
    EXPECT_EQ(target->currentIndex(), ticked ? 1 : 0);
  }
  void SettingsHold(bool ticked) {
    const CParamData::CManualCommParam& manual = rig.doc.Params().ManualParam;
    EXPECT_EQ(manual.IsCompressed, ticked ? 1 : 0);
    EXPECT_EQ(manual.targets.at(0).Select, ticked ? 0 : 1);
    EXPECT_EQ(manual.targets.at(1).Select, ticked ? 1 : 0);
  }
  void FileHolds(bool ticked) {
    const std::string path = rig.sandbox.SettingsPath();
    EXPECT_EQ(qk::ini::GetString(path, "FileMainteParam", "IsCompressed", "-"), ticked ? "1" : "0");
    EXPECT_EQ(qk::ini::GetString(path, "FileMainteParam", "Select0", "-"), ticked ? "0" : "1");
    EXPECT_EQ(qk::ini::GetString(path, "FileMainteParam", "Select1", "-"), ticked ? "1" : "0");
  }

  FrameRig& rig;
  CManualCommPage* page = nullptr;
  QCheckBox* compress = nullptr;
  QComboBox* target = nullptr;
  QAbstractButton* top = nullptr;
};

// On the real manual page with a settings file that refuses the write:
// トップへ tells it and the page stays ticked; トップへ again, いいえ: the
// launcher, and the page shows the stored values from then on. Neither the
// system page's 保存 nor closing writes what was declined, and closing with
// the file still refused tells nothing.
TEST(Frame, TheManualPageGoesBackToTheStoredValuesAfterNoAtTop) {
  for (const bool writable_at_close : {true, false}) {
    SCOPED_TRACE(writable_at_close ? "closing writable" : "closing refused");
    FrameRig rig;
    ASSERT_TRUE(rig.started);
    ManualTicked manual(rig);
    ASSERT_NE(manual.page, nullptr);
    auto& prompter = *rig.sandbox.prompter;
    auto blocked = std::make_unique<testing::BlockedSettings>(rig.sandbox.SettingsPath());
    manual.Tick();

    prompter.answers.assign({IDOK});
    manual.top->click();
    EXPECT_EQ(blocked->Kinds(prompter.asked), (std::vector<std::string>{"refused"}));
    EXPECT_EQ(rig.view->CurrentPageNumber(), kPageManual);
    EXPECT_TRUE(rig.doc.IsModified());
    manual.PageShows(true);
    manual.SettingsHold(false);

    prompter.asked.clear();
    prompter.answers.assign({IDNO});
    manual.top->click();
    EXPECT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(rig.view->CurrentPageNumber(), kPageLauncher);
    EXPECT_FALSE(rig.doc.IsModified());
    manual.SettingsHold(false);
    rig.view->ShowPage(kPageManual);
    manual.PageShows(false);

    blocked->Unblock();
    rig.view->ShowPage(kPageSysParam);
    QWidget* sys = rig.frame->Form()->PageWidget(kPageSysParam);
    auto* save = sys ? FindControl<QAbstractButton>(sys, 1048) : nullptr;
    ASSERT_NE(save, nullptr);
    prompter.asked.clear();
    save->click();
    EXPECT_TRUE(prompter.asked.empty());
    manual.FileHolds(false);

    blocked.reset();  // its end would unblock the next one
    if (!writable_at_close)
      blocked = std::make_unique<testing::BlockedSettings>(rig.sandbox.SettingsPath());
    QSignalSpy closed(rig.frame.get(), &CMainFrame::closed);
    EXPECT_TRUE(rig.frame->close());
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(prompter.asked.empty()) << "nothing declined is told at the end";
    if (writable_at_close) manual.FileHolds(false);
  }
}

// Closing on the manual page after a refused save asks; いいえ closes without
// writing the page's values, and tells no refusal.
TEST(Frame, ClosingOnTheManualPageAfterARefusedSaveAndNoWritesNothingDeclined) {
  for (const bool writable_at_close : {true, false}) {
    SCOPED_TRACE(writable_at_close ? "writable" : "refused");
    FrameRig rig;
    ASSERT_TRUE(rig.started);
    ManualTicked manual(rig);
    ASSERT_NE(manual.page, nullptr);
    auto& prompter = *rig.sandbox.prompter;
    testing::BlockedSettings blocked(rig.sandbox.SettingsPath());
    manual.Tick();
    prompter.answers.assign({IDOK});
    manual.top->click();
    ASSERT_TRUE(rig.doc.IsModified());
    if (writable_at_close) blocked.Unblock();

    prompter.asked.clear();
    prompter.answers.assign({IDNO});
    QSignalSpy closed(rig.frame.get(), &CMainFrame::closed);
    EXPECT_TRUE(rig.frame->close());
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(blocked.Kinds(prompter.asked), (std::vector<std::string>{UiText(kStrSaveChanges)}));
    if (writable_at_close) manual.FileHolds(false);
  }
}

// A listen or automatic page of a FrameRig, shown, with values typed into
// its real controls: what the page must still show after a refused save,
// what the file must hold after a save, its buttons, and how to stop a run
// or listening it started (which must run on the typed values).
struct TypedPage {
  QWidget* widget = nullptr;
  std::function<QAbstractButton*(int)> button;
  std::function<void()> kept;
  std::function<void()> saved;
  std::function<void()> stop;
};

// The listen page: 待ち受け状態で起動 ticked, another receive folder typed
// and the second target checked.
TypedPage TypeIntoListenPage(FrameRig& rig) {
  const std::string root = rig.sandbox.box.root();
  CParamData::CListenCommParam& listen = rig.doc.Params().ListenParam;
  listen.targets = {tesseldesk::testing::Wireless("127.0.0.1", 5000),
                    tesseldesk::testing::Wireless("127.0.0.2", 5001, 0)};
  listen.RecvDir = listen.SendDir = root + "/";
  rig.frame->show();
  rig.view->ShowPage(kPageListen);
  auto* page = qobject_cast<CListenCommPage*>(rig.frame->Form()->PageWidget(kPageListen));
  auto* controller = dynamic_cast<CListenCommDlg*>(rig.view->GetPage(kPageListen));
  EXPECT_TRUE(page && controller);
  if (!page || !controller) return {};

  const std::string typed = root + "/typed/";
  auto* auto_startup = static_cast<QCheckBox*>(page->Control(kIdListenAutoStartup));
  auto* recv = static_cast<QLineEdit*>(page->Control(kIdListenRecvDir));
  QTreeWidget* list = page->List();
  auto_startup->click();
  recv->clear();
  QTest::keyClicks(recv, QString::fromStdString(typed));
  const QRect row1 = list->visualItemRect(list->topLevelItem(1));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    QPoint(row1.right() - 5, row1.center().y()));
  EXPECT_TRUE(rig.doc.IsModified());

  TypedPage t;
  t.widget = page;
  t.button = [page](int id) { return static_cast<QAbstractButton*>(page->Control(id)); };
  t.kept = [=, &listen] {
    EXPECT_TRUE(auto_startup->isChecked());
    EXPECT_EQ(recv->text().toStdString(), typed);
    EXPECT_EQ(list->topLevelItem(1)->checkState(0), Qt::Checked);
    EXPECT_EQ(listen.AutoStartup, 0) << "the settings keep what the file had";
    EXPECT_EQ(listen.RecvDir, root + "/");
  };
  t.saved = [=, &rig, &listen] {
    const std::string path = rig.sandbox.SettingsPath();
    EXPECT_EQ(qk::ini::GetInt(path, "TermServerParam", "AutoStartup", 0), 1);
    EXPECT_EQ(qk::ini::GetString(path, "TermServerParam", "RecvDir", ""), typed);
    EXPECT_EQ(listen.targets.at(1).Select, 1);
  };
  t.stop = [=] {
    EXPECT_EQ(controller->setting.RecvDir, typed);
    EXPECT_EQ(controller->targets.at(1).Select, 1);
    controller->OnStopClicked();
  };
  return t;
}

// Automatic page `n`: the hour on the schedule tab, another send folder on
// the target tab.
TypedPage TypeIntoAutoPage(FrameRig& rig, int n) {
  const std::string root = rig.sandbox.box.root();
  CParamData::CAutoCommParam& setting = rig.doc.Params().AutoParam[n - kPageAuto1];
  setting.targets = {tesseldesk::testing::Wireless("127.0.0.1", 5000)};
  setting.RecvDir = setting.SendDir = root + "/";
  CFileCmd send;
  send.code = kCmdSend;
  send.LocalFileName = "A.DAT";
  send.RemoteFileName = "2:\\A.DAT";
  setting.commands = {send};
  rig.frame->show();
  rig.view->ShowPage(n);
  auto* page = qobject_cast<CAutoCommWnd*>(rig.frame->Form()->PageWidget(n));
  auto* controller = dynamic_cast<CAutoCommDlg*>(rig.view->GetPage(n));
  EXPECT_TRUE(page && controller);
  if (!page || !controller) return {};

  const std::string typed = root + "/typed/";
  auto* hour = FindControl<QLineEdit>(page->SchedulePage(), kIdAutoHour);
  auto* send_dir = FindControl<QLineEdit>(page->TargetPage(), kIdAutoSendDir);
  hour->setText("23");
  send_dir->setText(QString::fromStdString(typed));
  EXPECT_TRUE(rig.doc.IsModified());
  const int64_t stored_start = setting.StartTime;

  TypedPage t;
  t.widget = page;
  t.button = [page](int id) { return page->Button(id); };
  t.kept = [=, &setting] {
    EXPECT_EQ(hour->text(), QStringLiteral("23"));
    EXPECT_EQ(send_dir->text().toStdString(), typed);
    EXPECT_EQ(setting.SendDir, root + "/") << "the setting keeps what the file had";
    EXPECT_EQ(setting.StartTime, stored_start);
  };
  t.saved = [=, &rig, &setting] {
    const char* section = n == kPageAuto1 ? "AutoFileTransParam1" : "AutoFileTransParam2";
    EXPECT_EQ(qk::ini::GetString(rig.sandbox.SettingsPath(), section, "SendDir", ""), typed);
    std::tm tm{};
    const std::time_t start = static_cast<std::time_t>(setting.StartTime);
    ASSERT_NE(localtime_r(&start, &tm), nullptr);
    EXPECT_EQ(tm.tm_hour, 23);
  };
  t.stop = [=] {
    EXPECT_EQ(controller->setting.SendDir, typed);
    controller->OnDisconnectClicked();
  };
  return t;
}

TypedPage TypeInto(FrameRig& rig, int n) {
  return n == kPageListen ? TypeIntoListenPage(rig) : TypeIntoAutoPage(rig, n);
}

// What the operator asks of a page whose save the settings file refuses:
// the button, whether the 7001 question comes first (answered Yes), and
// whether the press starts a run or listening.
struct SavePress {
  const char* what;
  int button;
  bool asks;
  bool starts;
  bool leaves;  // once saved
};

// The listen page's 保存, トップへ→はい and 開始→はい, and each automatic
// page's 保存, トップへ→はい and 接続テスト→はい, on the real pages: with the
// settings file refusing the write, the press tells it and the page stays
// with what was typed, still modified (a start goes on with the typed
// values); pressed again it asks again. Once the file is writable, the same
// press saves.
TEST(Frame, TheListenAndAutomaticPagesTellARefusedSaveAndKeepWhatWasTyped) {
  const SavePress listen[] = {{"保存", kIdListenSave, false, false, false},
                              {"トップへ, はい", kIdListenTop, true, false, true},
                              {"開始, はい", kIdListenStart, true, true, false}};
  const SavePress automatic[] = {{"保存", kIdAutoSave, false, false, false},
                                 {"トップへ, はい", kIdAutoTop, true, false, true},
                                 {"接続テスト, はい", kIdAutoConnectTest, true, true, false}};
  for (int n : {kPageListen, kPageAuto1, kPageAuto2}) {
    for (const SavePress& p : n == kPageListen ? listen : automatic) {
      SCOPED_TRACE("page " + std::to_string(n) + ", " + p.what);
      FrameRig rig;
      ASSERT_TRUE(rig.started);
      MessagePumpBridge pump;  // the sessions' replies and the state reach the page
      tesseldesk::testing::ScopedFakeComm comm;
      const TypedPage page = TypeInto(rig, n);
      ASSERT_NE(page.widget, nullptr);
      auto& prompter = *rig.sandbox.prompter;
      // Stops what the press started; waits until the page shows its idle
      // layout again, the button enabled.
      auto stop_and_wait = [&] {
        EXPECT_NE(rig.view->GetBusyState(), kBusyNone) << "started";
        page.stop();
        ASSERT_TRUE(WaitUntil(
            [&] {
              return rig.view->GetBusyState() == kBusyNone && page.button(p.button)->isEnabled();
            },
            60000));
      };

      testing::BlockedSettings blocked(rig.sandbox.SettingsPath());
      const std::vector<std::string> refused =
          p.asks ? std::vector<std::string>{UiText(kStrSaveChanges), "refused"}
                 : std::vector<std::string>{"refused"};
      for (int round = 0; round < (p.starts ? 1 : 2); ++round) {
        SCOPED_TRACE(round == 0 ? "refused" : "refused again");
        prompter.asked.clear();
        prompter.answers.assign({IDYES, IDOK});
        if (!p.asks) prompter.answers.pop_front();
        page.button(p.button)->click();
        EXPECT_EQ(blocked.Kinds(prompter.asked), refused);
        EXPECT_EQ(rig.view->CurrentPageNumber(), n);
        EXPECT_TRUE(page.widget->isVisible());
        EXPECT_TRUE(rig.doc.IsModified());
        page.kept();
      }
      if (p.starts) stop_and_wait();

      blocked.Unblock();
      SCOPED_TRACE("writable");
      prompter.asked.clear();
      prompter.answers.assign({IDYES});
      page.button(p.button)->click();
      EXPECT_EQ(prompter.asked.size(), p.asks ? 1u : 0u);
      EXPECT_FALSE(rig.doc.IsModified());
      EXPECT_EQ(rig.view->CurrentPageNumber(), p.leaves ? kPageLauncher : n);
      page.saved();
      if (p.starts) stop_and_wait();
    }
  }
}

// Closing with unsaved changes on these pages: Yes with a settings file
// that refuses the write tells it and keeps the window, the page and what
// was typed; once the file is writable, Yes saves and the window closes.
TEST(Frame, ClosingOnTheListenOrAnAutomaticPageTellsARefusedSaveAndStaysOpen) {
  for (int n : {kPageListen, kPageAuto1, kPageAuto2}) {
    SCOPED_TRACE("page " + std::to_string(n));
    FrameRig rig;
    ASSERT_TRUE(rig.started);
    MessagePumpBridge pump;
    const TypedPage page = TypeInto(rig, n);
    ASSERT_NE(page.widget, nullptr);
    auto& prompter = *rig.sandbox.prompter;
    QSignalSpy closed(rig.frame.get(), &CMainFrame::closed);
    {
      testing::BlockedSettings blocked(rig.sandbox.SettingsPath());
      prompter.answers.assign({IDYES, IDOK});
      EXPECT_FALSE(rig.frame->close());
      EXPECT_EQ(blocked.Kinds(prompter.asked),
                (std::vector<std::string>{UiText(kStrSaveChanges), "refused"}));
      EXPECT_EQ(closed.count(), 0);
      EXPECT_TRUE(rig.frame->isVisible());
      EXPECT_EQ(rig.view->CurrentPageNumber(), n);
      EXPECT_TRUE(rig.doc.IsModified());
      page.kept();
    }
    prompter.asked.clear();
    prompter.answers.assign({IDYES});
    EXPECT_TRUE(rig.frame->close());
    EXPECT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(closed.count(), 1);
    page.saved();
  }
}

TEST(Frame, TheEndOfTheSessionLogsStopsWithoutAskingAndCloses) {
  FrameRig rig(/*fake_pages=*/true);
  ASSERT_TRUE(rig.started);
  rig.frame->show();
  rig.pages[kPageManual]->busy = true;
  rig.doc.SetModifiedFlag();
  QSignalSpy closed(rig.frame.get(), &CMainFrame::closed);
  rig.frame->OnEndSession(20000);
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(rig.sandbox.prompter->asked.empty());
  EXPECT_FALSE(rig.pages[kPageManual]->busy);
  const std::string file = qk::testing::ReadAll(rig.sandbox.box.data() + "/commlog.txt");
  EXPECT_NE(file.find("\t00000\tTesselDesk Session End\r\n"), std::string::npos);
  EXPECT_EQ(file.substr(0, 2), "S\t");
  // A second end changes nothing.
  rig.frame->OnEndSession(20000);
  EXPECT_EQ(closed.count(), 1);
}

TEST(Frame, TheEndOfTheSessionIsBoundedForATransferThatNeverEnds) {
  FrameRig rig(/*fake_pages=*/true);
  rig.pages[kPageListen]->busy = true;
  rig.pages[kPageListen]->stop_ends_run = false;
  const uint64_t start = qk::MonotonicMs();
  rig.frame->OnEndSession(300);
  EXPECT_TRUE(rig.frame->IsDestroyed());
  EXPECT_LT(qk::MonotonicMs() - start, 60000u);
  EXPECT_FALSE(rig.view->WaitUntilIdle(100));  // the page stays alive, still busy
}

// The UI thread's message queue is served by the toolkit's loop, and the
// nested-wait pump serves both queues.
TEST(Frame, QueueMessagesArriveThroughTheToolkitLoopAndTheNestedPump) {
  FrameRig rig(/*fake_pages=*/true);
  MessagePumpBridge bridge;
  auto has = [&](const std::string& entry) {
    return std::find(rig.journal.begin(), rig.journal.end(), entry) != rig.journal.end();
  };
  ASSERT_TRUE(qk::PostMessage(rig.view->handle(), WM_COMM_STATE, kCommStateEnding, 0));
  EXPECT_TRUE(WaitUntil([&] { return has("0 state 2"); }));  // processEvents only

  bool queued_call = false;
  QMetaObject::invokeMethod(
      rig.frame.get(), [&] { queued_call = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(qk::PostMessage(rig.view->handle(), WM_COMM_STATE, kCommStateListening, 0));
  const uint64_t end = qk::MonotonicMs() + 10000;
  while (!(queued_call && has("0 state 65")) && qk::MonotonicMs() < end) PumpMessages(50);
  EXPECT_TRUE(queued_call);
  EXPECT_TRUE(has("0 state 65"));
}

// A window that counts its paints and key presses.
class PaintCounter : public QWidget {
 public:
  int paints = 0;
  int keys = 0;

 protected:
  void paintEvent(QPaintEvent*) override { ++paints; }
  void keyPressEvent(QKeyEvent*) override { ++keys; }
};

// A window of the UI thread's queue that notes what reaches it.
class QueueSink : public qk::MessageWindow {
 public:
  int64_t OnMessage(qk::Message& m) override {
    if (m.message == WM_COMM_STATE) ++received;
    return DefaultOnMessage(m);
  }
  int received = 0;
};

// While a page aborts its sessions, the page host repaints through the
// bridge: pending repaints are delivered, input and queue messages wait.
TEST(Frame, ThePagesPaintPumpRepaintsAndTakesNothingElse) {
  TestApp();
  ViewPageHost host(nullptr);
  host.PumpPaintMessages();  // without the program's pump: nothing to do
  MessagePumpBridge bridge;
  PaintCounter window;
  window.resize(120, 80);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QApplication::processEvents();
  QueueSink sink;
  ASSERT_TRUE(sink.Create("PaintPumpSink", "sink"));

  const int painted = window.paints;
  window.update();
  QApplication::postEvent(&window, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier));
  ASSERT_TRUE(qk::PostMessage(sink.handle(), WM_COMM_STATE, kCommStateEnding, 0));
  ASSERT_TRUE(qk::ThreadQueue::Current().WaitMessage(10000));  // it waits in the queue
  host.PumpPaintMessages();
  EXPECT_GT(window.paints, painted);
  EXPECT_EQ(window.keys, 0);
  EXPECT_EQ(sink.received, 0);

  // The rest comes with the program's next full pump.
  PumpMessages(0);
  EXPECT_EQ(window.keys, 1);
  EXPECT_EQ(sink.received, 1);
}

TEST(Frame, TheLogPageReceivesRecordsOnlyWhileShownAndGoesBackToTheTop) {
  FrameRig rig;
  ASSERT_TRUE(rig.started);
  auto* log_page = qobject_cast<CLogViewDlg*>(rig.frame->Form()->PageWidget(kPageLog));
  ASSERT_NE(log_page, nullptr);
  EXPECT_FALSE(log_page->Core().IsReceiving());
  rig.view->ShowPage(kPageLog);
  EXPECT_TRUE(log_page->Core().IsReceiving());
  rig.view->ShowPage(kPageSysParam);
  EXPECT_FALSE(log_page->Core().IsReceiving());

  rig.view->ShowPage(kPageLog);
  log_page->TopButton()->click();
  EXPECT_EQ(rig.view->CurrentPageNumber(), kPageLauncher);
  EXPECT_FALSE(log_page->Core().IsReceiving());
  const std::string file = qk::testing::ReadAll(rig.sandbox.box.data() + "/commlog.txt");
  EXPECT_NE(file.find("\tトップへボタン押下\r\n"), std::string::npos);
}

TEST(Frame, PagesSwitchAndSitAtTheOriginInThePageSize) {
  FrameRig rig;
  ASSERT_TRUE(rig.started);
  rig.frame->show();
  EXPECT_EQ(rig.frame->size(), QSize(786, 557));
  EXPECT_EQ(rig.frame->minimumSize(), rig.frame->maximumSize());  // fixed size
  EXPECT_FALSE(rig.frame->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(rig.frame->windowTitle(), QStringLiteral("QK Data Transfer Software"));
  EXPECT_FALSE(rig.frame->windowIcon().isNull());

  for (int shown : {kPageLauncher, kPageManual, kPageLog, kPageAuto2, kPageLauncher}) {
    rig.view->ShowPage(shown);
    for (int n = 0; n < kPageCount; ++n) {
      QWidget* w = rig.frame->Form()->PageWidget(n);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->isVisible(), n == shown) << "page " << n << " with " << shown << " shown";
      EXPECT_EQ(w->isEnabled(), n == shown) << "page " << n;
      EXPECT_EQ(w->geometry(), QRect(0, 0, 786, 557));
    }
  }
  // Each page got its background bitmap.
  const int bitmaps[kPageCount] = {149, 150, 151, 152, 153, 154, 155, 175};
  for (int n = 0; n < kPageCount; ++n) {
    auto* page = qobject_cast<CBitmapDialog*>(rig.frame->Form()->PageWidget(n));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->Bitmap().toImage(), LoadBitmapResource(bitmaps[n]).toImage())
        << "bitmap " << bitmaps[n];
    EXPECT_EQ(page->TemplateId(), n == kPageLog ? 177 : 130 + std::min(n, 5));
  }
  // Enter and Esc never close a page.
  QWidget* launcher = rig.frame->Form()->PageWidget(kPageLauncher);
  static_cast<CPageDialog*>(launcher)->reject();
  static_cast<CPageDialog*>(launcher)->accept();
  EXPECT_TRUE(launcher->isVisible());
}

}  // namespace
}  // namespace tesseldesk::ui
