// Drives TesselDesk's real application object, its real notification-area
// icon and its real windows under an X server with a window manager and a
// tray host, clicking with xdotool as a user would:
//   TesselDeskTrayCheck menu     minimise to the icon, the icon's menu
//                                "元に戻す", again minimise, the menu's "終了"
//   TesselDeskTrayCheck modal    the registration dialog open, the dialog's
//                                minimise sends the program to the icon; a
//                                double-click, and the menu's "元に戻す",
//                                bring back the frame with the dialog on top,
//                                where a click on the frame leaves it
//   TesselDeskTrayCheck closebox the frame's hints withdraw closing from the
//                                window manager while closing is refused, and
//                                offer it again; the frame stays as it is
//   TesselDeskTrayCheck refusedsave  with a settings file that refuses the
//                                write, the listen page's 保存 and
//                                トップへ→はい show the failure in a real box
//                                over the frame, and the page stays with what
//                                was ticked; once the file is writable, 保存
//                                writes it
//   TesselDeskTrayCheck manualdeclined  with a settings file that refuses
//                                the write, the manual page's ZIP圧縮する
//                                ticked, トップへ (the failure told, the page
//                                stays), トップへ→いいえ: the page shows the
//                                stored value again; the system page's 保存
//                                writes the stored value, and closing with
//                                the file refused again tells nothing
// The UI thread runs the program's own event loop; the steps run on a
// driver thread that calls into the UI thread and waits for each state with
// a generous deadline. Exit 0 when every step happened, 1 with the failed
// step on stderr; a crash of the program ends it by its signal.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini_profile.h"
#include "tesseldesk/engine/message_box.h"
#include "tesseldesk/ui/dialogs/dialog_controls.h"
#include "tesseldesk/ui/dialogs/target_registration_dialogs.h"
#include "tesseldesk/ui/logic/listen_comm_dlg.h"
#include "tesseldesk/ui/logic/manual_comm_dlg.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/qt_prompter.h"
#include "tesseldesk/ui/tessel_desk_app.h"
#include "tesseldesk/ui/widgets/message_box.h"
#include "tesseldesk/ui/widgets/tests/suppressions.cpp"

using namespace tesseldesk::ui;

namespace {

constexpr int kDeadlineMs = 60000;  // generous: a loaded machine is slow

CTesselDeskApp* g_app = nullptr;
std::atomic<bool> g_run_ended{false};  // the program's loop has ended

[[noreturn]] void Fail(const std::string& step) {
  std::fprintf(stderr, "tray check failed: %s\n", step.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void Note(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Calls from the driver thread to the UI thread go through a plain mutex
// and condition variable, which the thread sanitizer sees (Qt's own
// cross-thread calls order nothing it knows of); a timer on the UI thread
// serves them from whatever loop it is in (its own, a menu's, a dialog's).
std::mutex g_call_mu;
std::condition_variable g_call_cv;
const std::function<void()>* g_call = nullptr;  // waiting to be served
bool g_call_taken = false;
bool g_call_done = false;

void ServeCall() {
  const std::function<void()>* call = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_call_mu);
    if (g_call == nullptr || g_call_taken) return;  // none, or one running below us
    g_call_taken = true;
    call = g_call;
  }
  (*call)();
  std::lock_guard<std::mutex> lock(g_call_mu);
  g_call_done = true;
  g_call_cv.notify_all();
}

void CallGui(const std::function<void()>& fn) {
  std::unique_lock<std::mutex> lock(g_call_mu);
  g_call = &fn;
  g_call_taken = false;
  g_call_done = false;
  if (!g_call_cv.wait_for(lock, std::chrono::milliseconds(kDeadlineMs),
                          [] { return g_call_done; }))
    Fail("the UI thread did not answer");
  g_call = nullptr;
}

// Runs `fn` on the UI thread and returns its result.
template <class F>
auto Gui(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if constexpr (std::is_void_v<R>) {
    CallGui([&] { fn(); });
  } else {
    R result{};
    CallGui([&] { result = fn(); });
    return result;
  }
}

std::string Describe();
void SyncWithWindowManager();

void WaitGui(const std::function<bool()>& done, const std::string& what) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (!Gui(done)) {
    if (std::chrono::steady_clock::now() > end) Fail(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// After the last step asked the program to close: the UI thread leaves its
// loop, so nothing may be asked of it any more.
void WaitEnded(const std::string& what) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (!g_run_ended) {
    if (std::chrono::steady_clock::now() > end) Fail(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs a program to its end; its stdout, or Fail when it fails.
std::string Run(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) Fail("cannot start " + args[0]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    Fail(line + "failed");
  }
  return text;
}

std::string Id(WId id) { return std::to_string(static_cast<unsigned long>(id)); }

bool Shown(QWidget* w) {
  return w && w->isVisible() && !(w->windowState() & Qt::WindowMinimized) && w->windowHandle() &&
         w->windowHandle()->isExposed();
}

CMainFrame* Frame() { return g_app->MainFrame(); }

// The window of the icon in the tray host, once the host has embedded and
// shown it.
QWidget* TrayWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys" && w->isVisible() &&
        w->windowHandle() && w->windowHandle()->isExposed() && w->width() > 0)
      return w;
  }
  return nullptr;
}

void WaitForTray() {
  WaitGui([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, "no tray host");
}

// The minimise of `window` as its title bar's button asks the window manager.
void Minimise(WId window) { Run({"xdotool", "windowminimize", Id(window)}); }

// What the frame and a modal dialog look like now (for a failure's text).
std::string Describe() {
  return Gui([] {
    auto state = [](QWidget* w) {
      if (!w) return std::string("none");
      return std::string(w->isVisible() ? "visible" : "hidden") +
             ((w->windowState() & Qt::WindowMinimized) ? " minimised" : "") +
             (w->windowHandle() && w->windowHandle()->isExposed() ? " exposed" : "");
    };
    return "frame " + state(Frame()) + (Frame()->IsTrayIconShown() ? ", icon shown" : ", no icon") +
           ", dialog " + state(QApplication::activeModalWidget());
  });
}

void WaitInTray(const std::string& when) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (!Gui([] { return Frame()->IsTrayIconShown() && !Frame()->isVisible() && TrayWindow(); })) {
    if (std::chrono::steady_clock::now() > end)
      Fail("the frame did not go to the notification area " + when + " (" + Describe() + ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The window manager has moved the focus away from the withdrawn frame
  // before anything is clicked (a focus change would close a menu opening
  // at that moment, as it does any menu).
  SyncWithWindowManager();
  // And the program has taken note: the toolkit hands a lost focus on after
  // a short delay of its own, and a menu opened before that is closed by it.
  WaitGui([] { return QGuiApplication::focusWindow() == nullptr; },
          "the program kept the focus " + when);
}

// Clicks the icon: button 3 once, or button 1 twice as a double-click.
void ClickIcon(bool double_click) {
  struct Spot {
    WId id = 0;
    int x = 0, y = 0;
  };
  const Spot spot = Gui([] {
    QWidget* w = TrayWindow();
    return w ? Spot{w->winId(), w->width() / 2, w->height() / 2} : Spot{};
  });
  if (!spot.id) Fail("the icon has no window");
  std::vector<std::string> args = {"xdotool",
                                   "mousemove",
                                   "--window",
                                   Id(spot.id),
                                   std::to_string(spot.x),
                                   std::to_string(spot.y),
                                   "click"};
  if (double_click) {
    args.insert(args.end(), {"--repeat", "2", "--delay", "120", "1"});
  } else {
    args.push_back("3");
  }
  Run(args);
}

// Opens the icon's menu and clicks its item `index` (0 restore, 2 exit).
void ChooseFromIconMenu(int index) {
  ClickIcon(false);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (!Gui([] {
    return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr &&
           QApplication::activePopupWidget()->windowHandle()->isExposed();
  })) {
    if (std::chrono::steady_clock::now() > end) {
      const std::string icon = Gui([] {
        QWidget* w = TrayWindow();
        if (!w) return std::string("no icon window");
        const QRect r(w->mapToGlobal(QPoint(0, 0)), w->size());
        return "icon at " + std::to_string(r.x()) + "," + std::to_string(r.y()) + " " +
               std::to_string(r.width()) + "x" + std::to_string(r.height());
      });
      Fail("the icon's menu did not open (" + icon + ", pointer " +
           Run({"xdotool", "getmouselocation"}) + ", " + Describe() + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (Gui([] { return g_app->Document()->PopupMenuCount(); }) != 1)
    Fail("popup-menu count while open");
  struct Spot {
    WId id = 0;
    int x = 0, y = 0;
  };
  const Spot spot = Gui([index] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || menu->actions().size() != 3) return Spot{};
    const QPoint c = menu->actionGeometry(menu->actions()[index]).center();
    return Spot{menu->winId(), c.x(), c.y()};
  });
  if (!spot.id) Fail("the icon's menu has not its three items");
  Run({"xdotool", "mousemove", "--window", Id(spot.id), std::to_string(spot.x),
       std::to_string(spot.y)});
  Run({"xdotool", "click", "1"});
}

// The client windows from bottom to top, as the window manager stacks them.
std::vector<unsigned long> Stacking() {
  const std::string text = Run({"xprop", "-root", "-notype", "_NET_CLIENT_LIST_STACKING"});
  std::vector<unsigned long> ids;
  for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
    ids.push_back(std::stoul(text.substr(at), nullptr, 16));
  return ids;
}

// Returns once the window manager has handled everything sent to the X
// server before: it is asked to change the number of desktops, which it
// does in its turn, and the answer is awaited on the root window.
void SyncWithWindowManager() {
  static int round = 0;
  const std::string wanted = std::to_string(2 + (++round % 3));
  Run({"xdotool", "set_num_desktops", wanted});
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (Run({"xprop", "-root", "-notype", "_NET_NUMBER_OF_DESKTOPS"}).find("= " + wanted) ==
         std::string::npos) {
    if (std::chrono::steady_clock::now() > end) Fail("the window manager does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool Above(WId upper, WId lower) {
  const std::vector<unsigned long> ids = Stacking();
  int up = -1, low = -1;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == upper) up = static_cast<int>(i);
    if (ids[i] == lower) low = static_cast<int>(i);
  }
  return up >= 0 && low >= 0 && up > low;
}

void MenuScenario() {
  WaitForTray();
  Minimise(Gui([] { return Frame()->winId(); }));
  WaitInTray("after the minimise");
  Note("in the notification area");

  ChooseFromIconMenu(0);
  WaitGui([] { return Shown(Frame()) && !Frame()->IsTrayIconShown(); }, "元に戻す did not restore");
  WaitGui(
      [] { return g_app->Document()->PopupMenuCount() == 0 && !QApplication::activePopupWidget(); },
      "the menu did not end");
  // The icon's window goes away with the icon; the program lives on.
  WaitGui([] { return TrayWindow() == nullptr; }, "the icon stayed");
  Note("restored from the menu");

  Minimise(Gui([] { return Frame()->winId(); }));
  WaitInTray("the second time");
  ChooseFromIconMenu(2);
  WaitEnded("終了 did not close the program");
}

void ModalScenario() {
  WaitForTray();
  // System settings page, "登録" in port mode: the registration dialog.
  Gui([] {
    g_app->View()->ShowPage(kPageSysParam);
    auto* page = Frame()->Form()->PageWidget(kPageSysParam);
    auto* button = page ? FindControl<QPushButton>(page, 1051) : nullptr;
    if (button) QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
  });
  WaitGui([] { return Shown(qobject_cast<CUCAddDlg*>(QApplication::activeModalWidget())); },
          "the registration dialog did not open");
  const WId frame = Gui([] { return Frame()->winId(); });
  const WId dialog = Gui([] { return QApplication::activeModalWidget()->winId(); });
  const QPointer<QWidget> dlg =
      Gui([] { return QPointer<QWidget>(QApplication::activeModalWidget()); });

  for (int round = 0; round < 2; ++round) {
    Minimise(dialog);
    WaitInTray(round == 0 ? "from the dialog" : "from the dialog, the second time");
    Note("the dialog's minimise sent the program to the notification area");
    if (round == 0) {
      ClickIcon(true);
    } else {
      ChooseFromIconMenu(0);
    }
    const char* how = round == 0 ? "the double-click" : "元に戻す";
    WaitGui(
        [dlg] { return Shown(Frame()) && Shown(dlg) && QApplication::activeModalWidget() == dlg; },
        std::string(how) + " did not bring back the frame and the dialog");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (!Above(dialog, frame)) {
      if (std::chrono::steady_clock::now() > end)
        Fail(std::string("the dialog is not above the frame after ") + how);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Note(std::string("restored with the dialog on top by ") + how);
    // The window manager keeps the dialog above the frame: a click on the
    // frame does not cover it.
    Run({"xdotool", "mousemove", "--window", Id(frame), "20", "520", "click", "1"});
    SyncWithWindowManager();
    if (!Above(dialog, frame))
      Fail(std::string("a click on the frame covered the dialog after ") + how);
  }

  Gui([dlg] {
    if (dlg) static_cast<QDialog*>(dlg.data())->reject();
  });
  WaitGui([] { return QApplication::activeModalWidget() == nullptr; }, "the dialog did not close");
  Gui([] { Frame()->close(); });
  WaitEnded("the frame did not close");
}

// Whether the window's hints (_MOTIF_WM_HINTS, which window managers read
// for the buttons and actions they offer) allow closing it.
bool CloseOffered(WId window) {
  const std::string text = Run({"xprop", "-id", Id(window), "-notype", "_MOTIF_WM_HINTS"});
  std::vector<unsigned long> fields;
  for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
    fields.push_back(std::stoul(text.substr(at), nullptr, 16));
  constexpr unsigned long kHasFunctions = 0x1, kAll = 0x1, kClose = 0x20;
  if (fields.size() < 2 || !(fields[0] & kHasFunctions)) return true;
  const bool listed = (fields[1] & kClose) != 0;
  return (fields[1] & kAll) ? !listed : listed;
}

void CloseBoxScenario() {
  const WId frame = Gui([] { return Frame()->winId(); });
  auto wait_close_action = [frame](bool offered, const char* what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (CloseOffered(frame) != offered) {
      if (std::chrono::steady_clock::now() > end) Fail(what);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  wait_close_action(true, "the close action is not offered at the start");
  const QRect before = Gui([] { return Frame()->frameGeometry(); });

  // Listening with DisableCloseOnListening (the settings file sets it).
  Gui([] { g_app->View()->EnableCloseBox(1); });
  wait_close_action(false, "the close action stayed while closing is refused");
  if (!Gui([] { return Shown(Frame()); })) Fail("the frame is no longer shown");
  SyncWithWindowManager();
  if (!Gui([] { return Shown(Frame()); })) Fail("the frame is no longer shown");
  if (Gui([] { return Frame()->frameGeometry(); }) != before) Fail("the frame moved");
  Note("the close box is off");

  Gui([] { g_app->View()->EnableCloseBox(0); });
  wait_close_action(true, "the close action did not come back");
  Note("the close box is back");
  Gui([] { Frame()->close(); });
  WaitEnded("the frame did not close");
}

// Clicks control `id` of the page shown, as a user would.
void ClickControl(int id) {
  struct Spot {
    WId id = 0;
    int x = 0, y = 0;
  };
  const Spot spot = Gui([id] {
    QWidget* page = Frame()->Form()->PageWidget(g_app->View()->CurrentPageNumber());
    QWidget* control = page ? FindControl<QWidget>(page, id) : nullptr;
    if (!control || !control->isVisible() || !control->isEnabled()) return Spot{};
    const QPoint c = control->mapTo(Frame(), control->rect().center());
    return Spot{Frame()->winId(), c.x(), c.y()};
  });
  if (!spot.id) Fail("control " + std::to_string(id) + " cannot be clicked");
  Run({"xdotool", "mousemove", "--window", Id(spot.id), std::to_string(spot.x),
       std::to_string(spot.y), "click", "1"});
}

// Waits for a message box over the frame whose text begins with `text`,
// shown on the screen, and clicks its button `answer`.
void AnswerBox(const std::string& text, QMessageBox::StandardButton answer) {
  const QString wanted = QString::fromStdString(text);
  WaitGui(
      [wanted] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        return box && Shown(box) && box->text().startsWith(wanted);
      },
      "no box \"" + text + "\" (" + Describe() + ")");
  struct Spot {
    QPointer<QWidget> box;
    WId id = 0;
    int x = 0, y = 0;
  };
  const Spot spot = Gui([answer] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    QAbstractButton* b = box ? box->button(answer) : nullptr;
    if (!b) return Spot{};
    const QPoint c = b->mapTo(box, b->rect().center());
    return Spot{QPointer<QWidget>(box), box->winId(), c.x(), c.y()};
  });
  if (!spot.id) Fail("the box \"" + text + "\" has not the button asked for");
  Run({"xdotool", "mousemove", "--window", Id(spot.id), std::to_string(spot.x),
       std::to_string(spot.y), "click", "1"});
  WaitGui([box = spot.box] { return box.isNull() || !box->isVisible(); },
          "the box \"" + text + "\" stayed");
}

void RefusedSaveScenario() {
  // The real boxes, not the handler that fails on any box.
  Gui([] { SetMessageBoxHandler(nullptr); });
  const std::string path = Gui([] { return g_app->Document()->Params().path(); });
  Gui([] {
    // One wireless terminal checked, so that the page's checks pass.
    tesseldesk::SCommTarget t;
    t.head.kind = QKPORT_RF;
    t.head.port = 5000;
    t.name = "127.0.0.1";
    t.SetAddressText(t.name);
    t.Select = 1;
    g_app->Document()->Params().ListenParam.targets = {t};
    g_app->View()->ShowPage(kPageListen);
  });
  auto ticked = [] {
    QWidget* page = Frame()->Form()->PageWidget(kPageListen);
    auto* box = page ? FindControl<QCheckBox>(page, kIdListenAutoStartup) : nullptr;
    return box && box->isChecked();
  };
  auto stayed = [&](const std::string& when) {
    WaitGui([] { return QApplication::activeModalWidget() == nullptr; }, "a box stayed " + when);
    if (!Gui([&] {
          return g_app->View()->CurrentPageNumber() == kPageListen &&
                 g_app->Document()->IsModified() && ticked() && Shown(Frame());
        }))
      Fail("the listen page did not stay as it was " + when);
  };

  // A folder where the settings file should be: the write is refused.
  std::remove(path.c_str());
  if (::mkdir(path.c_str(), 0700) != 0 || ::mkdir((path + "/blocked").c_str(), 0700) != 0)
    Fail("the settings file could not be blocked");
  ClickControl(kIdListenAutoStartup);
  WaitGui([&] { return ticked() && g_app->Document()->IsModified(); }, "the box was not ticked");

  const std::string refused = path + "の保存に失敗しました(";
  ClickControl(kIdListenSave);
  AnswerBox(refused, QMessageBox::Ok);
  stayed("after 保存");
  Note("保存 told the refused write");
  ClickControl(kIdListenTop);
  AnswerBox(UiText(kStrSaveChanges), QMessageBox::Yes);
  AnswerBox(refused, QMessageBox::Ok);
  stayed("after トップへ");
  Note("トップへ told the refused write and stayed");

  ::rmdir((path + "/blocked").c_str());
  ::rmdir(path.c_str());
  ClickControl(kIdListenSave);
  WaitGui([] { return !g_app->Document()->IsModified(); }, "保存 did not save");
  if (qk::ini::GetInt(path, "TermServerParam", "AutoStartup", 0) != 1)
    Fail("the file lacks the value");
  Note("保存 wrote the file");
  Gui([] { Frame()->close(); });
  WaitEnded("the frame did not close");
}

void ManualDeclinedScenario() {
  Gui([] { SetMessageBoxHandler(nullptr); });
  const std::string path = Gui([] { return g_app->Document()->Params().path(); });
  Gui([] { g_app->View()->ShowPage(kPageManual); });
  auto ticked = [] {
    QWidget* page = Frame()->Form()->PageWidget(kPageManual);
    auto* box = page ? FindControl<QCheckBox>(page, kMcCompressCheck) : nullptr;
    return box && box->isChecked();
  };
  auto block = [&] {
    std::remove(path.c_str());
    if (::mkdir(path.c_str(), 0700) != 0 || ::mkdir((path + "/blocked").c_str(), 0700) != 0)
      Fail("the settings file could not be blocked");
  };
  block();
  ClickControl(kMcCompressCheck);
  AnswerBox(UiText(kStrAskCompress), QMessageBox::Yes);
  WaitGui(ticked, "ZIP圧縮する was not ticked");

  const std::string refused = path + "の保存に失敗しました(";
  ClickControl(kMcTopButton);
  AnswerBox(refused, QMessageBox::Ok);
  WaitGui([] { return QApplication::activeModalWidget() == nullptr; },
          "a box stayed after トップへ");
  if (!Gui([&] {
        return g_app->View()->CurrentPageNumber() == kPageManual &&
               g_app->Document()->IsModified() && ticked() &&
               g_app->Document()->Params().ManualParam.IsCompressed == 0;
      }))
    Fail("the manual page did not stay ticked with the stored value in the settings");
  Note("トップへ told the refused write and stayed");

  ClickControl(kMcTopButton);
  AnswerBox(UiText(kStrSaveChanges), QMessageBox::No);
  WaitGui([] { return g_app->View()->CurrentPageNumber() == kPageLauncher; },
          "トップへ→いいえ did not show the launcher");
  Gui([] { g_app->View()->ShowPage(kPageManual); });
  if (Gui([&] { return ticked() || g_app->Document()->IsModified(); }))
    Fail("the manual page still shows the declined value");
  Note("トップへ→いいえ brought back the stored value");

  ::rmdir((path + "/blocked").c_str());
  ::rmdir(path.c_str());
  Gui([] { g_app->View()->ShowPage(kPageSysParam); });
  ClickControl(1048);  // 保存
  WaitGui([&] { return qk::ini::GetString(path, "FileMainteParam", "IsCompressed", "-") != "-"; },
          "保存 did not write the file");
  if (qk::ini::GetString(path, "FileMainteParam", "IsCompressed", "-") != "0")
    Fail("保存 wrote the declined value");
  Note("保存 wrote the stored value");

  // Closing writes the manual page's values: with the file refused again,
  // nothing declined is there to tell.
  block();
  Gui([] {
    SetMessageBoxHandler([](QWidget*, const QString& text, unsigned) {
      Fail("a box at closing: " + text.toStdString());
      return tesseldesk::IDOK;
    });
    Frame()->close();
  });
  WaitEnded("the frame did not close");
  ::rmdir((path + "/blocked").c_str());
  ::rmdir(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  QApplication qapp(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  tesseldesk::SetPrompter(std::make_shared<QtPrompter>());
  SetMessageBoxHandler([](QWidget*, const QString& text, unsigned) {
    Fail("unexpected message box: " + text.toStdString());
    return tesseldesk::IDOK;
  });

  CTesselDeskApp app({});
  g_app = &app;
  if (!app.InitInstance()) Fail("start-up");

  QTimer serve_calls;
  QObject::connect(&serve_calls, &QTimer::timeout, &ServeCall);
  serve_calls.start(5);
  std::thread driver([scenario] {
    WaitGui([] { return Shown(Frame()); }, "the frame is not shown");
    if (scenario == "menu") {
      MenuScenario();
    } else if (scenario == "modal") {
      ModalScenario();
    } else if (scenario == "closebox") {
      CloseBoxScenario();
    } else if (scenario == "refusedsave") {
      RefusedSaveScenario();
    } else if (scenario == "manualdeclined") {
      ManualDeclinedScenario();
    } else {
      Fail("unknown scenario " + scenario);
    }
  });
  const int code = app.Run();
  g_run_ended = true;
  driver.join();
  if (code != 0) Fail("run");
  app.ExitInstance();
  std::fprintf(stderr, "tray check: ok\n");
  return 0;
}
