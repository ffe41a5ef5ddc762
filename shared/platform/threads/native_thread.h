#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace vireloft::platform {

// A joinable platform thread with a chosen stack size. The owner joins it
// (Join or the destructor) before the memory its routine uses goes away.
// Not thread-safe: one owner thread calls its members.
class CNativeThread {
 public:
  using Routine = void (*)(void* argument);

  CNativeThread() = default;
  ~CNativeThread() { Join(); }
  CNativeThread(const CNativeThread&) = delete;
  CNativeThread& operator=(const CNativeThread&) = delete;

  // Starts routine(argument) on a new thread; false when creation fails or
  // a thread is already held.
  bool Create(size_t stackSize, Routine routine, void* argument);
  // Waits for the thread to end; nothing when none is held.
  void Join();
  bool IsCreated() const { return created_; }

 private:
  pthread_t handle_{};
  bool created_ = false;
};

// The kernel's identifier of the calling thread.
uint32_t CurrentThreadId();
// Names the calling thread for debuggers and ps (the kernel keeps 15 bytes).
void SetCurrentThreadName(const char* name);

}  // namespace vireloft::platform
