// The manual communication page as a window (offscreen), in the main window
// with its view, over a scripted communication library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <fstream>

#include "tesseldesk/engine/tests/fake_comm.h"
#include "tesseldesk/ui/dialogs/command_dialogs.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"
#include "tesseldesk/ui/main_frame.h"
#include "tesseldesk/ui/manual_comm_page.h"
#include "tesseldesk/ui/message_pump_bridge.h"
#include "tesseldesk/ui/view_form.h"
#include "tesseldesk/ui/widgets/file_list_box.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/tests/qt_test_env.h"

namespace tesseldesk::ui {
namespace {

// visualItemRect is in viewport coordinates, so the click is sent to the viewport at the row's
// centre.
void ClickItem(CFileListBox* list, int row) {
  const QRect r = list->visualItemRect(list->item(row));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
}

TEST(ManualPageWidget, PlacesItsControlsConnectsSendsRenamesAndDisconnects) {
  TestApp();
  testing::ViewSandbox sandbox;
  tesseldesk::testing::ScopedFakeComm comm;
  MessagePumpBridge pump;
  // The PC folder holds one file, A.TXT. The fake terminal's drive 1 holds one file, "1:DATA.DAT".
  const std::string pc = sandbox.box.root() + "/pc/";
  ::mkdir(pc.c_str(), 0755);
  std::ofstream(pc + "A.TXT") << "a";
  comm.fake->drives[1] = {"1:DATA.DAT"};

  // The view takes the document and the frame, and the frame must know its view before
  // OnInitialUpdate. The callback builds each page number through the frame's form.
  CTesselDeskDoc doc(sandbox.SettingsPath());
  auto frame = std::make_unique<CMainFrame>(doc);
  auto view = std::make_unique<CTesselDeskView>(doc, *frame);
  frame->SetView(view.get());
  ASSERT_TRUE(
      view->OnInitialUpdate([&](int n) { return frame->Form()->CreatePage(n, *view, doc); }));
  auto* page = qobject_cast<CManualCommPage*>(frame->Form()->PageWidget(kPageManual));
  ASSERT_NE(page, nullptr);
  ASSERT_NE(page->Logic(), nullptr);
  EXPECT_EQ(page->TemplateId(), 133);

  const struct {
    int id;
    QRect at;
  } places[] = {
      {1051, {30, 60, 50, 20}},     {1060, {90, 60, 180, 20}},   {1053, {30, 95, 280, 295}},
      {1052, {45, 115, 250, 215}},  {1054, {45, 355, 195, 21}},  {1055, {245, 355, 46, 21}},
      {1065, {315, 150, 33, 32}},   {1056, {315, 185, 33, 32}},  {1057, {315, 229, 33, 32}},
      {1061, {370, 115, 250, 215}}, {1063, {370, 355, 250, 20}}, {1032, {660, 60, 112, 94}},
      {1029, {660, 165, 109, 30}},  {1008, {660, 165, 109, 30}}, {1146, {660, 205, 100, 30}},
      {1050, {690, 3, 85, 27}},     {1043, {30, 430, 720, 105}}};
  for (const auto& p : places) {
    ASSERT_NE(page->Control(p.id), nullptr) << p.id;
    EXPECT_EQ(page->Control(p.id)->geometry(), p.at) << p.id;
  }
  for (int id : {170, 171, 172, 173, 174}) EXPECT_FALSE(LoadBitmapResource(id).isNull()) << id;
  EXPECT_FALSE(static_cast<QPushButton*>(page->Control(1065))->icon().isNull());

  // The targets and receive folder are set after the pages exist; ShowPage then fills the page
  // from them, giving "COM1 (COM)" and six drive entries starting at "1: ".
  doc.Params().ManualParam.targets = {tesseldesk::testing::Target(QKPORT_COM, "COM1")};
  doc.Params().ManualParam.targets[0].head.port = 1;
  doc.Params().ManualParam.RecvDir = pc;
  view->ShowPage(kPageManual);
  frame->show();
  auto* combo = static_cast<QComboBox*>(page->Control(kMcTargetCombo));
  auto* drives = static_cast<QComboBox*>(page->Control(kMcDriveCombo));
  EXPECT_EQ(combo->currentText(), QStringLiteral("COM1 (COM)"));
  EXPECT_EQ(drives->count(), 6);
  EXPECT_TRUE(drives->currentText().startsWith(QStringLiteral("1: ")));
  CFileListBox* pc_list = page->List(McList::kPc);
  CFileListBox* term_list = page->List(McList::kTerm);
  ASSERT_EQ(pc_list->count(), 1);
  EXPECT_TRUE(page->Control(kMcDisconnectButton)->isHidden());
  EXPECT_FALSE(page->Control(kMcSendButton)->isEnabled());
  EXPECT_EQ(page->StatePictureId(), kPictureIdle);

  // Connecting runs asynchronously. The page is ready once the terminal's file is listed, the
  // picture shows communicating and sending is enabled.
  static_cast<CHoverBitmapButton*>(page->Control(kMcConnectButton))->click();
  ASSERT_TRUE(WaitUntil([&] {
    return term_list->count() == 1 && page->StatePictureId() == kPictureCommunicating &&
           page->Control(kMcSendButton)->isEnabled();
  }));
  // The drive prefix "1:" is shown as a root backslash.
  EXPECT_EQ(term_list->item(0)->text(), QStringLiteral("\\DATA.DAT"));
  EXPECT_TRUE(page->Control(kMcConnectButton)->isHidden());
  EXPECT_FALSE(page->Control(kMcDisconnectButton)->isHidden());
  EXPECT_FALSE(combo->isEnabled());
  // Drops are accepted only while connected; after the disconnect below they are refused.
  EXPECT_TRUE(page->acceptDrops());

  ClickItem(pc_list, 0);
  static_cast<QPushButton*>(page->Control(kMcSendButton))->click();
  ASSERT_TRUE(WaitUntil([&] {
    return comm.fake->Count("PutFile") == 1 && page->Control(kMcSendButton)->isEnabled();
  }));
  // The terminal is listed on connect and listed again after the PutFile.
  EXPECT_EQ(comm.fake->Ops({"PutFile", "FindFile"}),
            (std::vector<std::string>{"FindFile", "PutFile", "FindFile"}));  // listed again

  // A file dropped from the desktop goes to the folder the dialog names.
  const std::string dropped = sandbox.box.root() + "/D.TXT";
  std::ofstream(dropped) << "d";
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(U8(dropped))});
  QDragEnterEvent enter(QPoint(100, 200), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(page, &enter);
  EXPECT_TRUE(enter.isAccepted());
  // Dropping a file opens a CSelectDirDlg. Every 20 ms the timer looks for a visible one and
  // answers it with folder "IN", even while the drop event is still being handled.
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* dlg = page->findChild<CSelectDirDlg*>(); dlg && dlg->isVisible()) {
      dlg->FolderEdit()->setText(QStringLiteral("IN"));
      dlg->SendButton()->click();
    }
  });
  answer.start(20);
  QDropEvent drop(QPointF(100, 200), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(page, &drop);
  ASSERT_TRUE(WaitUntil([&] {
    return comm.fake->Count("PutFile") == 2 && page->Control(kMcSendButton)->isEnabled();
  }));
  answer.stop();
  // Only the dropped file's PutFile counts, and its target joins drive 1, folder IN and the file
  // name: "1:IN\D.TXT".
  int drops = 0;
  for (const auto& call : comm.fake->Calls()) {
    if (call.op == "PutFile" && call.a == dropped) {
      ++drops;
      EXPECT_EQ(call.b, "1:IN\\D.TXT");
    }
  }
  EXPECT_EQ(drops, 1);

  // F2 opens the editor over the entry without its root '\'; Enter renames.
  ClickItem(term_list, 0);
  // F2 on the selected terminal row opens the rename editor.
  QTest::keyClick(term_list, Qt::Key_F2);
  auto* editor = static_cast<QLineEdit*>(page->Control(kMcRenameEdit));
  ASSERT_TRUE(WaitUntil([&] { return editor->isVisible(); }));
  EXPECT_EQ(editor->text(), QStringLiteral("DATA.DAT"));
  // Exactly over the entry (the rows beside it stay visible) and tall
  // enough for its text.
  auto* terms = static_cast<QListWidget*>(page->Control(kMcTermList));
  const QRect row = terms->visualItemRect(terms->item(0));
  // The row's rectangle is mapped from the list's viewport to page coordinates, so the editor
  // covers only that entry.
  EXPECT_EQ(editor->geometry(), QRect(terms->viewport()->mapTo(page, row.topLeft()), row.size()));
  EXPECT_GE(editor->height(), editor->fontMetrics().height());
  editor->setText(QStringLiteral("NEW.DAT"));
  // Return commits the edit: a single RenameFile from "1:DATA.DAT" to "1:NEW.DAT", and the editor
  // is hidden.
  QTest::keyClick(editor, Qt::Key_Return);
  ASSERT_TRUE(
      WaitUntil([&] { return comm.fake->Count("RenameFile") == 1 && !editor->isVisible(); }));
  for (const auto& call : comm.fake->Calls()) {
    if (call.op == "RenameFile") {
      EXPECT_EQ(call.a + " " + call.b, "1:DATA.DAT 1:NEW.DAT");
    }
  }

  // After disconnecting, the page is idle again: the terminal list is empty, drops are refused and
  // the connect button is back.
  static_cast<CHoverBitmapButton*>(page->Control(kMcDisconnectButton))->click();
  ASSERT_TRUE(WaitUntil(
      [&] { return !page->Logic()->IsBusy() && page->StatePictureId() == kPictureIdle; }));
  EXPECT_EQ(term_list->count(), 0);
  EXPECT_FALSE(page->acceptDrops());
  EXPECT_FALSE(page->Control(kMcConnectButton)->isHidden());

  // The view is released before the frame it was built with.
  view.reset();
  frame.reset();
}

}  // namespace
}  // namespace tesseldesk::ui
