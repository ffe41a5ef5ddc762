/*
 * Keeps a bound thread id in one atomic, where the default id means unbound, and aborts the
 * process when a check runs on another thread.
 */
#include "shared/platform/threads/thread_checker.h"

#include <cstdio>
#include <cstdlib>

#include "shared/platform/threads/native_thread.h"

namespace vireloft::platform {

// The exchange swaps in one step, so the id returned is exactly the one replaced, ready for
// Restore.
std::thread::id CThreadChecker::Bind() { return thread_.exchange(std::this_thread::get_id()); }

void CThreadChecker::Restore(std::thread::id thread) { thread_.store(thread); }

bool CThreadChecker::IsBound() const { return thread_.load() != std::thread::id(); }

bool CThreadChecker::CalledOnBoundThread() const {
  // Loaded once, so both comparisons see the same id.
  const std::thread::id bound = thread_.load();
  return bound == std::thread::id() || bound == std::this_thread::get_id();
}

CThreadChecker& MainLoopThread() {
  static CThreadChecker checker;
  return checker;
}

void CheckMainLoopThread(const char* function, const char* file, int line) {
  if (MainLoopThread().CalledOnBoundThread()) return;
  std::fprintf(stderr, "%s:%d: %s called off the main loop's thread (thread %u)\n", file, line, function,
               unsigned(CurrentThreadId()));
  std::fflush(stderr);
  std::abort();
}

}  // namespace vireloft::platform
