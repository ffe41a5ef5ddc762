#include "shared/base/threads/combining_lock.h"

#include <utility>

namespace vireloft {

namespace {

#if defined(VIRELOFT_PLAIN_FOLDER_LOCK)
constexpr bool kPlainBuild = true;
#else
constexpr bool kPlainBuild = false;
#endif

}  // namespace

CCombiningLock::CCombiningLock(Form form) : plain_(kPlainBuild || form == Form::kPlain) {}

CCombiningLock::Pending::~Pending() {
  if (owner_ == nullptr) return;
  // Its step refers to its owner's state: it runs before that goes.
  CMutexLock guard(owner_->lock_);
  entry_.error = nullptr;
  owner_->Wait(entry_);
}

void CCombiningLock::Run(const std::function<void()>& step) {
  if (plain_) {
    RunPlain(step);
    return;
  }
  Entry mine;
  mine.step = &step;
  CMutexLock guard(lock_);
  Queue(mine);
  const std::exception_ptr error = Wait(mine);
  guard.Unlock();
  if (error) std::rethrow_exception(error);
}

void CCombiningLock::RunPlain(const std::function<void()>& step) {
  CMutexLock plain(plainLock_);
  {
    CMutexLock guard(lock_);
    holding_ = true;
  }
  std::exception_ptr error;
  try {
    step();
  } catch (...) {
    error = std::current_exception();
  }
  {
    CMutexLock guard(lock_);
    holding_ = false;
  }
  plain.Unlock();
  if (error) std::rethrow_exception(error);
}

void CCombiningLock::Start(Pending& pending, std::function<void()> step) {
  pending.step_ = std::move(step);
  pending.entry_.step = &pending.step_;
  pending.owner_ = this;
  if (plain_) {
    // Run at once; Finish hands on what it threw.
    try {
      RunPlain(pending.step_);
    } catch (...) {
      pending.entry_.error = std::current_exception();
    }
    CMutexLock guard(lock_);
    pending.entry_.done = true;
    return;
  }
  CMutexLock guard(lock_);
  Queue(pending.entry_);
}

void CCombiningLock::Finish(Pending& pending) {
  if (pending.owner_ == nullptr) return;
  pending.owner_ = nullptr;
  CMutexLock guard(lock_);
  const std::exception_ptr error = Wait(pending.entry_);
  guard.Unlock();
  if (error) std::rethrow_exception(error);
}

void CCombiningLock::Queue(Entry& entry) {
  (tail_ != nullptr ? tail_->next : head_) = &entry;
  tail_ = &entry;
  if (!holding_) Hold(entry);
}

std::exception_ptr CCombiningLock::Wait(Entry& entry) {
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

void CCombiningLock::Hold(Entry& mine) {
  holding_ = true;
  int ranPast = 0;
  while (head_ != nullptr && (!mine.done || ranPast < kMostStepsAHold)) {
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
  // The oldest step left whose thread waits takes the lock over (and runs
  // those before it); a step whose thread does not wait yet is run when it
  // comes, or by the next holder.
  for (Entry* entry = head_; entry != nullptr; entry = entry->next) {
    if (entry->waiting) {
      entry->ran.NotifyOne();
      break;
    }
  }
}

bool CCombiningLock::Busy() const {
  CMutexLock guard(lock_);
  return holding_ || head_ != nullptr;
}

int CCombiningLock::Queued() const {
  CMutexLock guard(lock_);
  int count = 0;
  for (const Entry* entry = head_; entry != nullptr; entry = entry->next) ++count;
  return count;
}

}  // namespace vireloft
