#pragma once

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
  std::mutex mutex_;
};

// Holds a CMutex for its scope.
class SCOPED_CAPABILITY CMutexLock {
 public:
  explicit CMutexLock(CMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~CMutexLock() RELEASE() { mutex_.Unlock(); }
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

 private:
  CMutex& mutex_;
};

}  // namespace vireloft
