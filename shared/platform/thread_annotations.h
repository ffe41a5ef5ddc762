#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Clang's thread-safety analysis (-Wthread-safety): data names the lock
// that guards it, functions name the locks they need or take. The macros
// are empty for other compilers.
#if defined(__clang__)
#define VIRELOFT_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VIRELOFT_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VIRELOFT_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VIRELOFT_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VIRELOFT_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) VIRELOFT_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) VIRELOFT_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VIRELOFT_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VIRELOFT_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VIRELOFT_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VIRELOFT_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace vireloft {

// std::mutex as the analysis sees a lock (libstdc++'s carries no
// annotations). Not re-entrant.
class CAPABILITY("mutex") CMutex {
 public:
  CMutex() = default;
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CCondition;
  std::mutex mutex_;
};

// Holds a CMutex for its scope. Unlock and Lock step out of it and back in
// within the scope; the analysis follows both.
class SCOPED_CAPABILITY CMutexLock {
 public:
  explicit CMutexLock(CMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~CMutexLock() RELEASE() {
    if (held_) mutex_.Unlock();
  }
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

  void Unlock() RELEASE() {
    mutex_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mutex_.Lock();
    held_ = true;
  }

 private:
  CMutex& mutex_;
  bool held_ = true;
};

// A condition variable over a CMutex: the waiting thread holds the mutex,
// which is released while it sleeps and held again when it wakes. Wakes may
// be spurious, so a caller waits in a loop over its own condition (written
// in the caller, where the analysis sees the lock held).
class CCondition {
 public:
  CCondition() = default;
  CCondition(const CCondition&) = delete;
  CCondition& operator=(const CCondition&) = delete;

  void Wait(CMutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> native(mutex.mutex_, std::adopt_lock);
    condition_.wait(native);
    native.release();
  }
  // False when until passed without a wake.
  bool WaitUntil(CMutex& mutex, std::chrono::steady_clock::time_point until) REQUIRES(mutex) {
    std::unique_lock<std::mutex> native(mutex.mutex_, std::adopt_lock);
    const bool woken = condition_.wait_until(native, until) == std::cv_status::no_timeout;
    native.release();
    return woken;
  }
  void NotifyOne() { condition_.notify_one(); }
  void NotifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace vireloft
