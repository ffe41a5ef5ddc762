#pragma once

#include <atomic>
#include <functional>

#include "shared/platform/thread_annotations.h"

namespace vireloft {

// Runs steps one at a time, each on its caller's thread, under one lock.
// Any thread; a step must not run another step of the same lock.
class CStepLock {
 public:
  CStepLock() = default;
  CStepLock(const CStepLock&) = delete;
  CStepLock& operator=(const CStepLock&) = delete;

  // Runs step once no other step runs; an exception out of it is thrown
  // here, to its caller.
  void Run(const std::function<void()>& step);
  // A step runs now.
  bool Busy() const { return busy_.load(std::memory_order_acquire); }

 private:
  CMutex lock_;
  std::atomic<bool> busy_{false};
};

}  // namespace vireloft
