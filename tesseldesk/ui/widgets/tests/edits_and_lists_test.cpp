/*
 * Exercises the custom edits, the file list box and its text drop target with synthetic key,
 * input-method, mouse and drag events on the offscreen application. The hex key edit cases walk
 * mode and size changes and check its text limit and filtering. The notify edit case checks that
 * Enter and Esc become queued signals. The file list cases cover sorting, rename on a second
 * click, reporting of F2 and Delete, folder listing and the drop target's accept and drop rules.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDialog>
#include <QDragEnterEvent>
#include <QInputMethodEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <fstream>

#include "platform/tempfile.h"
#include "tesseldesk/ui/widgets/edits.h"
#include "tesseldesk/ui/widgets/file_list_box.h"
#include "tesseldesk/ui/widgets/text_drop_target.h"
#include "qt_test_env.h"

namespace tesseldesk::ui {
namespace {

class EditsAndListsTest : public ::testing::Test {
 protected:
  // Widgets need the QApplication to exist first. TestApp creates it once for the whole process.
  static void SetUpTestSuite() { TestApp(); }
};

// Types each character as a key press carrying its text.
void Type(QWidget* w, const QString& text) {
  // Key_unknown with only text lets characters such as あ that have no key code still reach the
  // edit's text handling.
  for (QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &press);
  }
}

TEST_F(EditsAndListsTest, HexKeyEditLimitsAndFiltersTypedKeys) {
  CHexKeyEdit e;
  // Long hex allows 26 characters, so 4 of the 30 typed 'a's are dropped.
  EXPECT_EQ(e.SetModeAndSize(kKeyHex, kKeyLong), 1);
  EXPECT_EQ(e.TextLimit(), 26);
  QTest::keyClicks(&e, QString(30, QLatin1Char('a')));
  EXPECT_EQ(e.text().size(), 26);
  e.clear();
  QTest::keyClicks(&e, QStringLiteral("0fgG9Az-"));
  // Hex mode keeps only 0-9, a-f and A-F.
  EXPECT_EQ(e.text(), QStringLiteral("0f9A"));  // g, G, z and - swallowed
  QTest::keyClick(&e, Qt::Key_Backspace);
  EXPECT_EQ(e.text(), QStringLiteral("0f9"));
  QInputMethodEvent composed;
  composed.setCommitString(QStringLiteral("ａｂ"));  // full-width letters from an input method
  // An input-method commit skips key events. The full-width letters are still refused in hex mode.
  QApplication::sendEvent(&e, &composed);
  EXPECT_EQ(e.text(), QStringLiteral("0f9"));

  // Mode 2 is refused: the call returns 0 and mode, limit and size stay as they were.
  EXPECT_EQ(e.SetInputMode(2), 0);  // refused: nothing changes
  EXPECT_EQ(e.InputMode(), kKeyHex);
  EXPECT_EQ(e.TextLimit(), 26);
  EXPECT_EQ(e.SetKeySize(5), 0);
  EXPECT_EQ(e.KeySize(), kKeyLong);

  // A smaller limit never cuts the text already there; typing adds nothing.
  e.SetWindowText(QString(20, QLatin1Char('b')));
  EXPECT_EQ(e.SetInputMode(kKeyText), 1);
  EXPECT_EQ(e.TextLimit(), 13);
  EXPECT_EQ(e.text().size(), 20);
  QTest::keyClicks(&e, QStringLiteral("xyz"));
  EXPECT_EQ(e.text().size(), 20);
  QTest::keyClick(&e, Qt::Key_Backspace);
  EXPECT_EQ(e.text().size(), 19);
  // Short text allows 5 characters.
  EXPECT_EQ(e.SetModeAndSize(kKeyText, kKeyShort), 1);
  EXPECT_EQ(e.TextLimit(), 5);
  e.clear();
  Type(&e, QStringLiteral("g-あいうえおか"));  // text mode filters nothing
  // Of the 8 typed characters, the first 5 are kept.
  EXPECT_EQ(e.text(), QStringLiteral("g-あいう"));
}

TEST_F(EditsAndListsTest, NotifyEditPostsEnterAndEscInsteadOfClosingTheDialog) {
  QDialog dlg;
  auto* edit = new CNotifyEdit(&dlg);
  (new QVBoxLayout(&dlg))->addWidget(edit);
  dlg.show();
  edit->setFocus();
  QSignalSpy enter(edit, &CNotifyEdit::enterPressed);
  QSignalSpy esc(edit, &CNotifyEdit::escapePressed);
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(enter.count(), 0);  // posted: not yet
  QApplication::processEvents();
  ASSERT_EQ(enter.count(), 1);
  // The signal carries the edit that sent it.
  EXPECT_EQ(enter.at(0).at(0).value<CNotifyEdit*>(), edit);
  QTest::keyClick(edit, Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_EQ(esc.count(), 1);
  EXPECT_TRUE(dlg.isVisible());  // neither key reached the dialog
}

TEST_F(EditsAndListsTest, ColorEditsAreBlackOnWhiteAlsoReadOnly) {
  CColorEdit line;
  CColorMultiEdit multi;
  multi.setReadOnly(true);
  // The multi-line edit is read-only and still keeps white on black.
  for (QWidget* w : {static_cast<QWidget*>(&line), static_cast<QWidget*>(&multi)}) {
    EXPECT_EQ(w->palette().color(QPalette::Base), QColor(Qt::white));
    EXPECT_EQ(w->palette().color(QPalette::Text), QColor(Qt::black));
  }
}

class FileListTest : public EditsAndListsTest {
 protected:
  void SetUp() override {
    list_.resize(200, 200);
    // Items are added out of order. The list sorts them, so row 0 is a.txt.
    for (const char* n : {"c.txt", "a.txt", "b.txt"}) list_.addItem(QString::fromLatin1(n));
    list_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list_));
    list_.setFocus();
  }
  void Click(int row, Qt::KeyboardModifiers mods = {}) {
    // Clicks the centre of the row's rectangle in viewport coordinates.
    QTest::mouseClick(list_.viewport(), Qt::LeftButton, mods, list_.visualItemRect(list_.item(row)).center());
  }
  bool Key(int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&list_, &press);
    QApplication::processEvents();
    // Accepted means the list took the key.
    return press.isAccepted();
  }
  CFileListBox list_;
};

TEST_F(FileListTest, SortedAndSecondClickOnTheAnchorAsksForRename) {
  EXPECT_EQ(list_.item(0)->text(), QStringLiteral("a.txt"));
  QSignalSpy rename(&list_, &CFileListBox::renameRequested);
  Click(1);  // nothing selected before: no rename
  QApplication::processEvents();
  EXPECT_EQ(rename.count(), 0);
  // The first click only sets the anchor to row 1.
  EXPECT_EQ(list_.AnchorIndex(), 1);
  Click(2);  // another item: no rename
  QApplication::processEvents();
  EXPECT_EQ(rename.count(), 0);
  // A click on the row that is already the anchor asks for a rename.
  Click(2);  // the anchor again
  QApplication::processEvents();
  ASSERT_EQ(rename.count(), 1);
  EXPECT_EQ(rename.at(0).at(0).value<CFileListBox*>(), &list_);
}

TEST_F(FileListTest, F2AndDeleteAreReportedAndNeverHandledByTheList) {
  QSignalSpy rename(&list_, &CFileListBox::renameRequested);
  QSignalSpy del(&list_, &CFileListBox::deleteRequested);
  Click(0);
  EXPECT_TRUE(Key(Qt::Key_F2));
  EXPECT_EQ(rename.count(), 1);
  // With two rows selected, F2 is still accepted but reports nothing.
  Click(2, Qt::ControlModifier);  // two selected
  EXPECT_EQ(list_.SelectedCount(), 2);
  rename.clear();
  EXPECT_TRUE(Key(Qt::Key_F2));
  EXPECT_EQ(rename.count(), 0);
  EXPECT_TRUE(Key(Qt::Key_Delete));
  EXPECT_EQ(del.count(), 1);
  EXPECT_EQ(list_.count(), 3);  // the list deletes nothing itself

  CFileListBox empty;
  QSignalSpy none(&empty, &CFileListBox::deleteRequested);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  // With nothing selected, Delete is accepted without a signal.
  QApplication::sendEvent(&empty, &press);
  QApplication::processEvents();
  EXPECT_TRUE(press.isAccepted());
  EXPECT_EQ(none.count(), 0);
}

TEST_F(EditsAndListsTest, AddFilesListsFilesOfTheFolderOnly) {
  qk::ScopedTempDir dir{"filelistbox"};
  // Mixed-case names, a non-ASCII name and a subfolder. The subfolder must not be listed.
  for (const char* n : {"b.txt", "GETME.TXT", "a.TXT", "送信.dat", "big.bin", "read.me", "READ.ME"})
    std::ofstream(dir.path() + "/" + n) << "x";
  ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0755), 0);
  CFileListBox list;
  // Returns 1 when the folder was read.
  EXPECT_EQ(list.AddFiles(QString::fromStdString(dir.path() + "/*.*")), 1);
  list.addItem(QStringLiteral("Added.txt"));  // one by one too
  QStringList names;
  for (int i = 0; i < list.count(); ++i) names << list.item(i)->text();
  // Sorted ignoring case; names that differ only in case in a fixed order.
  EXPECT_EQ(names, (QStringList{"a.TXT", "Added.txt", "b.txt", "big.bin", "GETME.TXT", "READ.ME",
                                "read.me", QStringLiteral("送信.dat")}));
  // A missing folder returns 0 and leaves the 8 entries alone.
  EXPECT_EQ(list.AddFiles(QString::fromStdString(dir.path() + "/nothere/*.*")), 0);
  EXPECT_EQ(list.count(), 8);
}

TEST_F(EditsAndListsTest, DropTargetAcceptsPlainTextOnlyAndReportsTheDrop) {
  CFileListBox list;
  CTextDropTarget& target = list.DropTarget();
  QSignalSpy dropped(&target, &CTextDropTarget::textDropped);
  ASSERT_TRUE(target.Register(&list));
  // A second Register on the same window is refused.
  EXPECT_FALSE(target.Register(&list));
  EXPECT_TRUE(list.viewport()->acceptDrops());

  QMimeData text;
  text.setText(QStringLiteral("a.txt"));
  QMimeData other;
  other.setData(QStringLiteral("application/x-other"), "x");
  auto enter = [&](const QMimeData* data) {
    QDragEnterEvent e(QPoint(5, 5), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &e);
    // Counts as accepted only with the copy action, which is what shows a copy cursor.
    return e.isAccepted() && e.dropAction() == Qt::CopyAction;
  };
  auto drop = [&](const QMimeData* data) {
    QDropEvent e(QPointF(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &e);
  };
  EXPECT_TRUE(enter(&text));
  EXPECT_FALSE(enter(&other));  // no copy cursor for data without text
  target.SetAccepting(false);
  // With accepting off, even text is refused on entry.
  EXPECT_FALSE(enter(&text));
  target.SetAccepting(true);

  // A drop reaches the window that accepted the drag's entry.
  ASSERT_TRUE(enter(&text));
  // Data without text dropped after an accepted entry gives no signal.
  drop(&other);
  EXPECT_EQ(dropped.count(), 0);
  ASSERT_TRUE(enter(&text));
  drop(&text);
  ASSERT_EQ(dropped.count(), 1);
  // The signal names the registered window.
  EXPECT_EQ(dropped.at(0).at(0).value<QWidget*>(), &list);
  EXPECT_EQ(list.count(), 0);  // the text is not handed on

  target.Revoke();
  // Revoke turns drops off on the viewport and forgets the window.
  EXPECT_FALSE(list.viewport()->acceptDrops());
  EXPECT_EQ(target.Window(), nullptr);
}

}  // namespace
}  // namespace tesseldesk::ui
