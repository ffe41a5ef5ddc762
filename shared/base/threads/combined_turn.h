#pragma once

#include <exception>
#include <functional>

#include "shared/platform/thread_annotations.h"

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
//
// A caller with other work may queue its step without waiting (Start) and
// collect it later (Finish): the holder runs it meanwhile, and a caller
// whose step ran by then goes on without sleeping at all.
class CCombinedTurn {
 private:
  // Its fields past step are guarded by the turn's lock_.
  struct Entry {
    const std::function<void()>* step = nullptr;
    std::exception_ptr error;
    bool done = false;
    bool waiting = false;  // its thread sleeps on ran
    Entry* next = nullptr;
    CCondition ran;  // done, or the turn is free
  };

 public:
  // Steps a holder runs past its own before it hands the turn on.
  static constexpr int kMostStepsATurn = 64;

  // A step queued by Start. Its owner keeps it, and what the step refers
  // to, until Finish came back; one left unfinished waits for its step
  // when it goes.
  class Pending {
   public:
    Pending() = default;
    ~Pending();
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

   private:
    friend class CCombinedTurn;
    CCombinedTurn* turn_ = nullptr;
    std::function<void()> step_;
    Entry entry_;
  };

  CCombinedTurn() = default;
  CCombinedTurn(const CCombinedTurn&) = delete;
  CCombinedTurn& operator=(const CCombinedTurn&) = delete;

  // Runs step in the turn, on this thread or on the one holding it; returns
  // once it ran. An exception out of step is thrown here, to its caller.
  // Start and Finish in one.
  void Run(const std::function<void()>& step);
  // Queues step in pending (one not started or finished). When the turn
  // is free this thread takes it and runs the step (with those queued
  // before it) here; otherwise it returns at once and the holder runs it.
  void Start(Pending& pending, std::function<void()> step);
  // Returns once pending's step ran, taking the turn to run it when it is
  // free; an exception out of the step is thrown here.
  void Finish(Pending& pending);
  // A step runs or waits to run.
  bool Busy() const;
  // Steps queued that have not started.
  int Queued() const;

 private:
  // Queues entry; runs the turn when it is free.
  void Queue(Entry& entry) REQUIRES(lock_);
  // Waits until entry ran, taking the turn when it is free; returns the
  // step's exception, if any, for the caller to throw once it let go.
  std::exception_ptr Wait(Entry& entry) REQUIRES(lock_);
  // Runs the queued steps, this thread's first among them, and hands on.
  // The lock is let go while a step runs.
  void Hold(Entry& mine) REQUIRES(lock_);

  mutable CMutex lock_;  // also guards the entries queued
  bool holding_ GUARDED_BY(lock_) = false;
  Entry* head_ GUARDED_BY(lock_) = nullptr;  // queued steps, oldest first
  Entry* tail_ GUARDED_BY(lock_) = nullptr;
};

}  // namespace vireloft
