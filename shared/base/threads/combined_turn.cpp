#include "shared/base/threads/combined_turn.h"

#include <utility>

namespace vireloft {

// A tree built with VIRELOFT_PLAIN_FOLDER_TURN runs each step on its own
// thread under the lock, as a plain mutex would, to measure the turn's
// hand-over of steps against.
#if defined(VIRELOFT_PLAIN_FOLDER_TURN)

CCombinedTurn::Pending::~Pending() = default;

void CCombinedTurn::Run(const std::function<void()>& step) {
  CMutexLock guard(lock_);
  step();
}

void CCombinedTurn::Start(Pending& pending, std::function<void()> step) {
  pending.turn_ = this;
  try {
    Run(step);
  } catch (...) {
    pending.entry_.error = std::current_exception();
  }
}

void CCombinedTurn::Finish(Pending& pending) {
  if (pending.turn_ == nullptr) return;
  pending.turn_ = nullptr;
  if (pending.entry_.error) std::rethrow_exception(pending.entry_.error);
}

#else

CCombinedTurn::Pending::~Pending() {
  if (turn_ == nullptr) return;
  // Its step refers to its owner's state: it runs before that goes.
  CMutexLock guard(turn_->lock_);
  entry_.error = nullptr;
  turn_->Wait(entry_);
}

void CCombinedTurn::Run(const std::function<void()>& step) {
  Entry mine;
  mine.step = &step;
  CMutexLock guard(lock_);
  Queue(mine);
  const std::exception_ptr error = Wait(mine);
  guard.Unlock();
  if (error) std::rethrow_exception(error);
}

void CCombinedTurn::Start(Pending& pending, std::function<void()> step) {
  pending.step_ = std::move(step);
  pending.entry_.step = &pending.step_;
  pending.turn_ = this;
  CMutexLock guard(lock_);
  Queue(pending.entry_);
}

void CCombinedTurn::Finish(Pending& pending) {
  if (pending.turn_ == nullptr) return;
  pending.turn_ = nullptr;
  CMutexLock guard(lock_);
  const std::exception_ptr error = Wait(pending.entry_);
  guard.Unlock();
  if (error) std::rethrow_exception(error);
}

#endif

void CCombinedTurn::Queue(Entry& entry) {
  (tail_ != nullptr ? tail_->next : head_) = &entry;
  tail_ = &entry;
  if (!holding_) Hold(entry);
}

std::exception_ptr CCombinedTurn::Wait(Entry& entry) {
  while (!entry.done) {
    if (!holding_) {
      Hold(entry);
      break;
    }
    entry.waiting = true;
    while (!entry.done && holding_) entry.ran.Wait(lock_);
    entry.waiting = false;
  }
  return entry.error;
}

void CCombinedTurn::Hold(Entry& mine) {
  holding_ = true;
  int ranPast = 0;
  while (head_ != nullptr && (!mine.done || ranPast < kMostStepsATurn)) {
    Entry* entry = head_;
    head_ = entry->next;
    if (head_ == nullptr) tail_ = nullptr;
    lock_.Unlock();
    std::exception_ptr error;
    try {
      (*entry->step)();
    } catch (...) {
      error = std::current_exception();
    }
    lock_.Lock();
    entry->error = error;
    entry->done = true;
    if (entry != &mine) {
      ++ranPast;
      // Its thread owns the entry and may end it once it sees it done; one
      // that has not come to wait for it yet needs no wake-up.
      if (entry->waiting) entry->ran.NotifyOne();
    }
  }
  holding_ = false;
  // The oldest step left whose thread waits takes the turn over (and runs
  // those before it); a step whose thread does not wait yet is run when it
  // comes, or by the next holder.
  for (Entry* entry = head_; entry != nullptr; entry = entry->next) {
    if (entry->waiting) {
      entry->ran.NotifyOne();
      break;
    }
  }
}

bool CCombinedTurn::Busy() const {
  CMutexLock guard(lock_);
  return holding_ || head_ != nullptr;
}

int CCombinedTurn::Queued() const {
  CMutexLock guard(lock_);
  int count = 0;
  for (const Entry* entry = head_; entry != nullptr; entry = entry->next) ++count;
  return count;
}

}  // namespace vireloft
