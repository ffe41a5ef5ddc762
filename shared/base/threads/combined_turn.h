#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

namespace vireloft {

// A turn that threads take one at a time to run a step, where the thread
// that holds it also runs the steps others queue meanwhile, back to back,
// before it lets go (at most kMostStepsATurn past its own). Steps still run
// one at a time and in the order they came, but a busy turn passes from
// thread to thread once a batch rather than once a step, so no step waits
// for a sleeping thread to wake and take it. A step may thus run on another
// thread than its caller's, which sleeps until it ran: it must not rely on
// its thread (thread-local state, the thread's identity) and must not take
// the turn again. Any thread.
class CCombinedTurn {
 public:
  // Steps a holder runs past its own before it hands the turn on.
  static constexpr int kMostStepsATurn = 64;

  CCombinedTurn() = default;
  CCombinedTurn(const CCombinedTurn&) = delete;
  CCombinedTurn& operator=(const CCombinedTurn&) = delete;

  // Runs step in the turn, on this thread or on the one holding it; returns
  // once it ran. An exception out of step is thrown here, to its caller.
  void Run(const std::function<void()>& step);
  // A step runs or waits to run.
  bool Busy() const;
  // Steps queued that have not started.
  int Queued() const;

 private:
  struct Entry {
    const std::function<void()>* step;
    std::exception_ptr error;
    bool done = false;
    Entry* next = nullptr;
    std::condition_variable ran;  // done, or the turn is free
  };
  // Runs the queued steps, this thread's first among them, and hands on.
  void Hold(std::unique_lock<std::mutex>& guard, Entry& mine);

  mutable std::mutex lock_;  // guards the fields below and the entries queued
  bool holding_ = false;
  Entry* head_ = nullptr;  // queued steps, oldest first
  Entry* tail_ = nullptr;
};

}  // namespace vireloft
