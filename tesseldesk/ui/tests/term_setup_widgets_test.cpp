// The terminal setup tab pages as windows (offscreen): controls at their
// places, what the controls hold reaching the controllers, the modified flag.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "tesseldesk/ui/dialogs/command_dialogs.h"
#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/logic/tests/term_setup_fakes.h"
#include "platform/tempfile.h"
#include "tesseldesk/engine/messages.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/term_param_dlg.h"
#include "tesseldesk/ui/term_sel_file_dlg.h"
#include "tesseldesk/ui/widgets/owner_draw_tab_ctrl.h"
#include "tesseldesk/ui/term_set_group_info_dlg.h"
#include "tesseldesk/ui/term_set_security_dlg.h"
#include "tesseldesk/ui/widgets/ip_address_ctrl.h"
#include "tesseldesk/ui/widgets/message_box.h"
#include "tesseldesk/ui/widgets/owner_draw_list_ctrl.h"
#include "tesseldesk/ui/widgets/tests/qt_test_env.h"

namespace tesseldesk::ui {
namespace {

using testing::FakeDocument;
using testing::Target;
using testing::ScopedPrompter;

// `SetUpTestSuite` makes the application once for the suite. Each test gets a fresh `FakeDocument`
// and prompter.
class TermSetupWidgets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApp(); }
  FakeDocument doc_;
  ScopedPrompter prompter_;
};

TEST_F(TermSetupWidgets, IpAddressControlFields) {
  CIpAddressCtrl ip;
  ip.resize(175, 20);
  // Field 3 accepts only 0 to 254.
  ip.SetFieldRange(3, 0, 254);
  QSignalSpy changed(&ip, &CIpAddressCtrl::fieldChanged);
  ip.show();
  ip.activateWindow();
  // The window must be active, or key clicks and focus moves between fields are not delivered.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&ip));
  ip.SetFieldFocus(0);
  // Field 0 then holds 192, and its third digit moves the focus to field 1.
  QTest::keyClicks(ip.Field(0), QStringLiteral("192"));  // a third digit moves on
  ASSERT_TRUE(ip.Field(1)->hasFocus());
  // After "16", the "." also moves on to the next field.
  QTest::keyClicks(ip.Field(1), QStringLiteral("16."));
  ASSERT_TRUE(ip.Field(2)->hasFocus());
  // "x" is dropped and "7" is kept. Field 3, never typed into, reads as `nullopt`.
  QTest::keyClicks(ip.Field(2), QStringLiteral("x7"));  // not a digit: refused
  using Fields = CIpAddressCtrl::Fields;
  EXPECT_EQ(ip.GetFields(), (Fields{192, 16, 7, std::nullopt}));
  EXPECT_GE(changed.count(), 3);
  // Text set directly is still held to the range: 255 reads back as 254.
  ip.Field(3)->setText(QStringLiteral("255"));
  EXPECT_EQ(ip.GetFields()[3], 254) << "held to the field's range";
  // 300 does not fit a field, so field 1 comes back blank rather than clipped.
  ip.SetFields({10, 300, std::nullopt, 4});
  EXPECT_EQ(ip.GetFields(), (Fields{10, std::nullopt, std::nullopt, 4}));
  ip.ClearAddress();
  EXPECT_TRUE(ip.IsBlank());
}

TEST_F(TermSetupWidgets, GroupPageRoundTripAndModifiedFlag) {
  auto& p = doc_.param;
  p.SSID = "AP-1";
  p.HostIP = "10.0.0.1";
  p.HostSubnet = "255.255.255.0";
  p.HostGateway = "10.0.0.254";
  p.TermIP = "10.0.0.9";
  p.targets = {Target(1, "COM1", 0), Target(3, "10.0.0.200", 1)};
  CTermSetGroupInfoDlg page(doc_);
  page.resize(611, 313);
  // `Load` fills the controls before the page is shown, and it must not set the modified flag.
  page.Controller().Load();
  page.show();
  EXPECT_EQ(FindControl(&page, kIdcHostIp)->geometry(), QRect(120, 150, 175, 20));
  EXPECT_EQ(FindControl(&page, kIdcTargetCombo)->geometry(), QRect(120, 270, 175, 20));
  EXPECT_EQ(FindControl<QLineEdit>(&page, kIdcSsid)->maxLength(), 32);
  auto* combo = FindControl<QComboBox>(&page, kIdcTargetCombo);
  EXPECT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->currentText(), QStringLiteral("10.0.0.200 (LAN)"));
  EXPECT_FALSE(doc_.modified) << "loading does not modify";

  // A single typed key sets the flag and appends to the loaded SSID, giving "AP-1X".
  QTest::keyClicks(FindControl<QLineEdit>(&page, kIdcSsid), QStringLiteral("X"));
  EXPECT_TRUE(doc_.modified);
  EXPECT_TRUE(page.Controller().Validate());
  combo->setCurrentIndex(0);
  // `Store` writes the controls back. Choosing combo index 0 moves `Select` to the first target
  // and clears it on the second.
  page.Controller().Store();
  EXPECT_EQ(p.SSID, "AP-1X");
  EXPECT_EQ(p.HostGateway, "10.0.0.254");
  EXPECT_EQ(p.targets[0].Select, 1);
  EXPECT_EQ(p.targets[1].Select, 0);

  FindControl<CIpAddressCtrl>(&page, kIdcSubnet)->SetFields({255, 0, 255, 0});
  EXPECT_FALSE(page.Controller().Validate());
  EXPECT_EQ(prompter_.Take(), UiText(7049));
}

TEST_F(TermSetupWidgets, SecurityPageFollowsTheAuthentication) {
  // Only key 1 has a size. The key number loads as 2.
  doc_.param.WEP_KeySize = {5, 0, 0, 0};
  doc_.param.WEP_Key[0] = "abcde";
  doc_.param.WEP_KeyNo = 2;
  CTermSetSecurityDlg page(doc_);
  page.resize(611, 313);
  page.Controller().Load();
  page.show();
  auto visible = [&](int id) { return FindControl(&page, id)->isVisibleTo(&page); };
  auto enabled = [&](int id) { return FindControl(&page, id)->isEnabled(); };
  EXPECT_TRUE(FindControl<QRadioButton>(&page, 1155)->isChecked());
  EXPECT_FALSE(FindControl<QRadioButton>(&page, 1147)->isChecked());
  EXPECT_TRUE(visible(kIdcWepKey) && enabled(kIdcWepKey));
  // The row at `kIdcWepKey + 4` shows but stays disabled because its key size is 0.
  EXPECT_TRUE(visible(kIdcWepKey + 4) && !enabled(kIdcWepKey + 4)) << "key 2 has no size";
  EXPECT_FALSE(visible(kIdcPsk));
  FindControl<QRadioButton>(&page, 1151)->click();
  EXPECT_TRUE(doc_.modified);
  doc_.modified = false;

  auto* authority = FindControl<QComboBox>(&page, kIdcAuthority);
  // `setCurrentIndex` alone does not emit `activated`, which Qt sends only for user choices. It is
  // emitted by hand to act as the operator.
  authority->setCurrentIndex(kAuthWpaTls);
  emit authority->activated(kAuthWpaTls);
  EXPECT_TRUE(doc_.modified);
  // WPA-TLS shows the certificate and user fields and hides the WEP, PSK and password fields.
  for (int id : {kIdcEncrypt, kIdcUserId, kIdcRootCert, kIdcClientCert, kIdcSecretKey, kIdcBrowseSecretKey})
    EXPECT_TRUE(visible(id)) << id;
  for (int id : {kIdcWepKey, kIdcPsk, kIdcPassword}) EXPECT_FALSE(visible(id)) << id;

  // The TLS fields are empty, so `Validate` refuses with text 7086.
  EXPECT_FALSE(page.Controller().Validate());
  EXPECT_EQ(prompter_.Take(), UiText(7086));
  // `Store` still runs. The key number comes back as 1, not the loaded 2, and key 0 keeps its
  // text.
  page.Controller().Store();
  EXPECT_EQ(doc_.param.Authority, kAuthWpaTls);
  EXPECT_EQ(doc_.param.WEP_KeyNo, 1);
  EXPECT_EQ(doc_.param.WEP_Key[0], "abcde");
}

TEST_F(TermSetupWidgets, StoredSecretsAreEditedInPlace) {
  const std::string key26 = "00112233445566778899aabbcc";
  struct {
    int authority, id;
    QList<Qt::Key> keys;  // typed after moving to the end
    std::string before, after;
  } cases[] = {
      {kAuthWep, kIdcWepKey, {Qt::Key_Backspace, Qt::Key_9}, key26, key26.substr(0, 25) + "9"},
      {kAuthWep, kIdcWepKey + 2 * kWepRowStep, {Qt::Key_9}, "abcd", "abcd9"},
      {kAuthWpaPsk, kIdcPsk, {Qt::Key_9}, "secret-psk", "secret-psk9"},
      {kAuthWpaPeap, kIdcPassword, {Qt::Key_9}, "pass", "pass9"},
  };
  auto& p = doc_.param;
  // Key 1 has size 13 with input mode 1 and holds 26 characters. Key 3 has size 5 and holds
  // "abcd".
  p.WEP_KeySize = {13, 0, 5, 0};
  p.WEP_KeyInpMode = {1, 0, 0, 0};
  CTermSetSecurityDlg page(doc_);
  page.resize(611, 313);
  // The page must be active, because the masking follows focus changes.
  page.show();
  page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Each case resets the parameters and reloads, so no case sees another's edits.
    p.Authority = c.authority;
    p.WEP_Key = {key26, "", "abcd", ""};
    p.PSK = "secret-psk";
    p.Password = "pass";
    page.Controller().Load();
    doc_.modified = false;
    auto* edit = FindControl<QLineEdit>(&page, c.id);
    ASSERT_TRUE(edit->isVisible() && edit->isEnabled());
    // The text stays masked until the field has focus. Focus arrives through events, hence the
    // wait.
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password) << "masked without the focus";
    edit->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return edit->hasFocus(); }));
    EXPECT_EQ(edit->echoMode(), QLineEdit::Normal) << "shown while edited";
    // `End` places the cursor after the stored text, so the keys edit it in place. For key 1,
    // Backspace and then 9 replaces the 26th character.
    QTest::keyClick(edit, Qt::Key_End);
    for (Qt::Key k : c.keys) QTest::keyClick(edit, k);
    EXPECT_EQ(edit->text().toStdString(), c.after) << "the stored text stays editable";
    EXPECT_TRUE(doc_.modified);
    page.Controller().Store();
    // The WEP row index comes from the id. For example, `kIdcWepKey + 2 * kWepRowStep` gives index
    // 2, whose stored text "abcd" becomes "abcd9".
    const std::string stored = c.id == kIdcPsk        ? p.PSK
                               : c.id == kIdcPassword ? p.Password
                                                      : p.WEP_Key[(c.id - kIdcWepKey) / kWepRowStep];
    EXPECT_EQ(stored, c.after);
    // Moving the focus away masks the field again.
    FindControl(&page, kIdcAuthority)->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !edit->hasFocus(); }));
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
  }
}

TEST_F(TermSetupWidgets, FilePageListAndCommandDialog) {
  CFileCmd send;
  send.code = kCmdSend;
  send.RemoteFileName = "1:\\A.DAT";
  send.LocalFileName = "/data/a.dat";
  doc_.param.commands = {send};
  doc_.param.SendDir = "/data";
  CTermSelFileDlg page(doc_);
  page.resize(611, 313);
  page.Controller().Load();
  page.show();
  COwnerDrawListCtrl* list = page.List();
  EXPECT_EQ(list->headerItem()->text(1), QStringLiteral("端末のファイル名"));
  EXPECT_EQ(list->columnWidth(1), 160);
  ASSERT_EQ(list->GetItemCount(), 1);
  EXPECT_EQ(list->GetItemText(0, 0), QStringLiteral("送信 "));
  // The send folder "/data" is shown with a trailing slash.
  EXPECT_EQ(FindControl<QLineEdit>(&page, kIdcSendFolder)->text(), QStringLiteral("/data/"));

  // Add opens the transfer-command input dialog; cancelled, it adds nothing.
  QString opened_dialog;
  // A zero timer fires inside the modal loop that `click` starts. It records the dialog's object
  // name and cancels it.
  QTimer::singleShot(0, [&] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      opened_dialog = modal->objectName();
      static_cast<QDialog*>(modal)->reject();
    }
  });
  FindControl<QPushButton>(&page, kIdcAddCommand)->click();
  EXPECT_EQ(opened_dialog, QStringLiteral("144"));
  EXPECT_EQ(list->GetItemCount(), 1);
  int opened = 0;
  // The replacement editor fills in a delete command and returns true, standing in for an accepted
  // dialog. It also counts how often it is opened.
  page.SetCommandEditor([&](QWidget*, CFileCmd* cmd, const CommandDialogFolders&) {
    ++opened;
    cmd->code = kCmdDelete;
    cmd->RemoteFileName = "1:\\B.DAT";
    return true;
  });
  FindControl<QPushButton>(&page, kIdcAddCommand)->click();
  ASSERT_EQ(list->GetItemCount(), 2);
  EXPECT_EQ(list->GetItemText(1, 0), QStringLiteral("削除 "));
  list->setCurrentItem(list->topLevelItem(0));
  // A double-click opens the same editor for row 0, so `opened` reaches 2 and row 0 takes the new
  // remote name.
  emit list->itemDoubleClicked(list->topLevelItem(0), 0);  // edits the row
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(list->GetItemText(0, 1), QStringLiteral("1:\\B.DAT"));
  // Down moves the selected row one place, so the selection follows it to row 1.
  FindControl<QPushButton>(&page, kIdcCommandDown)->click();
  EXPECT_EQ(list->currentItem(), list->topLevelItem(1));
  EXPECT_TRUE(doc_.modified);
}

TEST_F(TermSetupWidgets, CommandDialogBrowsesInTheSendFolder) {
  qk::ScopedTempDir dir("files");
  // The send folder ends in "/", and the chooser must be offered it exactly as stored.
  doc_.param.SendDir = dir.path() + "/send/";
  CTermSelFileDlg page(doc_);
  page.Controller().Load();
  page.show();
  std::vector<QString> boxes;
  // Any message box is recorded and answered OK. The previous handler is restored after the click.
  auto previous_boxes = SetMessageBoxHandler([&](QWidget*, const QString& text, unsigned) {
    boxes.push_back(text);
    return IDOK;
  });
  std::string offered;
  auto previous_chooser = SetCommandFileChooser([&](QWidget*, const std::string& folder) {
    offered = folder;
    return std::optional<std::string>(folder + "sub/A.DAT");
  });
  // In the command dialog Add opens: "...", then OK (Cancel when it stays).
  QTimer::singleShot(0, [] {
    auto* dlg = qobject_cast<CInputFileNameDlg*>(QApplication::activeModalWidget());
    if (!dlg) return;
    static_cast<QPushButton*>(dlg->Control(1118))->click();
    dlg->accept();
    if (dlg->isVisible()) dlg->reject();
  });
  FindControl<QPushButton>(&page, kIdcAddCommand)->click();
  SetCommandFileChooser(previous_chooser);
  SetMessageBoxHandler(previous_boxes);
  EXPECT_EQ(offered, dir.path() + "/send/");
  EXPECT_TRUE(boxes.empty()) << boxes.front().toStdString();
  ASSERT_EQ(page.Controller().Commands().size(), 1u);
  // The local name is kept relative to the send folder.
  EXPECT_EQ(page.Controller().Commands()[0].LocalFileName, "sub/A.DAT");
  const std::string remote = page.Controller().Commands()[0].RemoteFileName;
  ASSERT_NE(remote.find('\\'), std::string::npos) << remote;
  // The part after the first backslash follows the chosen file, with "/" turned into "\\". What
  // comes before the backslash is not checked.
  EXPECT_EQ(remote.substr(remote.find('\\')), "\\sub\\A.DAT") << "named after the file";
}

TEST_F(TermSetupWidgets, TermParamPageTabsButtonsAndStates) {
  qk::ScopedTempDir dir("page");
  CTesselDeskDoc doc(dir.path() + "/TesselDesk.ini");
  doc.Params().TermSetParam.SSID = "AP";
  CTermParamDlg page(doc, nullptr);
  page.resize(786, 557);
  // `Reload` pushes the document's values into every tab, so the group tab shows "AP".
  page.Controller().Reload();
  page.show();
  EXPECT_EQ(FindControl(&page, kIdcTermTabs)->geometry(), QRect(30, 50, 615, 340));
  EXPECT_EQ(page.GroupPage()->geometry(), QRect(2, 25, 611, 313));
  EXPECT_EQ(FindControl(&page, kIdcStart)->geometry(), QRect(660, 165, 109, 30));
  EXPECT_EQ(FindControl(&page, 1043)->geometry(), QRect(30, 430, 720, 105));
  EXPECT_EQ(FindControl<QLineEdit>(page.GroupPage(), kIdcSsid)->text(), QStringLiteral("AP"));

  // Tab 0 shown and enabled, the others hidden and disabled; the operator's
  // tab switch follows.
  auto shown = [&](QWidget* w) { return w->isVisibleTo(&page) && w->isEnabled(); };
  EXPECT_TRUE(shown(page.GroupPage()));
  EXPECT_FALSE(shown(page.SecurityPage()) || shown(page.FilePage()));
  // Right arrow on the tab control selects tab 1, showing and enabling its page and hiding the
  // group page.
  QTest::keyClick(page.Tabs(), Qt::Key_Right);
  EXPECT_EQ(page.Tabs()->GetCurSel(), 1);
  EXPECT_TRUE(shown(page.SecurityPage()));
  EXPECT_FALSE(shown(page.GroupPage()));

  QWidget* start = FindControl(&page, kIdcStart);
  QWidget* stop = FindControl(&page, kIdcStop);
  EXPECT_TRUE(start->isVisibleTo(&page) && !stop->isVisibleTo(&page));
  // Starting swaps the start button for an enabled stop button. Idle swaps them back.
  page.Controller().OnCommState(kCommStateStarting);
  EXPECT_TRUE(!start->isVisibleTo(&page) && stop->isVisibleTo(&page) && stop->isEnabled());
  page.Controller().OnCommState(kCommStateIdle);
  EXPECT_TRUE(start->isVisibleTo(&page) && start->isEnabled() && !stop->isVisibleTo(&page));
  EXPECT_FALSE(FindControl<QLabel>(&page, kIdcStatePicture)->pixmap().isNull());
}

// A value refused on a tab that is not shown: that tab comes to the front
// before the message, and the focus goes to the field.
TEST_F(TermSetupWidgets, ARefusedValueBringsItsTabAndFocusesTheField) {
  qk::ScopedTempDir dir("page");
  CTesselDeskDoc doc(dir.path() + "/TesselDesk.ini");
  CTermParamDlg page(doc, nullptr);
  page.resize(786, 557);
  page.Controller().Reload();
  page.show();
  page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  auto* ssid = FindControl<QLineEdit>(page.GroupPage(), kIdcSsid);
  // The empty SSID will be refused, but its tab is hidden by selecting tab 1 first.
  ssid->clear();
  page.SelectTab(1);
  ASSERT_FALSE(page.GroupPage()->isVisibleTo(&page));
  int tab_at_message = -1;
  // The hook records which tab is current when the message is asked, showing the switch happens
  // before the message.
  prompter_.prompter->on_ask = [&] { tab_at_message = page.Tabs()->GetCurSel(); };

  EXPECT_EQ(page.Controller().Validate(), 0);
  EXPECT_EQ(tab_at_message, 0);
  EXPECT_EQ(page.Tabs()->GetCurSel(), 0);
  EXPECT_TRUE(page.GroupPage()->isVisibleTo(&page) && page.GroupPage()->isEnabled());
  // The focus arrives through window events, so it is polled.
  EXPECT_TRUE(QTest::qWaitFor([&] { return ssid->hasFocus(); }));
}

}  // namespace
}  // namespace tesseldesk::ui
