// Shows TesselDesk's main window with each of its pages, the window toolkit
// and the small dialogs one by one and saves a PNG of each into a folder,
// for people to look at. Run through
// scripts/screenshots (Xvfb with a window manager); with the offscreen
// platform it saves the windows without frames.
//   TesselDeskScreenshots --out <folder> --work <scratch folder>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/string_table.h"
#include "platform/thread_queue.h"
#include "tesseldesk/engine/comm_library.h"
#include "tesseldesk/engine/comm_log.h"
#include "tesseldesk/engine/engine_strings.h"
#include "tesseldesk/engine/folders.h"
#include "tesseldesk/engine/param_data.h"
#include "tesseldesk/ui/auto_comm_dlg.h"
#include "tesseldesk/ui/dialogs/barcode_print_dlg.h"
#include "tesseldesk/ui/dialogs/command_dialogs.h"
#include "tesseldesk/ui/dialogs/target_registration_dialogs.h"
#include "tesseldesk/ui/launcher_dlg.h"
#include "tesseldesk/ui/listen_comm_page.h"
#include "tesseldesk/ui/log_view_dlg.h"
#include "tesseldesk/ui/logic/colorref.h"
#include "tesseldesk/ui/logic/font_faces.h"
#include "tesseldesk/ui/logic/tessel_desk_doc.h"
#include "tesseldesk/ui/logic/tessel_desk_view.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/main_frame.h"
#include "tesseldesk/ui/manual_comm_page.h"
#include "tesseldesk/ui/message_pump_bridge.h"
#include "tesseldesk/ui/term_param_dlg.h"
#include "tesseldesk/ui/term_sel_file_dlg.h"
#include "tesseldesk/ui/term_set_group_info_dlg.h"
#include "tesseldesk/ui/term_set_security_dlg.h"
#include "tesseldesk/ui/uc_search_dlg.h"
#include "tesseldesk/ui/view_pages.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"
#include "tesseldesk/ui/widgets/edits.h"
#include "tesseldesk/ui/widgets/file_dialogs.h"
#include "tesseldesk/ui/widgets/file_list_box.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"
#include "tesseldesk/ui/widgets/ip_address_ctrl.h"
#include "tesseldesk/ui/widgets/message_box.h"
#include "tesseldesk/ui/widgets/owner_draw_list_ctrl.h"
#include "tesseldesk/ui/widgets/owner_draw_tab_ctrl.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/small_dialogs.h"
#include "tesseldesk/ui/widgets/styled_static.h"
#include "tesseldesk/ui/widgets/tooltip_on_cursor.h"

using namespace tesseldesk::ui;

namespace {

// Output folder, taken from --out in main. Save joins each picture's name onto it. When it is
// empty, main prints the usage and stops before any window is built.
QString g_out;
// Counts shots that came back the wrong size, PNGs that could not be written, and steps that could
// not build their window. The run goes on after a failure and main turns a non-zero count into
// exit status 1.
int g_failures = 0;

// Runs the current thread's ThreadQueue and Qt's event loop in turns until at least `ms`
// milliseconds have passed. Each Qt pass takes at most 20 ms, so the default 400 ms gives both
// kinds of pending work many turns before a picture is taken.
void Settle(int ms = 400) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    // Work posted to this thread's ThreadQueue runs here, in every slice next to Qt's own events,
    // so neither kind waits for the other.
    qk::ThreadQueue::Current().PumpPending();
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

// Saves the window with its frame when a window system draws one.
void Save(QWidget* w, const QString& name, QRect extra = {}) {
  // Runs even when the window is already on the screen, so layout and the first paint are done
  // before the checks below.
  Settle();
  // A loaded machine maps and frames windows late: wait (bounded) until the
  // window is on the screen in its size.
  QElapsedTimer waited;
  waited.start();
  // Needs a native window that is exposed and a frame larger than 1 x 1. It re-checks every 100 ms
  // for at most 30 s. After that it goes on and takes the picture anyway.
  while (!(w->windowHandle() && w->windowHandle()->isExposed() && w->frameGeometry().width() > 1 &&
           w->frameGeometry().height() > 1) &&
         waited.elapsed() < 30000)
    Settle(100);
  // With a window manager, also until it has put its frame around the window
  // (the title bar belongs in the picture).
  const bool framed_kind = w->isWindow() && !(w->windowFlags() & Qt::FramelessWindowHint) &&
                           w->windowType() != Qt::Popup && w->windowType() != Qt::ToolTip;
  // Restarts the same timer, so the wait for the frame has a bound of its own (5 s).
  waited.restart();
  // Only under xcb can a window manager add a frame, which shows as frameGeometry differing from
  // geometry. Popups, tooltips and frameless windows never get one, so framed_kind lets them skip
  // this wait. Under offscreen the loop does not run at all.
  while (framed_kind && QGuiApplication::platformName() == QLatin1String("xcb") &&
         w->frameGeometry() == w->geometry() && waited.elapsed() < 5000)
    Settle(100);
  QPixmap shot;
  // Under xcb the picture is cut from the screen, so the title bar and anything inside `extra` (a
  // tooltip or menu in a window of its own) are in it. Elsewhere grab() paints only the widget.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    QRect r = w->frameGeometry();
    // Example: a frame at 100,100 of 300 x 200 united with a tip at 350,250 of 120 x 20 gives
    // 100,100 to 469,299, which is 370 x 200.
    if (!extra.isNull()) r = r.united(extra);
    // The server now and then hands back less than asked for (a window
    // being reconfigured): taken again, a bounded number of times.
    for (int attempt = 0; attempt < 25; ++attempt) {
      // Window 0 grabs that area of the whole screen, so whatever is shown there is captured, not
      // just `w`.
      shot = w->screen()->grabWindow(0, r.x(), r.y(), r.width(), r.height());
      // A full-size pixmap is the only success test. A window being reconfigured can hand back a
      // smaller one.
      if (shot.size() == r.size()) break;
      Settle(200);
      // Read again because the window may have moved or resized while events were being handled.
      r = w->frameGeometry();
      if (!extra.isNull()) r = r.united(extra);
    }
    // After 25 attempts a short picture counts as a failure, but it is still written below.
    if (shot.size() != r.size()) {
      std::fprintf(stderr, "%s: took %dx%d of %dx%d\n", qPrintable(name), shot.width(),
                   shot.height(), r.width(), r.height());
      ++g_failures;
    }
  } else {
    shot = w->grab();
  }
  QString path = QDir(g_out).filePath(name + QStringLiteral(".png"));
  if (!shot.save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    ++g_failures;
  } else {
    // Each saved path goes to stdout, one per line, so the caller gets a list of the pictures.
    std::printf("%s\n", qPrintable(path));
  }
}

// Fixed settings for CDetailDialog. Loading gives four flags set to 1 and the rest at their
// defaults. StoreAndSave reports success without writing, so the dialog never touches a settings
// file.
class Store : public IDetailSettingsStore {
 public:
  DetailSettings LoadDetail() override {
    DetailSettings s;
    s.adjust_time = 1;
    s.prev_multi_inst = 1;
    s.task_tray_icon = 1;
    s.confirm_delete = 1;
    return s;
  }
  bool StoreAndSave(const DetailSettings&) override { return true; }
};

// A status label gets size 16, not bold, on white inside a rectangle. A caption gets size 9, bold,
// on the page colour with no border. The parent owns the new widget.
CStyledStatic* Label(QWidget* parent, const QString& text, QRect at, bool status) {
  auto* s = new CStyledStatic(parent);
  s->setGeometry(at);
  s->SetFontName(GetUIFontName());
  s->SetFontSize(status ? 16 : 9);
  s->SetBold(!status);
  s->SetTextColor(kBlack);
  s->SetBkColor(status ? kWhite : kPageColor);
  s->SetBorderStyle(status ? CStyledStatic::kRectangle : CStyledStatic::kNoBorder);
  s->setText(text);
  return s;
}

// The parent owns the new button. The bitmap is set before the geometry.
CHoverBitmapButton* Button(QWidget* parent, int id, QRect at) {
  auto* b = new CHoverBitmapButton(parent);
  b->SetBitmap(id, true);
  b->setGeometry(at);
  return b;
}

// Delivers a synthetic enter event at local 4,4 straight to the widget. A widget that changes its
// look on entering can then be shot in that state while the real pointer stays where it is.
void Hover(QWidget* w) {
  QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(w->mapToGlobal(QPoint(4, 4))));
  QApplication::sendEvent(w, &enter);
}

// Declared here because MainWindow calls it while its frame, view and document are still alive; it
// is defined further down.
void AutomaticPageStates(CTesselDeskView& view, CMainFrame& frame, CTesselDeskDoc& doc);

// The main window as the program builds it (settings and log in the
// folders the environment names), once per page: "frame" with the launcher,
// then "page_<n>_<name>" for the others. A page added to the page table
// (view_pages.cpp) appears here by itself.
void MainWindow() {
  // Set before the document below is built, so the document reads its settings from the default
  // path.
  tesseldesk::SetProfilePath(tesseldesk::DefaultSettingsPath());
  auto log = std::make_shared<tesseldesk::CCommLog>();
  log->Open(tesseldesk::GetAppFolder() + tesseldesk::kCommLogFileName);
  // Installed for the whole run of the window. It is taken out only after the inner block has
  // destroyed the view, frame and document.
  tesseldesk::InstallCommLog(log);
  // Created before the block and destroyed after it, so it outlives the document, frame and view.
  MessagePumpBridge pump;
  {
    // Declaration order matters here: the frame and view keep references to the document, and the
    // view to the frame, and they are destroyed in reverse order.
    CTesselDeskDoc doc;
    CMainFrame frame(doc);
    CTesselDeskView view(doc, frame);
    // Must come before OnInitialUpdate, whose page factory reaches pages through frame.Form().
    frame.SetView(&view);
    if (!view.OnInitialUpdate([&](int n) { return frame.Form()->CreatePage(n, view, doc); })) {
      std::fprintf(stderr, "the view could not start\n");
      ++g_failures;
      return;
    }
    frame.show();
    Save(&frame, QStringLiteral("frame"));
    // Starts at 1 because the "frame" picture already shows the starting page.
    for (int n = 1; n < kPageCount; ++n) {
      view.ShowPage(n);
      // Example: n = 3 gives "page_3_" followed by the name that PageInfo(3) holds.
      Save(&frame, QStringLiteral("page_%1_%2").arg(n).arg(QString::fromUtf8(PageInfo(n).name)));
    }
    // Runs while the view lives. Afterwards the starting page is shown again and OnDestroy runs
    // before the destructors.
    AutomaticPageStates(view, frame, doc);
    view.ShowPage(kPageLauncher);
    view.OnDestroy();
  }
  tesseldesk::InstallCommLog(nullptr);
}

// A page of the size of TesselDesk's pages built from the toolkit.
void ToolkitPage(const QString& work) {
  // 786 x 557 matches the page size the artwork tool draws its backgrounds at.
  CColorFormView view(101);
  view.setWindowTitle(QString::fromStdString(ApplicationTitle()) + QStringLiteral(" — toolkit"));
  view.setFixedSize(786, 557);
  // A child of the view, which owns it, like every widget created below on `page`.
  auto* page = new CColoringDialog(135, &view);
  page->SetColor(kPageColor);
  page->setGeometry(0, 0, 786, 557);

  Label(page, QStringLiteral("現在の状況"), QRect(30, 12, 184, 18), false);
  Label(page, QStringLiteral("通信していません\nソケット接続 待ち受け中(10000)"), QRect(30, 33, 418, 66), true);
  auto* running = Label(page, QStringLiteral("通信中"), QRect(30, 104, 418, 40), true);
  // Recoloured after Label has already set the white status background.
  running->SetBkColor(kRunningColor);

  // Frames of one strip: normal, pressed, disabled, hovering.
  Button(page, 157, QRect(470, 12, 109, 66));
  // Four copies of strip 157, one for each frame. The disabled one is set now. The pressed and
  // hovering ones get their events only after show (927–930).
  auto* pressed = Button(page, 157, QRect(585, 12, 109, 66));
  auto* disabled = Button(page, 157, QRect(470, 84, 109, 66));
  disabled->setEnabled(false);
  auto* hover = Button(page, 157, QRect(585, 84, 109, 66));
  Button(page, 163, QRect(690, 160, 85, 27));
  Button(page, 156, QRect(700, 12, 70, 33));
  Button(page, 159, QRect(470, 156, 109, 66));
  Button(page, 164, QRect(585, 192, 109, 30));
  Button(page, 160, QRect(660, 509, 109, 30));

  // Three tabs with the third one current. The panel below sits at 2,25 inside the 420 x 230
  // control, under the tab row.
  auto* tabs = new COwnerDrawTabCtrl(page);
  tabs->back_color = kPageColor;
  tabs->setGeometry(30, 150, 420, 230);
  tabs->InsertItem(0, QStringLiteral("通信開始時刻の設定"));
  tabs->InsertItem(1, QStringLiteral("接続先の設定"));
  tabs->InsertItem(2, QStringLiteral("通信内容の設定"));
  tabs->SetCurSel(2);
  auto* sub = new CColoringDialog(138, tabs);
  sub->SetColor(kPageColor);
  sub->setGeometry(2, 25, 416, 203);
  auto* list = new COwnerDrawListCtrl(sub);
  list->setGeometry(9, 8, 398, 150);
  // Column widths 40 + 90 + 150 + 110 = 390 fit inside the list's 398 pixels.
  list->InsertColumn(0, QStringLiteral("No"), COwnerDrawListCtrl::kRight, 40);
  list->InsertColumn(1, QStringLiteral("コマンド"), COwnerDrawListCtrl::kLeft, 90);
  list->InsertColumn(2, QStringLiteral("PCファイル名"), COwnerDrawListCtrl::kLeft, 150);
  list->InsertColumn(3, QStringLiteral("端末ファイル名"), COwnerDrawListCtrl::kLeft, 110);
  const char* rows[][4] = {{"1", "送信", "/home/operator/送信データ/マスタファイル一覧.txt", "1:\\MASTER.TXT"},
                           {"2", "受信", "/home/operator/受信", "2:\\DATA.TXT"},
                           {"3", "ログファイル受信", "/home/operator/ログ", "3:"}};
  // InsertItem creates each row with its first column. The other three columns are filled through
  // SetItemText.
  for (int r = 0; r < 3; ++r) {
    list->InsertItem(r, QString::fromUtf8(rows[r][0]));
    for (int c = 1; c < 4; ++c) list->SetItemText(r, c, QString::fromUtf8(rows[r][c]));
  }
  // The second row is selected so the selection colours appear. Focus is given at 931, after show.
  list->setCurrentItem(list->topLevelItem(1));

  auto* files = new CFileListBox(page);
  files->setGeometry(470, 240, 250, 140);
  // Lists the four files main wrote into work/files.
  files->AddFiles(work + QStringLiteral("/files/*.*"));
  auto* folder = new CNotifyEdit(page);
  folder->setGeometry(470, 385, 250, 21);
  folder->setText(work + QStringLiteral("/files/"));
  auto* key = new CHexKeyEdit(page);
  key->SetModeAndSize(kKeyHex, kKeyLong);
  key->setGeometry(30, 386, 200, 21);
  key->setText(QStringLiteral("0123456789abcdef0123456789"));

  auto* title = new CStyledStatic(page);
  title->setGeometry(30, 414, 160, 18);
  title->SetFontName(GetFixedFontName());
  title->SetFontSize(12);
  title->SetBold(true);
  title->SetBkColor(kPageColor);
  title->setText(QStringLiteral("説明"));
  // One pixel larger than the edit on every side (29,435 622 x 107 against 30,436 620 x 105). The
  // edit's own frame is switched off, so this static draws the border.
  auto* frame = new CStyledStatic(page);
  frame->setGeometry(29, 435, 622, 107);
  frame->SetBorderStyle(CStyledStatic::kRectangle);
  frame->SetBkColor(kWhite);
  auto* explain = new CColorMultiEdit(page);
  explain->setGeometry(30, 436, 620, 105);
  explain->setFrameShape(QFrame::NoFrame);
  explain->setReadOnly(true);
  explain->setPlainText(
      QStringLiteral("設定した時刻になると、指定した接続先と自動で通信を行います。\n"
                     "通信内容には、送信・受信・削除などのコマンドを最大32件まで登録できます。"));

  view.show();
  Settle();
  // Both events come after show and Settle, because mapToGlobal gives screen positions only for
  // mapped widgets.
  Hover(hover);
  // A press with no release, so the button stays in its pressed frame for the picture.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(pressed->mapToGlobal(QPoint(5, 5))),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(pressed, &press);
  list->setFocus();
  Save(&view, QStringLiteral("toolkit"));
}

// Each block ends before the next begins, so only one of these dialogs is on the screen at a time.
void Dialogs(const QString& work) {
  Store store;
  {
    CDetailDialog dlg(store);
    dlg.show();
    Save(&dlg, QStringLiteral("detail_dialog"));
  }
  {
    // Show returns the dialog. It is closed only after the picture.
    auto* dlg = CShowTransDataErrMsgDlg::Show(
        QStringLiteral("受信ファイルを保存できませんでした。\r\n受信したファイルは次の場所に残っています。\r\n") + work +
            QStringLiteral("/rescue/DATA.TXT"),
        nullptr);
    Save(dlg, QStringLiteral("trans_data_error"));
    dlg->close();
  }
  {
    CWaitDlg wait;
    wait.setWindowTitle(QString::fromStdString(ApplicationTitle()));
    wait.text = QString::fromStdString(UiText(kStrSavingPleaseWait));
    // Create is called only after the title and text are set.
    wait.Create();
    Save(&wait, QStringLiteral("wait_dialog"));
  }
  {
    // Descriptions and patterns alternate, separated by vertical bars.
    CFileDialogEx dlg(true, QStringLiteral("Vemo"), QString(), OFN_FILEMUSTEXIST | OFN_HIDEREADONLY | OFN_ENABLESIZING,
                      QStringLiteral("無線端末管理情報ﾌｧｲﾙ (*.xml) |*.xml|無線端末情報ﾌｧｲﾙ (*.Vemo) |*.Vemo|"));
    dlg.SetInitialFolder(work + QStringLiteral("/files"));
    dlg.show();
    Save(&dlg, QStringLiteral("file_dialog"));
  }
  {
    // Taken once the chooser is up, however long that takes.
    QTimer poll;
    // BrowseForFolder below stays in its own event loop, and this timer fires inside it every 100
    // ms. Once a visible QFileDialog is the active modal widget, the timer stops itself, saves the
    // dialog and rejects it, which ends the call.
    QObject::connect(&poll, &QTimer::timeout, [&poll] {
      auto* box = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      poll.stop();
      Save(box, QStringLiteral("folder_browser"));
      box->reject();
    });
    poll.start(100);
    std::string out;
    BrowseForFolder(nullptr, (work + QStringLiteral("/files/")).toStdString(), out);
  }
  {
    // Fires inside the event loop of the QtMessageBox call below. Clicking No ends that call. If
    // no QMessageBox is the active modal widget after 600 ms, nothing is saved or clicked.
    QTimer::singleShot(600, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        Save(box, QStringLiteral("message_box"));
        box->button(QMessageBox::No)->click();
      }
    });
    QtMessageBox(nullptr, QStringLiteral("設定内容が変更されています。設定を保存しますか？"),
                 MB_YESNOCANCEL | MB_ICONQUESTION);
  }
  {
    QTimer::singleShot(600, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        Save(box, QStringLiteral("message_box_7000"));
        box->button(QMessageBox::No)->click();
      }
    });
    QtMessageBox(nullptr, U8(UiText(kStrStopToContinue)), MB_YESNO | MB_ICONQUESTION);
  }
  {
    // A settings write the file refused, told with the file's whole path.
    QTimer::singleShot(600, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        Save(box, QStringLiteral("message_box_save_failed"));
        box->button(QMessageBox::Ok)->click();
      }
    });
    // The engine text's format decides how the path and the error number appear in the box.
    const std::string text = qk::strings::Printf(tesseldesk::EngineText(tesseldesk::kStrSaveFailed).c_str(),
                                                 "/var/lib/ZORVANE/QK/QK-D3/TesselDesk.ini", EACCES);
    QtMessageBox(nullptr, U8(text), MB_OK | MB_ICONEXCLAMATION);
  }
  {
    // A short text: the box is as wide as its title needs.
    QTimer::singleShot(600, [] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        Save(box, QStringLiteral("message_box_narrow"));
        box->button(QMessageBox::Ok)->click();
      }
    });
    QtMessageBox(nullptr, QStringLiteral("既に登録済みです。"), MB_OK | MB_ICONEXCLAMATION);
  }
  {
    // A list in a window of its own, used to show the cursor tooltip over the long second entry.
    // The tip is a separate window, so its frame goes to Save as `extra`.
    QListWidget list;
    list.setWindowTitle(QStringLiteral("PC"));
    list.setFont(DefaultGuiFont());
    list.setGeometry(200, 200, 180, 120);
    for (const char* n : {"DATA.TXT", "マスタファイル_2026年12月分_店舗別集計.csv", "LOG.TXT"})
      list.addItem(QString::fromUtf8(n));
    list.show();
    Settle();
    CToolTipCtrlOnCursor tip(&list);
    // A long autopop delay keeps the tip up through Settle and the waits inside Save.
    tip.SetDelayTime(CToolTipCtrlOnCursor::TTDT_AUTOPOP, 10000);
    tip.SetPosition(list.viewport()->mapToGlobal(list.visualItemRect(list.item(1)).topLeft()));
    tip.ShowTip(list.item(1)->text());
    Settle();
    Save(&list, QStringLiteral("tooltip"), tip.frameGeometry());
  }
}

// The launcher page as the view shows it: idle with setting 1 started
// remotely and setting 2 on a schedule, then while listening and setting 1
// runs.
class LauncherHost : public ILauncherHost, public ISocketController {
 public:
  // Settings are built on a path in the scratch folder. Setting 1 is enabled with remote start.
  // Setting 2 is enabled with a fixed next run time. tm_year counts from 1900 and tm_mon from 0.
  // tm_isdst = -1 lets mktime decide daylight saving.
  explicit LauncherHost(const QString& work) : settings((work + QStringLiteral("/TesselDesk.ini")).toStdString()) {
    settings.AutoParam[0].Enable = 1;
    settings.AutoParam[0].RemoteStart = 1;
    settings.AutoParam[1].Enable = 1;
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_isdst = -1;
    settings.AutoParam[1].NextRunTime = std::mktime(&tm);
  }
  const tesseldesk::CParamData* Settings() const override { return &settings; }
  // The controller reads `busy` through this. Launcher changes it between refreshes. The stubs
  // below report success with 1 and do nothing.
  int GetBusyState() const override { return busy; }
  int StopAllAndWait() override { return 1; }
  void ShowPage(int) override {}
  void CloseMainWindow() override {}
  int StartAllListeners() override { return 1; }
  int StartListen(int, int) override { return 1; }
  void StopListen(int, int) override {}
  // True only for the remote kind, index 0, on setting 1's listen port. Every other query answers
  // false.
  bool IsListening(int port, int kind, int index) const override {
    return kind == kSocketKindRemote && index == 0 && port == settings.AutoParam[0].ListenPort;
  }
  void CloseAllSockets() override {}
  int BroadcastLogLine(const std::string&) override { return 1; }
  void SetRemoteResult(int) override {}
  void FinishRemoteRequest() override {}

  tesseldesk::CParamData settings;
  int busy = kBusyNone;
};

void Launcher(const QString& work) {
  LauncherHost host(work);
  LauncherController controller(host, &host);
  CColorFormView view(101);
  view.setWindowTitle(QString::fromStdString(ApplicationTitle()));
  view.setFixedSize(786, 557);
  CLauncherDlg page(controller, &view);
  page.SetBitmap(149);
  page.setGeometry(0, 0, 786, 557);
  page.RefreshStatus();
  view.show();
  Save(&view, QStringLiteral("launcher"));
  // The controller sees the listen state and then the setting 1 state, one refresh each. The
  // picture below is taken after the second.
  host.busy = kBusyListen;
  page.RefreshStatus();
  host.busy = kBusyAuto1;
  page.RefreshStatus();
  Hover(page.Control(kLauncherManualButton));
  Save(&view, QStringLiteral("launcher_busy"));
}

// Only kind and name are set; every other field keeps its default.
tesseldesk::SCommTarget Target(int kind, const char* name) {
  tesseldesk::SCommTarget t;
  t.head.kind = static_cast<uint16_t>(kind);
  t.name = name;
  return t;
}

// The terminal setup page with settings filled in, once per tab (and the
// security tab once more for WPA-TLS), and the setting-code printing dialog.
void TermSetupPages(const QString& work) {
  // Built on the scratch folder's settings file. The fields below are written straight into its
  // parameters.
  CTesselDeskDoc doc((work + QStringLiteral("/TesselDesk.ini")).toStdString());
  auto& p = doc.Params().TermSetParam;
  p.SSID = "OFFICE-AP";
  p.HostIP = "192.168.1.10";
  p.HostGateway = "192.168.1.1";
  p.TermIP = "192.168.1.101";
  p.targets = {Target(1, "COM1"), Target(2, "USB(COM3)"), Target(3, "192.168.1.200")};
  p.targets[1].Select = 1;
  p.WEP_KeyNo = 1;
  // The four key slots line up by index across size, input mode and text.
  p.WEP_KeySize = {5, 13, 0, 0};
  p.WEP_KeyInpMode = {0, 1, 0, 0};
  p.WEP_Key = {"abcde", "0123456789abcdef0123456789", "", ""};
  p.SendDir = (work + QStringLiteral("/files/")).toStdString();
  // Builds one transfer command. An empty name leaves that file field empty.
  auto cmd = [](int code, const char* remote, const std::string& local, const char* new_name = "") {
    tesseldesk::CFileCmd c;
    c.code = code;
    c.RemoteFileName = remote;
    c.LocalFileName = local;
    c.NewFile = new_name;
    return c;
  };
  p.commands = {cmd(0, "1:\\MASTER.DAT", p.SendDir + "MASTER.TXT"),
                cmd(0, "2:\\APP\\TESSEL.XHO", p.SendDir + "受信データ_店舗001.csv"),
                cmd(3, "1:\\OLD.DAT", "", "1:\\NEW.DAT"), cmd(4, "1:\\TEMP.DAT", "")};

  CColorFormView view(101);
  view.setWindowTitle(QString::fromStdString(ApplicationTitle()) + QStringLiteral(" — 端末の個別設定"));
  view.setFixedSize(786, 557);
  auto* page = new CTermParamDlg(doc, nullptr, &view);
  page->SetBitmap(PageInfo(kPageTermParam).bitmap_id);
  page->setGeometry(0, 0, 786, 557);
  // Fills the controls from `p`. It is called again at 1146 because changing `p` alone does not
  // reach the page.
  page->Controller().Reload();
  view.show();
  Save(&view, QStringLiteral("term_setup_group"));
  page->SelectTab(1);
  Save(&view, QStringLiteral("term_setup_security_wep"));
  p.Authority = 3;
  p.RootCertificate = (work + QStringLiteral("/files/root.der")).toStdString();
  p.ClientCertificate = (work + QStringLiteral("/files/client.der")).toStdString();
  p.SecretKey = (work + QStringLiteral("/files/client.key")).toStdString();
  p.UserID = "operator";
  page->Controller().Reload();
  page->SelectTab(1);
  // Passes through the starting state to the listening one for the picture. It returns to idle at
  // 1151, so the files tab is shown idle.
  page->Controller().SwitchState(tesseldesk::kCommStateStarting);
  page->Controller().SwitchState(tesseldesk::kCommStateListening);
  Save(&view, QStringLiteral("term_setup_security_tls_listening"));
  page->Controller().SwitchState(tesseldesk::kCommStateIdle);
  page->SelectTab(2);
  page->FilePage()->List()->setCurrentItem(page->FilePage()->List()->topLevelItem(1));
  Save(&view, QStringLiteral("term_setup_files"));

  // Changed again before the printing dialog is built from the same parameters.
  p.Authority = 2;
  BarcodePrintEnvironment env = DefaultBarcodePrintEnvironment();
  env.ini_path = (work + QStringLiteral("/TesselDesk.ini")).toStdString();
  CBarcodePrintDlg print(p, nullptr, env);
  print.show();
  Save(&print, QStringLiteral("barcode_print"));
}

// The transfer-command input dialogs and the target registration dialogs.
void CommandAndTargetDialogs(const QString& work) {
  {
    CInputFileNameDlg dlg;
    tesseldesk::CFileCmd cmd;
    cmd.code = tesseldesk::kCmdSend;
    cmd.LocalFileName = "マスタ/商品マスタ.csv";
    cmd.RemoteFileName = "1:\\MASTER\\ITEM.CSV";
    dlg.SetCommand(cmd);
    dlg.show();
    Save(&dlg, QStringLiteral("input_file_name_send"));
  }
  {
    CInputFileNameDlg dlg;
    tesseldesk::CFileCmd cmd;
    cmd.code = tesseldesk::kCmdRename;
    cmd.RemoteFileName = "2:\\DATA.TXT";
    cmd.NewFile = "2:\\DATA_OLD.TXT";
    dlg.SetCommand(cmd);
    dlg.show();
    Save(&dlg, QStringLiteral("input_file_name_rename"));
  }
  {
    CInputTermFileNameDlg dlg("受信データ\\", "店舗別集計_2026年12月分.csv");
    dlg.show();
    Save(&dlg, QStringLiteral("input_term_file_name"));
  }
  {
    CSelectDirDlg dlg;
    dlg.FolderEdit()->setText(QStringLiteral("\\DATA"));
    dlg.show();
    Save(&dlg, QStringLiteral("select_dir"));
  }
  {
    CInputDateDlg dlg;
    // Uses the current time, so this picture differs from run to run.
    dlg.SetDate(std::time(nullptr));
    dlg.show();
    Save(&dlg, QStringLiteral("input_date"));
  }
  tesseldesk::CParamData params((work + QStringLiteral("/TesselDesk.ini")).toStdString());
  params.TermSetParam.targets = {Target(1, "COM1"), Target(12, "MODEM(COM3)"), Target(2, "USB(COM5)"),
                                 Target(3, "192.168.10.50"), Target(10, "192.168.10.101"),
                                 Target(10, "192.168.10.102"), Target(10, "HANDY"),
                                 Target(10, "倉庫の棚卸し用ハンディターミナル_第二事業所_三号機")};
  {
    CUCAddDlg dlg(params);
    dlg.SetMode(tesseldesk::ui::kUCAddPortMode);
    dlg.show();
    // Row 1 is selected after show.
    static_cast<QListWidget*>(dlg.Control(1126))->setCurrentRow(1);
    Save(&dlg, QStringLiteral("uc_add_port_mode"));
  }
  {
    CUCAddDlg dlg(params);
    dlg.SetMode(tesseldesk::ui::kUCAddIpMode);
    dlg.show();
    auto* list = static_cast<QListWidget*>(dlg.Control(1126));
    // Settled first so the item rectangles are laid out before visualItemRect reads them.
    Settle();
    // The long name's tooltip, as a mouse move over it shows it.
    QRect r = list->visualItemRect(list->item(list->count() - 1));
    QPoint at = r.center();
    QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(list->viewport()->mapToGlobal(at)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &move);
    // May be null. Save then gets an empty QRect, which its isNull check treats as no extra area.
    CToolTipCtrlOnCursor* tip = list->findChild<CToolTipCtrlOnCursor*>();
    Save(&dlg, QStringLiteral("uc_add_ip_mode"), tip ? tip->frameGeometry() : QRect());
  }
  {
    CUCIpInputDlg dlg(true, {});
    // Four address fields, one number each.
    dlg.Address()->SetFields({192, 168, 10, 103});
    dlg.show();
    Save(&dlg, QStringLiteral("uc_ip_input"));
  }
}

// The automatic page of setting 1 with targets and commands: its three tabs
// (the first in test mode), and the page while a run communicates.
void AutomaticPageStates(CTesselDeskView& view, CMainFrame& frame, CTesselDeskDoc& doc) {
  // If the automatic page is missing, this counts one failure and returns before any setting is
  // changed.
  auto* core = dynamic_cast<CAutoCommDlg*>(view.GetPage(kPageAuto1));
  if (!core) {
    std::fprintf(stderr, "no automatic page\n");
    ++g_failures;
    return;
  }
  tesseldesk::CParamData& params = doc.Params();
  // Reset at the end, so the pictures MainWindow takes afterwards do not show test mode.
  params.TestMode = 1;
  tesseldesk::CParamData::CAutoCommParam& p = params.AutoParam[0];
  p.Enable = 1;
  p.Cycle = 2;
  // 0x2A is binary 101010: bits 1, 3 and 5.
  p.Week = 0x2A;  // Monday, Wednesday, Friday
  std::tm start{};
  start.tm_year = 2026 - 1900;
  start.tm_mon = 11;
  start.tm_mday = 14;
  start.tm_hour = 6;
  start.tm_min = 30;
  start.tm_isdst = -1;
  // The start time and the opening day get the same value.
  p.StartTime = p.InputOpeningDay = std::mktime(&start);
  p.RecvDir = "/home/operator/データ/受信/";
  p.SendDir = "/home/operator/データ/送信/";
  p.ExistSubRecvDir = 1;
  p.GetSameFile = 1;
  p.targets = {Target(1, "COM1"), Target(12, "MODEM(COM3)"), Target(2, "USB(COM5)"), Target(3, "192.168.10.50"),
               Target(10, "192.168.10.101"), Target(10, "倉庫の棚卸し用ハンディターミナル_第二事業所_三号機")};
  // Targets 0, 2 and 5 are selected, so the list shows checked and unchecked rows.
  p.targets[0].Select = p.targets[2].Select = p.targets[5].Select = 1;
  auto command = [](int code, const char* remote, const char* local, const char* renamed = "") {
    tesseldesk::CFileCmd c;
    c.code = code;
    c.RemoteFileName = remote;
    c.LocalFileName = local;
    c.NewFile = renamed;
    return c;
  };
  p.commands = {command(0, "2:\\MASTER\\ITEM.CSV", "マスタ/商品マスタ.csv"),
                command(1, "2:\\DATA\\URIAGE.TXT", "URIAGE.TXT"), command(1, "3:", "ignored"),
                command(3, "2:\\DATA\\URIAGE.TXT", "", "2:\\DATA\\URIAGE.OLD"), command(4, "2:\\TEMP.DAT", "")};
  p.RetryCount = 3;
  p.IsCompressed = 1;
  // Shown only after every field above is set.
  view.ShowPage(kPageAuto1);
  Save(&frame, QStringLiteral("automatic_1_schedule_test_mode"));
  // The core and the page widget are separate objects. Each tab change is given to both so the
  // page and the core agree.
  core->OnTabSelChange(1);
  static_cast<CAutoCommWnd*>(frame.Form()->PageWidget(kPageAuto1))->SelectTab(1);
  Save(&frame, QStringLiteral("automatic_1_targets"));
  core->OnTabSelChange(2);
  static_cast<CAutoCommWnd*>(frame.Form()->PageWidget(kPageAuto1))->SelectTab(2);
  Save(&frame, QStringLiteral("automatic_1_commands"));
  // Cleared again with 0 after the picture.
  core->OnCommState(0x101);
  Save(&frame, QStringLiteral("automatic_1_communicating"));
  core->OnCommState(0);
  params.TestMode = 0;
}

// The log page in detail mode over a log of a few runs.
void LogPage() {
  {
    // The stream is closed at the end of its block, before the page below opens and reads the log.
    std::ofstream log(tesseldesk::GetAppFolder() + tesseldesk::kCommLogFileName, std::ios::binary);
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 14;
    when.tm_hour = 9;
    const struct {
      char level;
      int id;
      const char* text;
      int code;
    } lines[] = {
        {'S', 0, "接続を開始しました COM1 1", 0},
        {'D', 0, "HT情報取得 COM1 ID:21 TYPE:1 NO:1 IP:", 0},
        {'S', 21, "接続を完了しました 21", 0},
        {'S', 21, "/home/operator/送信データ/MASTER.TXTを1:\\MASTER.TXTに送信しました", 0},
        {'D', 21, "[RECV] 2:\\DATA.TXT - /home/operator/受信/DATA.TXT", 0},
        {'S', 21, "2:\\DATA.TXTを受信しました", 0},
        {'S', 21, "切断を完了しました 21", 0},
        {'S', 0, "接続を開始しました 192.168.1.30 5000", 0},
        {'S', 0, "接続に失敗しました 192.168.1.30", -312},
        {'D', 0, "トップへボタン押下", 0},
    };
    for (const auto& l : lines) {
      log << tesseldesk::FormatCommLogLine(l.level, l.id, l.text, l.code, when);
      // mktime normalises the fields. Example: the ninth line is stamped 9:00:56, and 56 + 7 = 63
      // seconds becomes 9:01:03 for the tenth.
      when.tm_sec += 7;
      std::mktime(&when);
    }
  }
  CColorFormView view(101);
  view.setWindowTitle(QString::fromStdString(ApplicationTitle()));
  view.setFixedSize(786, 557);
  auto* page = new CLogViewDlg(&view);
  page->SetBitmap(175);
  page->setGeometry(0, 0, 786, 557);
  // Checked before Start, so the page starts out in detail mode.
  page->DetailButton()->setChecked(true);
  page->Start();
  view.show();
  Save(&view, QStringLiteral("log_page"));
  // Stopped before the view and page go out of scope.
  page->Stop();
}

// The manual page as a connection shows it: the state picture, the
// disconnect button, both lists with a selection and a name cut by the
// list's width.
void ManualPageConnected(const QString& work) {
  CColorFormView view(101);
  view.setWindowTitle(QString::fromStdString(ApplicationTitle()));
  view.setFixedSize(786, 557);
  auto* page = new CManualCommPage(&view);
  // The same number as the artwork tool's manual-page background.
  page->SetBitmap(152);
  page->setGeometry(0, 0, 786, 557);
  // The second argument is the index of the current entry.
  page->SetTargetEntries({"COM1 (COM)", "USB(COM3) (USB)", "HT-0021 (無線)"}, 2);
  page->SetDriveEntries({"0: アプリケーション領域", "1: ROM領域、マスタファイル、データファイル",
                         "2: RAM領域、マスタファイル、データファイル", "3: ROM領域、ログファイル",
                         "4: RAM/ROM領域、ログファイル", "5: 外部メモリ"});
  page->SetDriveSelection(2);
  page->SetFolderText((work + QStringLiteral("/files/")).toStdString());
  page->SetListItems(McList::kPc, {"DATA.TXT", "MASTER.TXT", "受信データ_店舗001.csv", "LOG20261214.TXT"});
  page->SetListItems(McList::kTerm, {"\\DATA.DAT", "\\MASTER.DAT", "\\SUB\\",
                                     "\\売上データ_2026年12月14日_店舗001_端末021.DAT"});
  page->List(McList::kPc)->item(1)->setSelected(true);
  // 171 is the state picture the artwork tool draws with the caption 通信中.
  page->SetStatePicture(171);
  // Hides the connect button, shows the disconnect button and locks the target choice.
  page->ShowControl(kMcConnectButton, false);
  page->ShowControl(kMcDisconnectButton, true);
  page->EnableControl(kMcTargetCombo, false);
  view.show();
  Settle();
  CFileListBox* term = page->List(McList::kTerm);
  QRect r = term->visualItemRect(term->item(term->count() - 1));
  QPoint at = r.center();
  QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(term->viewport()->mapToGlobal(at)), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  // A mouse move over the last, long entry, so the page shows its cut-off name in the tooltip.
  QApplication::sendEvent(term->viewport(), &move);
  CToolTipCtrlOnCursor* tip = page->findChild<CToolTipCtrlOnCursor*>();
  // The tip is included only while it is visible. It is hidden next so it does not cover the
  // rename picture.
  Save(&view, QStringLiteral("manual_page_connected"), tip && tip->isVisible() ? tip->frameGeometry() : QRect());
  if (tip) tip->hide();
  // The in-place rename editor over a PC entry.
  page->OpenRenameEditor(McList::kPc, "MASTER.TXT", "MASTER.TXT");
  Save(&view, QStringLiteral("manual_page_rename"));
}

// The connection check while one unit still answers, with every result
// text of the other items.
class ScriptedComm : public tesseldesk::CommLibrary {
 public:
  // Records each handle's port and notify settings. Handles count up from 1.
  QKCOMM_HANDLE CreateHTHandle(QKCOMM_HTInfo* info, QKCOMM_Param* param) override {
    std::lock_guard<std::mutex> lock(mu_);
    ports_[next_] = info->port;
    params_[next_] = *param;
    return next_++;
  }
  // Port 2 fails at once with NOTFOUND. Port 4 returns WOULDBLOCK and never notifies, so its item
  // never gets a result. Any other port is told OK with code 4.
  QKCOMM_RESULT Connect(QKCOMM_HANDLE h, uint32_t) override {
    if (Port(h) == 2) return QKCOMM_NOTFOUND;
    if (Port(h) != 4) Notify(h, 4, QKCOMM_OK);
    return QKCOMM_WOULDBLOCK;
  }
  // Port 3 gets BIGDATA as its result; any other port gets OK.
  QKCOMM_RESULT PutFile(QKCOMM_HANDLE h, const char*, const char*, uint32_t) override {
    Notify(h, 7, Port(h) == 3 ? QKCOMM_BIGDATA : QKCOMM_OK);
    return QKCOMM_WOULDBLOCK;
  }
  QKCOMM_RESULT Disconnect(QKCOMM_HANDLE h, uint32_t) override {
    Notify(h, 5, QKCOMM_OK);
    return QKCOMM_WOULDBLOCK;
  }
  QKCOMM_RESULT Cancel(QKCOMM_HANDLE) override { return QKCOMM_OK; }
  QKCOMM_RESULT CloseHTHandle(QKCOMM_HANDLE) override { return 1; }

 private:
  // operator[] adds an entry with port 0 for a handle that was never created.
  int Port(QKCOMM_HANDLE h) {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_[h];
  }
  // Copies the notify settings while holding the lock and posts after releasing it. Every map
  // access goes through mu_.
  void Notify(QKCOMM_HANDLE h, uint64_t code, int result) {
    QKCOMM_Param p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      p = params_[h];
    }
    // Going through int64_t keeps the sign: a result of -1 becomes 0xFFFFFFFFFFFFFFFF.
    qk::PostMessage(p.notify_window, p.notify_message, code, static_cast<uint64_t>(static_cast<int64_t>(result)));
  }
  std::mutex mu_;
  QKCOMM_HANDLE next_ = 1;
  std::map<QKCOMM_HANDLE, int> ports_;
  std::map<QKCOMM_HANDLE, QKCOMM_Param> params_;
};

void ConnectionCheck(const QString& work) {
  // The earlier library is kept and put back at the end.
  auto before = tesseldesk::SetCommLibrary(std::make_shared<ScriptedComm>());
  tesseldesk::CParamData settings((work + QStringLiteral("/TesselDesk.ini")).toStdString());
  auto target = [](int kind, int port, const char* name) {
    tesseldesk::SCommTarget t;
    t.head.kind = static_cast<uint16_t>(kind);
    t.head.port = static_cast<uint16_t>(port);
    t.name = name;
    return t;
  };
  settings.ManualParam.targets = {target(QKPORT_COM, 1, "COM1"),
                                  target(QKPORT_USB, 2, "USB(COM2)"),
                                  target(QKPORT_LAN, 3, "192.168.100.200"),
                                  target(QKPORT_MODEM115K, 4, "MODEM(COM4)"),
                                  target(QKPORT_COM, 5, "COM5"),
                                  target(QKPORT_RF, 6, "HT-0021")};
  settings.ManualParam.targets[2].SetAddressText("192.168.100.200");
  CUCSearchDlg dlg(settings);
  dlg.SetMode(UCSearchCore::kPortMode);
  dlg.SetTimeouts(10, 20);
  dlg.OnInitDialog();
  // Clicks items 0 to 3, the targets on ports 1 to 4. Traced through ScriptedComm: port 1 gets OK,
  // port 2 NOTFOUND, port 3 BIGDATA, and port 4 stays waiting.
  for (int i : {0, 1, 2, 3}) dlg.Core().OnItemClicked(i);
  dlg.show();
  Save(&dlg, QStringLiteral("connection_check"));
  dlg.CheckButton()->click();
  QElapsedTimer t;
  t.start();
  // Waits at most 10 s, for items 0 and 2 only. Item 3 on port 4 is left out of the wait because
  // it never gets an answer.
  while (t.elapsed() < 10000 && (dlg.List()->topLevelItem(0)->text(2) == QStringLiteral("確認中") ||
                                 dlg.List()->topLevelItem(2)->text(2) == QStringLiteral("確認中")))
    Settle(50);
  Save(&dlg, QStringLiteral("connection_check_running"));
  dlg.reject();
  tesseldesk::SetCommLibrary(before);
}


// The listen page with a few targets while it listens, and its list menu.
void ListenPage() {
  {
    // Saved to the default path before the document below is built, so the page reads these
    // targets.
    tesseldesk::CParamData settings(tesseldesk::DefaultSettingsPath());
    settings.LoadAll();
    auto target = [](int kind, int port, const char* name, int select) {
      tesseldesk::SCommTarget t;
      t.head.kind = static_cast<uint16_t>(kind);
      t.head.port = static_cast<uint16_t>(port);
      t.name = name;
      t.Select = select;
      return t;
    };
    auto& p = settings.ListenParam;
    p.targets = {target(QKPORT_COM, 1, "COM1", 1), target(QKPORT_MODEM115K, 4, "MODEM(COM4)", 0),
                 target(QKPORT_USB, 3, "USB(COM3)", 1), target(QKPORT_LAN, 5001, "192.168.100.200", 0),
                 target(QKPORT_RF, 5000, "192.168.1.21", 1), target(QKPORT_RF, 5000, "HT-WAREHOUSE-NORTH-0012", 0)};
    p.RecvDir = "/home/operator/受信データ/";
    p.SendDir = "/home/operator/送信データ/";
    p.GetSameFile = 1;
    p.ExistSubRecvDir = 1;
    p.ModemMode = 1;
    settings.SaveAll();
  }
  MessagePumpBridge pump;
  CTesselDeskDoc doc;
  CMainFrame frame(doc);
  CTesselDeskView view(doc, frame);
  frame.SetView(&view);
  if (!view.OnInitialUpdate([&](int n) { return frame.Form()->CreatePage(n, view, doc); })) {
    ++g_failures;
    return;
  }
  frame.show();
  view.ShowPage(kPageListen);
  if (auto* listen = dynamic_cast<CListenCommDlg*>(view.GetPage(kPageListen))) {
    // Cleared with 0 at 1513, after both pictures.
    listen->OnCommState(1);
    listen->OnCommState(0x41);
  }
  Save(&frame, QStringLiteral("listen_page_listening"));
  auto* page = qobject_cast<CListenCommPage*>(frame.Form()->PageWidget(kPageListen));
  if (page != nullptr) {
    QTreeWidget* list = page->List();
    const QPoint at = list->viewport()->mapToGlobal(QPoint(40, 30));
    // Moves the pointer to the point the request names, for a menu that opens at the cursor.
    QCursor::setPos(at);
    // Captures `frame` by reference, so it has to fire before this function returns.
    QTimer::singleShot(600, [&] {
      QWidget* menu = QApplication::activePopupWidget();
      Save(&frame, QStringLiteral("listen_page_menu"), menu ? menu->frameGeometry() : QRect());
      if (menu) menu->close();
    });
    // Emitting the signal directly runs the page's handler the way a right click on the list
    // would.
    emit list->customContextMenuRequested(QPoint(40, 30));
  }
  if (auto* listen = view.GetPage(kPageListen)) listen->OnCommState(0);
  // The same closing order as MainWindow: the starting page again, then OnDestroy before the
  // destructors.
  view.ShowPage(kPageLauncher);
  view.OnDestroy();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  InstallToolkitTranslations();
  QString work = QDir::tempPath();
  // Reads flag and value pairs. A flag given as the last argument has no value and is ignored:
  // with "--out a --work", work stays the temporary folder.
  for (int i = 1; i + 1 < argc; ++i) {
    if (QString::fromLocal8Bit(argv[i]) == QLatin1String("--out")) g_out = QString::fromLocal8Bit(argv[i + 1]);
    if (QString::fromLocal8Bit(argv[i]) == QLatin1String("--work")) work = QString::fromLocal8Bit(argv[i + 1]);
  }
  if (g_out.isEmpty()) {
    std::fprintf(stderr, "usage: %s --out <folder> [--work <scratch folder>]\n", argv[0]);
    return 2;
  }
  QDir().mkpath(g_out);
  QDir().mkpath(work + QStringLiteral("/files"));
  // The four files the toolkit, manual and terminal pages list.
  for (const char* n : {"DATA.TXT", "MASTER.TXT", "受信データ_店舗001.csv", "LOG20261214.TXT"})
    std::ofstream((work + QStringLiteral("/files/") + QString::fromUtf8(n)).toStdString()) << "x\n";
  // MainWindow runs first, before ListenPage writes its targets to the default settings path.
  MainWindow();
  ToolkitPage(work);
  Dialogs(work);
  Launcher(work);
  CommandAndTargetDialogs(work);
  LogPage();
  ManualPageConnected(work);
  ConnectionCheck(work);
  TermSetupPages(work);
  ListenPage();
  // Exit status 1 when any step counted a failure, 0 otherwise.
  return g_failures == 0 ? 0 : 1;
}
