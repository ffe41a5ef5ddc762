#include "shared/base/threads/combined_turn.h"

#include <utility>

namespace vireloft {

CCombinedTurn::Pending::~Pending() {
  if (turn_ == nullptr) return;
  // Its step refers to its owner's state: it runs before that goes.
  std::unique_lock<std::mutex> guard(turn_->lock_);
  entry_.error = nullptr;
  try {
    turn_->Wait(guard, entry_);
  } catch (...) {
  }
}

void CCombinedTurn::Run(const std::function<void()>& step) {
  Entry mine;
  mine.step = &step;
  std::unique_lock<std::mutex> guard(lock_);
  Queue(guard, mine);
  Wait(guard, mine);
}

void CCombinedTurn::Start(Pending& pending, std::function<void()> step) {
  pending.step_ = std::move(step);
  pending.entry_.step = &pending.step_;
  pending.turn_ = this;
  std::unique_lock<std::mutex> guard(lock_);
  Queue(guard, pending.entry_);
}

void CCombinedTurn::Finish(Pending& pending) {
  if (pending.turn_ == nullptr) return;
  pending.turn_ = nullptr;
  std::unique_lock<std::mutex> guard(lock_);
  Wait(guard, pending.entry_);
}

void CCombinedTurn::Queue(std::unique_lock<std::mutex>& guard, Entry& entry) {
  (tail_ != nullptr ? tail_->next : head_) = &entry;
  tail_ = &entry;
  if (!holding_) Hold(guard, entry);
}

void CCombinedTurn::Wait(std::unique_lock<std::mutex>& guard, Entry& entry) {
  while (!entry.done) {
    if (!holding_) {
      Hold(guard, entry);
      break;
    }
    entry.waiting = true;
    entry.ran.wait(guard, [&] { return entry.done || !holding_; });
    entry.waiting = false;
  }
  guard.unlock();
  if (entry.error) std::rethrow_exception(entry.error);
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
    entry->error = error;
    entry->done = true;
    if (entry != &mine) {
      ++ranPast;
      // Its thread owns the entry and may end it once it sees it done; one
      // that has not come to wait for it yet needs no wake-up.
      if (entry->waiting) entry->ran.notify_one();
    }
  }
  holding_ = false;
  // The oldest step left whose thread waits takes the turn over (and runs
  // those before it); a step whose thread does not wait yet is run when it
  // comes, or by the next holder.
  for (Entry* entry = head_; entry != nullptr; entry = entry->next) {
    if (entry->waiting) {
      entry->ran.notify_one();
      break;
    }
  }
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
