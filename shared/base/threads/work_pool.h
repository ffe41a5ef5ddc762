#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "shared/platform/thread_annotations.h"
#include "shared/platform/threads/native_thread.h"

namespace vireloft {

// Self-contained work for CWorkPool. Run, on a worker thread, touches only
// the item's own members; the owner reads them once the item is handed back.
class CWorkItem {
 public:
  virtual ~CWorkItem() = default;
  virtual void Run() = 0;
  // False when Run ended by an exception; its results are then not to be used.
  bool completed = false;
};

// A small pool of worker threads that run items handed over by the main
// loop and hand them back finished, signalling the main-loop wake for each
// (or for the first of those waiting to be taken).
// Threads start as work arrives, up to the bound, and block on a condition
// while idle; each item submitted wakes one. Stop (and the destructor)
// drops the items not yet started, lets running ones finish and joins the
// threads; finished items stay until taken or the pool goes. Every member
// is for the owning thread, but Outstanding, which any thread may call.
class CWorkPool {
 public:
  // When wake is kOnFirstFinished, the main loop is woken only for an item
  // that finishes while none waits to be taken: for an owner that takes
  // every finished item on each pass of its loop, the wake it already has
  // brings it round for the rest.
  enum class Wake { kEachItem, kOnFirstFinished };
  CWorkPool(int maxThreads, const char* threadName, Wake wake = Wake::kEachItem);
  ~CWorkPool();
  CWorkPool(const CWorkPool&) = delete;
  CWorkPool& operator=(const CWorkPool&) = delete;

  // False when the pool is stopped or has no thread to run the item; the
  // item is left with the caller then.
  bool Submit(std::unique_ptr<CWorkItem>& item);
  // The finished items, in the order they finished.
  std::vector<std::unique_ptr<CWorkItem>> TakeFinished();
  // Items submitted and not yet taken back (waiting, running or finished).
  int Outstanding() const;
  int ThreadCount() const { return int(threads_.size()); }
  // The bound ThreadCount grows to.
  int MaxThreads() const { return maxThreads_; }
  // Blocks until no item waits or runs.
  void WaitIdle();
  void Stop();

 private:
  static void ThreadMain(void* pool);
  void Work();

  const int maxThreads_;
  const Wake wake_;
  const std::string threadName_;
  mutable CMutex lock_;
  CCondition ready_;    // work waits or the pool stops
  CCondition settled_;  // an item finished
  std::deque<std::unique_ptr<CWorkItem>> waiting_ GUARDED_BY(lock_);
  std::vector<std::unique_ptr<CWorkItem>> finished_ GUARDED_BY(lock_);
  int idle_ GUARDED_BY(lock_) = 0;
  int running_ GUARDED_BY(lock_) = 0;
  bool stopping_ GUARDED_BY(lock_) = false;
  std::vector<std::unique_ptr<platform::CNativeThread>> threads_;  // owning thread only
};

}  // namespace vireloft
