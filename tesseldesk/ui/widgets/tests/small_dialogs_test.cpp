/*
 * Checks the shared small dialogs and helpers. Covered are the detail settings dialog against a
 * fake store, the storing-error window, the wait dialog and the file dialog's widening. Also
 * covered are folder browsing and formatted message boxes through replaceable handlers, the Qt
 * message box's buttons and sizing, and the cursor tooltip. Modal boxes are inspected and closed
 * from a zero-delay timer that fires inside their own event loop, since the call that shows them
 * returns only when they close. Handlers replaced in a case are reset to null at its end.
 */
#include "tesseldesk/ui/widgets/small_dialogs.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QEventLoop>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <climits>
#include <vector>

#include "platform/string_table.h"
#include "qt_test_env.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/widgets/file_dialogs.h"
#include "tesseldesk/ui/widgets/message_box.h"
#include "tesseldesk/ui/widgets/tooltip_on_cursor.h"

namespace tesseldesk::ui {
namespace {

class SmallDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApp(); }
};

// LoadDetail hands back values. StoreAndSave counts every call, refused ones too, and replaces
// values only when not refused.
class FakeStore : public IDetailSettingsStore {
 public:
  DetailSettings LoadDetail() override { return values; }
  bool StoreAndSave(const DetailSettings& v) override {
    ++saves;
    if (refuse) return false;  // the settings keep their values
    values = v;
    return true;
  }
  DetailSettings values;
  int saves = 0;
  bool refuse = false;
};

TEST_F(SmallDialogsTest, DetailDialogSavesOnlyWhatWasChanged) {
  FakeStore store;
  store.values.prev_multi_inst = 1;
  // These two fields show as checks 1126 and 1185.
  store.values.confirm_delete = 1;
  {
    CDetailDialog dlg(store);
    EXPECT_TRUE(dlg.Check(1126)->isChecked());
    EXPECT_TRUE(dlg.Check(1185)->isChecked());
    EXPECT_FALSE(dlg.Check(1016)->isChecked());
    EXPECT_EQ(dlg.Check(1133)->text(), QStringLiteral("待ち受け時に終了を禁止する"));
    dlg.show();
    QTest::keyClick(&dlg, Qt::Key_Return);  // Enter does nothing
    EXPECT_TRUE(dlg.isVisible());
    // Saving accepts the dialog, but with no box clicked the store is never called.
    dlg.SaveButton()->click();  // nothing changed: nothing saved
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(store.saves, 0);
  }
  {
    CDetailDialog dlg(store);
    dlg.show();
    // A click followed by cancel stores nothing.
    dlg.Check(1125)->click();
    dlg.CancelButton()->click();
    EXPECT_EQ(store.saves, 0);
  }
  {
    CDetailDialog dlg(store);
    dlg.show();
    // 1125 sets task_tray_icon and 1126 clears prev_multi_inst. confirm_delete keeps its 1, and
    // one save stores all of it.
    dlg.Check(1125)->click();
    dlg.Check(1126)->click();
    dlg.SaveButton()->click();
    EXPECT_EQ(store.saves, 1);
    DetailSettings want;
    want.task_tray_icon = 1;
    want.confirm_delete = 1;
    EXPECT_EQ(store.values, want);
  }
}

TEST_F(SmallDialogsTest, DetailDialogStaysOpenWhenTheSaveIsRefused) {
  FakeStore store;
  store.refuse = true;
  CDetailDialog dlg(store);
  dlg.show();
  dlg.Check(1016)->click();
  // On a refused save, the dialog stays open with the box still checked.
  dlg.SaveButton()->click();
  EXPECT_EQ(store.saves, 1);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_TRUE(dlg.Check(1016)->isChecked());
  EXPECT_TRUE(dlg.IsChanged()) << "the next 保存 tries again";
  store.refuse = false;
  dlg.SaveButton()->click();
  EXPECT_EQ(store.saves, 2);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // Check 1016 is adjust_time.
  EXPECT_EQ(store.values.adjust_time, 1);
}

TEST_F(SmallDialogsTest, StoringErrorWindowShowsTheTextAndDeletesItselfOnOk) {
  QPointer<CShowTransDataErrMsgDlg> dlg =
      CShowTransDataErrMsgDlg::Show(QStringLiteral("保存に失敗しました。\r\n/tmp/x"), nullptr);
  ASSERT_TRUE(dlg);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_FALSE(dlg->isModal());
  EXPECT_EQ(dlg->windowTitle(), QStringLiteral("QK Data Transfer Software"));
  EXPECT_TRUE(dlg->TextEdit()->isReadOnly());
  EXPECT_EQ(dlg->TextEdit()->toPlainText(), QStringLiteral("保存に失敗しました。\n/tmp/x"));
  dlg->OkButton()->click();
  EXPECT_FALSE(dlg->isVisible());
  // Deferred deletion needs the event loop. The QPointer turns null once the window is gone.
  EXPECT_TRUE(WaitUntil([&] {
    QTest::qWait(1);  // runs deferred deletions
    return dlg.isNull();
  }));
}

TEST_F(SmallDialogsTest, WaitDialogShowsItsText) {
  CWaitDlg wait;
  // The text must be set before Create.
  wait.text = QString::fromStdString(UiText(kStrSavingPleaseWait));
  wait.Create();
  EXPECT_TRUE(wait.isVisible());
  EXPECT_EQ(wait.TextStatic()->text(), QStringLiteral("設定を保存中です。しばらくお待ちください。"));
  CWaitDlg empty;
  empty.Create();
  // Without a text, the label stays empty.
  EXPECT_EQ(empty.TextStatic()->text(), QString());
}

TEST_F(SmallDialogsTest, OnlyTheFirstFileDialogOfTheRunIsWidened) {
  // A '|'-separated filter. Only the descriptions become name filters, and the empty part after
  // the last '|' is dropped.
  const QString filter = QStringLiteral("無線端末管理情報ﾌｧｲﾙ (*.xml) |*.xml|無線端末情報ﾌｧｲﾙ (*.Vemo) |*.Vemo|");
  const unsigned flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_ENABLESIZING;
  CFileDialogEx first(true, QStringLiteral("Vemo"), QString(), flags, filter);
  CFileDialogEx second(true, QStringLiteral("Vemo"), QString(), flags, filter);
  EXPECT_EQ(first.nameFilters(),
            (QStringList{QStringLiteral("無線端末管理情報ﾌｧｲﾙ (*.xml)"), QStringLiteral("無線端末情報ﾌｧｲﾙ (*.Vemo)")}));
  // An open dialog with OFN_FILEMUSTEXIST accepts existing files only.
  EXPECT_EQ(first.fileMode(), QFileDialog::ExistingFile);
  first.show();
  const int widened = first.width();
  first.hide();
  second.show();
  // The second dialog is 40 pixels narrower, even when shown again, so only the first one of the
  // run is widened.
  EXPECT_EQ(widened - second.width(), 40);
  second.hide();
  second.show();
  EXPECT_EQ(widened - second.width(), 40);
}

TEST_F(SmallDialogsTest, BrowseForFolderStartsAtTheFolderAndReportsTheChoice) {
  QString title, start;
  std::optional<QString> answer = QStringLiteral("/data/受信");
  // The replaced chooser records the title and start folder and returns `answer` instead of
  // opening a dialog.
  SetFolderChooser([&](QWidget*, const QString& t, const QString& s) {
    title = t;
    start = s;
    return answer;
  });
  std::string out = "unchanged";
  // 1 means chosen. The start loses its trailing slash and `out` gets the choice.
  EXPECT_EQ(BrowseForFolder(nullptr, "/data/in/", out), 1);
  EXPECT_EQ(title, QStringLiteral("フォルダを選択してください"));
  EXPECT_EQ(start, QStringLiteral("/data/in"));
  EXPECT_EQ(out, "/data/受信");
  EXPECT_EQ(BrowseForFolder(nullptr, "/", out), 1);
  EXPECT_EQ(start, QStringLiteral("/"));  // the root keeps its slash
  answer = std::nullopt;
  out = "unchanged";
  // No choice returns 2 and leaves `out` as it was.
  EXPECT_EQ(BrowseForFolder(nullptr, "/data", out), 2);
  EXPECT_EQ(out, "unchanged");
  SetFolderChooser(nullptr);
}

TEST_F(SmallDialogsTest, MessageBoxFmtFormatsTheStringAndReturnsTheAnswer) {
  // Registers strings 7003 and 7016 with %1 and %2 placeholders for the formatting calls.
  qk::strings::Register({{7003, "%1～%2の範囲で入力してください。"}, {7016, "既に%1が存在します。上書きしますか？"}});
  QString text;
  unsigned style = 0;
  // The handler takes the real box's place. Its IDNO is what MessageBoxFmt2 returns.
  SetMessageBoxHandler([&](QWidget*, const QString& t, unsigned s) {
    text = t;
    style = s;
    return IDNO;
  });
  EXPECT_EQ(MessageBoxFmt2(7003, "0", "10", MB_OK | MB_ICONEXCLAMATION), IDNO);
  EXPECT_EQ(text, QStringLiteral("0～10の範囲で入力してください。"));
  EXPECT_EQ(style, unsigned(MB_OK | MB_ICONEXCLAMATION));
  MessageBoxFmt(7016, "DATA.TXT", MB_YESNO | MB_ICONQUESTION);
  EXPECT_EQ(text, QStringLiteral("既にDATA.TXTが存在します。上書きしますか？"));
  SetMessageBoxHandler(nullptr);
}

TEST_F(SmallDialogsTest, QtMessageBoxOffersTheButtonsOfItsStyle) {
  QStringList buttons;
  QString title, default_text;
  // A zero-delay timer fires inside the modal loop QtMessageBox runs, while the box is the active
  // modal widget.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    for (QAbstractButton* b : box->buttons()) buttons << b->text();
    default_text = box->defaultButton() ? box->defaultButton()->text() : QString();
    // Clicking No ends QtMessageBox with IDNO.
    box->button(QMessageBox::No)->click();
  });
  EXPECT_EQ(QtMessageBox(nullptr, QStringLiteral("保存しますか？"), MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2),
            IDNO);
  EXPECT_EQ(title, QStringLiteral("QK Data Transfer Software"));
  // Sorting makes the check independent of the order the style lays the buttons out in.
  buttons.sort();
  QStringList want{QStringLiteral("はい(&Y)"), QStringLiteral("いいえ(&N)"), QStringLiteral("キャンセル")};
  want.sort();
  EXPECT_EQ(buttons, want);
  // MB_DEFBUTTON2 must produce some default button. Which one it is goes unchecked.
  EXPECT_FALSE(default_text.isEmpty());
}

// The widths of the lines `label` shows its text in.
std::vector<qreal> LineWidths(const QLabel* label) {
  // Lays the label's text out again with its font, wrap mode and content width, one natural width
  // per line.
  QTextLayout layout(label->text(), label->font());
  QTextOption option;
  option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::NoWrap);
  layout.setTextOption(option);
  std::vector<qreal> widths;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(label->contentsRect().width());
    widths.push_back(line.naturalTextWidth());
  }
  layout.endLayout();
  return widths;
}

// The narrowest width a message box on the screen was resized to.
class ShownBoxWidths : public QObject {
 public:
  bool eventFilter(QObject* object, QEvent* event) override {
    auto* box = qobject_cast<QMessageBox*>(object);
    if (box && box->windowHandle() && box->windowHandle()->isExposed() &&
        event->type() == QEvent::Resize)
      narrowest = std::min(narrowest, static_cast<QResizeEvent*>(event)->size().width());
    return false;
  }
  int narrowest = INT_MAX;
};

// The box leaves room for the whole title beside the window manager's
// buttons, never narrower once on the screen, keeps a text that fits the screen on
// one line, and breaks a longer one into lines of about equal length.
TEST_F(SmallDialogsTest, QtMessageBoxFitsItsTitleAndBalancesItsLines) {
  const QString m7000 =
      QStringLiteral("継続するには通信を切断する必要があります。通信を切断してよろしいですか？");
  // "OK?" and m7000 (36 characters) are under 40 and must stay on one line. The tripled text must
  // wrap.
  for (const QString& text : {QStringLiteral("OK?"), m7000, m7000 + m7000 + m7000}) {
    std::vector<qreal> lines;
    int box_width = 0, title_width = 0;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      // The toolkit sizes its box again at the layout requests that follow
      // the show: the size that counts is the one after them.
      QTest::qWait(100);
      auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(label->text(), text);  // the text as it is
      lines = LineWidths(label);
      box_width = box->width();
      // Window managers draw the title in the desktop's bold sans face.
      QFont bold = box->font();
      bold.setBold(true);
      QFont sans(QStringLiteral("Sans"));
      sans.setPointSizeF(8);
      sans.setBold(true);
      // The larger of the two widths is used, since the window manager's font is not known.
      title_width = std::max(QFontMetrics(bold).horizontalAdvance(box->windowTitle()),
                             QFontMetrics(sans).horizontalAdvance(box->windowTitle()));
      box->button(QMessageBox::Yes)->click();
    });
    ShownBoxWidths widths;
    qApp->installEventFilter(&widths);
    EXPECT_EQ(QtMessageBox(nullptr, text, MB_YESNO | MB_ICONQUESTION), IDYES);
    qApp->removeEventFilter(&widths);
    // Room for the title plus 100 pixels for the window manager's buttons.
    EXPECT_GE(box_width, title_width + 100) << text.toStdString();
    EXPECT_GE(widths.narrowest, box_width) << "shrank on the screen: " << text.toStdString();
    ASSERT_FALSE(lines.empty());
    if (text.size() < 40) {
      EXPECT_EQ(lines.size(), 1u) << text.toStdString();
    } else {
      EXPECT_GE(lines.size(), 2u);
      // Example: lines of 300 and 200 pixels pass, because 200 is at least 0.6 × 300 = 180.
      EXPECT_GE(*std::min_element(lines.begin(), lines.end()),
                0.6 * *std::max_element(lines.begin(), lines.end()))
          << lines.size() << " lines";
    }
  }
}

TEST_F(SmallDialogsTest, TooltipShowsAtItsPlaceAndAClickReachesTheItemBelow) {
  QListWidget list;
  list.setGeometry(100, 100, 200, 160);
  for (int i = 0; i < 5; ++i) list.addItem(QStringLiteral("item %1").arg(i));
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  QRect item_rect = list.visualItemRect(list.item(2));
  QPoint at = list.viewport()->mapToGlobal(item_rect.topLeft() + QPoint(4, 2));

  CToolTipCtrlOnCursor tip(&list);
  tip.SetDelayTime(CToolTipCtrlOnCursor::TTDT_AUTOPOP, 10000);
  EXPECT_EQ(tip.AutoPopTime(), 10000);
  // The reshow time is 0 without a call.
  EXPECT_EQ(tip.ReshowTime(), 0);
  tip.SetPosition(at);
  tip.ShowTip(QStringLiteral("とても長いファイル名のテキスト.txt"));
  EXPECT_TRUE(tip.isVisible());
  EXPECT_EQ(tip.pos(), at);

  // A local position of (3,3) puts the cursor inside the tip.
  QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(at + QPoint(3, 3)));
  QApplication::sendEvent(&tip, &enter);
  EXPECT_TRUE(tip.IsInside());
  // The click hides the tip and reaches the list row under it.
  QTest::mouseClick(&tip, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_FALSE(tip.isVisible());
  EXPECT_FALSE(tip.IsInside());
  EXPECT_EQ(list.currentRow(), 2);  // the click went through to the list

  // Leaving with a reshow time of 0 pops it almost at once; so does the auto-pop time.
  tip.ShowTip(QStringLiteral("x"));
  QApplication::sendEvent(&tip, &enter);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&tip, &leave);
  EXPECT_TRUE(WaitUntil([&] { return !tip.isVisible(); }));
  // An auto-pop of 50 ms hides the tip without any leave event.
  tip.SetDelayTime(CToolTipCtrlOnCursor::TTDT_AUTOPOP, 50);
  tip.ShowTip(QStringLiteral("y"));
  EXPECT_TRUE(WaitUntil([&] { return !tip.isVisible(); }));
}

}  // namespace
}  // namespace tesseldesk::ui
