/*
 * Tests CommContext: Get<T> builds one part per type per context that dies with its context, a
 * part's constructor may call Get through Current(), and Scope binds Current() per thread, nesting
 * and restoring on exit.
 */
#include <gtest/gtest.h>

#include <thread>

#include "commcore/comm_context.h"

namespace {

struct Counter {
  // Counts live instances so a test can see when a context builds and destroys its parts.
  static inline int alive = 0;
  Counter() { ++alive; }
  ~Counter() { --alive; }
  int value = 0;
};

// A part that builds another part of the same context while it is built.
struct Outer {
  Outer() : inner(CommContext::Current().Get<Counter>()) {}
  Counter& inner;
};

TEST(CommContextParts, OnePartPerTypeLivingWithItsContext) {
  {
    CommContext ctx;
    Counter& a = ctx.Get<Counter>();
    a.value = 5;
    EXPECT_EQ(&ctx.Get<Counter>(), &a);
    EXPECT_EQ(ctx.Get<Counter>().value, 5);
    EXPECT_EQ(Counter::alive, 1);
    CommContext other;
    EXPECT_EQ(other.Get<Counter>().value, 0) << "contexts do not share parts";
    EXPECT_EQ(Counter::alive, 2);
  }
  // Both contexts have ended here, so each destroyed the Counter it built.
  EXPECT_EQ(Counter::alive, 0);
}

TEST(CommContextParts, APartMayBuildAnotherPart) {
  CommContext ctx;
  // Outer's constructor finds the context through Current(), so ctx must be bound on this thread
  // before Get<Outer>.
  CommContext::Scope scope(ctx);
  Outer& outer = ctx.Get<Outer>();
  EXPECT_EQ(&outer.inner, &ctx.Get<Counter>());
}

TEST(CommContextScope, BindsPerThreadAndNests) {
  CommContext a, b;
  EXPECT_EQ(&CommContext::Current(), &CommContext::Default());
  {
    CommContext::Scope sa(a);
    EXPECT_EQ(&CommContext::Current(), &a);
    {
      CommContext::Scope sb(b);
      EXPECT_EQ(&CommContext::Current(), &b);
    }
    EXPECT_EQ(&CommContext::Current(), &a);
    CommContext* seen = nullptr;
    std::thread t([&] { seen = &CommContext::Current(); });
    t.join();
    EXPECT_EQ(seen, &CommContext::Default()) << "a binding belongs to its thread";
  }
  EXPECT_EQ(&CommContext::Current(), &CommContext::Default());
}

}  // namespace
