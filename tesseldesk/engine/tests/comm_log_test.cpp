/*
 * Tests the communication log: the tab-separated line format, appending to a file, and copies of
 * each record handed to two receivers, a page set with SetLogViewWnd and a view set with
 * SetViewWnd. A file that cannot be opened leaves the log disabled, is reported once on stderr,
 * and is tried again only after kReopenIntervalMs on an injected ManualClock; a write error closes
 * the file in the same way while the receivers keep getting records. The global log installed with
 * InstallCommLog is driven by many threads to check that lines stay whole across a reopen. The
 * last tests cover loading the tail of a log file and passing records to a message window through
 * CommLogMailbox.
 */
#include "tesseldesk/engine/comm_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "platform/file_io.h"
#include "platform/message_window.h"
#include "platform/tempfile.h"
#include "platform/tick.h"
#include "tesseldesk/engine/tests/engine_test_env.h"

namespace tesseldesk {
namespace {

std::string Read(const std::string& path) {
  std::string data;
  qk::fileio::ReadFile(path, data);
  return data;
}

TEST(CommLog, LineBytes) {
  std::tm when{};
  when.tm_year = 2024 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 5;
  when.tm_hour = 7;
  when.tm_min = 8;
  when.tm_sec = 9;
  // A line is level, date, time, five-digit id and text joined by tabs, ending in CRLF; a nonzero
  // code is appended as "(code)", so the id always starts at byte 22 and the text at byte 28.
  EXPECT_EQ(FormatCommLogLine('S', 7, "接続に失敗しました COM3", -312, when),
            "S\t2024/01/05\t07:08:09\t00007\t接続に失敗しました COM3(-312)\r\n");
  EXPECT_EQ(FormatCommLogLine('D', 65535, "x", 0, when), "D\t2024/01/05\t07:08:09\t65535\tx\r\n");
  // The id is written as 16-bit unsigned, so -1 gives 65535; empty text with code 5 gives just
  // "(5)".
  EXPECT_EQ(FormatCommLogLine('D', -1, "", 5, when), "D\t2024/01/05\t07:08:09\t65535\t(5)\r\n");
  // 0x12345 keeps its low 16 bits, 0x2345 = 9029.
  EXPECT_EQ(FormatCommLogLine('S', 0x12345, "", 0, when).substr(22, 6), "09029\t") << "16 bits of the id";
}

TEST(CommLog, WritesLinesAndDeliversCopiesToBothReceivers) {
  qk::ScopedTempDir dir("commlog");
  const std::string path = dir.path() + "/commlog.txt";
  // An existing line is placed first to show that Open appends.
  std::ofstream(path, std::ios::binary) << "S\t2000/01/01\t00:00:00\t00000\told\r\n";
  CCommLog log;
  // A Write before Open reaches neither the file nor any receiver.
  log.Write('S', 1, "dropped while closed", 0);
  ASSERT_TRUE(log.Open(path));
  EXPECT_TRUE(log.IsEnabled());
  auto page = std::make_shared<testing::LogCollector>();
  auto view = std::make_shared<testing::LogCollector>();
  // Both receivers get each record while attached; the page is detached before the last Write, so
  // it ends with 2 records and the view with 3.
  log.SetLogViewWnd(page);
  log.SetViewWnd(view);
  log.Write('S', 7, "送信しました", -312);
  // WriteRes logs the text for resource number 9088 with id 0.
  log.WriteRes('D', 9088);
  log.SetLogViewWnd(nullptr);
  log.Write('D', 65535, "view only", 0);

  std::string text = Read(path);
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 4u) << text;
  // getline splits on LF, so each line keeps its CR.
  EXPECT_EQ(got[0], "S\t2000/01/01\t00:00:00\t00000\told\r") << "appended, never truncated";
  EXPECT_EQ(got[1].substr(0, 2), "S\t");
  EXPECT_EQ(got[1].substr(22), "00007\t送信しました(-312)\r");
  EXPECT_EQ(got[2].substr(22), "00000\t切断検出\r");
  EXPECT_EQ(got[3].substr(22), "65535\tview only\r");

  ASSERT_EQ(page->entries().size(), 2u);
  ASSERT_EQ(view->entries().size(), 3u);
  CCommLogEntry e = view->entries()[0];
  EXPECT_EQ(e.level, 'S');
  EXPECT_EQ(e.id, "00007");
  // The receivers get the date, time, id and text as separate fields, and the code is left out of
  // the text.
  EXPECT_EQ(e.text, "送信しました") << "the record carries the text without the code";
  EXPECT_EQ(e.date, got[1].substr(2, 10));
  EXPECT_EQ(e.time, got[1].substr(13, 8));
  EXPECT_EQ(view->entries()[2].text, "view only");
}

TEST(CommLog, UnopenableFileLeavesTheLogDisabled) {
  qk::ScopedTempDir dir("commlog");
  CCommLog log;
  const std::string path = dir.path() + "/missing/commlog.txt";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(log.Open(path));
  const std::string said = ::testing::internal::GetCapturedStderr();
  // The failure is reported on stderr with the path and the system error text.
  EXPECT_NE(said.find(path + " cannot be opened for appending: " + std::strerror(ENOENT)), std::string::npos)
      << said;
  auto view = std::make_shared<testing::LogCollector>();
  log.SetViewWnd(view);
  log.Write('S', 1, "nowhere", 0);
  EXPECT_TRUE(view->entries().empty()) << "a disabled log delivers nothing";

  // With no log installed, the global writers do nothing.
  InstallCommLog(nullptr);
  WriteCommLog('S', 1, "no log installed", 0);  // dropped quietly
  WriteCommLogRes('S', 9088);
}

// How often `what` occurs in `text`.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // Searching again from at + 1 counts overlapping occurrences too.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The data folder cannot hold the file at start (a regular file stands where
// the folder should be: refused for any user, root too); later the folder is
// there. The failure is told once, the file is tried again only once a
// minute has passed, and from then on it gets the records.
TEST(CommLog, UnopenableFileIsToldOnceAndOpenedAgainAfterAMinute) {
  qk::ScopedTempDir dir("commlog");
  const std::string folder = dir.path() + "/data";
  const std::string path = folder + "/commlog.txt";
  // A regular file where the folder should be makes Open fail with ENOTDIR whatever the user's
  // rights.
  std::ofstream(folder) << "not a folder";
  qk::ManualClock clock(5000);
  CCommLog log(clock);
  auto view = std::make_shared<testing::LogCollector>();
  log.SetViewWnd(view);

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(log.Open(path));
  EXPECT_FALSE(log.IsEnabled());
  log.Write('S', 1, "lost at once", 0);
  // One full interval after the failed Open, this Write retries and fails again without a second
  // message.
  clock.Advance(CCommLog::kReopenIntervalMs);
  log.Write('S', 1, "lost: the retry fails again", 0);
  std::filesystem::remove(folder);
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  // The next retry is timed from the last failed attempt, so at 5000 + 2I - 1 nothing is tried
  // even though the folder is now there.
  clock.Advance(CCommLog::kReopenIntervalMs - 1);
  log.Write('S', 1, "lost: a minute has not passed since the retry", 0);
  // While the log has never opened, receivers get nothing, unlike the write-error case below.
  EXPECT_FALSE(std::filesystem::exists(path)) << "no attempt within the minute";
  EXPECT_TRUE(view->entries().empty()) << "a log never opened delivers nothing";
  // At 5000 + 2I the retry opens the file, and this Write and every later one are kept.
  clock.Advance(1);
  log.Write('S', 2, "kept", -5);
  log.Write('D', 3, "kept too", 0);
  const std::string said = ::testing::internal::GetCapturedStderr();

  // Only one message for the whole run, from the first failure.
  EXPECT_EQ(Count(said, path), 1) << said;
  EXPECT_EQ(Count(said, std::strerror(ENOTDIR)), 1) << said;
  EXPECT_TRUE(log.IsEnabled());
  std::vector<std::string> got = Lines(Read(path));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(0, 2), "S\t");
  EXPECT_EQ(got[0].substr(22), "00002\tkept(-5)\r");
  EXPECT_EQ(got[1].substr(22), "00003\tkept too\r");
  EXPECT_EQ(view->texts(), (std::vector<std::string>{"kept", "kept too"}));
}

// A file that opens but takes no bytes (the full device behind a link) is
// closed after the failed write, told once, and opened again a minute later
// without a new word while it still fails. The receivers keep getting the
// records meanwhile. When the link leads to a file whose last line was cut
// short, the next record starts on a line of its own.
TEST(CommLog, WriteErrorClosesTheFileUntilItCanBeWrittenAgain) {
  // Writes to /dev/full fail with ENOSPC, so a link to it gives a file that opens but takes no
  // bytes.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  qk::ScopedTempDir dir("commlog");
  const std::string path = dir.path() + "/commlog.txt";
  std::filesystem::create_symlink("/dev/full", path);
  qk::ManualClock clock;
  CCommLog log(clock);
  auto page = std::make_shared<testing::LogCollector>();
  log.SetLogViewWnd(page);

  ::testing::internal::CaptureStderr();
  // Open succeeds; the first Write fails, closes the file and reports ENOSPC once.
  ASSERT_TRUE(log.Open(path));
  log.Write('S', 1, "a", 0);
  clock.Advance(CCommLog::kReopenIntervalMs);
  // After one interval the file is opened and fails again, with no new message.
  log.Write('S', 1, "b", 0);  // opens again, fails again
  std::filesystem::remove(path);
  const std::string cut = "S\t2024/01/01\t10:00";
  std::ofstream(path, std::ios::binary) << cut;
  // One millisecond short of the interval since the last attempt, so the file with the cut line is
  // left untouched.
  clock.Advance(CCommLog::kReopenIntervalMs - 1);
  log.Write('S', 1, "c", 0);
  EXPECT_EQ(Read(path), cut) << "no attempt within the minute";
  clock.Advance(1);
  // The reopen succeeds; because the file's last line has no line end, a CRLF is written before
  // this record.
  log.Write('S', 2, "d", 0);
  log.Write('S', 3, "e", 0);
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(Count(said, path), 1) << said;
  EXPECT_EQ(Count(said, std::strerror(ENOSPC)), 1) << said;
  std::vector<std::string> got = Lines(Read(path));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], cut + "\r");
  EXPECT_EQ(got[1].substr(22), "00002\td\r");
  EXPECT_EQ(got[2].substr(22), "00003\te\r");
  // The page received all five records, including those whose file write failed or was not
  // attempted.
  EXPECT_EQ(page->texts(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// Many threads log while the file cannot be opened; halfway the folder
// appears and the minute passes. The file then gets exactly the second
// halves, whole, and the failure was told once.
TEST(CommLog, ConcurrentWritersAcrossAReopen) {
  qk::ScopedTempDir dir("commlog");
  const std::string folder = dir.path() + "/data";
  const std::string path = folder + "/commlog.txt";
  std::ofstream(folder) << "not a folder";
  qk::ManualClock clock;
  auto log = std::make_shared<CCommLog>(clock);
  auto view = std::make_shared<testing::LogCollector>();
  log->SetViewWnd(view);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(log->Open(path));
  InstallCommLog(log);

  constexpr int kThreads = 8, kLines = 100;
  // closed_done also counts the main thread, so it waits until every thread has written its
  // "before" lines; reopened holds the threads until the folder exists and the clock has moved on.
  std::latch closed_done(kThreads + 1), reopened(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &closed_done, &reopened] {
      for (int i = 0; i < kLines; ++i) WriteCommLog('D', t, "before " + std::to_string(i), 0);
      closed_done.arrive_and_wait();
      reopened.wait();
      for (int i = 0; i < kLines; ++i) WriteCommLog('D', t, "after " + std::to_string(i), 0);
    });
  // The folder and the clock change only after all "before" writes, so none of them can reach the
  // file.
  closed_done.arrive_and_wait();
  std::filesystem::remove(folder);
  std::filesystem::create_directory(folder);
  // The first "after" Write retries and opens the file; the other threads must not retry it again
  // or report another failure.
  clock.Advance(CCommLog::kReopenIntervalMs);
  reopened.count_down();
  for (auto& th : threads) th.join();
  InstallCommLog(nullptr);
  const std::string said = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(Count(said, path), 1) << said;
  std::vector<int> per_thread(kThreads, 0);
  std::vector<std::string> got = Lines(Read(path));
  for (const std::string& l : got) {
    ASSERT_EQ(l.back(), '\r');
    const int t = std::stoi(l.substr(22, 5));
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(l.substr(28, 6), "after ") << l;
    ++per_thread[t];
  }
  for (int n : per_thread) EXPECT_EQ(n, kLines);
  // The view gets only the "after" records, because a log that never opened delivers nothing.
  EXPECT_EQ(view->entries().size(), std::size_t(kThreads * kLines));
}

TEST(CommLog, ConcurrentWritersGiveWholeLines) {
  qk::ScopedTempDir dir("commlog");
  auto log = std::make_shared<CCommLog>();
  ASSERT_TRUE(log->Open(dir.path() + "/commlog.txt"));
  InstallCommLog(log);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // The 100 dots make each line long enough that interleaved writes would cut lines.
      for (int i = 0; i < kLines; ++i)
        WriteCommLog('D', t, "thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(100, '.'), i);
    });
  for (auto& th : threads) th.join();
  InstallCommLog(nullptr);

  std::istringstream lines(Read(dir.path() + "/commlog.txt"));
  std::vector<int> per_thread(kThreads, 0);
  int total = 0;
  for (std::string l; std::getline(lines, l); ++total) {
    // Each line must end with CR and carry its own thread's text right after the id.
    ASSERT_EQ(l.back(), '\r');
    int t = std::stoi(l.substr(22, 5));
    ASSERT_LT(t, kThreads);
    const std::string expect_head = "thread " + std::to_string(t) + " line ";
    ASSERT_EQ(l.substr(28, expect_head.size()), expect_head) << l;
    ++per_thread[t];
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int n : per_thread) EXPECT_EQ(n, kLines);
}

TEST(CommLog, LoadingReadsTheLast30000Bytes) {
  qk::ScopedTempDir dir("commlog");
  // Exactly 100 bytes per line makes the window boundaries fall on line starts.
  const std::string line = "S\t2024/02/03\t04:05:06\t00012\t" + std::string(70, 'x') + "\r\n";  // 100 bytes
  ASSERT_EQ(line.size(), 100u);
  struct Case {
    int lines;
    std::size_t loaded;
  } cases[] = {{450, 299}, {200, 200}, {300, 300}, {301, 299}};
  // When the file is longer than 30000 bytes, the first line inside the window is dropped even
  // when whole: 450 lines (45000 bytes) and 301 lines (30100 bytes) both load 299, while 300 lines
  // (30000 bytes) load all 300.
  for (const Case& c : cases) {
    std::string file;
    for (int i = 0; i < c.lines; ++i) file += line;
    const std::string path = dir.path() + "/log" + std::to_string(c.lines) + ".txt";
    std::ofstream(path, std::ios::binary) << file;
    std::vector<CCommLogEntry> list;
    ASSERT_TRUE(LoadCommLogFile(path, &list));
    EXPECT_EQ(list.size(), c.loaded) << c.lines << " lines";
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().level, 'S');
    EXPECT_EQ(list.back().date, "2024/02/03");
    EXPECT_EQ(list.back().time, "04:05:06");
    EXPECT_EQ(list.back().id, "00012");
    EXPECT_EQ(list.back().text, std::string(70, 'x'));
  }
  std::vector<CCommLogEntry> list;
  EXPECT_FALSE(LoadCommLogFile(dir.path() + "/missing.txt", &list));
  EXPECT_TRUE(list.empty());
}

TEST(CommLog, ShortAndDamagedLinesLoadWithoutHarm) {
  qk::ScopedTempDir dir("commlog");
  const std::string path = dir.path() + "/commlog.txt";
  // Lines with fewer fields load with the missing fields empty, a bare LF ends a line as well as
  // CRLF, and a last line without a line end is still loaded.
  std::ofstream(path, std::ios::binary) << "S\r\n\r\nD\t2024/01/01\r\nS\t2024/01/01\t10:00:00\t000\n"
                                        << "D\t2024/01/01\t10:00:00\t00001\ttext with no line end";
  std::vector<CCommLogEntry> list;
  ASSERT_TRUE(LoadCommLogFile(path, &list));
  // Five lines minus the empty one give four entries.
  ASSERT_EQ(list.size(), 4u) << "the empty line is skipped";
  EXPECT_EQ(list[0].level, 'S');
  EXPECT_EQ(list[0].date, "");
  EXPECT_EQ(list[1].date, "2024/01/01");
  EXPECT_EQ(list[1].time, "");
  EXPECT_EQ(list[2].id, "000");
  EXPECT_EQ(list[2].text, "");
  EXPECT_EQ(list[3].text, "text with no line end");
}

TEST(CommLog, MailboxHandsRecordsToAWindowByValue) {
  qk::ScopedTempDir dir("commlog");
  qk::MessageWindow window;
  ASSERT_TRUE(window.Create("LogPage", "log"));
  // The mailbox keeps copies of the records and posts WM_COMMLOG_ENTRY to the window for each one.
  auto mailbox = std::make_shared<CommLogMailbox>(window.handle());
  {
    CCommLog log;
    ASSERT_TRUE(log.Open(dir.path() + "/commlog.txt"));
    log.SetLogViewWnd(mailbox);
    log.Write('S', 3, "first", 0);
    log.Write('D', 4, "second", -1);
  }  // the log is gone; the records are not
  // The notifications arrive through the window's socket: wait for both.
  qk::ThreadQueue& queue = qk::ThreadQueue::Current();
  int notified = 0;
  // Up to 100 waits of 100 ms for both notifications.
  for (int waits = 0; notified < 2 && waits < 100; ++waits) {
    queue.WaitMessage(100);
    qk::Message m;
    while (queue.PeekMessage(&m))
      if (m.message == WM_COMMLOG_ENTRY && m.hwnd == window.handle()) ++notified;
  }
  EXPECT_EQ(notified, 2);
  // TakeAll returns the records in the order they were written and empties the mailbox.
  std::vector<CCommLogEntry> got = mailbox->TakeAll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "first");
  EXPECT_EQ(got[1].id, "00004");
  EXPECT_TRUE(mailbox->TakeAll().empty());
}

}  // namespace
}  // namespace tesseldesk
