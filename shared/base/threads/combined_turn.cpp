#include "shared/base/threads/combined_turn.h"

namespace vireloft {

void CCombinedTurn::Run(const std::function<void()>& step) {
  Entry mine;
  mine.step = &step;
  std::unique_lock<std::mutex> guard(lock_);
  (tail_ != nullptr ? tail_->next : head_) = &mine;
  tail_ = &mine;
  mine.ran.wait(guard, [&] { return mine.done || !holding_; });
  if (!mine.done) Hold(guard, mine);
  guard.unlock();
  if (mine.error) std::rethrow_exception(mine.error);
}

void CCombinedTurn::Hold(std::unique_lock<std::mutex>& guard, Entry& mine) {
  holding_ = true;
  int ranPast = 0;
  while (head_ != nullptr && (!mine.done || ranPast < kMostStepsATurn)) {
    Entry* entry = head_;
    head_ = entry->next;
    if (head_ == nullptr) tail_ = nullptr;
    guard.unlock();
    std::exception_ptr error;
    try {
      (*entry->step)();
    } catch (...) {
      error = std::current_exception();
    }
    guard.lock();
    if (entry != &mine) {
      ++ranPast;
      entry->error = error;
      entry->done = true;
      // Its thread owns the entry and may end it once it sees it done.
      entry->ran.notify_one();
    } else {
      mine.error = error;
      mine.done = true;
    }
  }
  holding_ = false;
  // The oldest step left takes the turn over.
  if (head_ != nullptr) head_->ran.notify_one();
}

bool CCombinedTurn::Busy() const {
  std::lock_guard<std::mutex> guard(lock_);
  return holding_ || head_ != nullptr;
}

int CCombinedTurn::Queued() const {
  std::lock_guard<std::mutex> guard(lock_);
  int count = 0;
  for (const Entry* entry = head_; entry != nullptr; entry = entry->next) ++count;
  return count;
}

}  // namespace vireloft
