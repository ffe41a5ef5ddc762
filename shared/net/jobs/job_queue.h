#pragma once

#include <cstdint>

#include "shared/net/jobs/job.h"

namespace vireloft {

// An intrusive doubly linked list over the jobs' own links; a job is in at
// most one list. The list owns its jobs. Main-loop thread only, no locks.
class CJobList {
 public:
  CJobList() = default;
  ~CJobList() { DeleteAll(); }
  CJobList(const CJobList&) = delete;
  CJobList& operator=(const CJobList&) = delete;

  void Append(CQueuedJob* job);
  void Prepend(CQueuedJob* job);
  // Takes the job out (it must be in this list) and clears its links.
  void Unlink(CQueuedJob* job);
  bool Contains(const CQueuedJob* job) const;
  int Count() const { return count_; }
  void DeleteAll();

  CQueuedJob* head = nullptr;
  CQueuedJob* tail = nullptr;
  // Counts the changes of membership and order (Append, Prepend, Unlink,
  // DeleteAll).
  uint64_t changes = 0;

 private:
  int count_ = 0;  // jobs in the list
};

// The jobs of one pool in three lists (waiting, active, finished): which
// waiting job starts next, and failed jobs put back for another attempt
// after a delay. Retry and finish times are seconds since 1970. Every
// operation that takes a job ignores a null one. Owns its jobs. Main-loop
// thread only, no locks.
class CJobQueue {
 public:
  CJobQueue() = default;
  virtual ~CJobQueue();
  CJobQueue(const CJobQueue&) = delete;
  CJobQueue& operator=(const CJobQueue&) = delete;

  virtual int Add(CQueuedJob* job, bool atFront);
  virtual int AddTake(CQueuedJob** holder, bool atFront);
  // The job to start next, now active; null when none is due. A pass that
  // finds every waiting job retrying later is not repeated until that
  // time or a change of the waiting list (or JobChanged).
  virtual CQueuedJob* GetNextDue(int64_t now);
  // A waiting job's status or retry time was changed in place: the next
  // GetNextDue looks at the list again.
  void JobChanged() { quietChanges_ = ~uint64_t(0); }
  // Out of the active list: kept (stamped, status 2) when finished jobs are
  // kept, else deleted when asked, else handed back to the caller.
  virtual int Finish(CQueuedJob* job, bool deleteJob);
  virtual int ClearFinished();
  virtual int AddActive(CQueuedJob** holder);
  virtual CQueuedJob* FirstWaiting();
  virtual void Activate(CQueuedJob* job);
  // A waiting, retrying or active job out of its list, then as Finish.
  virtual int Remove(CQueuedJob* job, bool deleteJob);
  // 0 when put back for another attempt; -2 when the retries are used up
  // (the job stays where it was).
  virtual int Retry(CQueuedJob* job, int64_t now);
  // Active back to waiting when the job's ResetState agrees.
  virtual int Requeue(CQueuedJob* job, bool atFront);
  virtual int PurgeFinishedBefore(int64_t time);
  virtual int ClearWaiting();
  virtual int RemoveWaiting(CQueuedJob* job);

  int FinishedCount() const { return finished.Count(); }
  void DescribeAll(CStrBuf* out, bool withOperations);

  int retryLimit = 0;
  int retryDelay = 0;
  CJobList waiting;
  CJobList active;
  int keepFinished = 0;
  CJobList finished;
  // Waiting jobs GetNextDue has looked at, for tests that hold an idle
  // pass's cost to what is due.
  uint64_t jobsLookedAt = 0;

 private:
  // The waiting list's change count when a pass found no job due, and the
  // first retry time it saw (no job is due before it).
  uint64_t quietChanges_ = ~uint64_t(0);
  int64_t quietUntil_ = 0;
};

}  // namespace vireloft
