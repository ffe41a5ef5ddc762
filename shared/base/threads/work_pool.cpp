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
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return false;
    grow = waiting_.size() + 1 > size_t(idle_) && int(threads_.size()) < maxThreads_;
  }
  if (grow) {
    auto thread = std::make_unique<platform::CNativeThread>();
    if (thread->Create(kWorkerStackBytes, &CWorkPool::ThreadMain, this))
      threads_.push_back(std::move(thread));
  }
  if (threads_.empty()) return false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    waiting_.push_back(std::move(item));
  }
  ready_.notify_one();
  return true;
}

std::vector<std::unique_ptr<CWorkItem>> CWorkPool::TakeFinished() {
  std::vector<std::unique_ptr<CWorkItem>> done;
  std::lock_guard<std::mutex> guard(lock_);
  done.swap(finished_);
  return done;
}

int CWorkPool::Outstanding() const {
  std::lock_guard<std::mutex> guard(lock_);
  return int(waiting_.size() + finished_.size()) + running_;
}

void CWorkPool::WaitIdle() {
  std::unique_lock<std::mutex> guard(lock_);
  settled_.wait(guard, [this] { return (waiting_.empty() || threads_.empty()) && running_ == 0; });
}

void CWorkPool::Stop() {
  std::deque<std::unique_ptr<CWorkItem>> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    dropped.swap(waiting_);
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread->Join();
  threads_.clear();
}

void CWorkPool::ThreadMain(void* pool) { static_cast<CWorkPool*>(pool)->Work(); }

void CWorkPool::Work() {
  platform::SetCurrentThreadName(threadName_.c_str());
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    ++idle_;
    ready_.wait(guard, [this] { return stopping_ || !waiting_.empty(); });
    --idle_;
    if (stopping_) return;
    std::unique_ptr<CWorkItem> item = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    guard.unlock();
    try {
      item->Run();
      item->completed = true;
    } catch (...) {
      item->completed = false;
    }
    guard.lock();
    --running_;
    const bool first = finished_.empty();
    finished_.push_back(std::move(item));
    settled_.notify_all();
    if (first || wake_ == Wake::kEachItem) WakeMainLoop();
  }
}

}  // namespace vireloft
