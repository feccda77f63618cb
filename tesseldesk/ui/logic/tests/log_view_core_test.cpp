// The log page's logic against the real communication log of a sandbox:
// rows after a reload in both modes, live records, the live row limit, and
// no gap or overlap between the reloaded tail and the live records.
#include "tesseldesk/ui/logic/log_view_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/thread_queue.h"
#include "tesseldesk/engine/tests/engine_test_env.h"
#include "tesseldesk/ui/logic/tests/pump_until.h"

namespace tesseldesk::ui {
namespace {

using testing::PumpUntil;

class FakeLogView : public LogViewView {
 public:
  int ReadMode() override { return mode; }
  void SetWaitCursor(bool on) override { wait_cursor += on ? 1 : -1; }
  void DeleteAllRows() override { rows.clear(); }
  void AppendRow(const CCommLogEntry& e) override {
    rows.push_back(e);
    if (on_append) std::exchange(on_append, nullptr)();
  }
  void DeleteFirstRow() override { rows.pop_front(); }
  void ScrollToLastRow() override { scrolled_to = rows.size(); }
  void ShowTopPage() override { ++top_pages; }

  int mode = 0;
  int wait_cursor = 0;
  std::deque<CCommLogEntry> rows;
  std::size_t scrolled_to = 0;
  int top_pages = 0;
  std::function<void()> on_append;  // once, at the next appended row
};

// Lets the records posted so far arrive.
void Settle() {
  for (int i = 0; i < 20; ++i) {
    qk::ThreadQueue::Current().PumpPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class LogViewTest : public ::testing::Test {
 protected:
  testing::EngineSandbox sandbox;
  FakeLogView view;
};

TEST_F(LogViewTest, ReloadShowsSummaryOrEveryRecord) {
  LogViewCore page(view);
  page.Reload();  // no file yet
  EXPECT_TRUE(view.rows.empty());
  EXPECT_EQ(view.wait_cursor, 0);

  for (int i = 0; i < 30; ++i) WriteCommLog(i % 3 == 0 ? kLogSummary : kLogDetail, i, "text " + std::to_string(i), 0);
  page.Reload();
  ASSERT_EQ(view.rows.size(), 10u);
  EXPECT_EQ(view.rows[1].text, "text 3");
  EXPECT_EQ(view.rows[1].id, "00003");
  EXPECT_EQ(view.rows[1].date.size(), 10u);
  EXPECT_EQ(view.rows[1].time.size(), 8u);
  EXPECT_EQ(view.scrolled_to, 10u);

  view.mode = 1;  // "詳細"
  page.Reload();
  EXPECT_EQ(page.Mode(), 1);
  EXPECT_EQ(view.rows.size(), 30u);
  EXPECT_EQ(view.rows.back().text, "text 29");
  EXPECT_EQ(page.RowCount(), 30);
}

TEST_F(LogViewTest, LiveRecordsWhileShownOnly) {
  LogViewCore page(view);
  page.Start();
  EXPECT_TRUE(page.IsReceiving());
  WriteCommLog(kLogDetail, 1, "detail", 0);
  WriteCommLog(kLogSummary, 2, "summary", 7);
  ASSERT_TRUE(PumpUntil([&] { return view.rows.size() == 1; }));
  Settle();
  ASSERT_EQ(view.rows.size(), 1u) << "simple mode shows no detail record";
  EXPECT_EQ(view.rows[0].text, "summary");
  EXPECT_EQ(view.scrolled_to, 1u);

  // Records written while the page is hidden are not appended, not even from
  // messages already on their way.
  WriteCommLog(kLogSummary, 3, "queued before the page was left", 0);
  page.Stop();
  WriteCommLog(kLogSummary, 4, "while hidden", 0);
  Settle();
  EXPECT_EQ(view.rows.size(), 1u);
  EXPECT_FALSE(page.IsReceiving());

  // Shown again: the file brings both.
  page.Start();
  ASSERT_EQ(view.rows.size(), 3u);
  EXPECT_EQ(view.rows[2].text, "while hidden");

  page.OnBackToTop();
  EXPECT_EQ(view.top_pages, 1);
  ASSERT_FALSE(sandbox.LogEntries().empty());
  EXPECT_EQ(sandbox.LogEntries().back().level, kLogDetail);
  EXPECT_EQ(sandbox.LogEntries().back().text, "トップへボタン押下");
}

TEST_F(LogViewTest, LiveRowsStopAtTheLimitAReloadDoesNot) {
  LogViewCore page(view);
  for (int i = 0; i < 500; ++i) WriteCommLog(kLogSummary, i, "old " + std::to_string(i), 0);
  page.Reload();
  ASSERT_EQ(view.rows.size(), 500u) << "a reload has no row limit";

  WriteCommLog(kLogSummary, 0, "new 0", 0);
  ASSERT_TRUE(PumpUntil([&] { return view.rows.back().text == "new 0"; }));
  EXPECT_EQ(view.rows.size(), 500u) << "one old row goes per new record";
  EXPECT_EQ(view.rows.front().text, "old 1");

  // Detail lines push the old summaries out of the file's tail; 299 rows are
  // reloaded, the first live record makes 300, the next keeps 300.
  for (int i = 0; i < 900; ++i) WriteCommLog(kLogDetail, i, "filler", 0);
  for (int i = 0; i < 299; ++i) WriteCommLog(kLogSummary, i, "s " + std::to_string(i), 0);
  page.Reload();
  ASSERT_EQ(view.rows.size(), 299u);
  WriteCommLog(kLogSummary, 0, "live 0", 0);
  ASSERT_TRUE(PumpUntil([&] { return view.rows.back().text == "live 0"; }));
  EXPECT_EQ(view.rows.size(), 300u);
  EXPECT_EQ(view.rows.front().text, "s 0");
  WriteCommLog(kLogSummary, 0, "live 1", 0);
  ASSERT_TRUE(PumpUntil([&] { return view.rows.back().text == "live 1"; }));
  EXPECT_EQ(view.rows.size(), 300u);
  EXPECT_EQ(view.rows.front().text, "s 1");
  EXPECT_EQ(page.RowCount(), 300);
}

TEST_F(LogViewTest, NoGapOrOverlapBetweenReloadAndLiveRecords) {
  LogViewCore page(view);
  constexpr int kRecords = 250;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kRecords; ++i) {
      WriteCommLog(kLogSummary, i, std::to_string(i), 0);
      written = i + 1;
      if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (written < 60) std::this_thread::yield();
  // One more record is written from another thread while the reload runs,
  // after the file was read and before the page is the receiver.
  std::thread racer;
  view.on_append = [&] {
    racer = std::thread([] { WriteCommLog(kLogSummary, 0, "racer", 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  page.Reload();
  writer.join();
  racer.join();
  ASSERT_TRUE(PumpUntil([&] { return view.rows.size() >= kRecords + 1; }));
  Settle();
  ASSERT_EQ(view.rows.size(), static_cast<std::size_t>(kRecords + 1));
  int next = 0, racers = 0;
  for (const CCommLogEntry& row : view.rows) {
    if (row.text == "racer") {
      ++racers;
      continue;
    }
    ASSERT_EQ(row.text, std::to_string(next++));
  }
  EXPECT_EQ(racers, 1);
}

}  // namespace
}  // namespace tesseldesk::ui
