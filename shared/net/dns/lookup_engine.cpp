/*
 * Turns blocking queries into cached lookups that callers poll. Lookup hashes the name to one
 * worker, whose GetResult reads the cached entry or queues a new one and answers -1. That worker's
 * Run calls the engine's Resolve without the lock and stores the outcome under it, where a later
 * poll finds it. Entries are shared between callers and the worker, so access to them depends on
 * the worker's lock.
 */
#include "shared/net/dns/lookup_engine.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/text/hashes.h"
#include "shared/platform/thread_annotations.h"
#include "shared/platform/threads/wake_event.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

constexpr uint32_t kQueryPauseMs = 1;

std::string Folded(const char* name) {
  // The cast matters: std::tolower is undefined for negative values, which bytes above 127 can be
  // as plain char.
  std::string text(name);
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// --- CLookupEntry ---

CLookupEntry::~CLookupEntry() { SetAnswer(nullptr); }

void CLookupEntry::SetAnswer(const char* text) {
  // The old text is freed before the new one is copied, so text must not point into the current
  // answer.
  std::free(reinterpret_cast<char*>(value));
  value = text != nullptr ? reinterpret_cast<intptr_t>(::strdup(text)) : 0;
}

// --- CLookupWorker ---

CLookupWorker::CLookupWorker(CLookupEngine* engine, int buckets)
    : CNameCacheWorker<CLookupEntry>(buckets, "ThreadLookup",
                                     {.purgeDelay = kLookupPurgeDelay,
                                      .endOfPassWaitMs = 0,
                                      .idlePauseMs = kQueryPauseMs,
                                      .capacity = kLookupCacheCapacity}),
      engine_(engine) {}

CLookupWorker::~CLookupWorker() {
  // The thread must have ended before the entries go, because Run still uses its entry after
  // Resolve returns.
  StopAndWait();
  CSingleLock lock(GetLock(), true);
  DeleteAll();
}

CLookupEntry* CLookupWorker::FindLocked(const char* name) { return Find(Folded(name).c_str()); }

void CLookupWorker::ResetEntry(CLookupEntry* entry) {
  ResetLocked(entry);
  entry->retryCount = 0;
  entry->SetAnswer(nullptr);
}

void CLookupWorker::SetExpiry(CLookupEntry* entry, int lifetime) {
  entry->retryCount = 0;
  // The engine's minimum is a floor: with a minimum of 300, a lifetime of 60 is kept for 300
  // seconds.
  int kept = lifetime > engine_->MinimumLifetime() ? lifetime : engine_->MinimumLifetime();
  DoneLocked(entry, platform::WallClockNow() + kept);
}

int CLookupWorker::GetResult(int kind, const char* name, CStrBuf& text) {
  if (name == nullptr || *name == '\0') return -2;
  CSingleLock lock(GetLock(), true);
  CLookupEntry* entry = FindLocked(name);
  if (entry == nullptr) {
    std::unique_ptr<CLookupEntry> created(engine_->NewEntry(kind));
    created->SetName(name);
    created->kind = kind;
    if (!QueueLocked(created.get())) return -2;
    // A successful QueueLocked leaves the entry with the worker, so the unique_ptr lets go; after
    // a refusal it deletes the entry.
    created.release();
    return -1;
  }
  if (entry->done == 0) return -1;
  if (entry->expiry != 0 && entry->expiry < platform::WallClockNow()) {
    // An expired answer is not handed out once more: the entry is cleared and the caller polls
    // again.
    ResetEntry(entry);
    return -1;
  }
  if (entry->result == 0 && entry->kind == kind) {
    text.Set(entry->Answer() != nullptr ? entry->Answer() : "");
    return 0;
  }
  return -2;
}

int CLookupWorker::Run() {
  return Turn([this](CLookupEntry* entry, CSingleLock& lock) {
    // The name and kind are copied while the lock is held, because Resolve runs without it.
    std::string name(entry->name);
    int kind = entry->kind;
    lock.Unlock();

    CStrBuf answer;
    int lifetime = kLookupPresetLifetime;
    int result = engine_->Resolve(this, kind, name.c_str(), answer, &lifetime);

    lock.Lock();
    // Sixteen results of -1 leave the entry pending; the seventeenth is stored as done, and
    // GetResult then answers -2 until it expires.
    if (result == -1 && entry->retryCount < kLookupMaxRetries) {
      ++entry->retryCount;
    } else {
      entry->SetAnswer(answer.c_str());
      entry->result = result;
      SetExpiry(entry, lifetime);
    }
  });
}

// --- CLookupEngine ---

CLookupEngine::CLookupEngine(int workerCount, int minimumLifetime)
    : minimumLifetime_(minimumLifetime), workerCount_(workerCount > 0 ? workerCount : 1) {}

CLookupEngine::~CLookupEngine() { StopWorkers(); }

void CLookupEngine::StopWorkers() {
  // All workers are asked to stop before the first destructor waits, so their stops overlap
  // instead of adding up.
  for (auto& worker : workers_) worker->RequestStop();
  workers_.clear();
}

CLookupEntry* CLookupEngine::NewEntry(int /*kind*/) { return new CLookupEntry(); }

void CLookupEngine::Start() {
  // The acquire load pairs with the release store below: a caller that reads 1 also sees the
  // finished workers_. The second test under the lock keeps two first callers from building it
  // twice.
  if (started_.load(std::memory_order_acquire) != 0) return;
  CMutexLock lock(startLock_);
  if (started_.load(std::memory_order_relaxed) != 0) return;
  for (int i = 0; i < workerCount_; ++i)
    workers_.push_back(std::make_unique<CLookupWorker>(this, kLookupBuckets));
  for (auto& worker : workers_) worker->Start(0, 2);
  started_.store(1, std::memory_order_release);
}

CLookupWorker* CLookupEngine::WorkerFor(const char* name) {
  Start();
  return workers_[HashString(name, false, uint32_t(workers_.size()))].get();
}

int CLookupEngine::Lookup(int kind, const char* name, CStrBuf& text) {
  if (name == nullptr || *name == '\0') return -2;
  return WorkerFor(name)->GetResult(kind, name, text);
}

CLookupEntry* CLookupEngine::FindEntry(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  CLookupWorker* worker = WorkerFor(name);
  CSingleLock lock(worker->GetLock(), true);
  return worker->FindLocked(name);
}

long CLookupEngine::GetMemorySize() {
  long total = 44 + 4L * workerCount_;
  for (auto& worker : workers_) {
    CSingleLock lock(worker->GetLock(), true);
    total += 32;
    int used = 0;
    for (CLookupEntry* entry = worker->First(); entry != nullptr;
         entry = static_cast<CLookupEntry*>(entry->Next())) {
      ++used;
      total += 46 + long(std::strlen(entry->name)) +
               long(entry->Answer() != nullptr ? std::strlen(entry->Answer()) : 0);
    }
    // Charges no more buckets than exist: 10 entries add 280 bytes, while 4096 entries in 1024
    // buckets add 28672.
    total += 28L * (used < worker->bucketCount ? used : worker->bucketCount);
  }
  return total;
}

}  // namespace vireloft
