// The system settings page as a window (offscreen): created through the page
// table, driven through its controls, with the real view and document.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "platform/ini_profile.h"
#include "tesseldesk/ui/dialogs/target_registration_dialogs.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"
#include "tesseldesk/ui/sys_param_dlg.h"
#include "tesseldesk/ui/uc_search_dlg.h"
#include "tesseldesk/ui/view_pages.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"
#include "tesseldesk/ui/widgets/small_dialogs.h"
#include "tesseldesk/ui/widgets/spin_button.h"
#include "tesseldesk/ui/widgets/tests/qt_test_env.h"

namespace tesseldesk::ui {
namespace {

// A view whose page 1 comes from the page table; the other pages are fakes.
class PageRig {
 public:
  // Builds the view through `OnInitialUpdate` with a factory. Only `kPageSysParam` goes through
  // `CreateViewPage`, with a context filled from `PageInfo` and the rig's own view, document and
  // form. Every other number gets a `FakePage` that writes into `journal`.
  void Start() {
    ASSERT_TRUE(view.OnInitialUpdate([this](int n) -> std::unique_ptr<IViewPage> {
      if (n == kPageSysParam) {
        PageContext ctx;
        ctx.number = n;
        ctx.template_id = PageInfo(n).template_id;
        ctx.bitmap_id = PageInfo(n).bitmap_id;
        ctx.view = &view;
        ctx.doc = &doc;
        ctx.parent = &form;
        PageParts parts = CreateViewPage(ctx);
        // `qobject_cast` yields null if the page table makes some other widget for this number,
        // and the check after the call catches that.
        page = qobject_cast<CSysParamDlg*>(parts.widget);
        return std::move(parts.controller);
      }
      return std::make_unique<testing::FakePage>(n, journal);
    }));
    ASSERT_NE(page, nullptr);
    // Geometry and show come before `ShowPage`, so the visibility checks in the tests see real
    // on-screen state.
    page->setGeometry(0, 0, 786, 557);
    form.resize(786, 557);
    form.show();
    view.ShowPage(kPageSysParam);
  }

  // The default of -1 stands for "not written", which the tests use to show a refused save left
  // the file alone.
  int Ini(const char* key) { return qk::ini::GetInt(sandbox.SettingsPath(), "SystemParam", key, -1); }
  // The id must name a button: the cast is unchecked.
  void Click(int id) { static_cast<QAbstractButton*>(page->Control(id))->click(); }

  // Members start in declaration order, so the application exists before any widget, and the
  // sandbox path exists before `doc` reads it.
  QApplication& app = TestApp();  // before any widget
  testing::ViewSandbox sandbox;
  testing::Journal journal;
  testing::FakeHost host;
  CTesselDeskDoc doc{sandbox.SettingsPath()};
  CTesselDeskView view{doc, host, host.clock};
  QWidget form;
  CSysParamDlg* page = nullptr;
};

TEST(SysParamDlg, ControlsLoadEditAndSave) {
  PageRig rig;
  // Written before `Start` so the page loads these values when it is built.
  qk::ini::WriteString(rig.sandbox.SettingsPath(), "SystemParam", "SearchTimeout", "25");
  qk::ini::WriteString(rig.sandbox.SettingsPath(), "SystemParam", "LogFormat", "5");
  rig.Start();
  CSysParamDlg& page = *rig.page;
  EXPECT_EQ(page.TemplateId(), 131);
  EXPECT_EQ(page.Edit(1020)->text(), QStringLiteral("25"));
  // Loaded `LogFormat` 5 shows as 1035 unchecked with the date-less format preview. After 1035 is
  // toggled, the save writes 4.
  EXPECT_FALSE(page.Check(1035)->isChecked());
  EXPECT_TRUE(page.Check(1036)->isChecked());
  EXPECT_EQ(page.Edit(1041)->text(), QStringLiteral("hhmm,XXXXX,data1,data2,..."));
  EXPECT_FALSE(rig.doc.IsModified());
  // Controls that stay hidden even with the page shown.
  for (int id : {1044, 1045, 1046, 1047, 1138, 1033, 1042, 1049, 1043})
    EXPECT_FALSE(page.Control(id)->isVisible()) << id << " is never shown";
  for (int id : {1048, 1050, 1020, 1019, 1024, 1023, 1030, 1031, 1051, 1052, 1035, 1039, 1041, 1185})
    EXPECT_TRUE(page.Control(id)->isVisible()) << id;

  rig.Click(1035);
  EXPECT_EQ(page.Edit(1041)->text(), QStringLiteral("YYYYMMDD,hhmm,XXXXX,data1,data2,..."));
  EXPECT_TRUE(rig.doc.IsModified());
  // Cleared so the next click's effect on the flag is seen on its own.
  rig.doc.SetModifiedFlag(false);
  rig.Click(1134);
  EXPECT_TRUE(rig.doc.IsModified());
  rig.doc.SetModifiedFlag(false);

  // Typing sets the flag; an entry out of range is refused at the save.
  page.Edit(1024)->setFocus();
  // `end(false)` puts the cursor after the existing "10" without selecting it, so the typed "5"
  // appends, giving 105.
  page.Edit(1024)->end(false);
  QTest::keyClicks(page.Edit(1024), QStringLiteral("5"));
  EXPECT_EQ(page.Edit(1024)->text(), QStringLiteral("105"));
  EXPECT_TRUE(rig.doc.IsModified());
  // 105 is outside 5 to 60. The save asks the prompter once and writes nothing, so `CommTimeout`
  // still reads -1.
  rig.Click(1048);
  ASSERT_EQ(rig.sandbox.prompter->asked.size(), 1u);
  EXPECT_EQ(rig.sandbox.prompter->asked[0].first, "5～60の範囲で入力してください。");
  EXPECT_EQ(rig.Ini("CommTimeout"), -1);

  page.Edit(1024)->setText(QStringLiteral("45"));
  // With 45 in range the save writes it. It keeps the loaded `SearchTimeout` 25, writes
  // `LogFormat` as 4 after the toggle, sets `SocketServerMode` in another section, and clears the
  // modified flag.
  rig.Click(1048);
  EXPECT_EQ(rig.Ini("CommTimeout"), 45);
  EXPECT_EQ(rig.Ini("SearchTimeout"), 25);
  EXPECT_EQ(rig.Ini("LogFormat"), 4);
  EXPECT_EQ(qk::ini::GetInt(rig.sandbox.SettingsPath(), "TermServerParam", "SocketServerMode", -1), 1);
  EXPECT_FALSE(rig.doc.IsModified());

  // The time-out spins count within 5 to 60.
  auto* spin = page.findChild<CSpinButtonCtrl*>(QStringLiteral("1019"));
  ASSERT_NE(spin, nullptr);
  EXPECT_EQ(spin->Buddy(), page.Edit(1020));
  // At the top value 60 a step up leaves 60. From 4, below the range, one step up gives 5, the
  // bottom of the range.
  page.Edit(1020)->setText(QStringLiteral("60"));
  spin->UpButton()->click();
  EXPECT_EQ(page.Edit(1020)->text(), QStringLiteral("60"));
  page.Edit(1020)->setText(QStringLiteral("4"));
  spin->UpButton()->click();
  EXPECT_EQ(page.Edit(1020)->text(), QStringLiteral("5"));
}

// Clicks `button` and returns what `inspect` says of the modal dialog that
// opened; the dialog is then closed.
template <class Inspect>
QString ModalAfterClick(QAbstractButton* button, Inspect inspect) {
  QString seen;
  // `click` blocks inside the modal dialog's own event loop, so a repeating timer is the only way
  // to reach the dialog while it is open.
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [&, poll] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      seen = inspect(modal);
      poll->stop();
      // Rejecting ends the modal loop, so `click` returns. If no modal ever opens, `click` returns
      // anyway and `seen` stays empty.
      static_cast<QDialog*>(modal)->reject();
    }
  });
  poll->start(20);
  button->click();
  // Deleted only after `click` returns, because the lambda still uses `poll` while the dialog is
  // open.
  delete poll;
  return seen;
}

TEST(SysParamDlg, ButtonsOpenTheirDialogsInTheirModes) {
  PageRig rig;
  rig.Start();
  // Set after `Start`, so the check dialogs must read the port when the button is pressed, not at
  // load.
  rig.doc.Params().SysParam.DefNIPort = 41021;
  rig.page->Edit(1020)->setText(QStringLiteral("12"));
  rig.page->Edit(1024)->setText(QStringLiteral("34"));
  auto describe = [](QWidget* modal) -> QString {
    if (auto* add = qobject_cast<CUCAddDlg*>(modal)) return QStringLiteral("register %1").arg(add->Mode());
    if (auto* check = qobject_cast<CUCSearchDlg*>(modal)) {
      const UCSearchCore& c = check->Core();
      return QStringLiteral("check %1 %2 %3 %4").arg(c.mode).arg(c.search_timeout).arg(c.comm_timeout).arg(c.ni_port);
    }
    if (qobject_cast<CDetailDialog*>(modal)) return QStringLiteral("detail");
    return QStringLiteral("other");
  };
  struct Case {
    int id;
    const char* dialog;
  };
  // Register buttons 1030 and 1051 differ only in mode (1 and 0), and so do check buttons 1031 and
  // 1052. The check dialogs carry 12 from edit 1020, 34 from edit 1024, and the port 41021.
  const Case cases[] = {{1030, "register 1"},
                        {1051, "register 0"},
                        {1031, "check 1 12 34 41021"},
                        {1052, "check 0 12 34 41021"},
                        {1138, "detail"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Set before each click so the following check shows that opening and cancelling a dialog
    // leaves the flag set.
    rig.doc.SetModifiedFlag(true);
    auto* button = static_cast<QAbstractButton*>(rig.page->Control(c.id));
    EXPECT_EQ(ModalAfterClick(button, describe), QString::fromUtf8(c.dialog));
    EXPECT_TRUE(rig.doc.IsModified());
  }
  EXPECT_EQ(rig.doc.PopupMenuCount(), 0);
}

}  // namespace
}  // namespace tesseldesk::ui
