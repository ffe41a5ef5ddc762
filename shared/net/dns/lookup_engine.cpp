#include "shared/net/dns/lookup_engine.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/base/text/hashes.h"
#include "shared/platform/threads/wake_event.h"
#include "shared/platform/time/clock.h"

namespace vireloft {
namespace {

constexpr uint32_t kQueryPauseMs = 1;

std::string Folded(const char* name) {
  std::string text(name);
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// --- CLookupEntry ---

CLookupEntry::~CLookupEntry() { SetAnswer(nullptr); }

void CLookupEntry::SetAnswer(const char* text) {
  std::free(reinterpret_cast<char*>(value));
  value = text != nullptr ? reinterpret_cast<intptr_t>(::strdup(text)) : 0;
}

// --- CLookupWorker ---

CLookupWorker::CLookupWorker(CLookupEngine* engine, int buckets)
    : CNamedList<CLookupEntry>(false, buckets), CThreadBase("ThreadLookup"), engine_(engine) {
  stackSize_ = 0x80000;
  periodMs_ = 0;
}

CLookupWorker::~CLookupWorker() {
  StopAndWait();
  CSingleLock lock(GetLock(), true);
  DeleteAll();
}

CLookupEntry* CLookupWorker::FindLocked(const char* name) { return Find(Folded(name).c_str()); }

bool CLookupWorker::Queue(CLookupEntry* entry) {
  if (Count() >= capacity_) {
    CLookupEntry* oldest = First();
    while (oldest != nullptr && oldest->done == 0) oldest = static_cast<CLookupEntry*>(oldest->Next());
    if (oldest == nullptr) return false;
    if (cursor_ == oldest) cursor_ = static_cast<CLookupEntry*>(oldest->Next());
    std::string evicted(oldest->name);
    delete Remove(evicted.c_str());
  }
  ++pending_;
  Append(entry);
  Wake();
  return true;
}

void CLookupWorker::ResetEntry(CLookupEntry* entry) {
  ++pending_;
  Wake();
  entry->retryCount = 0;
  entry->done = 0;
  entry->expiry = 0;
  entry->SetAnswer(nullptr);
}

void CLookupWorker::SetExpiry(CLookupEntry* entry, int lifetime) {
  entry->retryCount = 0;
  entry->done = 1;
  int kept = lifetime > engine_->MinimumLifetime() ? lifetime : engine_->MinimumLifetime();
  entry->expiry = platform::WallClockNow() + kept;
  --pending_;
}

int CLookupWorker::GetResult(int kind, const char* name, CStrBuf& text) {
  if (name == nullptr || *name == '\0') return -2;
  CSingleLock lock(GetLock(), true);
  CLookupEntry* entry = FindLocked(name);
  if (entry == nullptr) {
    std::unique_ptr<CLookupEntry> created(engine_->NewEntry(kind));
    created->SetName(name);
    created->kind = kind;
    if (!Queue(created.get())) return -2;
    created.release();
    return -1;
  }
  if (entry->done == 0) return -1;
  if (entry->expiry != 0 && entry->expiry < platform::WallClockNow()) {
    ResetEntry(entry);
    return -1;
  }
  if (entry->result == 0 && entry->kind == kind) {
    text.Set(entry->Answer() != nullptr ? entry->Answer() : "");
    return 0;
  }
  return -2;
}

int CLookupWorker::PendingCount() {
  CSingleLock lock(GetLock(), true);
  return pending_;
}

int CLookupWorker::EntryCount() {
  CSingleLock lock(GetLock(), true);
  return Count();
}

int CLookupWorker::Run() {
  CSingleLock lock(GetLock(), true);
  if (pending_ == 0) {
    lock.Unlock();
    WaitForWork(kInfinite);
    return 1;
  }
  if (cursor_ == nullptr) cursor_ = First();
  const int64_t now = platform::WallClockNow();
  while (cursor_ != nullptr && cursor_->done != 0 && !IsStopRequested()) {
    CLookupEntry* entry = cursor_;
    cursor_ = static_cast<CLookupEntry*>(entry->Next());
    if (entry->expiry != 0 && entry->expiry + kLookupPurgeDelay < now) {
      std::string purged(entry->name);
      delete Remove(purged.c_str());
    }
  }
  if (cursor_ == nullptr || cursor_->done != 0) return 1;  // end of a pass; the next starts at the head
  CLookupEntry* entry = cursor_;
  cursor_ = static_cast<CLookupEntry*>(entry->Next());
  // Only this worker removes entries, and a pending one is never evicted,
  // so the entry outlives the unlocked query.
  std::string name(entry->name);
  int kind = entry->kind;
  lock.Unlock();

  CStrBuf answer;
  int lifetime = kLookupPresetLifetime;
  int result = engine_->Resolve(this, kind, name.c_str(), answer, &lifetime);

  lock.Lock();
  if (result == -1 && entry->retryCount < kLookupMaxRetries) {
    ++entry->retryCount;
  } else {
    entry->SetAnswer(answer.c_str());
    entry->result = result;
    SetExpiry(entry, lifetime);
  }
  const bool more = pending_ > 0;
  lock.Unlock();
  WakeMainLoop();
  // The next pending name goes at once; the pause only spaces an idle pass.
  if (more)
    Wake();
  else
    SleepUnlessStopped(kQueryPauseMs);
  return 1;
}

// --- CLookupEngine ---

CLookupEngine::CLookupEngine(int workerCount, int minimumLifetime)
    : minimumLifetime_(minimumLifetime), workerCount_(workerCount > 0 ? workerCount : 1) {}

CLookupEngine::~CLookupEngine() { StopWorkers(); }

void CLookupEngine::StopWorkers() {
  for (auto& worker : workers_) worker->RequestStop();
  workers_.clear();
}

CLookupEntry* CLookupEngine::NewEntry(int /*kind*/) { return new CLookupEntry(); }

void CLookupEngine::Start() {
  if (started_.load(std::memory_order_acquire) != 0) return;
  std::lock_guard<std::mutex> lock(startLock_);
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
    total += 28L * (used < worker->bucketCount ? used : worker->bucketCount);
  }
  return total;
}

}  // namespace vireloft
