#pragma once

#include <cstdint>
#include <string>

#include "shared/base/containers/named_list.h"
#include "shared/base/threads/thread_base.h"
#include "shared/platform/threads/wake_event.h"
#include "shared/platform/time/clock.h"

namespace vireloft {

// How a name cache worker paces itself.
struct NameCachePacing {
  int64_t purgeDelay = 0;        // seconds a done entry outlives its expiry
  uint32_t endOfPassWaitMs = 0;  // wait after a pass that found nothing pending; 0: none
  uint32_t idlePauseMs = 1;      // pause after the last pending name
  int capacity = 4096;           // most entries; SetCapacity lowers it (tests)
};

// A worker thread with the cache of the names that hash to it: callers queue
// names and poll their entries, the thread resolves the pending ones, one at
// a time, with the lock released. The callers and the thread meet under the
// one lock of CLockable, which guards the list, the cursor, the pending count
// and every entry. Entry has the fields done and expiry; only this thread
// removes entries, and a pending one is never evicted, so an entry outlives
// its unlocked query.
template <class Entry>
class CNameCacheWorker : public CNamedList<Entry>, public CLockable, public CThreadBase {
 public:
  CNameCacheWorker(int buckets, const char* threadName, const NameCachePacing& pacing)
      : CNamedList<Entry>(false, buckets), CThreadBase(threadName), pacing_(pacing) {
    stackSize_ = 0x80000;
    periodMs_ = 0;
  }

  int PendingCount() {
    CSingleLock lock(GetLock(), true);
    return pending_;
  }
  int EntryCount() {
    CSingleLock lock(GetLock(), true);
    return this->Count();
  }
  void SetCapacity(int entries) { pacing_.capacity = entries > 0 ? entries : 1; }

 protected:
  // The lock held: appends a new pending entry, evicting the oldest done one
  // when the cache is full; false (nothing appended) when every entry is
  // pending.
  bool QueueLocked(Entry* entry) {
    if (this->Count() >= pacing_.capacity) {
      Entry* oldest = this->First();
      while (oldest != nullptr && oldest->done == 0) oldest = static_cast<Entry*>(oldest->Next());
      if (oldest == nullptr) return false;
      if (cursor_ == oldest) cursor_ = static_cast<Entry*>(oldest->Next());
      std::string evicted(oldest->name);
      delete this->Remove(evicted.c_str());
    }
    ++pending_;
    this->Append(entry);
    Wake();
    return true;
  }

  // The lock held: makes an expired entry pending again.
  void ResetLocked(Entry* entry) {
    ++pending_;
    Wake();
    entry->done = 0;
    entry->expiry = 0;
  }

  // The lock held: an entry is done until expiry.
  void DoneLocked(Entry* entry, int64_t expiry) {
    entry->done = 1;
    entry->expiry = expiry;
    --pending_;
  }

  // One turn of the thread: waits while nothing is pending, purges entries
  // done for longer than the purge delay past their expiry, and hands the
  // next pending entry to resolve(entry, lock) with the lock held. resolve
  // releases the lock for its query and answers with it held again, the
  // entry recorded (DoneLocked) or left pending for another try.
  template <class Resolve>
  int Turn(Resolve resolve) {
    CSingleLock lock(GetLock(), true);
    if (pending_ == 0) {
      lock.Unlock();
      WaitForWork(kInfinite);
      return 1;
    }
    if (cursor_ == nullptr) cursor_ = this->First();
    const int64_t now = platform::WallClockNow();
    while (cursor_ != nullptr && cursor_->done != 0 && !IsStopRequested()) {
      Entry* entry = cursor_;
      cursor_ = static_cast<Entry*>(entry->Next());
      if (entry->expiry != 0 && entry->expiry + pacing_.purgeDelay < now) {
        std::string purged(entry->name);
        delete this->Remove(purged.c_str());
      }
    }
    if (cursor_ == nullptr || cursor_->done != 0) {
      // The end of a pass; the next starts at the head.
      if (pacing_.endOfPassWaitMs != 0) {
        lock.Unlock();
        WaitForWork(pacing_.endOfPassWaitMs);
      }
      return 1;
    }
    Entry* entry = cursor_;
    cursor_ = static_cast<Entry*>(entry->Next());
    resolve(entry, lock);
    const bool more = pending_ > 0;
    lock.Unlock();
    WakeMainLoop();
    // The next pending name goes at once; the pause only spaces an idle pass.
    if (more)
      Wake();
    else
      SleepUnlessStopped(pacing_.idlePauseMs);
    return 1;
  }

 private:
  NameCachePacing pacing_;
  Entry* cursor_ = nullptr;  // next entry Turn examines; null: the head
  int pending_ = 0;
};

}  // namespace vireloft
