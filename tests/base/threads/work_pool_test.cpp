#include "shared/base/threads/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/testutil/wait_until.h"

namespace vireloft {
namespace {

// An item that runs until released (released at once unless held).
class PoolItem : public CWorkItem {
 public:
  explicit PoolItem(bool held = false) {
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
PoolItem* SubmitHeld(CWorkPool& pool, bool held) {
  auto item = std::make_unique<PoolItem>(held);
  PoolItem* kept = item.get();
  std::unique_ptr<CWorkItem> handed(std::move(item));
  EXPECT_TRUE(pool.Submit(handed));
  return kept;
}

// Two threads made and back asleep.
void StartTwoThreads(CWorkPool& pool) {
  PoolItem* first = SubmitHeld(pool, true);
  PoolItem* second = SubmitHeld(pool, true);
  testing::WaitUntil([&] { return first->started.load() && second->started.load(); });
  first->Release();
  second->Release();
  pool.WaitIdle();
  ASSERT_EQ(pool.ThreadCount(), 2);
  pool.TakeFinished();
}

// An item that waits behind a running one is run by a sleeping thread at
// once.
TEST(WorkPoolTest, AnItemBehindARunningOneWakesASleepingThread) {
  CWorkPool pool(2, "test-pool");
  StartTwoThreads(pool);
  PoolItem* first = SubmitHeld(pool, true);
  testing::WaitUntil([&] { return first->started.load(); });
  PoolItem* second = SubmitHeld(pool, false);
  testing::WaitUntil([&] { return second->done.load(); });
  EXPECT_FALSE(first->done.load());
  first->Release();
  pool.WaitIdle();
  EXPECT_EQ(pool.TakeFinished().size(), 2u);
}

// A burst submitted while every thread runs is taken by the threads as
// they come free: every item runs.
TEST(WorkPoolTest, ABurstWhileEveryThreadRunsIsTakenAsTheyComeFree) {
  CWorkPool pool(4, "test-pool");
  std::vector<PoolItem*> held;
  for (int i = 0; i < 4; ++i) held.push_back(SubmitHeld(pool, true));
  testing::WaitUntil([&] {
    for (PoolItem* item : held)
      if (!item->started.load()) return false;
    return true;
  });
  std::vector<PoolItem*> queued;
  for (int i = 0; i < 200; ++i) queued.push_back(SubmitHeld(pool, false));
  for (PoolItem* item : held) item->Release();
  pool.WaitIdle();
  for (PoolItem* item : queued) EXPECT_TRUE(item->done.load());
  EXPECT_EQ(pool.TakeFinished().size(), 204u);
  EXPECT_EQ(pool.Outstanding(), 0);
}

}  // namespace
}  // namespace vireloft
