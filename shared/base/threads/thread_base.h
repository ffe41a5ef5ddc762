#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shared/platform/thread_annotations.h"
#include "shared/platform/threads/lock_file.h"
#include "shared/platform/threads/native_thread.h"
#include "shared/platform/threads/sync.h"

namespace vireloft {

// Per-thread COM initialisation. COM does not exist here: the object keeps
// the mode the process would have chosen (the first instance fixes it: OLE
// when its flag is set, else the multithreaded model) and calls nothing.
class CComInit {
 public:
  enum Mode { kNone = 0, kOle = 1, kCom = 2 };

  explicit CComInit(bool ole = false);
  virtual ~CComInit() = default;
  CComInit(const CComInit&) = delete;
  CComInit& operator=(const CComInit&) = delete;

  int InitialisedMode() const { return mode_; }
  static int ProcessMode();

 private:
  int mode_ = kNone;
};

// Base of every worker thread. Start creates the platform thread, which waits
// the start delay, then calls Run in a loop with a pause of the period between
// cycles until Run returns 0 or a stop is requested. Stopping is cooperative:
// the loop tests the stop flag, every pause is a wait on a condition that a
// stop request ends at once, and StopAndWait blocks until the thread has
// finished. Wake ends the current pause early so that a thread handed work
// runs its next cycle at once. A started object cannot be started again.
//
// Subclasses whose Run uses their own members call StopAndWait in their own
// destructor, so that no cycle runs while they are torn down. Start, the
// destructor and StopAndWait are for the owning thread; RequestStop,
// IsStopRequested and IsFinished may be called from any thread.
class CThreadBase {
 public:
  static constexpr size_t kDefaultStackSize = 0x200000;

  explicit CThreadBase(const char* name);
  virtual ~CThreadBase();
  CThreadBase(const CThreadBase&) = delete;
  CThreadBase& operator=(const CThreadBase&) = delete;

  // False when started before or when the thread cannot be created.
  virtual bool Start(uint32_t argument, uint32_t startDelayMs);
  // Called on the new thread before the first cycle; false ends the thread.
  virtual bool OnThreadStart() { return true; }
  // One cycle of work; 0 ends the loop.
  virtual int Run() { return 0; }

  void RequestStop();
  // Ends the current or next pause of the thread early; any thread.
  void Wake();
  bool StopAndWait();
  bool IsStopRequested();
  bool IsFinished();
  // Waits up to milliseconds; a stop request ends the wait at once.
  void SleepUnlessStopped(uint32_t milliseconds);

  const char* Name() const { return name_ ? name_->c_str() : nullptr; }
  uint32_t ThreadId() const { return threadId_; }
  uint32_t Argument() const { return argument_; }
  bool IsStarted() const { return started_; }

 protected:
  // Settings a subclass may change before Start.
  uint32_t startDelayMs_ = 0;
  uint32_t periodMs_ = 0;
  size_t stackSize_ = kDefaultStackSize;
  // Never taken by the base; guards a subclass's own shared data.
  CMutex spareLock_;

  // For Run: waits up to milliseconds (kInfinite: no limit) until Wake or
  // a stop request.
  void WaitForWork(uint32_t milliseconds) { WaitSignal(milliseconds, true); }

 private:
  static void ThreadMain(void* self);
  void Body();
  // Pause after a cycle; ends on a stop request or Wake.
  void PausePeriod();
  // Waits up to milliseconds for a stop request (or, with wakeable, Wake).
  void WaitSignal(uint32_t milliseconds, bool wakeable);

  std::atomic<uint32_t> threadId_{0};  // kernel id, set by the new thread
  bool started_ = false;
  std::optional<std::string> name_;
  uint32_t argument_ = 0;
  CMutex stopLock_;
  bool stopRequested_ GUARDED_BY(stopLock_) = false;
  CMutex runLock_;  // held around each Run
  bool finished_ GUARDED_BY(runLock_) = true;
  // Pauses wait on signal_; stopSignalled_, woken_ and finishedSignalled_
  // mirror the flags for it. signalMutex_ is taken alone.
  CMutex signalMutex_;
  CCondition signal_;
  bool stopSignalled_ GUARDED_BY(signalMutex_) = false;
  bool woken_ GUARDED_BY(signalMutex_) = false;
  bool finishedSignalled_ GUARDED_BY(signalMutex_) = true;
  platform::CNativeThread thread_;
  std::unique_ptr<CComInit> comInit_;  // of the running thread
};

// Base of objects that own a lock their users take with CSingleLock.
// SetLock replaces it; the lock is deleted with the object.
class CLockable {
 public:
  CLockable();
  virtual ~CLockable() = default;
  CLockable(const CLockable&) = delete;
  CLockable& operator=(const CLockable&) = delete;

  // Takes the given lock over (null: a new critical section of its own).
  virtual void SetLock(CSyncObject* lock);
  CSyncObject* GetLock() const { return lock_.get(); }

 private:
  std::unique_ptr<CSyncObject> lock_;
};

// A named lock shared by every process of this machine: a lock file taken with
// flock in the lock folder (platform::LockFolder). Within the process it is a
// re-entrant lock like the critical section. When the file cannot be opened the
// mutex is invalid and every Lock fails.
class CGlobalMutex : public CSyncObject {
 public:
  // With initiallyOwned the calling thread takes it at once when it is free.
  CGlobalMutex(bool initiallyOwned, const char* name);
  ~CGlobalMutex() override;

  bool IsValid() const { return file_.IsOpen(); }
  bool Lock(uint32_t timeoutMs = kInfinite) override;
  bool Unlock() override;

 private:
  std::recursive_timed_mutex local_;
  // The holding thread; depth_ is used only by it, while it holds local_.
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
  platform::CLockFile file_;
};

// Names a thread for debuggers: the calling thread when threadId is its own
// id or 0xFFFFFFFF; otherwise nothing changes.
void SetThreadNameForDebugger(uint32_t threadId, const char* name);

// Self-test of the thread base and the locks.
class CTestThread : public CThreadBase {
 public:
  explicit CTestThread(size_t stackSize = kDefaultStackSize) : CThreadBase("CTestThread") {
    stackSize_ = stackSize;
  }
  ~CTestThread() override { StopAndWait(); }

  int Run() override;

  CMutex lock_;
  int counter_ GUARDED_BY(lock_) = 0;
  int runs_ GUARDED_BY(lock_) = 0;
};

// The command line's thread self-test; rounds of 25 ms against a CTestThread
// started with stackSize. False when a lock or the thread fails, or the
// thread never ran.
bool TestThreads(int rounds = 1000, size_t stackSize = CThreadBase::kDefaultStackSize);

}  // namespace vireloft
