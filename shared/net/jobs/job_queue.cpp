/*
 * Moves jobs between a waiting, an active and a finished list, linking them through their own next
 * and previous pointers. A job normally enters the waiting list, is activated by GetNextDue, and
 * leaves the active list through Finish, Retry or Requeue. The status tells Remove which list
 * holds a job, so status and list must change together. The waiting list's change counter lets
 * GetNextDue skip a scan whose outcome cannot have changed.
 */
#include "shared/net/jobs/job_queue.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include "shared/platform/time/clock.h"

namespace vireloft {

void CJobList::Append(CQueuedJob* job) {
  job->next = nullptr;
  job->previous = tail;
  if (tail != nullptr)
    tail->next = job;
  else
    head = job;
  tail = job;
  ++count_;
  ++changes;
}

void CJobList::Prepend(CQueuedJob* job) {
  job->previous = nullptr;
  job->next = head;
  if (head != nullptr)
    head->previous = job;
  else
    tail = job;
  head = job;
  ++count_;
  ++changes;
}

// The head and tail tests handle a job at either end; for the only job both become null. The job
// must be in this list, because the count drops regardless.
void CJobList::Unlink(CQueuedJob* job) {
  if (job->previous != nullptr)
    job->previous->next = job->next;
  else if (head == job)
    head = job->next;
  if (job->next != nullptr)
    job->next->previous = job->previous;
  else if (tail == job)
    tail = job->previous;
  job->next = job->previous = nullptr;
  assert(count_ > 0);
  --count_;
  ++changes;
}

bool CJobList::Contains(const CQueuedJob* job) const {
  for (const CQueuedJob* j = head; j != nullptr; j = j->next)
    if (j == job) return true;
  return false;
}

void CJobList::DeleteAll() {
  while (head != nullptr) {
    CQueuedJob* job = head;
    // The link is read before the delete, as it lives inside the job.
    head = job->next;
    delete job;
  }
  tail = nullptr;
  count_ = 0;
  ++changes;
}

CJobQueue::~CJobQueue() {
  waiting.DeleteAll();
  active.DeleteAll();
  finished.DeleteAll();
}

int CJobQueue::Add(CQueuedJob* job, bool atFront) {
  if (job == nullptr) return 0;
  if (atFront)
    waiting.Prepend(job);
  else
    waiting.Append(job);
  return 0;
}

int CJobQueue::AddTake(CQueuedJob** holder, bool atFront) {
  if (holder == nullptr) return 0;
  CQueuedJob* job = *holder;
  *holder = nullptr;
  return Add(job, atFront);
}

CQueuedJob* CJobQueue::GetNextDue(int64_t now) {
  // The last pass found only jobs retrying later. Until quietUntil_, or a change to the waiting
  // list, another scan would give the same answer.
  if (retryLimit != 0 && quietChanges_ == waiting.changes && now < quietUntil_) return nullptr;
  CQueuedJob* job = waiting.head;
  int64_t firstRetry = std::numeric_limits<int64_t>::max();
  if (retryLimit != 0) {
    // Only retrying jobs with a time still ahead are passed over; the first other job is taken, so
    // list order decides among those that are due. With a queue retryLimit of 0 the head is taken
    // as it is.
    while (job != nullptr && job->status == kJobRetrying && now < job->nextRetryTime) {
      ++jobsLookedAt;
      firstRetry = std::min(firstRetry, job->nextRetryTime);
      job = job->next;
    }
  }
  if (job == nullptr) {
    // Every waiting job retries later: the next pass before firstRetry
    // would find the same.
    if (retryLimit != 0) {
      quietChanges_ = waiting.changes;
      quietUntil_ = firstRetry;
    }
    return nullptr;
  }
  Activate(job);
  return job;
}

int CJobQueue::Finish(CQueuedJob* job, bool deleteJob) {
  if (job == nullptr) return 0;
  active.Unlink(job);
  // Keeping takes precedence over deleteJob. If the job is neither kept nor deleted, the caller
  // must free it.
  if (keepFinished != 0) {
    job->finishTime = platform::WallClockNow();
    job->status = kJobFinished;
    finished.Append(job);
  } else if (deleteJob) {
    delete job;
  }
  return 0;
}

int CJobQueue::ClearFinished() {
  finished.DeleteAll();
  return 0;
}

int CJobQueue::AddActive(CQueuedJob** holder) {
  if (holder == nullptr || *holder == nullptr) return 0;
  active.Append(*holder);
  *holder = nullptr;
  return 0;
}

CQueuedJob* CJobQueue::FirstWaiting() { return waiting.head; }

void CJobQueue::Activate(CQueuedJob* job) {
  if (job == nullptr) return;
  waiting.Unlink(job);
  job->status = kJobActive;
  active.Append(job);
}

int CJobQueue::Remove(CQueuedJob* job, bool deleteJob) {
  if (job == nullptr) return 0;
  // A finished job, or one whose status is kJobResultSet, matches neither branch and stays in its
  // list.
  if (job->status == kJobWaiting || job->status == kJobRetrying) {
    waiting.Unlink(job);
  } else if (job->status == kJobActive) {
    active.Unlink(job);
  } else {
    return 0;
  }
  // Finish unlinks from the active list again; the job is in none now.
  active.Append(job);
  return Finish(job, deleteJob);
}

int CJobQueue::Retry(CQueuedJob* job, int64_t now) {
  if (job == nullptr) return 0;
  // Either limit can permit another attempt, unless ownRetryLimit rules out the queue's. With a
  // queue limit of 3, a retryCount of 2 passes and 3 falls back on the job's own limit.
  const bool queueAllows = !job->ownRetryLimit && retryLimit != 0 && job->retryCount < retryLimit;
  if (!queueAllows && job->retryCount >= job->retryLimit) return -2;
  active.Unlink(job);
  // A retry time of this very second is not a future one: counting it
  // keeps a job that fails at once from retrying without end.
  if (now >= job->nextRetryTime) {
    // With now 1000 and retryDelay 60, the job is next due at 1060. Being at the front, it then
    // goes ahead of the jobs that waited behind it.
    ++job->retryCount;
    job->nextRetryTime = now + retryDelay;
    job->status = kJobRetrying;
    waiting.Prepend(job);
  } else {
    // The earlier retry time is still ahead, so it is kept and no attempt is counted.
    job->status = kJobRetrying;
    waiting.Append(job);
  }
  return 0;
}

int CJobQueue::Requeue(CQueuedJob* job, bool atFront) {
  // ResetState comes before the unlinking, so a job that refuses stays in the active list.
  if (job == nullptr || !job->ResetState()) return 0;
  active.Unlink(job);
  return Add(job, atFront);
}

int CJobQueue::PurgeFinishedBefore(int64_t time) {
  // Finish appends jobs as it stamps them, so the oldest are expected at the head and the loop
  // stops at the first one to keep. For times 100, 200 and 300, a limit of 200 deletes only the
  // first.
  while (finished.head != nullptr && finished.head->finishTime < time) {
    CQueuedJob* job = finished.head;
    finished.Unlink(job);
    delete job;
  }
  return 0;
}

int CJobQueue::ClearWaiting() {
  waiting.DeleteAll();
  return 0;
}

int CJobQueue::RemoveWaiting(CQueuedJob* job) {
  if (job == nullptr) return 0;
  // Unlike Remove, this bypasses Finish, so the job is deleted even when finished jobs are kept.
  waiting.Unlink(job);
  delete job;
  return 0;
}

void CJobQueue::DescribeAll(CStrBuf* out, bool withOperations) {
  for (CJobList* list : {&waiting, &active, &finished})
    for (CQueuedJob* job = list->head; job != nullptr; job = job->next) job->Describe(out, withOperations);
}

}  // namespace vireloft
