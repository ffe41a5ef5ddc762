#include "shared/base/threads/combining_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/testutil/wait_until.h"

namespace vireloft {
namespace {

// A step that holds the lock until released.
class BlockingStep {
 public:
  void operator()() {
    started_.set_value();
    release_.get_future().wait();
  }
  void WaitStarted() { started_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> started_;
  std::promise<void> release_;
};

// A lock another thread holds with a blocking step until Release.
struct HeldLock {
  HeldLock() : holder([this] { lock.Run([this] { hold(); }); }) { hold.WaitStarted(); }
  ~HeldLock() {
    if (holder.joinable()) Release();
  }
  // Lets the holder's step end; returns once its Run came back.
  void Release() {
    hold.Release();
    holder.join();
  }

  CCombiningLock lock;
  BlockingStep hold;
  std::thread holder;
};

// The lock is free: a step runs at once on its caller.
void ExpectFree(CCombiningLock& lock) {
  bool ran = false;
  lock.Run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// What the steps of many threads did: how often each ran, and the most
// that ran at once.
struct StepLedger {
  StepLedger(int threads, int steps) : ran(size_t(threads), std::vector<int>(size_t(steps), 0)) {}
  // Step i of thread t runs: counted, beside the steps running with it.
  void Record(int t, int i) {
    const int now = ++inStep;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    ++ran[size_t(t)][size_t(i)];
    --inStep;
  }
  bool RanOnce(int t, int i) const { return ran[size_t(t)][size_t(i)] == 1; }
  // Runs call(t, i) for each step i of each thread t in order, every
  // thread's on a thread of its own, and comes back once all are done.
  void RunThreads(const std::function<void(int, int)>& call) const {
    std::vector<std::thread> threads;
    for (size_t t = 0; t < ran.size(); ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < ran[t].size(); ++i) call(int(t), int(i));
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  // Every step ran once, never two at a time.
  void ExpectEachOnceOneAtATime() const {
    EXPECT_EQ(most.load(), 1);
    for (size_t t = 0; t < ran.size(); ++t)
      for (size_t i = 0; i < ran[t].size(); ++i) ASSERT_EQ(ran[t][i], 1) << t << " " << i;
  }

  std::atomic<int> inStep{0};
  std::atomic<int> most{0};
  std::vector<std::vector<int>> ran;
};

// The combining lock and its plain form, for the tests that hold the two
// to the same promises.
const std::pair<const char*, CCombiningLock::Form> kForms[] = {
    {"combining", CCombiningLock::Form::kCombining}, {"plain", CCombiningLock::Form::kPlain}};

TEST(CombiningLock, StepsOfManyThreadsRunOneAtATimeEachOnceBeforeItsCallerGoesOn) {
  constexpr int kThreads = 8;
  constexpr int kSteps = 300;
  for (const auto& [name, form] : kForms) {
    SCOPED_TRACE(name);
    CCombiningLock lock(form);
    StepLedger ledger(kThreads, kSteps);
    std::atomic<int> returnedEarly{0};
    ledger.RunThreads([&](int t, int i) {
      lock.Run([&] { ledger.Record(t, i); });
      // The step ran (wherever) before Run came back.
      if (!ledger.RanOnce(t, i)) ++returnedEarly;
    });
    EXPECT_EQ(returnedEarly.load(), 0);
    ledger.ExpectEachOnceOneAtATime();
    EXPECT_FALSE(lock.Busy());
  }
}

// An exception out of a step reaches its own caller, by Run or by Finish,
// a step left unfinished still runs before its Pending goes, and the lock
// is free and works after each, in both forms.
TEST(CombiningLock, BothFormsHandOnExceptionsAndRunUnfinishedSteps) {
  for (const auto& [name, form] : kForms) {
    SCOPED_TRACE(name);
    CCombiningLock lock(form);
    EXPECT_THROW(lock.Run([] { throw std::runtime_error("step failed"); }), std::runtime_error);
    EXPECT_FALSE(lock.Busy());
    ExpectFree(lock);
    {
      CCombiningLock::Pending pending;
      lock.Start(pending, [] { throw std::runtime_error("started step failed"); });
      EXPECT_THROW(lock.Finish(pending), std::runtime_error);
    }
    ExpectFree(lock);
    bool ran = false;
    {
      CCombiningLock::Pending pending;
      lock.Start(pending, [&] { ran = true; });
    }
    EXPECT_TRUE(ran);
    EXPECT_FALSE(lock.Busy());
  }
}

// The plain form is busy while a step runs, to another thread too, and
// runs a started step at once on its caller.
TEST(CombiningLock, ThePlainFormRunsEachStepOnItsCaller) {
  CCombiningLock lock(CCombiningLock::Form::kPlain);
  std::promise<void> started;
  std::promise<void> release;
  std::thread holder([&] {
    lock.Run([&] {
      started.set_value();
      release.get_future().wait();
    });
  });
  started.get_future().wait();
  EXPECT_TRUE(lock.Busy());
  std::thread::id ranOn;
  std::thread starter([&] {
    CCombiningLock::Pending pending;
    lock.Start(pending, [&] { ranOn = std::this_thread::get_id(); });
    lock.Finish(pending);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
  });
  release.set_value();
  holder.join();
  starter.join();
  EXPECT_FALSE(lock.Busy());
}

TEST(CombiningLock, TheHolderRunsTheStepsQueuedBehindItInTheirOrder) {
  HeldLock held;
  CCombiningLock& lock = held.lock;
  const std::thread::id holderId = held.holder.get_id();
  constexpr int kWaiting = 3;
  std::vector<std::thread::id> ranOn(kWaiting);
  std::vector<int> order;
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&, i] {
      lock.Run([&, i] {
        ranOn[i] = std::this_thread::get_id();
        order.push_back(i);
      });
    });
    // Queued one after the other, in this order.
    testing::WaitUntil([&] { return lock.Queued() == i + 1; });
  }
  EXPECT_TRUE(lock.Busy());
  held.Release();
  for (std::thread& thread : waiting) thread.join();
  for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(ranOn[i], holderId) << i;
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(lock.Busy());
}

TEST(CombiningLock, AStepsExceptionReachesItsOwnCallerAndTheOthersGoOn) {
  HeldLock held;
  CCombiningLock& lock = held.lock;
  std::promise<std::string> thrown;
  std::thread failing([&] {
    try {
      lock.Run([] { throw std::runtime_error("step failed"); });
      thrown.set_value("");
    } catch (const std::runtime_error& error) {
      thrown.set_value(error.what());
    }
  });
  testing::WaitUntil([&] { return lock.Queued() == 1; });
  bool laterRan = false;
  std::thread later([&] { lock.Run([&] { laterRan = true; }); });
  testing::WaitUntil([&] { return lock.Queued() == 2; });
  held.Release();  // the holder's own Run came back without the exception
  failing.join();
  later.join();
  EXPECT_EQ(thrown.get_future().get(), "step failed");
  EXPECT_TRUE(laterRan);
  // The lock is free and works after it.
  ExpectFree(lock);
}

TEST(CombiningLock, AHolderHandsTheLockOnAfterItsShareOfOtherSteps) {
  HeldLock held;
  CCombiningLock& lock = held.lock;
  const std::thread::id holderId = held.holder.get_id();
  constexpr int kWaiting = 2 * CCombiningLock::kMostStepsAHold + 3;
  std::vector<std::thread::id> ranOn(kWaiting);
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i)
    waiting.emplace_back([&, i] { lock.Run([&, i] { ranOn[i] = std::this_thread::get_id(); }); });
  testing::WaitUntil([&] { return lock.Queued() == kWaiting; });
  held.Release();
  for (std::thread& thread : waiting) thread.join();
  std::map<std::thread::id, int> steps;
  for (const std::thread::id& id : ranOn) ++steps[id];
  EXPECT_EQ(steps[holderId], CCombiningLock::kMostStepsAHold);
  for (const std::thread::id& id : ranOn) EXPECT_NE(id, std::thread::id());  // every step ran
  EXPECT_FALSE(lock.Busy());
}

TEST(CombiningLock, AStepStartedWhileTheLockIsFreeRunsAtOnceOnItsCaller) {
  CCombiningLock lock;
  std::thread::id ranOn;
  CCombiningLock::Pending pending;
  lock.Start(pending, [&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(lock.Busy());
  lock.Finish(pending);
}

TEST(CombiningLock, AStartedStepIsRunByTheHolderWhileItsCallerGoesOn) {
  HeldLock held;
  CCombiningLock& lock = held.lock;
  std::thread::id ranOn;
  CCombiningLock::Pending pending;
  lock.Start(pending, [&] { ranOn = std::this_thread::get_id(); });
  // Start came back with the step queued behind the holder's.
  EXPECT_EQ(lock.Queued(), 1);
  EXPECT_EQ(ranOn, std::thread::id());
  const std::thread::id holderId = held.holder.get_id();
  held.Release();
  lock.Finish(pending);
  EXPECT_EQ(ranOn, holderId);
  EXPECT_FALSE(lock.Busy());
}

// A holder that lets go with steps left whose threads have not come to
// Finish: each runs, in order, when its thread finishes it (or with the
// next holder's), and one thread that waits takes the lock over.
TEST(CombiningLock, StepsLeftQueuedRunInOrderWhenTheirCallersFinishThem) {
  HeldLock held;
  CCombiningLock& lock = held.lock;
  constexpr int kSteps = CCombiningLock::kMostStepsAHold + 4;
  std::vector<int> order;
  std::vector<std::unique_ptr<CCombiningLock::Pending>> pending;
  for (int i = 0; i < kSteps; ++i) {
    pending.push_back(std::make_unique<CCombiningLock::Pending>());
    lock.Start(*pending.back(), [&, i] { order.push_back(i); });
  }
  held.Release();
  // The holder ran its share and let go; the rest wait for their callers.
  EXPECT_EQ(lock.Queued(), kSteps - CCombiningLock::kMostStepsAHold);
  lock.Finish(*pending.back());
  EXPECT_EQ(lock.Queued(), 0);
  for (auto& one : pending) lock.Finish(*one);
  std::vector<int> expected(kSteps);
  for (int i = 0; i < kSteps; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(lock.Busy());
}

TEST(CombiningLock, AStartedStepsExceptionIsThrownByFinish) {
  HeldLock held;
  CCombiningLock& lock = held.lock;
  CCombiningLock::Pending pending;
  lock.Start(pending, [] { throw std::runtime_error("step failed"); });
  held.Release();  // the holder's own Run came back without it
  EXPECT_THROW(lock.Finish(pending), std::runtime_error);
  ExpectFree(lock);
}

TEST(CombiningLock, APendingStepLeftUnfinishedRunsBeforeItsPendingGoes) {
  HeldLock held;
  CCombiningLock& lock = held.lock;
  bool ran = false;
  std::thread owner([&] {
    CCombiningLock::Pending pending;
    lock.Start(pending, [&] { ran = true; });
    // Leaves without Finish (as an exception would): the step still runs.
  });
  testing::WaitUntil([&] { return lock.Queued() == 1; });
  held.Release();
  owner.join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(lock.Busy());
}

// Run and Start/Finish mixed on many threads, with work between a Start
// and its Finish: steps one at a time, each once, each thread's in its order,
// each run by the time its Finish comes back.
TEST(CombiningLock, StartedAndRunStepsOfManyThreadsRunOneAtATimeEachOnce) {
  constexpr int kThreads = 8;
  constexpr int kSteps = 300;
  for (const auto& [name, form] : kForms) {
    SCOPED_TRACE(name);
    CCombiningLock lock(form);
    StepLedger ledger(kThreads, kSteps);
    std::vector<int> lastOf(kThreads, -1);
    std::atomic<int> outOfOrder{0};
    std::atomic<int> finishedEarly{0};
    ledger.RunThreads([&](int t, int i) {
      auto step = [&, t, i] {
        if (lastOf[t] != i - 1) ++outOfOrder;
        lastOf[t] = i;
        ledger.Record(t, i);
      };
      if ((i + t) % 3 == 0) {
        lock.Run(step);
      } else {
        CCombiningLock::Pending pending;
        lock.Start(pending, step);
        volatile int spin = 0;
        for (int k = 0; k < 200 * (i % 5); ++k) spin = spin + k;
        lock.Finish(pending);
      }
      if (!ledger.RanOnce(t, i)) ++finishedEarly;
    });
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(finishedEarly.load(), 0);
    ledger.ExpectEachOnceOneAtATime();
    EXPECT_FALSE(lock.Busy());
  }
}

}  // namespace
}  // namespace vireloft
