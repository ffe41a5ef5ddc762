/*
 * Feeds the platform's wall clock from one static counter that tests set or advance; since all
 * objects share that counter, two alive at once would overwrite each other, and the first
 * destroyed removes the source for both.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "shared/platform/time/clock.h"

namespace vireloft::testing {

// Replaces the wall clock for the life of the object.
class FakeClock {
 public:
  explicit FakeClock(int64_t start) {
    now_ = start;
    platform::SetWallClockSource(&Read);
  }
  ~FakeClock() { platform::SetWallClockSource(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void Set(int64_t value) { now_ = value; }
  void Advance(int64_t seconds) { now_ += seconds; }
  int64_t Now() const { return now_; }

 private:
  static int64_t Read() { return now_; }
  static inline std::atomic<int64_t> now_{0};
};

}  // namespace vireloft::testing
