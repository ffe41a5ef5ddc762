/*
 * Tests the caching lookup engine, which queues a name to a worker thread and answers from that
 * worker's cache once the query is done. Lookup gives -1 while an answer is pending, 0 with the
 * text when it succeeded and -2 when it failed or cannot be served. FakeEngine stands in for the
 * real query with a result and lifetime the test chooses, and a fake wall clock lets expiry and
 * purging be tested to the second. Polling helpers bridge the gap between the test thread and the
 * workers.
 */
#include "shared/net/dns/lookup_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

// Atomic because the test moves the clock while the workers may be reading it.
std::atomic<int64_t> g_now{1'700'000'000};
int64_t FakeNow() { return g_now.load(); }

// An engine whose answer the test sets; hold keeps a query running.
class FakeEngine : public CLookupEngine {
 public:
  FakeEngine(int workers, int minimumLifetime, int result, int lifetime)
      : CLookupEngine(workers, minimumLifetime), result(result), lifetime(lifetime) {}
  // The workers must be stopped here, not in the base destructor: they call Resolve, which uses
  // the members of this class, and those are gone by the time the base destructor runs. Clearing
  // hold first releases a query that is still waiting.
  ~FakeEngine() override {
    hold = false;
    StopWorkers();
  }

  // Runs on a worker thread. It checks that the engine presets the lifetime to 60 before asking,
  // and returns the name and kind as text, such as "mail.example#1", so a test can see exactly
  // what was asked.
  int Resolve(CLookupWorker* worker, int kind, const char* name, CStrBuf& text, int* lifetimeOut) override {
    ++calls;
    if (*lifetimeOut != 60) ++badPresets;
    while (hold.load() && !worker->IsStopRequested())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *lifetimeOut = lifetime.load();
    text.Set((std::string(name) + "#" + std::to_string(kind)).c_str());
    return result.load();
  }

  std::atomic<int> calls{0};
  std::atomic<int> badPresets{0};
  std::atomic<int> result;
  std::atomic<int> lifetime;
  std::atomic<bool> hold{false};
};

class LookupEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1'700'000'000;
    platform::SetWallClockSource(&FakeNow);
  }
  void TearDown() override { platform::SetWallClockSource(nullptr); }

  // Polls until the answer is no longer pending.
  static int Await(CLookupEngine& engine, int kind, const char* name, CStrBuf& text) {
    // The deadline uses the steady clock because the faked wall clock stands still unless a test
    // moves it. If time runs out, the caller gets the pending -1 and its expectation fails.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int rc = -1;
    while ((rc = engine.Lookup(kind, name, text)) == -1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return rc;
  }
  static bool WaitUntil(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Gives -1 when the name has no entry, which no real expiry in these tests equals.
  static int64_t Expiry(CLookupEngine& engine, const char* name) {
    CLookupEntry* entry = engine.FindEntry(name);
    return entry != nullptr ? entry->expiry : -1;
  }
};

TEST_F(LookupEngineTest, QueuesThenAnswersTheSameKindOnly) {
  FakeEngine engine(3, 0, 0, 120);
  CStrBuf text;
  EXPECT_EQ(engine.Lookup(1, "", text), -2);
  EXPECT_EQ(engine.Lookup(1, nullptr, text), -2);
  EXPECT_EQ(engine.Lookup(1, "Mail.Example", text), -1);  // starts the engine and queues
  EXPECT_EQ(Await(engine, 1, "mail.EXAMPLE", text), 0);
  EXPECT_STREQ(text.c_str(), "mail.example#1");  // folded when added
  // The name is cached for kind 1, so asking for kind 4 fails at once and starts no second query;
  // calls stays at 1 below.
  EXPECT_EQ(engine.Lookup(4, "mail.example", text), -2);
  EXPECT_EQ(Expiry(engine, "mail.example"), g_now.load() + 120);
  EXPECT_EQ(engine.calls.load(), 1);
  EXPECT_EQ(engine.badPresets.load(), 0);
  int entries = 0;
  for (int i = 0; i < engine.WorkerCount(); ++i) entries += engine.Worker(i)->EntryCount();
  EXPECT_EQ(entries, 1);  // the empty names made nothing
}

TEST_F(LookupEngineTest, AnEngineThatAlwaysAnswersPendingIsAskedSeventeenTimes) {
  FakeEngine engine(1, 0, -1, 90);
  CStrBuf text;
  EXPECT_EQ(Await(engine, 1, "slow.example", text), -2);
  // A result of -1 from Resolve means not ready, and the engine asks again up to 17 calls in total
  // before it stores a failure. The short sleep then shows that no further call follows.
  EXPECT_EQ(engine.calls.load(), 17);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(engine.calls.load(), 17);
  // The clock stood still during the query, so the expiry is the start plus 90. At exactly that
  // second the stored failure still answers; one second later the same entry is queued again,
  // giving 17 more calls and still one entry.
  g_now += 90;  // the end of the lifetime still counts
  EXPECT_EQ(engine.Lookup(1, "slow.example", text), -2);
  g_now += 1;
  EXPECT_EQ(engine.Lookup(1, "slow.example", text), -1);  // asked again in place
  EXPECT_EQ(Await(engine, 1, "slow.example", text), -2);
  EXPECT_EQ(engine.calls.load(), 34);
  EXPECT_EQ(engine.Worker(0)->EntryCount(), 1);
}

TEST_F(LookupEngineTest, TheMinimumLifetimeKeepsAShortAnswer) {
  FakeEngine engine(2, 300, 0, 60);
  CStrBuf text;
  EXPECT_EQ(Await(engine, 1, "keep.example", text), 0);
  // The answer's own lifetime is 60, but the engine's minimum of 300 is larger and wins.
  EXPECT_EQ(Expiry(engine, "keep.example"), g_now.load() + 300);
  g_now += 300;
  EXPECT_EQ(engine.Lookup(1, "keep.example", text), 0);
  g_now += 1;
  EXPECT_EQ(engine.Lookup(1, "keep.example", text), -1);
}

TEST_F(LookupEngineTest, AFailedAnswerIsKeptUntilItExpiresThenAskedAgain) {
  FakeEngine engine(1, 0, 7, 60);
  CStrBuf text;
  // Any failure code, here 7, reaches the caller as -2. It is cached for its lifetime of 60, so
  // the name is not asked again until the clock passes that.
  EXPECT_EQ(Await(engine, 1, "bad.example", text), -2);
  g_now += 61;
  engine.result = 0;
  EXPECT_EQ(engine.Lookup(1, "bad.example", text), -1);
  EXPECT_EQ(Await(engine, 1, "bad.example", text), 0);
  EXPECT_EQ(engine.calls.load(), 2);
  EXPECT_EQ(engine.Worker(0)->EntryCount(), 1);
}

TEST_F(LookupEngineTest, DoneEntriesArePurgedFourDaysAfterExpiryWhileSomethingIsPending) {
  FakeEngine engine(1, 0, 0, 60);
  CStrBuf text;
  ASSERT_EQ(Await(engine, 1, "old.example", text), 0);
  const int64_t expiry = Expiry(engine, "old.example");
  // Although this is already 100 seconds past the purge point, the entry stays, because an idle
  // worker does not walk its cache.
  g_now = expiry + kLookupPurgeDelay + 100;
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // idle: no walk
  EXPECT_NE(engine.FindEntry("old.example"), nullptr);

  // The clock is set back to the exact boundary, and a new name gives the worker something pending
  // so that the walk runs. The entry goes only when the time is greater than expiry plus delay,
  // hence the extra second for the second name. The entry for first.example expires much later and
  // survives that walk.
  g_now = expiry + kLookupPurgeDelay;  // not yet past
  ASSERT_EQ(Await(engine, 1, "first.example", text), 0);
  EXPECT_NE(engine.FindEntry("old.example"), nullptr);
  g_now = expiry + kLookupPurgeDelay + 1;
  ASSERT_EQ(Await(engine, 1, "second.example", text), 0);
  EXPECT_EQ(engine.FindEntry("old.example"), nullptr);
  EXPECT_NE(engine.FindEntry("first.example"), nullptr);
}

TEST_F(LookupEngineTest, AFullCacheEvictsTheOldestDoneEntryNeverAPendingOne) {
  FakeEngine engine(1, 0, 0, 600);
  // Started by hand because the capacity has to be set on the worker before the first lookup.
  engine.Start();
  engine.Worker(0)->SetCapacity(2);
  CStrBuf text;
  ASSERT_EQ(Await(engine, 1, "a.example", text), 0);
  ASSERT_EQ(Await(engine, 1, "b.example", text), 0);
  // With room for two, the third name pushes out a.example, the oldest finished entry.
  ASSERT_EQ(Await(engine, 1, "c.example", text), 0);
  EXPECT_EQ(engine.FindEntry("a.example"), nullptr);
  EXPECT_NE(engine.FindEntry("b.example"), nullptr);
  EXPECT_EQ(engine.Worker(0)->EntryCount(), 2);

  engine.hold = true;
  EXPECT_EQ(engine.Lookup(1, "d.example", text), -1);  // evicts b
  // Three queries ran before, so the fourth call shows the worker is now held inside the one for
  // d.example. That keeps e.example queued behind it, and both entries stay pending when f.example
  // asks for room.
  ASSERT_TRUE(WaitUntil([&] { return engine.calls.load() == 4; }));
  EXPECT_EQ(engine.Lookup(1, "e.example", text), -1);  // evicts c
  EXPECT_EQ(engine.Lookup(1, "f.example", text), -2);  // only pending ones left
  EXPECT_EQ(engine.FindEntry("f.example"), nullptr);
  EXPECT_EQ(engine.Worker(0)->EntryCount(), 2);
  engine.hold = false;
  EXPECT_EQ(Await(engine, 1, "d.example", text), 0);
  EXPECT_EQ(Await(engine, 1, "e.example", text), 0);
}

TEST_F(LookupEngineTest, ManyCallerThreadsShareTheCaches) {
  FakeEngine engine(20, 0, 0, 3600);
  constexpr int kThreads = 8;
  constexpr int kRequests = 50000;
  constexpr int kNames = 5000;
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      CStrBuf text;
      for (int i = 0; i < kRequests; ++i) {
        // Since 7 and 5000 share no factor, the index runs through all 5000 names in any 5000
        // consecutive requests. Each thread therefore asks for every name ten times, and the
        // offset of 13 per thread makes them meet on the same names at different moments.
        std::string name = "host" + std::to_string((i * 7 + t * 13) % kNames) + ".example";
        int rc = engine.Lookup(1, name.c_str(), text);
        if (rc == 0) {
          ++answered;
          if (text.c_str() != name + "#1") ++wrong;
        } else if (rc != -1) {
          // The fake answers succeed and do not expire, so pending and answered are the only valid
          // results here.
          ++wrong;
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
  int entries = 0;
  for (int i = 0; i < engine.WorkerCount(); ++i) entries += engine.Worker(i)->EntryCount();
  // The entries of the 20 workers must add up to exactly one per name; a larger sum would mean
  // that racing callers had added a name twice.
  EXPECT_EQ(entries, kNames);
}

}  // namespace
}  // namespace vireloft
