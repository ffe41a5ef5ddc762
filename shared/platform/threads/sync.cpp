/*
 * Implements the timed lock over a recursive mutex, the scoped lock that works through the
 * CSyncObject base, and the millisecond sleep.
 */
#include "shared/platform/threads/sync.h"

#include <chrono>
#include <thread>

#include "shared/platform/env/env.h"

namespace vireloft {

bool CCriticalSection::Lock(uint32_t timeoutMs) {
  if (timeoutMs == kInfinite) {
    mutex_.lock();
    return true;
  }
  return mutex_.try_lock_for(std::chrono::milliseconds(timeoutMs));
}

bool CCriticalSection::Unlock() {
  mutex_.unlock();
  return true;
}

CSingleLock::CSingleLock(CSyncObject* object, bool initialLock) : object_(object) {
  if (initialLock) Lock();
}

CSingleLock::~CSingleLock() { Unlock(); }

bool CSingleLock::Lock(uint32_t timeoutMs) {
  if (object_ == nullptr) return false;
  if (acquired_) return true;
  // A time-out leaves acquired_ false, so the destructor does not release a lock that was never
  // taken.
  acquired_ = object_->Lock(timeoutMs);
  return acquired_;
}

bool CSingleLock::Unlock() {
  if (object_ == nullptr || !acquired_) return false;
  // Cleared first, so a second Unlock, or the destructor, returns early.
  acquired_ = false;
  return object_->Unlock();
}

void SleepMs(uint32_t milliseconds) { platform::Env::Current()->SleepMs(milliseconds); }

}  // namespace vireloft
