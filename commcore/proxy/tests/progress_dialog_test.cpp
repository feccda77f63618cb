#include "commcore/proxy/progress_dialog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "commcore/proxy/dmy_window.h"
#include "platform/message_window.h"
#include "platform/thread_queue.h"

namespace {

// Records what the dialog asked its window to show.
class RecordingView : public ProgressView {
 public:
  explicit RecordingView(std::vector<ProgressDialogState>* states, int* raised)
      : states_(states), raised_(raised) {}
  void Apply(const ProgressDialogState& s) override { states_->push_back(s); }
  void BringToFront() override { ++*raised_; }

 private:
  std::vector<ProgressDialogState>* states_;
  int* raised_;
};

QKCOMM_TransProgress2 Record(uint32_t state, const char* name, uint32_t total, uint32_t done) {
  QKCOMM_TransProgress2 r{};
  r.state = state;
  std::strncpy(r.name, name, sizeof r.name - 1);
  r.total = total;
  r.done = done;
  return r;
}

class ProgressDialogTest : public ::testing::Test {
 protected:
  ProgressDialog dlg_{std::make_unique<RecordingView>(&states_, &raised_)};
  std::vector<ProgressDialogState> states_;
  int raised_ = 0;
};

TEST_F(ProgressDialogTest, StateTextsAndCounter) {
  struct Case {
    uint32_t state;
    const char* text;
  } cases[] = {{0, "送信中・・・"}, {1, "受信中・・・"}, {2, "保存中・・・"}};
  for (const Case& c : cases) {
    dlg_.ShowProgress(Record(c.state, "/pc/data.txt", 200, 50));
    const ProgressDialogState& s = dlg_.state();
    EXPECT_TRUE(s.visible);
    EXPECT_EQ(s.state_text, c.text);
    EXPECT_EQ(s.file_name, "/pc/data.txt");
    EXPECT_EQ(s.counter, "50/200");
    EXPECT_EQ(s.percent, 25);
    EXPECT_EQ(s.title, "通信状況");
  }
  EXPECT_EQ(raised_, 1);  // shown once, brought to the front once
  EXPECT_FALSE(states_.empty());
}

TEST_F(ProgressDialogTest, LargeFilesAndEmptyTotals) {
  // done x 100 does not fit 32 bits any more.
  dlg_.ShowProgress(Record(1, "big", 4000000000u, 3000000000u));
  EXPECT_EQ(dlg_.state().percent, 75);
  EXPECT_EQ(dlg_.state().counter, "3000000000/4000000000");
  // A total of 0 empties the counter and leaves the bar.
  dlg_.ShowProgress(Record(1, "empty", 0, 0));
  EXPECT_EQ(dlg_.state().counter, "");
  EXPECT_EQ(dlg_.state().percent, 75);
}

TEST_F(ProgressDialogTest, VisibilityFollowsTheStates) {
  dlg_.ShowProgress(Record(0, "a", 10, 1));
  EXPECT_TRUE(dlg_.IsShown());
  dlg_.ShowProgress(Record(5, "a", 10, 1));  // converting: no change at all
  EXPECT_TRUE(dlg_.IsShown());
  EXPECT_EQ(dlg_.state().state_text, "送信中・・・");
  for (uint32_t s : {3u, 4u, 6u}) {
    dlg_.ShowProgress(Record(0, "a", 10, 1));
    dlg_.ShowProgress(Record(s, "a", 10, 10));
    EXPECT_FALSE(dlg_.IsShown()) << s;
    EXPECT_FALSE(dlg_.state().visible) << s;
  }
  dlg_.ShowProgress(Record(5, "a", 10, 1));
  EXPECT_FALSE(dlg_.state().visible);
  // The close box only hides; the next record shows it again.
  dlg_.ShowProgress(Record(1, "b", 10, 2));
  dlg_.OnCloseBox();
  EXPECT_FALSE(dlg_.state().visible);
  dlg_.ShowProgress(Record(1, "b", 10, 3));
  EXPECT_TRUE(dlg_.state().visible);
}

TEST_F(ProgressDialogTest, ModeWords) {
  // 'I' in the top byte and 'S' in the low half: minimised, hidden, port
  // name visible; the first record shows it minimised with the state text
  // as title.
  dlg_.SetPortName("QKCOM3");
  dlg_.SetInitMode(0x49000053);
  EXPECT_TRUE(dlg_.state().minimised);
  EXPECT_FALSE(dlg_.state().visible);
  EXPECT_TRUE(dlg_.state().port_name_visible);
  EXPECT_EQ(dlg_.state().port_name, "QKCOM3");
  dlg_.ShowProgress(Record(1, "x", 10, 5));
  EXPECT_TRUE(dlg_.state().visible);
  EXPECT_TRUE(dlg_.state().minimised);
  EXPECT_EQ(dlg_.state().title, "受信中・・・");
  EXPECT_EQ(raised_, 0);
  dlg_.OnRestore();
  EXPECT_EQ(dlg_.state().title, "通信状況");
  dlg_.OnMinimise();
  EXPECT_EQ(dlg_.state().title, "受信中・・・");

  ProgressDialog top;
  top.SetInitMode(0x54000000);
  EXPECT_TRUE(top.state().topmost);
  EXPECT_FALSE(top.state().port_name_visible);
  top.OnTopmostClicked(false);
  EXPECT_FALSE(top.state().topmost);
}

TEST(ProgressDialogNames, TerminalNamesAreShownAsText) {
  ProgressDialog dlg;
  dlg.ShowProgress(Record(1, "\x83\x65\x83\x58\x83\x67.TXT", 1, 1));  // CP932 "テスト.TXT"
  EXPECT_EQ(dlg.state().file_name, "テスト.TXT");
}

// A window that remembers what it was sent.
class Probe : public DmyWindow {
 public:
  Probe() : DmyWindow(1) {}
  int64_t OnMessage(uint32_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam) override {
    if (message == qk::WM_USER + 1) return static_cast<int64_t>(wparam + lparam);
    return DefWindowProc(hwnd, message, wparam, lparam);
  }
};

TEST(DmyWindowTest, TwoWindowsShareTheClassAndAnswer) {
  Probe a, b;
  ASSERT_EQ(a.Create("first"), 1);
  ASSERT_EQ(b.Create("second"), 1);
  EXPECT_EQ(a.Create("again"), 0);
  auto info = qk::QueryWindow(b.GetHandle());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->class_name, "DmyWindow");
  EXPECT_EQ(info->title, "second");
  EXPECT_EQ(qk::SendMessage(a.GetHandle(), qk::WM_USER + 1, 2, 3), 5);
  a.DebugPrint("one ");
  a.DebugPrint("two");
  EXPECT_EQ(a.DebugText(), "one two");
  DmyWindow quiet;
  quiet.DebugPrint("nothing");
  EXPECT_EQ(quiet.DebugText(), "");
  // WM_CLOSE by default destroys the window.
  EXPECT_EQ(qk::SendMessage(b.GetHandle(), qk::WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(qk::IsWindow(b.GetHandle()));
}

}  // namespace
