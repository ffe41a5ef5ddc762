#include "shared/base/threads/combined_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vireloft {
namespace {

// Waits (politely) until done() holds; fails the test after a generous bound.
template <typename Done>
void WaitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A step that holds the turn until released.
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

// A turn another thread holds with a blocking step until Release.
struct HeldTurn {
  HeldTurn() : holder([this] { turn.Run([this] { hold(); }); }) { hold.WaitStarted(); }
  ~HeldTurn() {
    if (holder.joinable()) Release();
  }
  // Lets the holder's step end; returns once its Run came back.
  void Release() {
    hold.Release();
    holder.join();
  }

  CCombinedTurn turn;
  BlockingStep hold;
  std::thread holder;
};

// The turn is free: a step runs at once on its caller.
void ExpectFree(CCombinedTurn& turn) {
  bool ran = false;
  turn.Run([&] { ran = true; });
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

TEST(CombinedTurn, StepsOfManyThreadsRunOneAtATimeEachOnceBeforeItsCallerGoesOn) {
  constexpr int kThreads = 8;
  constexpr int kSteps = 300;
  CCombinedTurn turn;
  StepLedger ledger(kThreads, kSteps);
  std::atomic<int> returnedEarly{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        turn.Run([&] { ledger.Record(t, i); });
        // The step ran (wherever) before Run came back.
        if (!ledger.RanOnce(t, i)) ++returnedEarly;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(returnedEarly.load(), 0);
  ledger.ExpectEachOnceOneAtATime();
  EXPECT_FALSE(turn.Busy());
}

TEST(CombinedTurn, TheHolderRunsTheStepsQueuedBehindItInTheirOrder) {
  HeldTurn held;
  CCombinedTurn& turn = held.turn;
  const std::thread::id holderId = held.holder.get_id();
  constexpr int kWaiting = 3;
  std::vector<std::thread::id> ranOn(kWaiting);
  std::vector<int> order;
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&, i] {
      turn.Run([&, i] {
        ranOn[i] = std::this_thread::get_id();
        order.push_back(i);
      });
    });
    // Queued one after the other, in this order.
    WaitUntil([&] { return turn.Queued() == i + 1; });
  }
  EXPECT_TRUE(turn.Busy());
  held.Release();
  for (std::thread& thread : waiting) thread.join();
  for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(ranOn[i], holderId) << i;
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(turn.Busy());
}

TEST(CombinedTurn, AStepsExceptionReachesItsOwnCallerAndTheOthersGoOn) {
  HeldTurn held;
  CCombinedTurn& turn = held.turn;
  std::promise<std::string> thrown;
  std::thread failing([&] {
    try {
      turn.Run([] { throw std::runtime_error("step failed"); });
      thrown.set_value("");
    } catch (const std::runtime_error& error) {
      thrown.set_value(error.what());
    }
  });
  WaitUntil([&] { return turn.Queued() == 1; });
  bool laterRan = false;
  std::thread later([&] { turn.Run([&] { laterRan = true; }); });
  WaitUntil([&] { return turn.Queued() == 2; });
  held.Release();  // the holder's own Run came back without the exception
  failing.join();
  later.join();
  EXPECT_EQ(thrown.get_future().get(), "step failed");
  EXPECT_TRUE(laterRan);
  // The turn is free and works after it.
  ExpectFree(turn);
}

TEST(CombinedTurn, AHolderHandsTheTurnOnAfterItsShareOfOtherSteps) {
  HeldTurn held;
  CCombinedTurn& turn = held.turn;
  const std::thread::id holderId = held.holder.get_id();
  constexpr int kWaiting = 2 * CCombinedTurn::kMostStepsATurn + 3;
  std::vector<std::thread::id> ranOn(kWaiting);
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i)
    waiting.emplace_back([&, i] { turn.Run([&, i] { ranOn[i] = std::this_thread::get_id(); }); });
  WaitUntil([&] { return turn.Queued() == kWaiting; });
  held.Release();
  for (std::thread& thread : waiting) thread.join();
  std::map<std::thread::id, int> steps;
  for (const std::thread::id& id : ranOn) ++steps[id];
  EXPECT_EQ(steps[holderId], CCombinedTurn::kMostStepsATurn);
  for (const std::thread::id& id : ranOn) EXPECT_NE(id, std::thread::id());  // every step ran
  EXPECT_FALSE(turn.Busy());
}

TEST(CombinedTurn, AStepStartedWhileTheTurnIsFreeRunsAtOnceOnItsCaller) {
  CCombinedTurn turn;
  std::thread::id ranOn;
  CCombinedTurn::Pending pending;
  turn.Start(pending, [&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(turn.Busy());
  turn.Finish(pending);
}

TEST(CombinedTurn, AStartedStepIsRunByTheHolderWhileItsCallerGoesOn) {
  HeldTurn held;
  CCombinedTurn& turn = held.turn;
  std::thread::id ranOn;
  CCombinedTurn::Pending pending;
  turn.Start(pending, [&] { ranOn = std::this_thread::get_id(); });
  // Start came back with the step queued behind the holder's.
  EXPECT_EQ(turn.Queued(), 1);
  EXPECT_EQ(ranOn, std::thread::id());
  const std::thread::id holderId = held.holder.get_id();
  held.Release();
  turn.Finish(pending);
  EXPECT_EQ(ranOn, holderId);
  EXPECT_FALSE(turn.Busy());
}

// A holder that lets go with steps left whose threads have not come to
// Finish: each runs, in order, when its thread finishes it (or with the
// next holder's), and one thread that waits takes the turn over.
TEST(CombinedTurn, StepsLeftQueuedRunInOrderWhenTheirCallersFinishThem) {
  HeldTurn held;
  CCombinedTurn& turn = held.turn;
  constexpr int kSteps = CCombinedTurn::kMostStepsATurn + 4;
  std::vector<int> order;
  std::vector<std::unique_ptr<CCombinedTurn::Pending>> pending;
  for (int i = 0; i < kSteps; ++i) {
    pending.push_back(std::make_unique<CCombinedTurn::Pending>());
    turn.Start(*pending.back(), [&, i] { order.push_back(i); });
  }
  held.Release();
  // The holder ran its share and let go; the rest wait for their callers.
  EXPECT_EQ(turn.Queued(), kSteps - CCombinedTurn::kMostStepsATurn);
  turn.Finish(*pending.back());
  EXPECT_EQ(turn.Queued(), 0);
  for (auto& one : pending) turn.Finish(*one);
  std::vector<int> expected(kSteps);
  for (int i = 0; i < kSteps; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(turn.Busy());
}

TEST(CombinedTurn, AStartedStepsExceptionIsThrownByFinish) {
  HeldTurn held;
  CCombinedTurn& turn = held.turn;
  CCombinedTurn::Pending pending;
  turn.Start(pending, [] { throw std::runtime_error("step failed"); });
  held.Release();  // the holder's own Run came back without it
  EXPECT_THROW(turn.Finish(pending), std::runtime_error);
  ExpectFree(turn);
}

TEST(CombinedTurn, APendingStepLeftUnfinishedRunsBeforeItsPendingGoes) {
  HeldTurn held;
  CCombinedTurn& turn = held.turn;
  bool ran = false;
  std::thread owner([&] {
    CCombinedTurn::Pending pending;
    turn.Start(pending, [&] { ran = true; });
    // Leaves without Finish (as an exception would): the step still runs.
  });
  WaitUntil([&] { return turn.Queued() == 1; });
  held.Release();
  owner.join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(turn.Busy());
}

// Run and Start/Finish mixed on many threads, with work between a Start
// and its Finish: steps one at a time, each once, each thread's in its order,
// each run by the time its Finish comes back.
TEST(CombinedTurn, StartedAndRunStepsOfManyThreadsRunOneAtATimeEachOnce) {
  constexpr int kThreads = 8;
  constexpr int kSteps = 300;
  CCombinedTurn turn;
  StepLedger ledger(kThreads, kSteps);
  std::vector<int> lastOf(kThreads, -1);
  std::atomic<int> outOfOrder{0};
  std::atomic<int> finishedEarly{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        auto step = [&, t, i] {
          if (lastOf[t] != i - 1) ++outOfOrder;
          lastOf[t] = i;
          ledger.Record(t, i);
        };
        if ((i + t) % 3 == 0) {
          turn.Run(step);
        } else {
          CCombinedTurn::Pending pending;
          turn.Start(pending, step);
          volatile int spin = 0;
          for (int k = 0; k < 200 * (i % 5); ++k) spin = spin + k;
          turn.Finish(pending);
        }
        if (!ledger.RanOnce(t, i)) ++finishedEarly;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(finishedEarly.load(), 0);
  ledger.ExpectEachOnceOneAtATime();
  EXPECT_FALSE(turn.Busy());
}

}  // namespace
}  // namespace vireloft
