#include "platform/shared_word.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// A word another process can see: an anonymous shared mapping, then fork.
struct SharedPage {
  SharedPage() {
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    word = p == MAP_FAILED ? nullptr : static_cast<uint32_t*>(p);
  }
  ~SharedPage() {
    if (word) ::munmap(word, 4096);
  }
  uint32_t* word = nullptr;
};

TEST(SharedWord, WakeFromAnotherProcessEndsALongWait) {
  SharedPage page;
  ASSERT_NE(page.word, nullptr);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The waiter: the word is still 0 when it starts waiting, or already 1.
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    const auto t0 = Clock::now();
    while (std::atomic_ref<uint32_t>(*page.word).load() == 0) qk::WaitSharedWord(page.word, 0, 600000);
    // Woken, not timed out: far less than the ten minutes it may wait.
    ::_exit(Clock::now() - t0 < std::chrono::seconds(60) ? 0 : 1);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::atomic_ref<uint32_t>(*page.word).store(1);
  qk::WakeSharedWord(page.word);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(SharedWord, ADifferentValueOrNoTimeReturnsAtOnce) {
  SharedPage page;
  ASSERT_NE(page.word, nullptr);
  *page.word = 5;
  const auto t0 = Clock::now();
  qk::WaitSharedWord(page.word, 4, 600000);  // holds 5, not 4
  qk::WaitSharedWord(page.word, 5, 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(60));
}

}  // namespace
