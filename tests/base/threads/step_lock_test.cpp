/*
 * Hands CStepLock::Run lambdas as steps and checks that no two overlap, that a step runs on the
 * thread that called Run, and that Busy() is false once the step has ended, by return or by throw.
 */
#include "shared/base/threads/step_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vireloft {
namespace {

TEST(StepLock, StepsOfManyThreadsRunOneAtATimeEachOnceOnTheirCaller) {
  constexpr int kThreads = 8;
  constexpr int kSteps = 300;
  CStepLock lock;
  std::atomic<int> inStep{0};
  std::atomic<int> most{0};
  std::atomic<int> elsewhere{0};
  std::vector<std::vector<int>> ran(kThreads, std::vector<int>(kSteps, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::thread::id caller = std::this_thread::get_id();
      for (int i = 0; i < kSteps; ++i) {
        lock.Run([&] {
          const int now = ++inStep;
          // Raises most to the highest count seen: a failed exchange reloads seen, so the loop
          // stops once another thread has stored as much. Two overlapping steps would leave 2.
          for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          if (std::this_thread::get_id() != caller) ++elsewhere;
          // A plain int will do: a slot belongs to one thread and is read only after the joins.
          ++ran[size_t(t)][size_t(i)];
          --inStep;
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(elsewhere.load(), 0);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kSteps; ++i) ASSERT_EQ(ran[size_t(t)][size_t(i)], 1) << t << " " << i;
  EXPECT_FALSE(lock.Busy());
}

// Busy while a step runs, also for another thread; a step waits for the
// one that runs.
TEST(StepLock, BusyWhileAStepRunsAndTheNextWaitsForIt) {
  CStepLock lock;
  std::promise<void> started;
  std::promise<void> release;
  std::thread holder([&] {
    lock.Run([&] {
      started.set_value();
      release.get_future().wait();
    });
  });
  // The holder is now inside its step and stays there until release, so Busy and the later Run
  // meet a taken lock.
  started.get_future().wait();
  EXPECT_TRUE(lock.Busy());
  std::atomic<bool> laterRan{false};
  std::thread later([&] { lock.Run([&] { laterRan = true; }); });
  // Gives the later step time to show itself if it were let in; slowness cannot fail the check,
  // since the holder is still blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(laterRan.load());
  release.set_value();
  holder.join();
  later.join();
  EXPECT_TRUE(laterRan.load());
  EXPECT_FALSE(lock.Busy());
}

TEST(StepLock, AStepsExceptionReachesItsCallerAndTheLockIsFreeAfterIt) {
  CStepLock lock;
  EXPECT_THROW(lock.Run([] { throw std::runtime_error("step failed"); }), std::runtime_error);
  EXPECT_FALSE(lock.Busy());
  bool ran = false;
  lock.Run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vireloft
