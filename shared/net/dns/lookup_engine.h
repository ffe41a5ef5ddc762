#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/base/containers/named_list.h"
#include "shared/base/text/str_buf.h"
#include "shared/base/threads/thread_base.h"
#include "shared/net/resolve/name_cache_worker.h"
#include "shared/platform/thread_annotations.h"

namespace vireloft {

class CLookupEngine;
class CLookupWorker;

// Cache rules of the lookup workers.
inline constexpr int kLookupBuckets = 1024;
inline constexpr int kLookupPresetLifetime = 60;
inline constexpr int kLookupMaxRetries = 16;
inline constexpr int64_t kLookupPurgeDelay = 345600;  // four days after expiry
// Most entries one worker caches. When full, a new name evicts the oldest
// done entry; when only pending entries remain it is answered -2 without
// being queued.
inline constexpr int kLookupCacheCapacity = 4096;

// One cached request: pending until a worker stored an answer, then done
// with a result code, the answer text (value, owned) and an expiry. Every
// field is guarded by the worker's lock.
class CLookupEntry : public CNamedItem {
 public:
  CLookupEntry() = default;
  ~CLookupEntry() override;

  const char* Answer() const { return reinterpret_cast<const char*>(value); }
  // Replaces the answer with a heap copy of text (null clears it).
  void SetAnswer(const char* text);

  int done = 0;
  int64_t expiry = 0;  // 0: none
  int result = -1;
  int retryCount = 0;
  int kind = 0;
};

// One "ThreadLookup" worker with the cache of the names that hash to it.
// Callers' GetResult and the worker's Run meet under the worker's lock; the
// engine's Resolve runs with it released.
class CLookupWorker : public CNameCacheWorker<CLookupEntry> {
 public:
  CLookupWorker(CLookupEngine* engine, int buckets);
  ~CLookupWorker() override;

  // 0 with the answer in text, -1 pending (queued now or before), -2 empty
  // name, an answer without use, another kind, or a cache full of pending
  // requests.
  int GetResult(int kind, const char* name, CStrBuf& text);
  int Run() override;

  // Under the lock: the entry of a name (folded here).
  CLookupEntry* FindLocked(const char* name);

 private:
  void ResetEntry(CLookupEntry* entry);
  void SetExpiry(CLookupEntry* entry, int lifetime);

  CLookupEngine* engine_;  // not owned
};

// Runs slow blocking queries on a pool of workers and caches their answers
// by name, so that callers (the main-loop thread) only poll. A derived
// engine supplies Resolve and may supply its own entry class. The worker
// array is built once by Start (whichever caller comes first) and then read
// without a lock.
class CLookupEngine {
 public:
  CLookupEngine(int workerCount, int minimumLifetime);
  virtual ~CLookupEngine();
  CLookupEngine(const CLookupEngine&) = delete;
  CLookupEngine& operator=(const CLookupEngine&) = delete;

  // One query on a worker; lifetime arrives as 60 and receives the seconds
  // the answer stays valid.
  virtual int Resolve(CLookupWorker* worker, int kind, const char* name, CStrBuf& text, int* lifetime) = 0;
  virtual CLookupEntry* NewEntry(int kind);

  void Start();
  // Whether the workers run: Start, Lookup or FindEntry came first.
  bool Started() const { return started_.load(std::memory_order_acquire) != 0; }
  // 0 with the answer, -1 pending, -2 no usable answer (see GetResult).
  int Lookup(int kind, const char* name, CStrBuf& text);
  // The cached entry of name or null; looked up under its worker's lock.
  CLookupEntry* FindEntry(const char* name);
  long GetMemorySize();

  CLookupWorker* WorkerFor(const char* name);
  int WorkerCount() const { return workerCount_; }
  CLookupWorker* Worker(int index) { return workers_[size_t(index)].get(); }
  int MinimumLifetime() const { return minimumLifetime_; }

 protected:
  // Asks every worker to stop and deletes them; for derived destructors,
  // so that no Resolve runs while their members go.
  void StopWorkers();

 private:
  std::atomic<int> started_{0};
  CMutex startLock_;  // taken for the one-time building of workers_
  int minimumLifetime_;
  int workerCount_;
  std::vector<std::unique_ptr<CLookupWorker>> workers_;
};

}  // namespace vireloft
