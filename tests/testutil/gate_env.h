#pragma once

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vireloft::testing {

// Holds every file another thread creates (named, or unnamed to be linked
// later) at a gate until it is opened, so that the thread that made the env
// acts while the other one waits in the middle of its work. Base is a
// default-constructible platform env wrapper.
template <typename Base>
class CreateGateEnv : public Base {
 public:
  int Open(const char* path, int flags, uint32_t mode) override {
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    if (creates && std::this_thread::get_id() != maker_) {
      std::unique_lock<std::mutex> guard(gateLock_);
      ++arrivals_;
      arrived_.notify_all();
      opened_.wait(guard, [this] { return open_; });
    }
    return Base::Open(path, flags, mode);
  }
  // True when a file came to the gate (within a long wait).
  bool AwaitArrival() {
    std::unique_lock<std::mutex> guard(gateLock_);
    return arrived_.wait_for(guard, std::chrono::seconds(10), [this] { return arrivals_ > 0; });
  }
  bool Arrived() {
    std::lock_guard<std::mutex> guard(gateLock_);
    return arrivals_ > 0;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> guard(gateLock_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  const std::thread::id maker_ = std::this_thread::get_id();
  std::mutex gateLock_;
  std::condition_variable arrived_;
  std::condition_variable opened_;
  int arrivals_ = 0;
  bool open_ = false;
};

}  // namespace vireloft::testing
