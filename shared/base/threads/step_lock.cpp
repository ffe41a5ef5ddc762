#include "shared/base/threads/step_lock.h"

namespace vireloft {

void CStepLock::Run(const std::function<void()>& step) {
  CMutexLock guard(lock_);
  // Cleared before the lock is let go, however the step ends.
  struct Running {
    std::atomic<bool>& busy;
    explicit Running(std::atomic<bool>& flag) : busy(flag) { busy.store(true, std::memory_order_release); }
    ~Running() { busy.store(false, std::memory_order_release); }
  } running(busy_);
  step();
}

}  // namespace vireloft
