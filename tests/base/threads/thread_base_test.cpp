/*
 * Checks thread life cycles, the process-wide COM mode, lock ownership and the named mutex, using
 * real threads and a forked process. Start passes an argument and a delay; the new thread asks
 * OnThreadStart and, if that agrees, repeats Run with a pause of periodMs_ between cycles until
 * Run answers 0 or a stop is requested. The subclasses here stop and wait in their own
 * destructors. The mutex tests share one lock folder setting, which is set before a mutex is made
 * and cleared afterwards.
 */
#include "shared/base/threads/thread_base.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/testutil/temp_dir.h"

namespace vireloft {
namespace {

using Clock = std::chrono::steady_clock;

// Counts cycles; answers `result` from each Run.
class CountingThread : public CThreadBase {
 public:
  // The defaults give a thread that cycles without a pause until it is stopped; a result of 0 ends
  // it after one cycle.
  explicit CountingThread(int result = 1, uint32_t periodMs = 0, bool startOk = true)
      : CThreadBase("CountingThread"), result_(result), startOk_(startOk) {
    periodMs_ = periodMs;
  }
  // Must wait here and not leave it to the base: the thread calls this class's Run and uses its
  // members, which are gone once this destructor has finished.
  ~CountingThread() override { StopAndWait(); }

  bool OnThreadStart() override {
    started = true;
    return startOk_;
  }
  int Run() override {
    ++cycles;
    return result_;
  }

  // Atomic because the thread writes them while the test polls them.
  std::atomic<int> cycles{0};
  std::atomic<bool> started{false};

 private:
  int result_;
  bool startOk_;
};

// Has no time limit, so it suits only threads that end by themselves; one that keeps cycling would
// hang the test.
void WaitFinished(CThreadBase& thread) {
  while (!thread.IsFinished()) SleepMs(5);
}

TEST(ThreadBase, NeverStartedCountsAsFinished) {
  CThreadBase thread("CTestThread");
  EXPECT_TRUE(thread.IsFinished());
  EXPECT_FALSE(thread.IsStarted());
  EXPECT_STREQ(thread.Name(), "CTestThread");
  // With no thread to wait for, stopping succeeds at once.
  EXPECT_TRUE(thread.StopAndWait());
  CThreadBase unnamed(nullptr);
  EXPECT_EQ(unnamed.Name(), nullptr);
}

TEST(ThreadBase, RunAnsweringZeroRunsExactlyOneCycle) {
  CountingThread thread(0);
  ASSERT_TRUE(thread.Start(42, 0));
  WaitFinished(thread);
  EXPECT_EQ(thread.cycles, 1);
  EXPECT_EQ(thread.Argument(), 42u);
  EXPECT_NE(thread.ThreadId(), 0u);
}

TEST(ThreadBase, DefaultRunIsOneCycle) {
  CThreadBase thread("bare");
  ASSERT_TRUE(thread.Start(0, 0));
  WaitFinished(thread);
  EXPECT_TRUE(thread.IsFinished());
}

// A thread object is good for one start: it refuses another both after the first Start and after
// the thread has finished, and the argument stays 1.
TEST(ThreadBase, SecondStartIsRefused) {
  CountingThread thread(0);
  ASSERT_TRUE(thread.Start(1, 0));
  EXPECT_FALSE(thread.Start(2, 0));
  WaitFinished(thread);
  EXPECT_FALSE(thread.Start(3, 0));
  EXPECT_EQ(thread.cycles, 1);
  EXPECT_EQ(thread.Argument(), 1u);
}

TEST(ThreadBase, RefusedThreadStartEndsWithoutCycles) {
  CountingThread thread(1, 0, false);
  // Start still answers true, because it reports that the thread was made and not what
  // OnThreadStart answered.
  ASSERT_TRUE(thread.Start(0, 0));
  WaitFinished(thread);
  EXPECT_TRUE(thread.started);
  EXPECT_EQ(thread.cycles, 0);
}

// A stop request must cut a long wait short: the start delay and the period
// are polled, so stopping takes far less than either.
TEST(ThreadBase, StopDuringStartDelayEndsWithoutCycles) {
  CountingThread thread(1);
  ASSERT_TRUE(thread.Start(0, 600000));
  // Lets the new thread get into its delay, so that the stop meets a wait already under way.
  SleepMs(20);
  const auto begin = Clock::now();
  EXPECT_TRUE(thread.StopAndWait());
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(60));
  EXPECT_TRUE(thread.IsFinished());
  EXPECT_EQ(thread.cycles, 0);
}

TEST(ThreadBase, StopIsSeenWithinThePeriod) {
  CountingThread thread(1, 600000);
  ASSERT_TRUE(thread.Start(0, 0));
  while (thread.cycles == 0) SleepMs(5);
  // The first cycle has begun and the next is ten minutes off, so a return within a minute shows
  // that the stop cut the pause short.
  const auto begin = Clock::now();
  EXPECT_TRUE(thread.StopAndWait());
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(60));
  EXPECT_EQ(thread.cycles, 1);
}

// A thread handed work does not sit out its period: Wake ends the pause, and
// a wake that comes while the cycle runs ends the next one.
TEST(ThreadBase, WakeEndsThePeriodEarly) {
  CountingThread thread(1, 600000);
  ASSERT_TRUE(thread.Start(0, 0));
  while (thread.cycles == 0) SleepMs(5);
  thread.Wake();
  // The limit is far below the ten-minute period, so a second cycle within it comes from Wake, and
  // a lost wake fails the test instead of stalling it.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (thread.cycles < 2 && Clock::now() < deadline) SleepMs(5);
  EXPECT_GE(thread.cycles, 2);
  EXPECT_TRUE(thread.StopAndWait());
}

// The sleep runs on the test's own thread: a stop request counts even for an object that was never
// started.
TEST(ThreadBase, SleepUnlessStoppedEndsEarlyAfterStop) {
  CThreadBase thread(nullptr);
  thread.RequestStop();
  EXPECT_TRUE(thread.IsStopRequested());
  const auto begin = Clock::now();
  thread.SleepUnlessStopped(600000);
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(60));
}

// Runs with the stack size the subclass chose.
class StackThread : public CThreadBase {
 public:
  // 0x800000 is 8 MiB. It has to be set before Start, which creates the thread with it.
  StackThread() : CThreadBase("StackThread") { stackSize_ = 0x800000; }
  ~StackThread() override { StopAndWait(); }
  int Run() override {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, not for those requested. If the call fails,
    // seen stays 0 and the test fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &seen);
      pthread_attr_destroy(&attr);
    }
    return 0;
  }
  size_t seen = 0;
};

TEST(ThreadBase, UsesTheSubclassStackSize) {
  StackThread thread;
  ASSERT_TRUE(thread.Start(0, 0));
  WaitFinished(thread);
  // Larger than the default, so a reused default stack cannot pass.
  EXPECT_GE(thread.seen, 0x800000u);
}

TEST(ThreadBase, ManyStartStopCyclesRunClean) {
  for (int round = 0; round < 10; ++round) {
    std::vector<std::unique_ptr<CountingThread>> threads;
    for (int i = 0; i < 8; ++i) {
      // The periods run from 0 to 210 ms, so stop requests meet threads that cycle without a pause
      // as well as threads in one.
      threads.push_back(std::make_unique<CountingThread>(1, static_cast<uint32_t>(i * 30)));
      ASSERT_TRUE(threads.back()->Start(static_cast<uint32_t>(i), 0));
    }
    // Asking all of them first lets them wind down side by side; otherwise the destructors would
    // stop them one after another.
    for (auto& thread : threads) thread->RequestStop();
    threads.clear();  // each destructor waits for its thread
  }
}

TEST(ThreadBase, SelfTestRunsClean) {
  EXPECT_TRUE(TestThreads(8));
  // A thread that cannot be created fails the test.
  EXPECT_FALSE(TestThreads(1, size_t(1) << 50));
  CTestThread thread;
  ASSERT_TRUE(thread.Start(0, 0));
  for (int i = 0; i < 5; ++i) {
    // Held through the sleep and given back at the end of the round, so the thread gets its turns
    // between rounds.
    CMutexLock lock(thread.lock_);
    EXPECT_EQ(thread.counter_, 0);  // Run never leaves 99 behind its lock
    SleepMs(2);
  }
}

TEST(ComInit, FirstInstanceFixesTheProcessMode) {
  CComInit first(false);
  // Code run earlier in this process may have fixed the mode already, so the test compares with
  // the mode it finds.
  const int mode = CComInit::ProcessMode();
  EXPECT_NE(mode, CComInit::kNone);
  EXPECT_EQ(first.InitialisedMode(), mode);
  // The argument is picked against the mode in force, so this asks for a change that must not
  // happen.
  CComInit second(mode != CComInit::kOle);
  EXPECT_EQ(second.InitialisedMode(), mode);
  EXPECT_EQ(CComInit::ProcessMode(), mode);
}

// Records its own deletion.
class TrackedLock : public CCriticalSection {
 public:
  explicit TrackedLock(int* deleted) : deleted_(deleted) {}
  ~TrackedLock() override { ++*deleted_; }

 private:
  int* deleted_;
};

TEST(Lockable, SetLockTakesTheLockOverAndDeletesTheOldOne) {
  // Declared outside the block because the second TrackedLock still writes to it when the
  // CLockable is destroyed.
  int deleted = 0;
  {
    CLockable lockable;
    ASSERT_NE(lockable.GetLock(), nullptr);
    auto* tracked = new TrackedLock(&deleted);
    lockable.SetLock(tracked);
    EXPECT_EQ(lockable.GetLock(), tracked);
    {
      // The inner block ends this hold before SetLock below deletes the lock it points to.
      CSingleLock lock(lockable.GetLock(), true);
      EXPECT_TRUE(lock.IsLocked());
    }
    // Null does not leave the object without a lock: the tracked one is deleted, and GetLock still
    // gives a usable pointer.
    lockable.SetLock(nullptr);
    EXPECT_EQ(deleted, 1);
    ASSERT_NE(lockable.GetLock(), nullptr);
    // The lock replaced here is not a tracked one, so the count stays 1 until the CLockable
    // deletes this one and makes it 2.
    lockable.SetLock(new TrackedLock(&deleted));
    EXPECT_EQ(deleted, 1);
  }
  EXPECT_EQ(deleted, 2);
}

// A temporary lock folder for the named mutex.
class GlobalMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running without a folder.
    ASSERT_FALSE(folder_.path().empty());
    platform::SetLockFolder(folder_.path());
  }
  void TearDown() override { platform::SetLockFolder(""); }
  testing::TempDir folder_;
};

TEST_F(GlobalMutexTest, SecondProcessIsRefusedUntilTheFirstExits) {
  // The child reports over ready with one byte; release carries no data, and closing its write end
  // is the signal to exit.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first instance: holds the mutex until told to exit.
    close(ready[0]);
    // Read sees the end of a pipe only when every write end is closed, so the child's own copy
    // would keep it waiting for good.
    close(release[1]);
    char status = 'n';
    {
      CGlobalMutex mutex(true, "vireloft");
      CSingleLock lock(&mutex);
      if (mutex.IsValid() && lock.Lock(30)) status = 'y';
      if (write(ready[1], &status, 1) != 1) _exit(2);
      char byte;
      while (read(release[0], &byte, 1) > 0) {
      }
    }
    // Leaves without running the exit handlers and static destructors inherited from the test
    // process. It runs no local destructors either, which is why the mutex lives in the block
    // above.
    _exit(0);
  }
  // Without this, a child that died before writing would leave the read below blocked instead of
  // returning 0.
  close(ready[1]);
  close(release[0]);
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');

  CGlobalMutex second(true, "vireloft");
  // Valid means the mutex could be opened, not that it is owned: the Lock below is still refused.
  ASSERT_TRUE(second.IsValid());
  {
    CSingleLock lock(&second);
    EXPECT_FALSE(lock.Lock(30));
  }
  close(release[1]);
  int exitStatus = 0;
  // The child must be gone before the next Lock, or the mutex might still be held.
  ASSERT_EQ(waitpid(child, &exitStatus, 0), child);
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
  CSingleLock lock(&second);
  EXPECT_TRUE(lock.Lock(30));
  close(ready[0]);
}

TEST_F(GlobalMutexTest, InitiallyOwnedIsReentrantForItsThreadOnly) {
  CGlobalMutex mutex(true, "instance");
  ASSERT_TRUE(mutex.IsValid());
  // This thread's holds go from 1 at construction to 2 after Lock, 1 after lock.Unlock and 0 after
  // the first mutex.Unlock, so the second mutex.Unlock has nothing to give back.
  CSingleLock lock(&mutex);
  EXPECT_TRUE(lock.Lock(30));
  std::atomic<int> other{-1};
  std::thread([&] { other = mutex.Lock(30) ? 1 : 0; }).join();
  EXPECT_EQ(other, 0);
  lock.Unlock();
  std::thread([&] { other = mutex.Lock(30) ? 1 : 0; }).join();
  EXPECT_EQ(other, 0);  // still held from construction
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_FALSE(mutex.Unlock());
  std::thread([&] {
    other = mutex.Lock(30) ? 1 : 0;
    // Ownership belongs to a thread, so the one that took the mutex gives it back before it ends.
    if (other == 1) mutex.Unlock();
  }).join();
  EXPECT_EQ(other, 1);
}

TEST_F(GlobalMutexTest, LockFileIsPrivateAndStaysInTheFolder) {
  CGlobalMutex mutex(false, "C:\\data/../store");
  ASSERT_TRUE(mutex.IsValid());
  const std::string path = platform::LockFilePath("C:\\data/../store");
  // The colon, the backslash and both slashes each become an underscore. The dots stay, but with
  // no separator left they cannot lead out of the folder.
  EXPECT_EQ(path, folder_ / "C__data_.._store.lock");
  const auto perms = std::filesystem::status(path).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST(GlobalMutex, MissingFolderGivesAnInvalidMutex) {
  platform::SetLockFolder("/nonexistent-vireloft-folder");
  CGlobalMutex mutex(true, "x");
  // The setting is needed only while the mutex is constructed, so it is cleared before the checks.
  platform::SetLockFolder("");
  EXPECT_FALSE(mutex.IsValid());
  CSingleLock lock(&mutex);
  EXPECT_FALSE(lock.Lock(0));
}

}  // namespace
}  // namespace vireloft
