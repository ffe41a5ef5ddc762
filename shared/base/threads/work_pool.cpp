/*
 * Runs items handed over by an owning thread on worker threads and collects them for it to take
 * back. Submit queues an item, first starting a thread if the idle ones cannot cover the queue;
 * Work pops it, runs it with the lock released, files it as finished and wakes the main loop. The
 * queues, counters and stop flag are shared under one lock, while the thread list belongs to the
 * owning thread and needs none.
 */
#include "shared/base/threads/work_pool.h"

#include <utility>

#include "shared/platform/threads/wake_event.h"

namespace vireloft {
namespace {

constexpr size_t kWorkerStackBytes = 1 << 20;

}  // namespace

CWorkPool::CWorkPool(int maxThreads, const char* threadName, Wake wake)
    : maxThreads_(maxThreads > 0 ? maxThreads : 1),
      wake_(wake),
      threadName_(threadName != nullptr ? threadName : "worker") {}

CWorkPool::~CWorkPool() { Stop(); }

bool CWorkPool::Submit(std::unique_ptr<CWorkItem>& item) {
  if (item == nullptr) return false;
  bool grow = false;
  {
    CMutexLock guard(lock_);
    if (stopping_) return false;
    // With 2 idle threads and 2 items already waiting, 2 + 1 > 2 asks for another thread, since
    // both idle ones are spoken for.
    grow = waiting_.size() + 1 > size_t(idle_) && int(threads_.size()) < maxThreads_;
  }
  if (grow) {
    auto thread = std::make_unique<platform::CNativeThread>();
    if (thread->Create(kWorkerStackBytes, &CWorkPool::ThreadMain, this))
      threads_.push_back(std::move(thread));
  }
  if (threads_.empty()) return false;
  {
    CMutexLock guard(lock_);
    waiting_.push_back(std::move(item));
  }
  ready_.NotifyOne();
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

void CWorkPool::WaitIdle() {
  CMutexLock guard(lock_);
  while (!((waiting_.empty() || threads_.empty()) && running_ == 0)) settled_.Wait(lock_);
}

void CWorkPool::Stop() {
  // Declared outside the locked block so that the dropped items are destroyed after the lock is
  // released and the threads are joined.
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
    guard.Unlock();
    try {
      item->Run();
      item->completed = true;
    } catch (...) {
      item->completed = false;
    }
    guard.Lock();
    --running_;
    const bool first = finished_.empty();
    finished_.push_back(std::move(item));
    settled_.NotifyAll();
    if (first || wake_ == Wake::kEachItem) WakeMainLoop();
  }
}

}  // namespace vireloft
