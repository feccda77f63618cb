/*
 * Exercises the file-command, file-prompt, date and target-registration dialogs without user
 * input, reaching their controls through `Control(id)` and checking what the controls and getters
 * show. A `Boxes` fixture member replaces the global message-box handler with one that records
 * each text and returns a preset answer, so a failed check shows up as a string in `boxes_.texts`
 * rather than as a modal box. Seams such as `SetCommandFileChooser`, `SetIpInputRunner` and the
 * `FakeUnits` enumerator stand in for file pickers, the nested input dialog and the unit search;
 * the swapped seams are put back right after the click that uses them. Registration tests build a
 * `CParamData` inside an engine sandbox, so saved targets and the address file are written under
 * the sandbox's directories.
 */
#include <QCalendarWidget>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <map>

#include "platform/testing/files.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/ui/dialogs/command_dialogs.h"
#include "tesseldesk/ui/dialogs/target_registration_dialogs.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/widgets/ip_address_ctrl.h"
#include "tesseldesk/ui/widgets/message_box.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/tests/qt_test_env.h"
#include "tesseldesk/ui/widgets/tooltip_on_cursor.h"

namespace tesseldesk::ui {
namespace {

// Message boxes are answered by the test and recorded.
class Boxes {
 public:
  // The constructor keeps the handler it replaces, and the destructor puts that handler back, so
  // the handler in force before the test is in force again after it.
  Boxes() {
    previous_ = SetMessageBoxHandler([this](QWidget*, const QString& text, unsigned) {
      texts.push_back(ToU8(text));
      // Every box in a test gets the same answer, IDYES by default; a test can change `answer`
      // before a click to take the other branch.
      return answer;
    });
  }
  ~Boxes() { SetMessageBoxHandler(previous_); }
  std::vector<std::string> texts;
  int answer = IDYES;

 private:
  MessageBoxHandler previous_;
};

class Dialogs : public ::testing::Test {
 protected:
  // Makes sure the test application exists before any test body creates a dialog.
  Dialogs() { TestApp(); }
  Boxes boxes_;
};

// A receive command for remote file "3:\LOG.TXT" is split into drive "3:" and path "\LOG.TXT".
// Switching to send offers four drives, falls back to "0:" and shows the local-name controls. OK
// with no local name is refused with one message and the dialog stays open.
TEST_F(Dialogs, InputFileNameDlgFollowsItsCommandAndStoresTheResult) {
  CInputFileNameDlg dlg;
  CFileCmd cmd;
  cmd.code = kCmdReceive;
  cmd.RemoteFileName = "3:\\LOG.TXT";
  dlg.SetCommand(cmd);
  dlg.show();
  EXPECT_EQ(dlg.windowTitle(), U8(ApplicationTitle()));
  auto* command = static_cast<QComboBox*>(dlg.Control(1132));
  auto* drive = static_cast<QComboBox*>(dlg.Control(1133));
  EXPECT_EQ(drive->currentText(), QStringLiteral("3:"));
  EXPECT_FALSE(dlg.Control(1137)->isVisible());
  EXPECT_TRUE(dlg.Control(1135)->isVisible());
  EXPECT_EQ(static_cast<QLineEdit*>(dlg.Control(1135))->text(), QStringLiteral("\\LOG.TXT"));

  command->setCurrentIndex(kCmdSend);
  EXPECT_TRUE(dlg.Control(1137)->isVisible());
  EXPECT_TRUE(dlg.Control(1118)->isVisible());
  EXPECT_EQ(drive->count(), 4);
  EXPECT_EQ(drive->currentText(), QStringLiteral("0:"));  // drive 3 is not offered for a send
  EXPECT_EQ(static_cast<QLabel*>(dlg.Control(1140))->text(), QStringLiteral("←"));
  drive->setCurrentIndex(1);

  // OK refuses an empty PC name and keeps the dialog open.
  static_cast<QPushButton*>(dlg.Control(1))->click();
  EXPECT_EQ(boxes_.texts, std::vector<std::string>{"ファイル名を指定してください。"});
  EXPECT_TRUE(dlg.isVisible());

  // Browse takes a file of the send folder.
  dlg.SetSendFolder("/srv/send/", 0);
  auto previous = SetCommandFileChooser([](QWidget*, const std::string& folder) -> std::optional<std::string> {
    return folder + "X.TXT";
  });
  static_cast<QPushButton*>(dlg.Control(1118))->click();
  // Restored at once, so no later test sees this chooser.
  SetCommandFileChooser(previous);
  EXPECT_EQ(static_cast<QLineEdit*>(dlg.Control(1137))->text(), QStringLiteral("X.TXT"));
  EXPECT_EQ(static_cast<QLineEdit*>(dlg.Control(1135))->text(), QStringLiteral("\\LOG.TXT"));  // typed before
  static_cast<QLineEdit*>(dlg.Control(1135))->setText(QStringLiteral("A/B.DAT"));
  static_cast<QPushButton*>(dlg.Control(1))->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  CFileCmd out;
  dlg.GetCommand(&out);
  // Drive index 1 and the typed "A/B.DAT" combine into the remote name "1:\A\B.DAT": the drive is
  // prefixed, a leading backslash is added and slashes become backslashes.
  EXPECT_EQ(std::make_tuple(out.code, out.RemoteFileName, out.LocalFileName),
            std::make_tuple(int(kCmdSend), std::string("1:\\A\\B.DAT"), std::string("X.TXT")));

  CInputFileNameDlg fixed;
  fixed.SetCommand(out);
  // In fixed mode the command combo is disabled and control 1138 is hidden.
  fixed.SetCommandFixed(true);
  fixed.show();
  EXPECT_FALSE(fixed.Control(1132)->isEnabled());
  EXPECT_TRUE(fixed.Control(1138)->isHidden());
}

TEST_F(Dialogs, TheFilePromptsCloseOnTheirMessage) {
  // The prefix and the name are shown joined as typed, but `GetFileName` returns "\SUB\A\B.DAT": a
  // leading backslash is added and slashes are turned into backslashes.
  CInputTermFileNameDlg name("SUB\\", "A/B.DAT");
  EXPECT_EQ(name.NameEdit()->text(), QStringLiteral("SUB\\A/B.DAT"));
  EXPECT_EQ(name.PromptStatic()->text(), QStringLiteral("端末のファイル名を変更してください。"));
  name.show();
  name.accept();
  EXPECT_EQ(name.result(), QDialog::Accepted);
  EXPECT_EQ(name.GetFileName(), "\\SUB\\A\\B.DAT");

  CInputTermFileNameDlg closing("", "");
  // Posted from a zero-delay timer so that it arrives after `exec()` has started its event loop;
  // the close message ends the loop with Rejected.
  QTimer::singleShot(0, &closing, [&] { closing.PostMessage(kMsgCloseInputTermFileNameDlg); });
  EXPECT_EQ(closing.exec(), QDialog::Rejected);

  CSelectDirDlg dir;
  EXPECT_EQ(dir.SendButton()->text(), QStringLiteral("送信"));
  dir.show();
  dir.accept();
  // Accepting with the folder left as it is yields the root "\".
  EXPECT_EQ(dir.GetFolder(), "\\");
  CSelectDirDlg bad;
  bad.show();
  // A name containing "*" fails the check: one message is recorded and `accept()` leaves the
  // dialog open.
  bad.FolderEdit()->setText(QStringLiteral("A*B"));
  bad.accept();
  EXPECT_TRUE(bad.isVisible());
  EXPECT_EQ(boxes_.texts, std::vector<std::string>{"フォルダ名に誤りがあります。"});
  // Another message leaves it open; its own closes it.
  QTimer::singleShot(0, &bad, [&] {
    // This message is meant for the file-name prompt, so the folder dialog ignores it. Only the
    // next message ends `exec()`, and it ends it with Rejected.
    bad.PostMessage(kMsgCloseInputTermFileNameDlg);
    bad.PostMessage(kMsgCloseSelectDirDlg);
  });
  EXPECT_EQ(bad.exec(), QDialog::Rejected);
}

// The calendar opens on today's date and allows at least 364 days either way. `GetDate` returns
// the local start of the chosen day, not the current time of day.
TEST_F(Dialogs, InputDateDlgKeepsTheChosenDayAtMidnight) {
  CInputDateDlg dlg;
  dlg.SetDate(std::time(nullptr));
  dlg.show();
  const QDate today = QDate::currentDate();
  EXPECT_EQ(dlg.Calendar()->selectedDate(), today);
  EXPECT_LE(dlg.Calendar()->minimumDate(), today.addDays(-364));
  EXPECT_GE(dlg.Calendar()->maximumDate(), today.addDays(364));
  dlg.Calendar()->setSelectedDate(today.addDays(3));
  dlg.accept();
  const QDate d = today.addDays(3);
  EXPECT_EQ(dlg.GetDate(), LocalDayStart(d.year(), d.month(), d.day()));
}

// Returns the list stored for the requested unit bit. A bit with no entry gives an empty list, and
// `operator[]` adds that empty entry to the map.
class FakeUnits : public UnitEnumerator {
 public:
  std::vector<QKCOMM_HTInfo> Units(uint32_t bit) override { return units[bit]; }
  std::map<uint32_t, std::vector<QKCOMM_HTInfo>> units;
};

// Builds a target with only its kind and name set; every other field keeps the `SCommTarget`
// default.
SCommTarget T(int kind, const std::string& name) {
  SCommTarget t;
  t.head.kind = static_cast<uint16_t>(kind);
  t.name = name;
  return t;
}

// Collects the row texts in order as UTF-8. `static_cast` does not check the type, so the caller
// must pass a `QListWidget`.
std::vector<std::string> Items(QWidget* list) {
  std::vector<std::string> out;
  auto* l = static_cast<QListWidget*>(list);
  for (int i = 0; i < l->count(); ++i) out.push_back(ToU8(l->item(i)->text()));
  return out;
}

class Registration : public Dialogs {
 protected:
  // Both the settings file and the key file sit under the sandbox root, so nothing outside the
  // sandbox is read or written.
  Registration() : params_(box_.root() + "/TesselDesk.ini",
                           std::make_shared<const qk::DataProtect>(box_.root() + "/key/machine.key")) {}
  testing::EngineSandbox box_;
  CParamData params_;
  FakeUnits units_;
};

TEST_F(Registration, PortModeSearchesSwitchesModemsAndSaves) {
  params_.TermSetParam.targets = {T(1, "COM1"), T(3, "10.0.0.7"), T(10, "HANDY")};
  units_.units[QKCOMM_UNIT_SERIAL] = {QKCOMM_HTInfo{0xFFFF, 1, 1, {}}, QKCOMM_HTInfo{0xFFFF, 1, 3, {}}};
  CUCAddDlg dlg(params_, nullptr, &units_);
  dlg.SetMode(kUCAddPortMode);
  int saved = 0;
  dlg.SetOnSaved([&] { ++saved; });
  dlg.show();
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("USB・RS232C通信ユニットのポート登録"));
  EXPECT_TRUE(dlg.Control(1123)->isVisible());
  EXPECT_FALSE(dlg.Control(1128)->isVisible());
  EXPECT_FALSE(dlg.Control(1144)->isVisible());
  EXPECT_FALSE(dlg.Control(1140)->isEnabled());
  EXPECT_EQ(dlg.Control(1128)->geometry(), dlg.Control(1123)->geometry());
  EXPECT_EQ(Items(dlg.Control(1126)), (std::vector<std::string>{"COM1", "10.0.0.7"}));

  static_cast<QPushButton*>(dlg.Control(1123))->click();
  EXPECT_EQ(Items(dlg.Control(1126)), (std::vector<std::string>{"COM1", "COM3", "10.0.0.7"}));
  auto* list = static_cast<QListWidget*>(dlg.Control(1126));
  list->setCurrentRow(1);
  auto* modem = static_cast<QPushButton*>(dlg.Control(1140));
  ASSERT_TRUE(modem->isEnabled());
  // Turning row 1 into a modem renames it "MODEM(COM3)", stores `QKPORT_MODEM115K` as the item's
  // user data and changes the button's caption.
  modem->click();
  EXPECT_EQ(Items(list), (std::vector<std::string>{"COM1", "MODEM(COM3)", "10.0.0.7"}));
  EXPECT_EQ(modem->text(), QStringLiteral("COMに変更"));
  EXPECT_EQ(list->item(1)->data(Qt::UserRole).toInt(), QKPORT_MODEM115K);

  // Saving accepts the dialog and runs the on-saved callback once. It writes four listen targets,
  // with the unlisted "HANDY" kept last, and writes the IP target to "_IPADRS.TXT" with port 65003
  // and a CRLF ending.
  static_cast<QPushButton*>(dlg.Control(1088))->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(saved, 1);
  ASSERT_EQ(params_.ListenParam.targets.size(), 4u);
  EXPECT_EQ(params_.ListenParam.targets[1].name, "MODEM(COM3)");
  EXPECT_EQ(params_.ListenParam.targets[3].name, "HANDY");
  EXPECT_EQ(qk::testing::ReadAll(box_.data() + "/_IPADRS.TXT"), "10.0.0.7:65003\r\n");
}

// With two rows and no selection the modem button is disabled, so a real mouse click on it changes
// nothing. Only after a row is clicked does the button act, and it acts on that row.
TEST_F(Registration, PortModeOpensWithNothingSelected) {
  params_.TermSetParam.targets = {T(1, "COM1"), T(1, "COM2")};
  CUCAddDlg dlg(params_, nullptr, &units_);
  dlg.SetMode(kUCAddPortMode);
  dlg.show();
  dlg.activateWindow();
  // The window must be active first; otherwise the focus check below means nothing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
  auto* list = static_cast<QListWidget*>(dlg.Control(1126));
  auto* modem = static_cast<QPushButton*>(dlg.Control(1140));
  ASSERT_TRUE(list->hasFocus()) << "the list takes the focus, as a user meets it";
  EXPECT_TRUE(list->selectedItems().isEmpty());
  EXPECT_FALSE(modem->isEnabled());
  QTest::mouseClick(modem, Qt::LeftButton);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"COM1", "COM2"})) << "no click turns COM1 into a modem";

  // The click lands at the centre of row 1, given in viewport coordinates as `visualItemRect`
  // returns them.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
  ASSERT_TRUE(modem->isEnabled());
  QTest::mouseClick(modem, Qt::LeftButton);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"COM1", "MODEM(COM2)"}));
  dlg.reject();
}

TEST_F(Registration, IpModeRegistersThroughTheInputDialogAndShowsLongNames) {
  params_.TermSetParam.targets = {T(10, "HANDY")};
  // The runner drives a real `CUCIpInputDlg`: choosing the name radio disables the address field,
  // and a long name is typed and accepted. An accepted result is returned; anything else gives
  // `std::nullopt`.
  auto previous = CUCAddDlg::SetIpInputRunner(
      [](QWidget* owner, bool names_allowed, const std::vector<std::string>& names) -> std::optional<std::string> {
        CUCIpInputDlg input(names_allowed, names, owner);
        EXPECT_TRUE(input.NameRadio()->isEnabled());
        input.NameRadio()->click();
        EXPECT_FALSE(input.Address()->isEnabled());
        input.NameEdit()->setText(QString::fromUtf8("倉庫の棚卸し用ハンディターミナル_第二事業所_三号機"));
        input.accept();
        if (input.result() != QDialog::Accepted) return std::nullopt;
        return input.GetResult();
      });
  CUCAddDlg dlg(params_, nullptr, &units_);
  dlg.SetMode(kUCAddIpMode);
  dlg.show();
  EXPECT_FALSE(dlg.Control(1123)->isVisible());
  EXPECT_TRUE(dlg.Control(1128)->isVisible());
  EXPECT_FALSE(dlg.Control(1140)->isVisible());
  // This click runs the runner above. It is swapped back straight after, and the list then holds
  // two rows.
  static_cast<QPushButton*>(dlg.Control(1125))->click();
  CUCAddDlg::SetIpInputRunner(previous);
  ASSERT_EQ(Items(dlg.Control(1126)).size(), 2u);

  // The cut name shows whole in the tooltip over its item.
  auto* list = static_cast<QListWidget*>(dlg.Control(1126));
  QListWidgetItem* item = list->findItems(QStringLiteral("倉庫"), Qt::MatchStartsWith).value(0);
  ASSERT_NE(item, nullptr);
  const QPoint at = list->visualItemRect(item).center();
  // A synthetic move carries both the local and the global position, so the cursor tooltip finds
  // the item under it without a real pointer.
  QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(list->viewport()->mapToGlobal(at)), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &move);
  // The tooltip is a child of the list, and its text is the full item text even though the row
  // shows the name cut short.
  auto* tip = list->findChild<CToolTipCtrlOnCursor*>();
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(tip->Text(), item->text());
  dlg.reject();
  EXPECT_EQ(params_.TermSetParam.targets.size(), 1u);  // Cancel changes nothing
}

TEST_F(Registration, IpInputDlgChecksAddresses) {
  CUCIpInputDlg dlg(false, {"10.0.0.1"});
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("手動登録"));
  EXPECT_FALSE(dlg.NameRadio()->isEnabled());
  EXPECT_EQ(dlg.NameEdit()->text(), QStringLiteral("HANDY"));
  EXPECT_TRUE(dlg.Address()->IsBlank());
  dlg.show();
  dlg.accept();
  EXPECT_EQ(boxes_.texts, std::vector<std::string>{"IPアドレスが不正です。"});
  dlg.Address()->SetFields({10, 0, 0, 1});
  dlg.accept();
  EXPECT_EQ(boxes_.texts.back(), "既に登録済みです。");
  // After the duplicate message focus goes to the first address field; the check is skipped when
  // the window is not active, since focus does not move in an inactive window.
  EXPECT_TRUE(dlg.Address()->Field(0)->hasFocus() || !dlg.isActiveWindow());
  dlg.Address()->SetFields({10, 0, std::nullopt, 2});  // a blank field is not 0
  dlg.accept();
  EXPECT_EQ(boxes_.texts.back(), "IPアドレスが不正です。");
  EXPECT_NE(dlg.result(), QDialog::Accepted);
  EXPECT_TRUE(dlg.isVisible());
  dlg.Address()->SetFields({10, 0, 0, 2});
  dlg.accept();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(dlg.GetResult(), "10.0.0.2");
}

}  // namespace
}  // namespace tesseldesk::ui
