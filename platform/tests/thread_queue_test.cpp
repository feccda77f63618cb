#include "platform/thread_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "platform/registered_message.h"
#include "platform/tick.h"

namespace {

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

TEST(ThreadQueueTest, PostThreadMessageReachesOtherThreadUntilQuit) {
  std::atomic<uint32_t> tid{0};
  std::vector<std::pair<uint32_t, uint64_t>> got;
  int quit_code = -1;
  std::thread worker([&] {
    qk::ThreadQueue& q = qk::ThreadQueue::Current();
    tid = q.thread_id();
    qk::Message m;
    while (q.GetMessage(&m) > 0) got.emplace_back(m.message, m.wparam);
    quit_code = static_cast<int>(m.wparam);
  });
  while (tid == 0) std::this_thread::yield();
  EXPECT_TRUE(qk::ThreadQueue::PostThreadMessage(tid, qk::WM_USER + 1, 10, 0));
  EXPECT_TRUE(qk::ThreadQueue::PostThreadMessage(tid, qk::WM_USER + 2, 20, 0));
  EXPECT_TRUE(qk::ThreadQueue::PostThreadMessage(tid, qk::WM_QUIT, 5, 0));
  worker.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(qk::WM_USER + 1, uint64_t{10}));
  EXPECT_EQ(got[1], std::make_pair(qk::WM_USER + 2, uint64_t{20}));
  EXPECT_EQ(quit_code, 5);
  // The thread is gone, and so is its queue.
  EXPECT_FALSE(qk::ThreadQueue::PostThreadMessage(tid, qk::WM_USER, 0, 0));
}

TEST(ThreadQueueTest, PeekAndPollableDescriptor) {
  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  qk::Message m;
  while (q.PeekMessage(&m)) {
  }
  EXPECT_FALSE(Readable(q.fd(), 0));
  EXPECT_FALSE(q.PeekMessage(&m));
  ASSERT_TRUE(qk::ThreadQueue::PostThreadMessage(q.thread_id(), qk::WM_USER + 3, 1, 2));
  EXPECT_TRUE(Readable(q.fd(), 0));
  ASSERT_TRUE(q.PeekMessage(&m, false));  // looked at, left in place
  EXPECT_EQ(m.message, qk::WM_USER + 3);
  ASSERT_TRUE(q.PeekMessage(&m, true));
  EXPECT_EQ(m.lparam, 2u);
  EXPECT_FALSE(q.PeekMessage(&m));
  EXPECT_FALSE(Readable(q.fd(), 0));
}

TEST(ThreadQueueTest, PumpPendingStopsAtQuitAndKeepsIt) {
  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  qk::ThreadQueue::PostThreadMessage(q.thread_id(), qk::WM_USER, 0, 0);
  qk::ThreadQueue::PostQuitMessage(3);
  EXPECT_FALSE(q.PumpPending());
  qk::Message m;
  EXPECT_EQ(q.GetMessage(&m), 0);
  EXPECT_EQ(m.wparam, 3u);
}

TEST(ThreadQueueTest, ThreadTimersFoldMissedTicksAndStopWhenKilled) {
  qk::ThreadQueue& q = qk::ThreadQueue::Current();
  uint32_t id = q.SetTimer(0, 0, 10);
  ASSERT_NE(id, 0u);
  uint32_t other = q.SetTimer(0, 0, 10);
  EXPECT_NE(other, id);  // a new id each time
  EXPECT_TRUE(q.KillTimer(0, other));
  ::usleep(60 * 1000);  // several periods pass unread
  qk::Message m;
  ASSERT_EQ(q.GetMessage(&m), 1);
  EXPECT_EQ(m.message, qk::WM_TIMER);
  EXPECT_EQ(m.hwnd, 0u);
  EXPECT_EQ(m.wparam, id);
  // The periods that passed unread were folded into that one message; a
  // further one comes only for a period that ended since (a loaded machine
  // may take a while to read on).
  const uint64_t got_at = qk::MonotonicMs();
  int more = 0;
  while (q.PeekMessage(&m)) ++more;
  EXPECT_LE(more, static_cast<int>((qk::MonotonicMs() - got_at) / 10) + 1);
  EXPECT_TRUE(q.KillTimer(0, id));
  ::usleep(30 * 1000);
  EXPECT_FALSE(q.PeekMessage(&m));
}

TEST(RegisteredMessageTest, SameNameSameNumberInRegisteredRange) {
  uint32_t a = qk::RegisterWindowMessage("_RAPT_UNIQUE_MESSAGE_ID_");
  EXPECT_GE(a, 0xC000u);
  EXPECT_LE(a, 0xFFFFu);
  EXPECT_EQ(a, qk::RegisterWindowMessage("_rapt_unique_message_id_"));
  EXPECT_NE(a, qk::RegisterWindowMessage("_RAPT_UNIQUE_MESSAGE_ID_2"));
  EXPECT_EQ(qk::RegisterWindowMessage(""), 0u);
  // Every process computes it alone, so the function must never change.
  EXPECT_EQ(qk::RegisterWindowMessage("a"), 0xC000u + (0xE40C292Cu % 0x4000u));
}

}  // namespace
