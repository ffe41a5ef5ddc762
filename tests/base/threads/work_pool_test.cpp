#include "shared/base/threads/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace vireloft {
namespace {

// Waits (politely) until done() holds; fails the test after a generous bound.
template <typename Done>
void PoolWaitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// An item that runs until released (released at once unless held).
class PoolItem : public CWorkItem {
 public:
  explicit PoolItem(bool held = false, bool runsLong = false) {
    mayRunLong = runsLong;
    if (!held) release_.set_value();
  }
  void Run() override {
    started.store(true);
    gate_.wait();
    done.store(true);
  }
  void Release() { release_.set_value(); }
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};

 private:
  std::promise<void> release_;
  std::shared_future<void> gate_{release_.get_future().share()};
};

// Submits an item the test keeps a pointer to.
PoolItem* SubmitHeld(CWorkPool& pool, bool held, bool runsLong = false) {
  auto item = std::make_unique<PoolItem>(held, runsLong);
  PoolItem* kept = item.get();
  std::unique_ptr<CWorkItem> handed(std::move(item));
  EXPECT_TRUE(pool.Submit(handed));
  return kept;
}

// Two threads made and back asleep.
void StartTwoThreads(CWorkPool& pool) {
  PoolItem* first = SubmitHeld(pool, true);
  PoolItem* second = SubmitHeld(pool, true);
  PoolWaitUntil([&] { return first->started.load() && second->started.load(); });
  first->Release();
  second->Release();
  pool.WaitIdle();
  ASSERT_EQ(pool.ThreadCount(), 2);
  pool.TakeFinished();
}

// Whether an item that waits behind a running one is run by a sleeping
// thread at once: always when each item wakes one; when items wake one
// only behind the running ones, not behind a short item (its thread takes
// it next) until it waits too long, and at once behind one that may run
// long.
TEST(WorkPoolTest, AnItemBehindARunningOneWakesASleepingThreadOnlyWhenNeeded) {
  struct Case {
    const char* name;
    CWorkPool::Workers workers;
    bool firstRunsLong;
    bool wokenAtOnce;
  } cases[] = {
      {"each item wakes", CWorkPool::Workers::kEachItem, false, true},
      {"behind a short item", CWorkPool::Workers::kWhenBehind, false, false},
      {"behind an item that may run long", CWorkPool::Workers::kWhenBehind, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CWorkPool pool(2, "test-pool", CWorkPool::Wake::kEachItem, c.workers);
    StartTwoThreads(pool);
    PoolItem* first = SubmitHeld(pool, true, c.firstRunsLong);
    PoolWaitUntil([&] { return first->started.load(); });
    PoolItem* second = SubmitHeld(pool, false);
    if (c.wokenAtOnce) {
      PoolWaitUntil([&] { return second->done.load(); });
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(second->started.load());
      // Not yet waited long enough, then long enough.
      pool.WakeForStalled(60000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(second->started.load());
      pool.WakeForStalled(0);
      PoolWaitUntil([&] { return second->done.load(); });
    }
    EXPECT_FALSE(first->done.load());
    first->Release();
    pool.WaitIdle();
    EXPECT_EQ(pool.TakeFinished().size(), 2u);
  }
}

// Without a sleeping thread woken, every item still runs: the running
// threads take the waiting ones in turn, and a burst is spread over them;
// a pool that wakes a thread for every item (the plain form) ends the
// same.
TEST(WorkPoolTest, ItemsNotWokenForAreTakenByTheRunningThreads) {
  for (CWorkPool::Workers workers : {CWorkPool::Workers::kWhenBehind, CWorkPool::Workers::kEachItem}) {
    SCOPED_TRACE(workers == CWorkPool::Workers::kWhenBehind ? "only behind" : "each item");
    CWorkPool pool(4, "test-pool", CWorkPool::Wake::kEachItem, workers);
    std::vector<PoolItem*> held;
    for (int i = 0; i < 4; ++i) held.push_back(SubmitHeld(pool, true));
    PoolWaitUntil([&] {
      for (PoolItem* item : held)
        if (!item->started.load()) return false;
      return true;
    });
    std::vector<PoolItem*> queued;
    for (int i = 0; i < 200; ++i) queued.push_back(SubmitHeld(pool, false, i % 7 == 0));
    for (PoolItem* item : held) item->Release();
    pool.WaitIdle();
    for (PoolItem* item : queued) EXPECT_TRUE(item->done.load());
    EXPECT_EQ(pool.TakeFinished().size(), 204u);
    EXPECT_EQ(pool.Outstanding(), 0);
  }
}

}  // namespace
}  // namespace vireloft
