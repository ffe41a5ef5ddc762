#pragma once

#include <exception>
#include <functional>

#include "shared/platform/thread_annotations.h"

namespace vireloft {

// A lock that threads hold one at a time to run a step, where the thread
// that holds it also runs the steps others queue meanwhile, back to back,
// before it lets go (at most kMostStepsAHold past its own). Steps still run
// one at a time and in the order they came, but a busy lock passes from
// thread to thread once a batch rather than once a step, so no step waits
// for a sleeping thread to wake and take it. A step may thus run on another
// thread than its caller's, which sleeps until it ran: it must not rely on
// its thread (thread-local state, the thread's identity) and must not take
// the lock again. Any thread.
//
// A caller with other work may queue its step without waiting (Start) and
// collect it later (Finish): the holder runs it meanwhile, and a caller
// whose step ran by then goes on without sleeping at all.
//
// Form::kPlain is the plain form the combining one is measured and tested
// against: each step runs on its own thread under a plain mutex, Start
// running it at once. A tree built with VIRELOFT_PLAIN_FOLDER_LOCK makes
// every lock plain.
class CCombiningLock {
 private:
  // Its fields past step are guarded by the lock's lock_.
  struct Entry {
    const std::function<void()>* step = nullptr;
    std::exception_ptr error;
    bool done = false;
    bool waiting = false;  // its thread sleeps on ran
    Entry* next = nullptr;
    CCondition ran;  // done, or the lock is free
  };

 public:
  // Steps a holder runs past its own before it hands the lock on.
  static constexpr int kMostStepsAHold = 64;

  enum class Form { kCombining, kPlain };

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
    friend class CCombiningLock;
    CCombiningLock* owner_ = nullptr;
    std::function<void()> step_;
    Entry entry_;
  };

  explicit CCombiningLock(Form form = Form::kCombining);
  CCombiningLock(const CCombiningLock&) = delete;
  CCombiningLock& operator=(const CCombiningLock&) = delete;

  // Runs step under the lock, on this thread or on the one holding it;
  // returns once it ran. An exception out of step is thrown here, to its
  // caller. Start and Finish in one.
  void Run(const std::function<void()>& step);
  // Queues step in pending (one not started or finished). When the lock
  // is free this thread takes it and runs the step (with those queued
  // before it) here; otherwise it returns at once and the holder runs it.
  void Start(Pending& pending, std::function<void()> step);
  // Returns once pending's step ran, taking the lock to run it when it is
  // free; an exception out of the step is thrown here.
  void Finish(Pending& pending);
  // A step runs or waits to run.
  bool Busy() const;
  // Steps queued that have not started.
  int Queued() const;

 private:
  // Queues entry; runs the queue when the lock is free.
  void Queue(Entry& entry) REQUIRES(lock_);
  // Waits until entry ran, taking the lock when it is free; returns the
  // step's exception, if any, for the caller to throw once it let go.
  std::exception_ptr Wait(Entry& entry) REQUIRES(lock_);
  // Runs the queued steps, this thread's first among them, and hands on.
  // The lock is let go while a step runs.
  void Hold(Entry& mine) REQUIRES(lock_);
  // The plain form's Run.
  void RunPlain(const std::function<void()>& step);

  const bool plain_;
  CMutex plainLock_;     // held while a step of the plain form runs
  mutable CMutex lock_;  // also guards the entries queued
  bool holding_ GUARDED_BY(lock_) = false;
  Entry* head_ GUARDED_BY(lock_) = nullptr;  // queued steps, oldest first
  Entry* tail_ GUARDED_BY(lock_) = nullptr;
};

}  // namespace vireloft
