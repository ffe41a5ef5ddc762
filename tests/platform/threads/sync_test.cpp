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
  EXPECT_TRUE(first.Lock());  // counted once
  CSingleLock second(&section);
  EXPECT_TRUE(second.Lock(0));
  std::atomic<int> other{-1};
  std::thread([&] { other = section.Lock(10) ? 1 : 0; }).join();
  EXPECT_EQ(other, 0);
  second.Unlock();
  first.Unlock();
  EXPECT_FALSE(first.IsLocked());
  std::thread([&] {
    other = section.Lock(10) ? 1 : 0;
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

void Mark(void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

TEST(NativeThread, RunsTheRoutineAndJoins) {
  std::atomic<bool> ran{false};
  platform::CNativeThread thread;
  ASSERT_TRUE(thread.Create(0x80000, &Mark, &ran));
  EXPECT_FALSE(thread.Create(0x80000, &Mark, &ran));
  thread.Join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(thread.IsCreated());
  EXPECT_NE(platform::CurrentThreadId(), 0u);
}

}  // namespace
}  // namespace vireloft
