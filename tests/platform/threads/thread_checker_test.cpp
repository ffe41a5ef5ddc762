/*
 * Checks a thread checker that passes everywhere while unbound and on one thread alone once bound,
 * then the shared checker for the main loop's thread. Bind returns the earlier binding and Restore
 * puts it back, so bindings can be nested. The main loop's checker is shared by the tests, so a
 * test that rebinds it has to restore it.
 */
#include "shared/platform/threads/thread_checker.h"

#include <gtest/gtest.h>

#include <thread>

namespace vireloft::platform {
namespace {

bool CheckedOnOtherThread(const CThreadChecker& checker) {
  bool passed = true;
  // The join makes the result visible here and keeps the captured references alive for the thread.
  std::thread([&] { passed = checker.CalledOnBoundThread(); }).join();
  return passed;
}

TEST(ThreadChecker, UnboundPassesOnEveryThread) {
  CThreadChecker checker;
  EXPECT_FALSE(checker.IsBound());
  EXPECT_TRUE(checker.CalledOnBoundThread());
  EXPECT_TRUE(CheckedOnOtherThread(checker));
}

TEST(ThreadChecker, BoundPassesOnItsThreadAloneUntilRestored) {
  CThreadChecker checker;
  // A default thread id stands for "unbound", both as Bind's answer and as the value given to
  // Restore.
  EXPECT_EQ(checker.Bind(), std::thread::id());
  EXPECT_TRUE(checker.IsBound());
  EXPECT_TRUE(checker.CalledOnBoundThread());
  EXPECT_FALSE(CheckedOnOtherThread(checker));
  // Bound to another thread, this one fails.
  std::thread::id before;
  std::thread([&] { before = checker.Bind(); }).join();
  EXPECT_EQ(before, std::this_thread::get_id());
  EXPECT_FALSE(checker.CalledOnBoundThread());
  checker.Restore(before);
  EXPECT_TRUE(checker.CalledOnBoundThread());
  checker.Restore(std::thread::id());
  EXPECT_TRUE(CheckedOnOtherThread(checker));
}

TEST(MainLoopThread, TheThreadRunningTheTestsIsTheMainLoops) {
  EXPECT_TRUE(MainLoopThread().IsBound());
  EXPECT_TRUE(MainLoopThread().CalledOnBoundThread());
  EXPECT_FALSE(CheckedOnOtherThread(MainLoopThread()));
}

TEST(MainLoopThread, AScopeBindsItsThreadAndRestoresTheEarlierOne) {
  bool insideOwn = false;
  // Each flag starts at the opposite of what is expected, so a thread that never set it would fail
  // the test.
  bool insideOther = true;
  bool afterOwn = true;
  std::thread([&] {
    {
      CMainLoopThreadScope scope;
      insideOwn = MainLoopThread().CalledOnBoundThread();
      insideOther = CheckedOnOtherThread(MainLoopThread());
    }
    afterOwn = MainLoopThread().CalledOnBoundThread();
  }).join();
  EXPECT_TRUE(insideOwn);
  EXPECT_FALSE(insideOther);
  EXPECT_FALSE(afterOwn);
  EXPECT_TRUE(MainLoopThread().CalledOnBoundThread());
}

void MainLoopWork() { DCHECK_ON_MAIN_LOOP_THREAD(); }

// The check is on where assertions are (the test build) and costs nothing
// with NDEBUG.
TEST(MainLoopThreadDeathTest, TheCheckEndsTheProcessOffTheThreadOnly) {
  // This style runs the test binary again for the death test instead of going on from a fork of a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MainLoopWork();
  EXPECT_DEBUG_DEATH(std::thread(MainLoopWork).join(), "MainLoopWork called off the main loop's thread");
  // With NDEBUG the statement runs in this process and has to survive, which is why it restores
  // the binding at its end.
  EXPECT_DEBUG_DEATH(
      {
        // The service's loop bound on its own thread: the tests' thread is
        // then the other one.
        std::thread::id before;
        std::thread([&] { before = MainLoopThread().Bind(); }).join();
        MainLoopWork();
        MainLoopThread().Restore(before);
      },
      "MainLoopWork called off the main loop's thread");
  MainLoopWork();
}

}  // namespace
}  // namespace vireloft::platform
