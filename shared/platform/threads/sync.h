#pragma once

#include <cstdint>
#include <mutex>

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
// it unlocks it, as many times as it locked it.
class CCriticalSection : public CSyncObject {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  bool Lock(uint32_t timeoutMs = kInfinite) override;
  bool Unlock() override;

 private:
  std::recursive_timed_mutex mutex_;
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
