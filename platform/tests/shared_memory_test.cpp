/*
 * Tests named shared memory, named mutexes and name locks across threads and forked processes. A
 * fixture puts the process id into QK_IPC_PREFIX, which `ObjectName` folds into every name, so
 * parallel test runs stay apart. `InChildThatDies` forks, runs a body and kills the child with
 * SIGKILL, so the tests can show that objects held only by a dead process disappear or can be
 * reclaimed. Objects created again afterwards start fresh.
 */
#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/name_lock.h"
#include "platform/named_mutex.h"

namespace {

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prefix is set before each test so that every name built during that test includes this
    // process's id.
    std::string prefix = "t" + std::to_string(::getpid()) + "_";
    ::setenv("QK_IPC_PREFIX", prefix.c_str(), 1);
  }
};

// Runs `body` in a forked child that then kills itself, so nothing it holds
// is released in an orderly way. Returns once the child is dead.
template <class F>
void InChildThatDies(F body) {
  // ASSERT failures here only return from this helper, and the calling test goes on.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    ::raise(SIGKILL);
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Confirms the child ended by a signal rather than by an ordinary exit.
  ASSERT_TRUE(WIFSIGNALED(status));
}

using SharedMemoryTest = IpcTest;

TEST_F(SharedMemoryTest, CreateOpenAndLifetimeOfLastUser) {
  // Starting with true proves that `Create` itself writes false for a new object.
  bool existed = true;
  auto a = qk::SharedMemory::Create("C_QKCOM1", 5128, &existed);
  ASSERT_TRUE(a);
  EXPECT_FALSE(existed);
  const char* p = static_cast<const char*>(a->data());
  // A newly made object is zero-filled.
  for (size_t i = 0; i < 5128; ++i) ASSERT_EQ(p[i], 0);
  std::memcpy(a->data(), "hello", 5);

  auto b = qk::SharedMemory::Create("C_QKCOM1", 5128, &existed);
  ASSERT_TRUE(b);
  EXPECT_TRUE(existed);
  EXPECT_EQ(std::memcmp(b->data(), "hello", 5), 0);
  auto c = qk::SharedMemory::Open("C_QKCOM1", 5128);
  ASSERT_TRUE(c);
  // Opening with a size larger than the object fails with EINVAL.
  EXPECT_FALSE(qk::SharedMemory::Open("C_QKCOM1", 5129)) << "larger than the object";
  EXPECT_EQ(errno, EINVAL);

  a.reset();
  b.reset();
  EXPECT_TRUE(qk::SharedMemory::Open("C_QKCOM1", 5128));  // c still holds it
  c.reset();
  // The object is removed when its last handle closes, after which opening it gives ENOENT.
  EXPECT_FALSE(qk::SharedMemory::Open("C_QKCOM1", 5128));  // last user removed it
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SharedMemoryTest, ObjectOfKilledCreatorIsGoneAndReplaced) {
  InChildThatDies([] {
    bool existed;
    auto m = qk::SharedMemory::Create("QKCOMM_CTP1f", 8856, &existed);
    if (m) std::memset(m->data(), 0x5A, 8856);
  });
  // The killed creator was the only user, so its object is gone.
  EXPECT_FALSE(qk::SharedMemory::Open("QKCOMM_CTP1f", 8856));
  EXPECT_EQ(errno, ENOENT);

  InChildThatDies([] {
    bool existed;
    auto m = qk::SharedMemory::Create("QKCOMM_CTP1f", 8856, &existed);
    if (m) std::memset(m->data(), 0x5A, 8856);
  });
  bool existed = true;
  int inits = 0;
  // The init callback runs only for a newly made object: exactly once here, since the dead child's
  // object no longer exists.
  auto m = qk::SharedMemory::Create("QKCOMM_CTP1f", 8856, &existed, [&](void*) { ++inits; });
  ASSERT_TRUE(m);
  EXPECT_FALSE(existed);
  EXPECT_EQ(inits, 1);
  // Byte 100 is 0 rather than the dead child's 0x5A fill.
  EXPECT_EQ(static_cast<const unsigned char*>(m->data())[100], 0);  // fresh, not the dead one's
}

TEST_F(SharedMemoryTest, RemoveDropsNameButKeepsViews) {
  bool existed;
  auto a = qk::SharedMemory::Create("QKCOMM_CTP2a", 64, &existed);
  ASSERT_TRUE(a);
  // `Remove` drops the name at once. A `Create` under the same name then makes a separate object.
  EXPECT_TRUE(qk::SharedMemory::Remove("QKCOMM_CTP2a"));
  EXPECT_FALSE(qk::SharedMemory::Open("QKCOMM_CTP2a", 64));
  auto b = qk::SharedMemory::Create("QKCOMM_CTP2a", 64, &existed);
  ASSERT_TRUE(b);
  EXPECT_FALSE(existed);
  static_cast<char*>(a->data())[0] = 1;  // the old view stays usable
  a.reset();  // and closing it leaves the newer object alone
  EXPECT_TRUE(qk::SharedMemory::Open("QKCOMM_CTP2a", 64));
}

TEST_F(SharedMemoryTest, RemoveIfUnusedTakesOnlyWhatNobodyHolds) {
  // A user killed before it could close leaves its names behind.
  InChildThatDies([] {
    bool existed;
    // Static, so the handles stay open after the lambda returns and are still held when the child
    // is killed.
    static auto m = qk::SharedMemory::Create("CQKCOM3", 5128, &existed);
    static auto mu = qk::NamedMutex::Create("CQKCOM3_mutex");
  });
  const std::string object = "/dev/shm" + qk::SharedMemory::ObjectName("CQKCOM3");
  // Mutexes live under the same naming scheme with a ".mtx" suffix.
  const std::string mutex = "/dev/shm" + qk::SharedMemory::ObjectName("CQKCOM3_mutex", ".mtx");
  ASSERT_EQ(::access(object.c_str(), F_OK), 0);
  ASSERT_EQ(::access(mutex.c_str(), F_OK), 0);
  // Objects whose only holder died count as unused and are removed.
  EXPECT_TRUE(qk::SharedMemory::RemoveIfUnused("CQKCOM3"));
  EXPECT_TRUE(qk::NamedMutex::RemoveIfUnused("CQKCOM3_mutex"));
  EXPECT_NE(::access(object.c_str(), F_OK), 0);
  EXPECT_NE(::access(mutex.c_str(), F_OK), 0);
  EXPECT_FALSE(qk::SharedMemory::RemoveIfUnused("CQKCOM3"));  // nothing left

  // Objects in use stay, whoever holds them.
  bool existed;
  auto live = qk::SharedMemory::Create("CQKCOM4", 5128, &existed);
  auto live_mu = qk::NamedMutex::Create("CQKCOM4_mutex");
  ASSERT_TRUE(live && live_mu);
  // Objects that a live handle holds are left in place and reported as not removed.
  EXPECT_FALSE(qk::SharedMemory::RemoveIfUnused("CQKCOM4"));
  EXPECT_FALSE(qk::NamedMutex::RemoveIfUnused("CQKCOM4_mutex"));
  EXPECT_TRUE(qk::SharedMemory::Open("CQKCOM4", 5128));
  EXPECT_TRUE(qk::NamedMutex::Open("CQKCOM4_mutex"));
}

TEST_F(SharedMemoryTest, NamesAreEncodedPerUserAndGlobal) {
  std::string uid = std::to_string(::geteuid());
  std::string pre = "t" + std::to_string(::getpid()) + "_";
  // A per-user name gets the effective uid. Slash, backslash and dot are written as %XX hex so
  // that they cannot change the path.
  EXPECT_EQ(qk::SharedMemory::ObjectName("a/b\\c.d"), "/qk." + uid + "." + pre + "a%2Fb%5Cc%2Ed");
  EXPECT_EQ(qk::SharedMemory::ObjectName("Global\\x"), "/qk." + pre + "x");
  EXPECT_EQ(qk::SharedMemory::ObjectName("Local\\x"), qk::SharedMemory::ObjectName("x"));
  EXPECT_NE(qk::SharedMemory::ObjectName("a/b"), qk::SharedMemory::ObjectName("a_b"));
  bool existed;
  // A zero size and a 300-character name are both refused.
  EXPECT_FALSE(qk::SharedMemory::Create("x", 0, &existed));
  EXPECT_FALSE(qk::SharedMemory::Create(std::string(300, 'n'), 16, &existed));
}

using NamedMutexTest = IpcTest;

TEST_F(NamedMutexTest, RecursiveForOwnerExclusiveForOthers) {
  auto m = qk::NamedMutex::Create("_log_mutex");
  ASSERT_TRUE(m);
  auto other = qk::NamedMutex::Open("_log_mutex");
  ASSERT_TRUE(other);
  // The same handle locks twice. Each lock needs its own Unlock.
  EXPECT_EQ(m->Lock(), qk::NamedMutex::LockResult::kAcquired);
  EXPECT_EQ(m->Lock(0), qk::NamedMutex::LockResult::kAcquired);  // recursion
  qk::NamedMutex::LockResult from_thread{};
  // A different thread using a second handle cannot get the mutex while any level is held.
  std::thread([&] { from_thread = other->Lock(50); }).join();
  EXPECT_EQ(from_thread, qk::NamedMutex::LockResult::kTimeout);
  EXPECT_TRUE(m->Unlock());
  std::thread([&] { from_thread = other->Lock(50); }).join();
  // After one Unlock, one of the two levels is still held.
  EXPECT_EQ(from_thread, qk::NamedMutex::LockResult::kTimeout);  // one level still held
  EXPECT_TRUE(m->Unlock());
  std::thread([&] {
    from_thread = other->Lock(1000);
    other->Unlock();
  }).join();
  EXPECT_EQ(from_thread, qk::NamedMutex::LockResult::kAcquired);
  // Once the other thread has locked and unlocked, this handle owns nothing, and Unlock returns
  // false.
  EXPECT_FALSE(m->Unlock());  // not owned any more
  EXPECT_FALSE(qk::NamedMutex::Open("no such mutex"));
}

TEST_F(NamedMutexTest, HolderThatDiesDoesNotBlockNextLocker) {
  // With another user keeping the mutex alive, the next locker gets it abandoned.
  auto kept = qk::NamedMutex::Create("ZORVANE_m1");
  ASSERT_TRUE(kept);
  InChildThatDies([] {
    auto m = qk::NamedMutex::Open("ZORVANE_m1");
    if (m) m->Lock();
  });
  // The kept handle keeps the mutex alive, so the lock is granted with kAbandoned. The Unlock that
  // follows shows this result counts as ownership.
  EXPECT_EQ(kept->Lock(2000), qk::NamedMutex::LockResult::kAbandoned);
  EXPECT_TRUE(kept->Unlock());
  EXPECT_EQ(kept->Lock(2000), qk::NamedMutex::LockResult::kAcquired);
  EXPECT_TRUE(kept->Unlock());

  // With nobody else, the dead holder's mutex is simply gone.
  InChildThatDies([] {
    auto m = qk::NamedMutex::Create("ZORVANE_m2");
    if (m) m->Lock();
  });
  bool existed = true;
  auto fresh = qk::NamedMutex::Create("ZORVANE_m2", &existed);
  ASSERT_TRUE(fresh);
  // No handle outlived the dead child, so the mutex is made anew.
  EXPECT_FALSE(existed);
  EXPECT_EQ(fresh->Lock(2000), qk::NamedMutex::LockResult::kAcquired);
  fresh->Unlock();
}

using NameLockTest = IpcTest;

TEST_F(NameLockTest, HeldOnceAndFreedByDeath) {
  qk::NameLock a, b;
  ASSERT_TRUE(a.TryAcquire("Global\\ZORVANE TesselDesk for Preventing Multiple Instantiation"));
  EXPECT_FALSE(b.TryAcquire("Global\\ZORVANE TesselDesk for Preventing Multiple Instantiation"));
  // A name already held elsewhere is refused with EADDRINUSE.
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_TRUE(b.TryAcquire("ZORVANE TesselDesk for Preventing Multiple Instantiation"))
      << "per-user and machine-wide names differ";
  a.Release();
  // After Release the name is free, and the same `NameLock` can be used again.
  EXPECT_FALSE(qk::NameLock::IsHeld("Global\\ZORVANE TesselDesk for Preventing Multiple Instantiation"));

  InChildThatDies([] {
    static qk::NameLock held;
    held.TryAcquire("port");
  });
  // The dead child's lock on "port" is freed by its death, so it can be taken here.
  EXPECT_TRUE(a.TryAcquire("port"));

  // Over-long names still map to distinct addresses.
  std::string l1(200, 'x'), l2(200, 'x');
  l2.back() = 'y';
  // The two names differ only in their last byte, so the address must depend on the whole name.
  EXPECT_NE(qk::NameLock::AddressFor(l1), qk::NameLock::AddressFor(l2));
  EXPECT_TRUE(b.TryAcquire(l1));
  EXPECT_TRUE(a.TryAcquire(l2));
}

}  // namespace
