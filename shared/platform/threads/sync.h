#pragma once

#include <cstdint>
#include <mutex>

#include "shared/platform/thread_annotations.h"

namespace vireloft {

// Waits without a time-out.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A lock that a scoped lock can take: a critical section or a named mutex.
// Locks are re-entrant for the thread that holds them.
class CSyncObject {
 public:
  virtual ~CSyncObject() = default;
  // True when the lock was taken within timeoutMs (kInfinite waits forever).
  virtual bool Lock(uint32_t timeoutMs = kInfinite) = 0;
  virtual bool Unlock() = 0;
};

// A re-entrant in-process lock. Any thread may call; the thread that locks
// it unlocks it, as many times as it locked it. For a lock that is never
// taken again by its holder, CMutex (thread_annotations.h). Data it guards
// is named with GUARDED_BY and taken with CCriticalSectionLock, which the
// lock analysis follows (CSingleLock, through the base, it does not).
class CAPABILITY("mutex") CCriticalSection : public CSyncObject {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  bool Lock(uint32_t timeoutMs = kInfinite) override;
  bool Unlock() override;
  // Lock without a time-out and Unlock, as the analysis sees them.
  void Enter() ACQUIRE() { mutex_.lock(); }
  void Leave() RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_timed_mutex mutex_;
};

// Holds a critical section for its scope. Unlock and Lock step out of it
// and back in within the scope; the analysis follows both.
class SCOPED_CAPABILITY CCriticalSectionLock {
 public:
  explicit CCriticalSectionLock(CCriticalSection& section) ACQUIRE(section) : section_(section) {
    section_.Enter();
  }
  ~CCriticalSectionLock() RELEASE() {
    if (held_) section_.Leave();
  }
  CCriticalSectionLock(const CCriticalSectionLock&) = delete;
  CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

  void Unlock() RELEASE() {
    section_.Leave();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    section_.Enter();
    held_ = true;
  }

 private:
  CCriticalSection& section_;
  bool held_ = true;
};

// Holds a sync object for the length of a block; releases it on destruction
// when it is still held. Used by one thread.
class CSingleLock {
 public:
  explicit CSingleLock(CSyncObject* object, bool initialLock = false);
  ~CSingleLock();
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;

  // Taking it again while held is a no-op that answers true; the lock is
  // counted once, so one Unlock releases it.
  bool Lock(uint32_t timeoutMs = kInfinite);
  bool Unlock();
  bool IsLocked() const { return acquired_; }

 private:
  CSyncObject* object_;
  bool acquired_ = false;
};

// The platform's millisecond sleep.
void SleepMs(uint32_t milliseconds);

}  // namespace vireloft
