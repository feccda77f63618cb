// The application object in this process (offscreen), and the real program
// started as a child: the display check, "-d" without a display, the single
// instance and the end on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QApplication>
#include <sstream>
#include <string>

#include "platform/name_lock.h"
#include "platform/tempfile.h"
#include "platform/testing/child_program.h"
#include "platform/testing/files.h"
#include "platform/tick.h"
#include "tesseldesk/engine/mode_flags.h"
#include "tesseldesk/ui/logic/app_startup.h"
#include "tesseldesk/ui/logic/tests/view_fakes.h"
#include "tesseldesk/ui/logic/ui_texts.h"
#include "tesseldesk/ui/tessel_desk_app.h"
#include "tesseldesk/ui/widgets/tests/qt_test_env.h"

namespace tesseldesk::ui {
namespace {

using qk::testing::ChildEnvironment;
using qk::testing::ChildProgram;
using qk::testing::ReadAll;
using qk::testing::WriteAll;

// A test's own name space for the single-instance name.
std::string UniquePrefix(const char* what) {
  // For example, "app" with pid 4321 gives "app4321.". Concurrent test processes therefore use
  // different single-instance names.
  return std::string(what) + std::to_string(::getpid()) + ".";
}

// A tray icon whose Add always fails, so the frame can be created without a real notification
// area.
class NoTray : public TrayIcon {
 public:
  bool Add(const QIcon&, const QString&) override { return false; }
  bool Remove() override { return true; }
};

class AppInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    ::setenv("QK_IPC_PREFIX", UniquePrefix("app").c_str(), 1);
    // The settings folder under the test's common data root. The start-up test expects the app to
    // find TesselDesk.ini there.
    common_ = std::string(std::getenv("QK_COMMON_APPDATA")) + "/ZORVANE/QK/QK-D3";
  }
  void TearDown() override {
    ::unsetenv("QK_IPC_PREFIX");
    // InitInstance with "-d" sets the hidden and quiet modes for the whole process, so they are
    // reset after each test.
    tesseldesk::testing::ResetModes();
  }
  // The sandbox's prompter records every message box asked, and its box supplies the data folder
  // the log is written to.
  testing::ViewSandbox sandbox_;
  std::string common_;
};

TEST_F(AppInProcess, ASecondInstanceIsRefusedWithMessage107) {
  // Holding the lock here makes the app see another instance already running.
  qk::NameLock running;
  ASSERT_TRUE(running.TryAcquire(kSingleInstanceName));
  {
    CTesselDeskApp app({});
    // Refused before any frame is made.
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.MainFrame(), nullptr);
  }
  // Exactly one box: the already-running text with MB_OK.
  ASSERT_EQ(sandbox_.prompter->asked.size(), 1u);
  EXPECT_EQ(sandbox_.prompter->asked[0].first, UiText(kStrAlreadyRunning));
  EXPECT_EQ(sandbox_.prompter->asked[0].second, MB_OK);

  // "-d" is quiet: refused without a box.
  CTesselDeskApp hidden({"-d"});
  EXPECT_FALSE(hidden.InitInstance());
  // The count stays at 1 because the quiet refusal asks nothing. The modes it set stay set until
  // TearDown.
  EXPECT_EQ(sandbox_.prompter->asked.size(), 1u);
  EXPECT_TRUE(IsHiddenMode());
  EXPECT_TRUE(IsQuietMode());
}

TEST_F(AppInProcess, StartsShowsAndEndsWithTheSession) {
  qk::paths::MakeFolders(common_);
  // MinimizeStart=1 makes InitInstance show the frame minimised.
  WriteAll(common_ + "/TesselDesk.ini", "[SystemParam]\r\nMinimizeStart=1\r\n");
  CTesselDeskApp app({});
  app.SetTrayFactory([] { return std::make_unique<NoTray>(); });
  ASSERT_TRUE(app.InitInstance());
  EXPECT_EQ(app.SettingsPath(), common_ + "/TesselDesk.ini");
  EXPECT_EQ(ProfilePath(), app.SettingsPath());
  EXPECT_TRUE(qk::NameLock::IsHeld(kSingleInstanceName));
  ASSERT_NE(app.MainFrame(), nullptr);
  EXPECT_TRUE(app.MainFrame()->isVisible());
  EXPECT_TRUE(app.MainFrame()->windowState() & Qt::WindowMinimized);
  EXPECT_EQ(app.View()->CurrentPageNumber(), kPageLauncher);
  EXPECT_FALSE(IsHiddenMode());

  // The session ends before Run starts; Run must still return 0 without waiting for input, and it
  // resets the frame, so MainFrame becomes null.
  app.EndSession();
  EXPECT_EQ(app.Run(), 0);
  EXPECT_FALSE(app.PagesStillBusy());
  EXPECT_EQ(app.MainFrame(), nullptr);
  app.ExitInstance();
  struct stat st {};
  ASSERT_EQ(::stat(app.SettingsPath().c_str(), &st), 0);
  // ExitInstance must have granted both owner and group read and write on the settings file.
  EXPECT_EQ(st.st_mode & 0660, 0660u);
  // The log in the sandbox's data folder must record the session end.
  const std::string log = ReadAll(sandbox_.box.data() + "/commlog.txt");
  EXPECT_NE(log.find("TesselDesk Session End"), std::string::npos);
}

// ---- the program itself ----

class Program : public ::testing::Test {
 protected:
  // Gives the child its own data, common and registry folders under the temporary directory and
  // its own IPC prefix, and removes the display variables. With display, the offscreen platform is
  // set; without it, QT_QPA_PLATFORM is removed as well, so the child has no display.
  ChildEnvironment Env(bool display, const std::string& data = "") const {
    ChildEnvironment env;
    env.set = {"QK_DATA_DIR=" + (data.empty() ? dir_.path() + "/data" : data),
               "QK_COMMON_APPDATA=" + dir_.path() + "/common",
               "QK_REGISTRY_ROOT=" + dir_.path() + "/registry", "QK_IPC_PREFIX=" + prefix_,
               "QK_PORT_MAP=65021=45021,65020=45020"};
    env.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    if (display) {
      env.set.push_back("QT_QPA_PLATFORM=offscreen");
    } else {
      env.unset.push_back("QT_QPA_PLATFORM");
    }
    return env;
  }
  std::string Settings() const { return dir_.path() + "/common/ZORVANE/QK/QK-D3/TesselDesk.ini"; }
  std::string Log(const std::string& data = "") const {
    return (data.empty() ? dir_.path() + "/data" : data) + "/commlog.txt";
  }
  // Waits until `done` holds, at most 30 s.
  static bool Eventually(const std::function<bool()>& done) {
    // The deadline is 30000 ms after the start, checked about every 20 ms.
    const uint64_t end = qk::MonotonicMs() + 30000;
    while (!done()) {
      if (qk::MonotonicMs() > end) return false;
      ::usleep(20000);
    }
    return true;
  }
  static bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
  // IsHeld reads the name space from QK_IPC_PREFIX, so the child's prefix is set only for this
  // check and then removed.
  bool LockHeld() const {
    ::setenv("QK_IPC_PREFIX", prefix_.c_str(), 1);
    const bool held = qk::NameLock::IsHeld(kSingleInstanceName);
    ::unsetenv("QK_IPC_PREFIX");
    return held;
  }

  // Path of the built program that every test in this fixture starts.
  const std::string program_ = qk::testing::BuiltProgram("TesselDesk");
  qk::ScopedTempDir dir_{"tesseldesk"};
  const std::string prefix_ = UniquePrefix("prog");
};

TEST_F(Program, ANormalStartWithoutADisplaySaysSoAndEnds) {
  qk::testing::ProgramResult r = qk::testing::RunProgram(program_, {}, Env(false));
  // The child must exit with 1, its first error line must start with the no-display text, and the
  // log must not exist, because it ends before opening the log.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.first_error_line.rfind("TesselDesk: no display", 0), 0u) << r.first_error_line;
  EXPECT_FALSE(Exists(Log()));
}

TEST_F(Program, HiddenRunsWithoutADisplayUntilSigterm) {
  ChildProgram p(program_, {"-d"}, Env(false));
  // The log file appearing shows that start-up has reached the log.
  ASSERT_TRUE(Eventually([&] { return Exists(Log()); }));
  EXPECT_FALSE(LockHeld());  // a hidden instance keeps no guard
  ::usleep(300000);
  // Signal 0 only checks that the process still exists.
  ASSERT_EQ(::kill(p.pid(), 0), 0) << "ended early: " << p.error_text();
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.error_text();
  // The log must contain an "S\t" record and the session-end line with code 00000.
  EXPECT_NE(ReadAll(Log()).find("S\t"), std::string::npos);
  EXPECT_NE(ReadAll(Log()).find("\t00000\tTesselDesk Session End\r\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(Settings().c_str(), &st), 0);
  // After the end, the settings file must have exactly mode 0660.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// A file of /proc, read to its end (they come a page at a time).
std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[8192];
  // Reads until end of file or an error; a failed open returns an empty string.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// SIGTERM is blocked or has its handler in process `pid` (its main thread).
bool SigtermHeldOrCaught(pid_t pid) {
  // SigBlk and SigCgt are hex bit masks of blocked and caught signals. For SIGTERM, 15, the bit is
  // 14, which is 0x4000.
  std::istringstream status(ReadProcFile("/proc/" + std::to_string(pid) + "/status"));
  uint64_t mask = 0;
  for (std::string line; std::getline(status, line);) {
    // substr(7) skips the seven-character "SigBlk:" or "SigCgt:" label; stoull skips the tab that
    // follows.
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigCgt:", 0) == 0)
      mask |= std::stoull(line.substr(7), nullptr, 16);
  }
  return (mask & (uint64_t{1} << (SIGTERM - 1))) != 0;
}

TEST_F(Program, ASigtermDuringStartUpWaitsAndEndsItCleanly) {
  // The log is a named pipe: the program stops at opening it, with the
  // single-instance lock taken and before its window exists.
  qk::paths::MakeFolders(dir_.path() + "/data");
  // Opening a FIFO for writing blocks until a reader opens it, so the child stops while opening
  // its log.
  ASSERT_EQ(::mkfifo(Log().c_str(), 0600), 0);
  ChildProgram p(program_, {}, Env(true));
  const std::string wchan = "/proc/" + std::to_string(p.pid()) + "/wchan";
  // wchan shows the kernel function the child sleeps in; "wait_for_partner" means it is blocked on
  // the FIFO open.
  ASSERT_TRUE(Eventually([&] { return ReadProcFile(wchan) == "wait_for_partner"; }))
      << p.error_text();
  EXPECT_TRUE(LockHeld());
  // SIGTERM must already be blocked or handled at this point, or it would end the child at once.
  EXPECT_TRUE(SigtermHeldOrCaught(p.pid()));
  ::kill(p.pid(), SIGTERM);
  // A non-blocking read open succeeds at once and becomes the FIFO's partner, so the child's
  // blocked open returns.
  const int log = ::open(Log().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets it go on
  ASSERT_GE(log, 0);
  // The child must exit with 0 after handling the SIGTERM sent during start-up.
  EXPECT_EQ(p.Wait(), 0) << p.error_text();
  std::string lines;
  char buf[4096];
  // The reads stop at end of file once the exited child has closed its write end.
  for (ssize_t n; (n = ::read(log, buf, sizeof buf)) > 0;)
    lines.append(buf, static_cast<std::size_t>(n));
  ::close(log);
  EXPECT_NE(lines.find("\t00000\tTesselDesk Session End\r\n"), std::string::npos) << lines;
  // The lock must be released when the child exits.
  EXPECT_FALSE(LockHeld());
}

TEST_F(Program, OneNormalInstanceRefusesAHiddenOneButNotTheReverse) {
  ChildProgram normal(program_, {}, Env(true));
  // The normal instance holds the single-instance lock once it has started.
  ASSERT_TRUE(Eventually([&] { return LockHeld(); })) << normal.error_text();

  // Quiet: refused silently (a box would never end this child).
  ChildProgram second(program_, {"-d"}, Env(true));
  // The hidden second instance must exit with 1 and show no box.
  EXPECT_EQ(second.Wait(), 1) << second.error_text();

  ::kill(normal.pid(), SIGTERM);
  EXPECT_EQ(normal.Wait(), 0) << normal.error_text();
  EXPECT_FALSE(LockHeld());

  // A hidden instance holds nothing, so a normal one starts beside it.
  const std::string hidden_data = dir_.path() + "/hidden";
  // The hidden instance gets its own data folder, so its log can be watched apart from the later
  // one's.
  ChildProgram hidden(program_, {"-d"}, Env(true, hidden_data));
  ASSERT_TRUE(Eventually([&] { return Exists(Log(hidden_data)); }));
  ChildProgram later(program_, {}, Env(true));
  // A normal instance must take the lock while the hidden one is still running.
  EXPECT_TRUE(Eventually([&] { return LockHeld(); })) << later.error_text();
  ::kill(later.pid(), SIGTERM);
  ::kill(hidden.pid(), SIGTERM);
  EXPECT_EQ(later.Wait(), 0);
  EXPECT_EQ(hidden.Wait(), 0);
}

TEST_F(Program, PrevMultiInstZeroLetsASecondNormalInstanceStart) {
  qk::paths::MakeFolders(dir_.path() + "/common/ZORVANE/QK/QK-D3");
  // With PrevMultiInst=0, InitInstance passes keep as false to CheckPrevInstance, so a normal
  // instance keeps no lock.
  WriteAll(Settings(), "[SystemParam]\r\nPrevMultiInst=0\r\n");
  const std::string a = dir_.path() + "/a", b = dir_.path() + "/b";
  ChildProgram first(program_, {}, Env(true, a));
  ASSERT_TRUE(Eventually([&] { return Exists(Log(a)); }));
  // The first instance is running yet holds no lock.
  EXPECT_FALSE(LockHeld());
  ChildProgram second(program_, {}, Env(true, b));
  ASSERT_TRUE(Eventually([&] { return Exists(Log(b)); }));
  ::usleep(300000);
  // The second instance must still be alive 300 ms after its log appeared.
  EXPECT_EQ(::kill(second.pid(), 0), 0) << "refused: " << second.error_text();
  ::kill(first.pid(), SIGTERM);
  ::kill(second.pid(), SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
}

}  // namespace
}  // namespace tesseldesk::ui
