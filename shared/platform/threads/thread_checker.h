#pragma once

#include <atomic>
#include <thread>

namespace vireloft::platform {

// Remembers one thread and answers whether the caller runs on it. While
// unbound every thread passes (a program that never runs a main loop, a
// tool, a benchmark). Bind, Restore and the checks may come from any thread.
class CThreadChecker {
 public:
  CThreadChecker() = default;
  CThreadChecker(const CThreadChecker&) = delete;
  CThreadChecker& operator=(const CThreadChecker&) = delete;

  // Binds to the calling thread; the thread bound before (a default id when
  // none was).
  std::thread::id Bind();
  // Binds to thread again (a default id unbinds).
  void Restore(std::thread::id thread);
  bool IsBound() const;
  // True on the bound thread, or while unbound.
  bool CalledOnBoundThread() const;

 private:
  std::atomic<std::thread::id> thread_{};
};

// The main loop's thread: bound while the service body runs (configuration,
// start, the loop and the shut-down), and in the test programs to the
// thread that runs the tests, which drive the modules as the loop does.
CThreadChecker& MainLoopThread();

// Binds the main loop's thread to the calling thread for the scope and
// restores the earlier binding at its end.
class CMainLoopThreadScope {
 public:
  CMainLoopThreadScope() : previous_(MainLoopThread().Bind()) {}
  ~CMainLoopThreadScope() { MainLoopThread().Restore(previous_); }
  CMainLoopThreadScope(const CMainLoopThreadScope&) = delete;
  CMainLoopThreadScope& operator=(const CMainLoopThreadScope&) = delete;

 private:
  std::thread::id previous_;
};

// Writes a line naming function, file and line and the two threads to
// standard error and aborts, unless the caller runs on the main loop's
// thread (or it is unbound).
void CheckMainLoopThread(const char* function, const char* file, int line);

}  // namespace vireloft::platform

// The enclosing function runs on the main loop's thread. Checked in builds
// with assertions (the test build); nothing in a build with NDEBUG.
#ifdef NDEBUG
#define DCHECK_ON_MAIN_LOOP_THREAD() static_cast<void>(0)
#else
#define DCHECK_ON_MAIN_LOOP_THREAD() ::vireloft::platform::CheckMainLoopThread(__func__, __FILE__, __LINE__)
#endif
