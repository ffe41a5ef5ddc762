/*
 * Runs worker threads as repeated cycles that can be stopped between cycles, and adds an
 * in-process and cross-process lock plus a self-test of both. Start resets the state flags and
 * creates a thread in Body, which alternates Run with waits on signal_. A stop request is stored
 * twice: stopRequested_ is what the loop tests, stopSignalled_ is what cuts a wait short.
 * StopAndWait blocks on finishedSignalled_, which Body sets as its last state change.
 */
#include "shared/base/threads/thread_base.h"

#include <atomic>
#include <chrono>

namespace vireloft {
namespace {

// Fixed by the first CComInit; read without a lock afterwards.
std::atomic<int> g_processComMode{CComInit::kNone};

// The original's waits were whole steps of these; the lengths keep them.
constexpr uint32_t kStopPollMs = 50;
constexpr uint32_t kDelayStepMs = 100;
constexpr uint32_t kCycleGapMs = 10;

// Rounds down: 250 with a step of 100 gives 200, and anything below one step gives 0, which
// WaitSignal treats as no wait.
uint32_t WholeSteps(uint32_t milliseconds, uint32_t step) { return milliseconds / step * step; }

}  // namespace

CComInit::CComInit(bool ole) {
  int expected = kNone;
  // The exchange succeeds only while the mode is still kNone, so later instances load the first
  // one's choice whatever their own flag.
  g_processComMode.compare_exchange_strong(expected, ole ? kOle : kCom);
  mode_ = g_processComMode.load();
}

int CComInit::ProcessMode() { return g_processComMode.load(); }

CThreadBase::CThreadBase(const char* name) {
  if (name != nullptr) name_ = name;
}

CThreadBase::~CThreadBase() {
  StopAndWait();
  thread_.Join();
  started_ = false;
}

bool CThreadBase::Start(uint32_t argument, uint32_t startDelayMs) {
  if (started_) return false;
  if (startDelayMs != 0) startDelayMs_ = startDelayMs;
  argument_ = argument;
  {
    CMutexLock lock(runLock_);
    finished_ = false;
  }
  {
    // The flags are reset before Create because the new thread may read them at once; a stop or
    // Wake from before Start is dropped here.
    CMutexLock lock(stopLock_);
    stopRequested_ = false;
  }
  {
    CMutexLock lock(signalMutex_);
    stopSignalled_ = false;
    woken_ = false;
    finishedSignalled_ = false;
  }
  started_ = true;
  if (thread_.Create(stackSize_, &CThreadBase::ThreadMain, this)) return true;
  started_ = false;
  {
    CMutexLock lock(runLock_);
    finished_ = true;
  }
  // Without this, StopAndWait, and so the destructor, would wait forever for a thread that does
  // not exist.
  CMutexLock lock(signalMutex_);
  finishedSignalled_ = true;
  return false;
}

void CThreadBase::ThreadMain(void* self) { static_cast<CThreadBase*>(self)->Body(); }

void CThreadBase::Body() {
  threadId_ = platform::CurrentThreadId();
  comInit_ = std::make_unique<CComInit>();
  if (OnThreadStart()) {
    // Not wakeable: a Wake during the start delay stays in woken_ and shortens a pause after the
    // first cycle.
    WaitSignal(WholeSteps(startDelayMs_, kDelayStepMs), false);
    int result = 1;
    while (!IsStopRequested() && result != 0) {
      {
        CMutexLock lock(runLock_);
        // The lock is held for the whole cycle, so IsFinished on another thread blocks until Run
        // returns.
        result = Run();
      }
      PausePeriod();
      WaitSignal(kCycleGapMs, true);
    }
  }
  {
    CMutexLock lock(runLock_);
    finished_ = true;
  }
  comInit_.reset();
  {
    CMutexLock lock(signalMutex_);
    finishedSignalled_ = true;
  }
  // StopAndWait may already have returned by now; the Join in the destructor keeps signal_ alive
  // for this call.
  signal_.NotifyAll();
}

void CThreadBase::PausePeriod() {
  WaitSignal(periodMs_ <= 100 ? periodMs_ : WholeSteps(periodMs_, kStopPollMs), true);
}

void CThreadBase::WaitSignal(uint32_t milliseconds, bool wakeable) {
  if (milliseconds == 0) return;
  CMutexLock lock(signalMutex_);
  // One fixed deadline, so wake-ups without a reason do not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!stopSignalled_ && !(wakeable && woken_)) {
    if (milliseconds == kInfinite)
      signal_.Wait(signalMutex_);
    else if (!signal_.WaitUntil(signalMutex_, until))
      break;
  }
  // A flag, not a count: several Wakes before a pause end just one pause.
  if (wakeable) woken_ = false;
}

void CThreadBase::RequestStop() {
  {
    CMutexLock lock(stopLock_);
    stopRequested_ = true;
  }
  {
    CMutexLock lock(signalMutex_);
    stopSignalled_ = true;
  }
  signal_.NotifyAll();
}

void CThreadBase::Wake() {
  {
    CMutexLock lock(signalMutex_);
    woken_ = true;
  }
  signal_.NotifyAll();
}

bool CThreadBase::StopAndWait() {
  // Must not be called from Run, whose own thread would then wait for itself to finish.
  RequestStop();
  CMutexLock lock(signalMutex_);
  while (!finishedSignalled_) signal_.Wait(signalMutex_);
  return true;
}

bool CThreadBase::IsStopRequested() {
  CMutexLock lock(stopLock_);
  return stopRequested_;
}

bool CThreadBase::IsFinished() {
  CMutexLock lock(runLock_);
  return finished_;
}

void CThreadBase::SleepUnlessStopped(uint32_t milliseconds) {
  WaitSignal(milliseconds <= kStopPollMs ? milliseconds : WholeSteps(milliseconds, kStopPollMs), false);
}

CLockable::CLockable() : lock_(std::make_unique<CCriticalSection>()) {}

void CLockable::SetLock(CSyncObject* lock) {
  lock_.reset();
  if (lock != nullptr) {
    lock_.reset(lock);
  } else {
    lock_ = std::make_unique<CCriticalSection>();
  }
}

CGlobalMutex::CGlobalMutex(bool initiallyOwned, const char* name) {
  file_.Open(platform::LockFilePath(name != nullptr ? name : ""));
  if (initiallyOwned) Lock(0);
}

CGlobalMutex::~CGlobalMutex() {
  // A holder that deletes the mutex releases what it still holds.
  if (owner_.load() == std::this_thread::get_id()) {
    while (depth_ > 0) Unlock();
  }
}

bool CGlobalMutex::Lock(uint32_t timeoutMs) {
  if (!file_.IsOpen()) return false;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (timeoutMs == kInfinite) {
    // local_ comes first: it settles the threads of this process and guards depth_, leaving the
    // file to settle between processes.
    local_.lock();
  } else if (!local_.try_lock_until(deadline)) {
    return false;
  }
  // Only the holding thread can get past local_ with depth_ above 0, so a nested Lock just counts.
  if (depth_ > 0) {
    ++depth_;
    return true;
  }
  // flock has no time-out: poll, as the holder may be another process.
  constexpr uint32_t kPollMs = 5;
  // The file is tried before the deadline is checked, so a time-out of 0 still gets one attempt.
  while (!file_.TryLock()) {
    if (timeoutMs != kInfinite && Clock::now() >= deadline) {
      local_.unlock();
      return false;
    }
    SleepMs(kPollMs);
  }
  depth_ = 1;
  owner_.store(std::this_thread::get_id());
  return true;
}

bool CGlobalMutex::Unlock() {
  if (owner_.load() != std::this_thread::get_id() || depth_ == 0) return false;
  if (--depth_ == 0) {
    // File and owner_ are released while local_ is still held, so the next thread's owner_ cannot
    // be overwritten.
    file_.Unlock();
    owner_.store(std::thread::id());
  }
  local_.unlock();
  return true;
}

void SetThreadNameForDebugger(uint32_t threadId, const char* name) {
  if (threadId == 0xFFFFFFFFu || threadId == platform::CurrentThreadId()) {
    platform::SetCurrentThreadName(name);
  }
}

int CTestThread::Run() {
  CMutexLock lock(lock_);
  ++runs_;
  counter_ = 99;
  SleepMs(1);
  counter_ = 0;
  return 1;
}

bool TestThreads(int rounds, size_t stackSize) {
  constexpr int kRunWaitSteps = 400;  // of 25 ms: the thread's first cycle may start late
  bool passed = true;
  CCriticalSection section;
  {
    CSingleLock first(&section);
    passed = first.Lock() && passed;
    passed = first.Lock() && passed;
    CSingleLock second(&section);
    passed = second.Lock(0) && passed;
  }
  { CThreadBase bare("CTestThread"); }
  auto thread = std::make_unique<CTestThread>(stackSize);
  if (!thread->Start(0, 0)) return false;
  bool ran = false;
  // With 1000 rounds the loop goes on past them only while no cycle has been seen, up to 1400
  // turns.
  for (int i = 0; i < rounds || (!ran && i < rounds + kRunWaitSteps); ++i) {
    {
      CMutexLock lock(thread->lock_);
      // Run never leaves its mark behind its lock.
      if (thread->counter_ != 0) passed = false;
      thread->counter_ = 0;
      ran = thread->runs_ > 0;
    }
    SleepMs(25);
  }
  thread.reset();
  return passed && ran;
}

}  // namespace vireloft
