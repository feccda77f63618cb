// Shows TesselDesk's window toolkit and small dialogs one by one and saves a
// PNG of each into a folder, for people to look at. Run through
// scripts/screenshots (Xvfb with a window manager); with the offscreen
// platform it saves the windows without frames.
//   TesselDeskScreenshots --out <folder> --work <scratch folder>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "tesseldesk/ui/launcher_dlg.h"
#include "tesseldesk/ui/logic/colorref.h"
#include "tesseldesk/ui/logic/font_faces.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/widgets/dialog_bases.h"
#include "tesseldesk/ui/widgets/edits.h"
#include "tesseldesk/ui/widgets/file_dialogs.h"
#include "tesseldesk/ui/widgets/file_list_box.h"
#include "tesseldesk/ui/widgets/hover_bitmap_button.h"
#include "tesseldesk/ui/widgets/message_box.h"
#include "tesseldesk/ui/widgets/owner_draw_list_ctrl.h"
#include "tesseldesk/ui/widgets/owner_draw_tab_ctrl.h"
#include "tesseldesk/ui/widgets/qt_support.h"
#include "tesseldesk/ui/widgets/small_dialogs.h"
#include "tesseldesk/ui/widgets/styled_static.h"
#include "tesseldesk/ui/widgets/tooltip_on_cursor.h"

using namespace tesseldesk::ui;

namespace {

QString g_out;
int g_failures = 0;

void Settle(int ms = 400) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Saves the window with its frame when a window system draws one.
void Save(QWidget* w, const QString& name, QRect extra = {}) {
  Settle();
  QPixmap shot;
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    QRect r = w->frameGeometry();
    if (!extra.isNull()) r = r.united(extra);
    shot = w->screen()->grabWindow(0, r.x(), r.y(), r.width(), r.height());
  } else {
    shot = w->grab();
  }
  QString path = QDir(g_out).filePath(name + QStringLiteral(".png"));
  if (!shot.save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    ++g_failures;
  } else {
    std::printf("%s\n", qPrintable(path));
  }
}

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
  void StoreDetail(const DetailSettings&) override {}
  bool SaveAll() override { return true; }
};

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

CHoverBitmapButton* Button(QWidget* parent, int id, QRect at) {
  auto* b = new CHoverBitmapButton(parent);
  b->SetBitmap(id, true);
  b->setGeometry(at);
  return b;
}

void Hover(QWidget* w) {
  QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(w->mapToGlobal(QPoint(4, 4))));
  QApplication::sendEvent(w, &enter);
}

// A page of the size of TesselDesk's pages built from the toolkit.
void ToolkitPage(const QString& work) {
  CColorFormView view(101);
  view.setWindowTitle(QString::fromStdString(ApplicationTitle()) + QStringLiteral(" — toolkit"));
  view.setFixedSize(786, 557);
  auto* page = new CColoringDialog(135, &view);
  page->SetColor(kPageColor);
  page->setGeometry(0, 0, 786, 557);

  Label(page, QStringLiteral("現在の状況"), QRect(30, 12, 184, 18), false);
  Label(page, QStringLiteral("通信していません\nソケット接続 待ち受け中(10000)"), QRect(30, 33, 418, 66), true);
  auto* running = Label(page, QStringLiteral("通信中"), QRect(30, 104, 418, 40), true);
  running->SetBkColor(kRunningColor);

  // Frames of one strip: normal, pressed, disabled, hovering.
  Button(page, 157, QRect(470, 12, 109, 66));
  auto* pressed = Button(page, 157, QRect(585, 12, 109, 66));
  auto* disabled = Button(page, 157, QRect(470, 84, 109, 66));
  disabled->setEnabled(false);
  auto* hover = Button(page, 157, QRect(585, 84, 109, 66));
  Button(page, 163, QRect(690, 160, 85, 27));
  Button(page, 156, QRect(700, 12, 70, 33));
  Button(page, 159, QRect(470, 156, 109, 66));
  Button(page, 164, QRect(585, 192, 109, 30));
  Button(page, 160, QRect(660, 509, 109, 30));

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
  list->InsertColumn(0, QStringLiteral("No"), COwnerDrawListCtrl::kRight, 40);
  list->InsertColumn(1, QStringLiteral("コマンド"), COwnerDrawListCtrl::kLeft, 90);
  list->InsertColumn(2, QStringLiteral("PCファイル名"), COwnerDrawListCtrl::kLeft, 150);
  list->InsertColumn(3, QStringLiteral("端末ファイル名"), COwnerDrawListCtrl::kLeft, 110);
  const char* rows[][4] = {{"1", "送信", "/home/operator/送信データ/マスタファイル一覧.txt", "1:\\MASTER.TXT"},
                           {"2", "受信", "/home/operator/受信", "2:\\DATA.TXT"},
                           {"3", "ログファイル受信", "/home/operator/ログ", "3:"}};
  for (int r = 0; r < 3; ++r) {
    list->InsertItem(r, QString::fromUtf8(rows[r][0]));
    for (int c = 1; c < 4; ++c) list->SetItemText(r, c, QString::fromUtf8(rows[r][c]));
  }
  list->setCurrentItem(list->topLevelItem(1));

  auto* files = new CFileListBox(page);
  files->setGeometry(470, 240, 250, 140);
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
  Hover(hover);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(pressed->mapToGlobal(QPoint(5, 5))),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(pressed, &press);
  list->setFocus();
  Save(&view, QStringLiteral("toolkit"));
}

void Dialogs(const QString& work) {
  Store store;
  {
    CDetailDialog dlg(store);
    dlg.show();
    Save(&dlg, QStringLiteral("detail_dialog"));
  }
  {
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
    wait.Create();
    Save(&wait, QStringLiteral("wait_dialog"));
  }
  {
    CFileDialogEx dlg(true, QStringLiteral("Vemo"), QString(), OFN_FILEMUSTEXIST | OFN_HIDEREADONLY | OFN_ENABLESIZING,
                      QStringLiteral("無線端末管理情報ﾌｧｲﾙ (*.xml) |*.xml|無線端末情報ﾌｧｲﾙ (*.Vemo) |*.Vemo|"));
    dlg.SetInitialFolder(work + QStringLiteral("/files"));
    dlg.show();
    Save(&dlg, QStringLiteral("file_dialog"));
  }
  {
    QTimer::singleShot(600, [] {
      if (QWidget* box = QApplication::activeModalWidget()) {
        Save(box, QStringLiteral("folder_browser"));
        box->close();
      }
    });
    std::string out;
    BrowseForFolder(nullptr, (work + QStringLiteral("/files/")).toStdString(), out);
  }
  {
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
    QListWidget list;
    list.setWindowTitle(QStringLiteral("PC"));
    list.setFont(DefaultGuiFont());
    list.setGeometry(200, 200, 180, 120);
    for (const char* n : {"DATA.TXT", "マスタファイル_2026年12月分_店舗別集計.csv", "LOG.TXT"})
      list.addItem(QString::fromUtf8(n));
    list.show();
    Settle();
    CToolTipCtrlOnCursor tip(&list);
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
  int GetBusyState() const override { return busy; }
  int StopAllAndWait() override { return 1; }
  void ShowPage(int) override {}
  void CloseMainWindow() override {}
  int StartAllListeners() override { return 1; }
  int StartListen(int, int) override { return 1; }
  void StopListen(int, int) override {}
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
  host.busy = kBusyListen;
  page.RefreshStatus();
  host.busy = kBusyAuto1;
  page.RefreshStatus();
  Hover(page.Control(kLauncherManualButton));
  Save(&view, QStringLiteral("launcher_busy"));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  InstallToolkitTranslations();
  QString work = QDir::tempPath();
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
  for (const char* n : {"DATA.TXT", "MASTER.TXT", "受信データ_店舗001.csv", "LOG20261214.TXT"})
    std::ofstream((work + QStringLiteral("/files/") + QString::fromUtf8(n)).toStdString()) << "x\n";
  ToolkitPage(work);
  Dialogs(work);
  Launcher(work);
  return g_failures == 0 ? 0 : 1;
}
