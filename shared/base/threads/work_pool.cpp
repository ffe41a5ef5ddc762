#include "shared/base/threads/work_pool.h"

#include <utility>

#include "shared/platform/env/env.h"
#include "shared/platform/threads/wake_event.h"

namespace vireloft {
namespace {

constexpr size_t kWorkerStackBytes = 1 << 20;

int64_t MonotonicMs() { return platform::Env::Current()->MonotonicNanoseconds() / 1000000; }

// A tree built with VIRELOFT_PLAIN_WORKER_WAKE wakes a thread for every
// item, to measure the saved wake-ups against.
#if defined(VIRELOFT_PLAIN_WORKER_WAKE)
constexpr bool kPlainWorkerWake = true;
#else
constexpr bool kPlainWorkerWake = false;
#endif

}  // namespace

CWorkPool::CWorkPool(int maxThreads, const char* threadName, Wake wake, Workers workers)
    : maxThreads_(maxThreads > 0 ? maxThreads : 1),
      wake_(wake),
      workers_(kPlainWorkerWake ? Workers::kEachItem : workers),
      threadName_(threadName != nullptr ? threadName : "worker") {}

CWorkPool::~CWorkPool() { Stop(); }

bool CWorkPool::Submit(std::unique_ptr<CWorkItem>& item) {
  if (item == nullptr) return false;
  bool grow = false;
  {
    CMutexLock guard(lock_);
    if (stopping_) return false;
    grow = waiting_.size() + 1 > size_t(idle_) && int(threads_.size()) < maxThreads_;
  }
  if (grow) {
    auto thread = std::make_unique<platform::CNativeThread>();
    if (thread->Create(kWorkerStackBytes, &CWorkPool::ThreadMain, this))
      threads_.push_back(std::move(thread));
  }
  if (threads_.empty()) return false;
  bool wake = true;
  {
    CMutexLock guard(lock_);
    item->queuedMs_ = MonotonicMs();
    waiting_.push_back(std::move(item));
    if (workers_ == Workers::kWhenBehind) wake = waiting_.size() > size_t(runningShort_);
  }
  if (wake) ready_.NotifyOne();
  return true;
}

std::vector<std::unique_ptr<CWorkItem>> CWorkPool::TakeFinished() {
  std::vector<std::unique_ptr<CWorkItem>> done;
  CMutexLock guard(lock_);
  done.swap(finished_);
  return done;
}

int CWorkPool::Outstanding() const {
  CMutexLock guard(lock_);
  return int(waiting_.size() + finished_.size()) + running_;
}

void CWorkPool::WakeForStalled(int64_t stallMs) {
  bool wake = false;
  {
    CMutexLock guard(lock_);
    wake = !waiting_.empty() && idle_ > 0 && MonotonicMs() - waiting_.front()->queuedMs_ >= stallMs;
  }
  if (wake) ready_.NotifyOne();
}

void CWorkPool::WaitIdle() {
  CMutexLock guard(lock_);
  while (!((waiting_.empty() || threads_.empty()) && running_ == 0)) settled_.Wait(lock_);
}

void CWorkPool::Stop() {
  std::deque<std::unique_ptr<CWorkItem>> dropped;
  {
    CMutexLock guard(lock_);
    stopping_ = true;
    dropped.swap(waiting_);
  }
  ready_.NotifyAll();
  for (auto& thread : threads_) thread->Join();
  threads_.clear();
}

void CWorkPool::ThreadMain(void* pool) { static_cast<CWorkPool*>(pool)->Work(); }

void CWorkPool::Work() {
  platform::SetCurrentThreadName(threadName_.c_str());
  CMutexLock guard(lock_);
  for (;;) {
    ++idle_;
    while (!stopping_ && waiting_.empty()) ready_.Wait(lock_);
    --idle_;
    if (stopping_) return;
    std::unique_ptr<CWorkItem> item = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    const bool isShort = !item->mayRunLong;
    if (isShort) ++runningShort_;
    guard.Unlock();
    try {
      item->Run();
      item->completed = true;
    } catch (...) {
      item->completed = false;
    }
    guard.Lock();
    --running_;
    if (isShort) --runningShort_;
    const bool first = finished_.empty();
    finished_.push_back(std::move(item));
    settled_.NotifyAll();
    if (first || wake_ == Wake::kEachItem) WakeMainLoop();
  }
}

}  // namespace vireloft
