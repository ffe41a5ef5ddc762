/*
 * Checks the lock classes and the native thread wrapper with real contention. The sections are
 * reentrant, so whether one is held can only be seen from a second thread: short-lived threads try
 * the lock for 10 ms and are joined before their answer is read.
 */
#include "shared/platform/threads/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shared/platform/threads/native_thread.h"

namespace vireloft {
namespace {

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads) {
  CCriticalSection section;
  CSingleLock first(&section);
  EXPECT_TRUE(first.Lock());
  // The lock object holds the section once however often it is asked, so the single Unlock below
  // is enough.
  EXPECT_TRUE(first.Lock());  // counted once
  CSingleLock second(&section);
  // A second object on the same thread adds its own hold, and both have to be released before
  // another thread gets in.
  EXPECT_TRUE(second.Lock(0));
  std::atomic<int> other{-1};
  std::thread([&] { other = section.Lock(10) ? 1 : 0; }).join();
  EXPECT_EQ(other, 0);
  second.Unlock();
  first.Unlock();
  EXPECT_FALSE(first.IsLocked());
  std::thread([&] {
    other = section.Lock(10) ? 1 : 0;
    // Released by the thread that took it, before that thread ends and the section is destroyed.
    if (other == 1) section.Unlock();
  }).join();
  EXPECT_EQ(other, 1);
}

TEST(SingleLock, ReleasesOnDestructionAndIgnoresNull) {
  CCriticalSection section;
  { CSingleLock lock(&section, true); }
  std::atomic<int> other{-1};
  std::thread([&] {
    other = section.Lock(10) ? 1 : 0;
    if (other == 1) section.Unlock();
  }).join();
  EXPECT_EQ(other, 1);
  CSingleLock none(nullptr, true);
  EXPECT_FALSE(none.IsLocked());
  EXPECT_FALSE(none.Unlock());
}

// Whether another thread can take the section within 10 ms.
bool FreeForAnotherThread(CCriticalSection& section) {
  bool taken = false;
  std::thread([&] {
    taken = section.Lock(10);
    if (taken) section.Unlock();
  }).join();
  return taken;
}

TEST(CriticalSectionLock, IsReentrantAndStepsOutAndBackInWithinItsScope) {
  CCriticalSection section;
  {
    CCriticalSectionLock outer(section);
    {
      CCriticalSectionLock inner(section);
      EXPECT_FALSE(FreeForAnotherThread(section));
    }
    // The inner scope's end leaves the outer hold.
    EXPECT_FALSE(FreeForAnotherThread(section));
    outer.Unlock();
    EXPECT_TRUE(FreeForAnotherThread(section));
    outer.Lock();
    EXPECT_FALSE(FreeForAnotherThread(section));
  }
  EXPECT_TRUE(FreeForAnotherThread(section));
  // A scope that stepped out for good releases nothing more at its end.
  {
    CCriticalSectionLock lock(section);
    lock.Unlock();
  }
  EXPECT_TRUE(FreeForAnotherThread(section));
}

void Mark(void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

TEST(NativeThread, RunsTheRoutineAndJoins) {
  std::atomic<bool> ran{false};
  platform::CNativeThread thread;
  ASSERT_TRUE(thread.Create(0x80000, &Mark, &ran));
  // A thread not yet joined refuses a second Create, which would otherwise lose the first handle.
  EXPECT_FALSE(thread.Create(0x80000, &Mark, &ran));
  // Joined before the flag is read, and before the flag the routine writes to goes out of scope.
  thread.Join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(thread.IsCreated());
  EXPECT_NE(platform::CurrentThreadId(), 0u);
}

}  // namespace
}  // namespace vireloft
