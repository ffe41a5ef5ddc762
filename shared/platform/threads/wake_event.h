#pragma once

namespace vireloft {

// A wake-up descriptor (eventfd) that one thread waits on in poll and any
// thread signals when it hands that thread work. Signals before the wait
// are not lost: the descriptor stays readable until Drain. Not copyable.
class CWakeEvent {
 public:
  CWakeEvent();
  ~CWakeEvent();
  CWakeEvent(const CWakeEvent&) = delete;
  CWakeEvent& operator=(const CWakeEvent&) = delete;

  // -1 when the descriptor could not be made; Signal and Drain do nothing then.
  int Handle() const { return handle_; }
  // Any thread; async-signal-safe.
  void Signal();
  // The waiting thread: clears the descriptor; true when it was signalled.
  bool Drain();

 private:
  int handle_ = -1;
};

// The process's main-loop wake-up, made on first use and kept for the life
// of the process so that a worker may signal it at any time. The main loop
// waits on it; WakeMainLoop signals it from any thread.
CWakeEvent& MainLoopWake();
void WakeMainLoop();

}  // namespace vireloft
