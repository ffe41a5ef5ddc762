#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "shared/net/connection/multiplexer.h"
#include "shared/net/socket/select_set.h"

namespace vireloft::testing {

// Drives multiplexers the way the service's main loop does: one shared
// select set, every running multiplexer adds its sockets, one wait (none
// when the last pass moved bytes), then every running multiplexer polls
// with the same set.
class ConnectionPump {
 public:
  // idleSleep: milliseconds slept on a pass with nothing to wait for (the
  // host resolver's threads get the processor meanwhile).
  explicit ConnectionPump(std::vector<CMultiplexer*> multiplexers, int waitMilliseconds = 20,
                          int idleSleep = 1)
      : multiplexers_(std::move(multiplexers)), wait_(waitMilliseconds), idleSleep_(idleSleep) {}

  // One pass; true when some multiplexer moved bytes.
  bool Pass() {
    set_.Clear();
    for (CMultiplexer* m : multiplexers_)
      if (m->running != 0) m->PrepareSelect(set_);
    if (set_.Count() == 0) {
      if (idleSleep_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(idleSleep_));
    } else {
      set_.WaitAny(moved_ ? 0 : wait_);
    }
    moved_ = false;
    for (CMultiplexer* m : multiplexers_)
      if (m->running != 0 && m->Poll(&set_)) moved_ = true;
    ++passes_;
    return moved_;
  }

  // Passes until done answers true or seconds of real time ran out; done's
  // last answer.
  bool Until(const std::function<bool()>& done, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return done();
      Pass();
    }
    return true;
  }

  long passes() const { return passes_; }

 private:
  std::vector<CMultiplexer*> multiplexers_;
  int wait_;
  int idleSleep_;
  CSelectSet set_;
  bool moved_ = false;
  long passes_ = 0;
};

}  // namespace vireloft::testing
